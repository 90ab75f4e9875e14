// Feeds any bytes to the hash list reader as a previous release's list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "tools/updater/release/hash_list.h"

using fuzz::check;

namespace {
bool isSeparator(char c) { return c == ' ' || c == '\r' || c == '\n'; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t position = 0, covered = 0;
  std::string_view line;
  while (nextHashListLine(text, &position, &line)) {
    check(!line.empty() && line.size() <= kHashListLineLimit);
    // The running total of line lengths is also the offset where the next line must start: after
    // lines of 5 and 3 bytes, that is offset 8. Together with the total compared after the loop,
    // this proves that the lines cover the input without gaps or overlaps.
    check(line.data() == text.data() + covered);
    covered += line.size();
    std::string_view hash, name;
    const int tokens = splitHashListLine(line, &hash, &name);
    check(tokens >= 0 && tokens <= 2);
    for (char c : hash) check(!isSeparator(c));
    if (tokens == 2)
      for (char c : name) check(!isSeparator(c));
  }
  check(covered == size);
  return 0;
}
