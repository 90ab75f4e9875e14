// The parsing of the system's ProxyServer text, the same on every platform.
// Pure function; any thread.
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_PROXY_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_PROXY_H_

#include <cstdint>
#include <string>
#include <string_view>

struct ProxyAddress {
  std::string host;  // empty: no HTTP proxy listed
  int32_t port = 0;
};

// `text` is "host:port", a bare host (port 8080), or a list of
// "protocol=host:port" entries separated by ";", of which the entry whose
// protocol is "http" in any letter case counts. No such entry: no host.
ProxyAddress parseProxyServer(std::string_view text);

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_PROXY_H_
