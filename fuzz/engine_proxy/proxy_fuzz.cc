// The texts the download layer takes from outside: the system's ProxyServer
// text and the download addresses of version files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/updater/engine/download.h"
#include "tools/updater/engine/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The settings store hands out at most 4095 bytes.
  std::string_view text(reinterpret_cast<const char*>(data), size < 4095 ? size : 4095);
  ProxyAddress proxy = parseProxyServer(text);
  if (proxy.host.size() > text.size()) __builtin_trap();
  DownloadAddress address;
  if (splitDownloadUrl(text, &address)) {
    if (address.path.empty() || address.path[0] != '/') __builtin_trap();
  }
  for (int32_t n = 0; n < 4; ++n) splitField(text, ';', n);
  return 0;
}
