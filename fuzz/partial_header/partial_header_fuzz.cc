// Feeds any bytes to the partial file's line reader. An accepted line must
// lie within the bytes, and be the very line the writer makes of what was
// read: so a file is resumed only when the launcher could have written it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "tools/updater/engine/partial_download.h"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  PartialHeader header;
  if (!parsePartialHeader(bytes, &header)) return 0;
  check(header.length <= size && header.size >= 0 && !header.url.empty());
  check(partialHeaderText(header.size, header.url) == bytes.substr(0, header.length));
  return 0;
}
