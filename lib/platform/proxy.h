// The system's proxy setting for web requests, in the form the launcher reads
// it on every platform: an "enabled" switch and the ProxyServer text (either
// "host:port", a bare host, or a list of "protocol=host:port" entries joined
// by ";"). The engine parses that text itself, the same way everywhere.
//
// Windows: the current user's Internet settings in the registry. POSIX: the
// environment variable http_proxy, else HTTP_PROXY; set and not empty means
// enabled, and its host and port (scheme, user part and path stripped) are
// the ProxyServer text.
//
// Reads process-wide settings only; any thread. Failures are silent: the
// caller then connects directly.
#ifndef NORVANE_LIB_PLATFORM_PROXY_H_
#define NORVANE_LIB_PLATFORM_PROXY_H_

#include <string>

namespace platform {

struct ProxySetting {
  bool enabled = false;    // "ProxyEnable" is set and not 0
  bool hasServer = false;  // a "ProxyServer" value exists
  std::string server;      // its text
};

ProxySetting ReadProxySetting();

}  // namespace platform

#endif  // NORVANE_LIB_PLATFORM_PROXY_H_
