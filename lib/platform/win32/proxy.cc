// The current user's Internet settings, opened for reading only.
#include "lib/platform/proxy.h"

#include <windows.h>

namespace platform {

ProxySetting ReadProxySetting() {
  ProxySetting setting;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER,
                    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                    KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return setting;
  }
  DWORD type = 0;
  DWORD enable = 0;
  DWORD size = sizeof enable;
  if (RegQueryValueExA(key, "ProxyEnable", nullptr, &type, reinterpret_cast<BYTE*>(&enable),
                       &size) == ERROR_SUCCESS &&
      (type == REG_DWORD || type == REG_BINARY) && size > 0) {
    setting.enabled = enable != 0;
  }
  // The text's size first; a value that changes between the two reads is
  // read again, a few times at most.
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD bytes = 0;
    if (RegQueryValueExA(key, "ProxyServer", nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ) || bytes > 64 * 1024) {
      break;
    }
    std::string text(bytes + 1, '\0');
    DWORD got = bytes;
    LONG rc = RegQueryValueExA(key, "ProxyServer", nullptr, &type,
                               reinterpret_cast<BYTE*>(text.data()), &got);
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) break;
    text.resize(got);
    // A stored terminator (or several) is not part of the text.
    size_t end = text.find('\0');
    if (end != std::string::npos) text.resize(end);
    setting.hasServer = true;
    setting.server = text;
    break;
  }
  RegCloseKey(key);
  return setting;
}

}  // namespace platform
