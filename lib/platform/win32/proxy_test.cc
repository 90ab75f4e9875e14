#include "lib/platform/proxy.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

// The test's own user hive: HKEY_CURRENT_USER is redirected to a scratch key
// for this process, so that the prefix's real setting (which other tests and
// programs read at the same time) is never touched.
class Win32Proxy : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_name_ = "Software\\NorvaneTest\\ProxyHive" + std::to_string(GetCurrentProcessId());
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, scratch_name_.c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &scratch_, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, scratch_), ERROR_SUCCESS);
  }
  void TearDown() override {
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegCloseKey(scratch_);
    RegDeleteTreeA(HKEY_CURRENT_USER, scratch_name_.c_str());
  }
  static HKEY Settings() {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER,
                              "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return key;
  }
  std::string scratch_name_;
  HKEY scratch_ = nullptr;
};

TEST_F(Win32Proxy, NoKeyOrNoValuesMeansDirect) {
  ProxySetting none = ReadProxySetting();
  EXPECT_FALSE(none.enabled);
  EXPECT_FALSE(none.hasServer);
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
