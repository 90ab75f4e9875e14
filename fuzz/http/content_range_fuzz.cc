// Feeds arbitrary server bytes to the Content-Range reading the way a
// transfer does: the header block of a response over an exact-size copy (no
// NUL behind it), and the bytes as a bare value. A range that is accepted
// must describe bytes inside its whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tools/updater/net/http_response.h"

namespace {

void checkRange(const ContentRange& r) {
  if (r.first < 0 || r.first > r.last || r.last >= r.total) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const int32_t length = static_cast<int32_t>(size);
  std::unique_ptr<char[]> exact(new char[size ? size : 1]);
  if (size) std::memcpy(exact.get(), data, size);

  ContentRange value;
  if (parseContentRange(exact.get(), length, &value)) checkRange(value);

  ResponseHeader header;
  const int32_t headerLength =
      parseResponseHeader(exact.get(), length, &header) ? header.headerLength : length;
  ContentRange line;
  const int found = findContentRange(exact.get(), std::min(headerLength, length), &line);
  if (found < -1 || found > 1) std::abort();
  if (found == 1) checkRange(line);
  if (found != 1 && line.first != -1) std::abort();  // untouched unless found
  return 0;
}
