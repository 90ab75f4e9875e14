// Prints the system proxy setting as the launcher reads it:
// "enabled=<0|1> server=<0|1>:<text>".
#include <cstdio>

#include "lib/platform/proxy.h"

int main() {
  const platform::ProxySetting s = platform::ReadProxySetting();
  std::printf("enabled=%d server=%d:%s\n", s.enabled ? 1 : 0, s.hasServer ? 1 : 0,
              s.server.c_str());
  return 0;
}
