// The Windows setting comes from the user's Internet settings in the
// registry: the switch and the server text are separate values, and the
// value types and terminators are the registry's. The interface's contract
// is tested for both backends in lib/platform/proxy_contract_test.cc.
#include "lib/platform/proxy.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "lib/platform/backend_test_support.h"

namespace platform {
namespace {

class Win32Proxy : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(setting_.ok()); }
  // The settings key of the scratch hive that stands in for the user's.
  static HKEY Settings() {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER,
                              "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return key;
  }
  backend_test::ScratchProxySetting setting_;
};

TEST_F(Win32Proxy, AKeyWithoutValuesMeansDirect) {
  RegCloseKey(Settings());
  ProxySetting empty = ReadProxySetting();
  EXPECT_FALSE(empty.enabled);
  EXPECT_FALSE(empty.hasServer);
}

TEST_F(Win32Proxy, ReadsEnableAndServerText) {
  HKEY key = Settings();
  DWORD one = 1;
  RegSetValueExA(key, "ProxyEnable", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), sizeof one);
  const char server[] = "http=127.0.0.1:3128;ftp=other:21";
  RegSetValueExA(key, "ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(server),
                 sizeof server);
  ProxySetting s = ReadProxySetting();
  EXPECT_TRUE(s.enabled);
  EXPECT_TRUE(s.hasServer);
  EXPECT_EQ(s.server, server);

  DWORD zero = 0;
  RegSetValueExA(key, "ProxyEnable", 0, REG_DWORD, reinterpret_cast<BYTE*>(&zero), sizeof zero);
  // A value stored without its terminator is read in full all the same.
  RegSetValueExA(key, "ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>("proxy:80"), 8);
  s = ReadProxySetting();
  EXPECT_FALSE(s.enabled);
  EXPECT_TRUE(s.hasServer);
  EXPECT_EQ(s.server, "proxy:80");

  // A server value of the wrong type is no server.
  RegSetValueExA(key, "ProxyServer", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), sizeof one);
  EXPECT_FALSE(ReadProxySetting().hasServer);
  RegCloseKey(key);
}

}  // namespace
}  // namespace platform
