// Feeds arbitrary server bytes to the response header scan, the way a
// transfer does: once over an exact-size copy (a snapshot has no NUL at its
// end), once over the NUL-terminated response, then cuts the header off.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tools/updater/net/http_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 24)) return 0;
  const int32_t length = static_cast<int32_t>(size);

  std::unique_ptr<char[]> exact(new char[size ? size : 1]);
  if (size) std::memcpy(exact.get(), data, size);
  ResponseHeader fromSnapshot;
  if (parseResponseHeader(exact.get(), length, &fromSnapshot)) {
    if (fromSnapshot.headerLength < 2 || fromSnapshot.headerLength > length + 1) std::abort();
  }

  std::unique_ptr<char[]> response(new char[size + 1]);
  if (size) std::memcpy(response.get(), data, size);
  response[size] = '\0';
  ResponseHeader whole;
  parseResponseHeader(response.get(), length, &whole);
  // The same bytes give the same answers with or without the NUL behind them.
  if (whole.statusCode != fromSnapshot.statusCode ||
      whole.contentLength != fromSnapshot.contentLength) {
    std::abort();
  }
  const int32_t end = findHeaderEnd(response.get(), length);
  if (end >= 0) {
    if (end + 4 > length) std::abort();
    response[end + 2] = '\0';
    const char* body = response.get() + end + 4;
    volatile size_t bodyLength = static_cast<size_t>(length - (body - response.get()));
    (void)bodyLength;
  }
  return 0;
}
