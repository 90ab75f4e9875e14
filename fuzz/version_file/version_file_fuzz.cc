// Feeds any bytes to the version file parser as a decrypted version file.
// Listed files are looked up in an empty scratch directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "tools/updater/engine/pending_packets.h"

using fuzz::check;

namespace {
void enterScratchDirectory() {
  static bool done = false;
  if (done) return;
  done = true;
  // Static so that the exit handler, a lambda without captures, can still name it.
  static const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("norvane_fuzz_version_file_" + std::to_string(std::random_device()()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  std::atexit([] {
    std::error_code ec;
    // Step out first, because Windows refuses to remove a process's current directory.
    std::filesystem::current_path(std::filesystem::temp_directory_path(), ec);
    std::filesystem::remove_all(dir, ec);
  });
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enterScratchDirectory();
  std::vector<char> text(data, data + size);
  // The parser gets a pointer and no length, so this terminator bounds its reading, for an empty
  // input too.
  text.push_back('\0');
  const VersionFile f = parseVersionFile(text.data());
  if (f.bad) {
    const std::u16string prefix = u"Bad VersionFile! (";
    check(f.errorText.compare(0, prefix.size(), prefix) == 0);
    return 0;
  }
  check(f.errorText.empty());
  check(f.updaterUrl.find('/') != std::string::npos);
  check(!f.updaterHash.empty() && f.updaterHash.find(' ') == std::string::npos);
  check(f.updateNumber >= 0);
  // Every header got its own index, counted in file order.
  std::vector<bool> seen(f.pendingPakets.size() + f.currentPakets.size(), false);
  for (const auto* list : {&f.pendingPakets, &f.currentPakets}) {
    // Both lists share one numbering, rising within each list: 0 and 2 pending with 1 current
    // passes. As each index is unique and below the combined count, none can be missing. Starting
    // at -1 admits index 0 and rejects negatives before the cast and the lookup in seen.
    int32_t last = -1;
    for (const Paket& p : *list) {
      check(p.index > last && static_cast<size_t>(p.index) < seen.size() && !seen[p.index]);
      seen[p.index] = true;
      last = p.index;
      check(!p.hash.empty() && !p.url.empty());
      for (const std::string& file : p.files) check(!file.empty());
    }
  }
  return 0;
}
