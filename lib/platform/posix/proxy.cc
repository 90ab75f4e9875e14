#include "lib/platform/proxy.h"

#include <cstdlib>
#include <string_view>

namespace platform {
namespace {

// "http://user:secret@proxy:3128/any" -> "proxy:3128".
std::string HostAndPort(std::string_view value) {
  size_t scheme = value.find("://");
  if (scheme != std::string_view::npos) value.remove_prefix(scheme + 3);
  size_t end = value.find_first_of("/?#");
  if (end != std::string_view::npos) value = value.substr(0, end);
  size_t at = value.rfind('@');
  if (at != std::string_view::npos) value.remove_prefix(at + 1);
  return std::string(value);
}

}  // namespace

ProxySetting ReadProxySetting() {
  ProxySetting setting;
  const char* value = std::getenv("http_proxy");
  if (value == nullptr || value[0] == '\0') value = std::getenv("HTTP_PROXY");
  if (value == nullptr || value[0] == '\0') return setting;
  setting.enabled = true;
  setting.hasServer = true;
  setting.server = HostAndPort(value);
  return setting;
}

}  // namespace platform
