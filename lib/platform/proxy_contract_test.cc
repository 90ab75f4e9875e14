/*
 * Exercises ReadProxySetting against a scratch setting that each test owns: first with nothing
 * configured, then with servers enabled one after another, each read back before the next
 * overwrites it.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/platform/backend_test_support.h"
#include "lib/platform/proxy.h"

namespace platform {
namespace {

class ProxyContract : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, so no test runs on a setting that could not be
  // redirected.
  void SetUp() override { ASSERT_TRUE(setting_.ok()); }
  backend_test::ScratchProxySetting setting_;
};

TEST_F(ProxyContract, NothingConfiguredMeansDirect) {
  const ProxySetting none = ReadProxySetting();
  EXPECT_FALSE(none.enabled);
  EXPECT_FALSE(none.hasServer);
  EXPECT_EQ(none.server, "");
}

TEST_F(ProxyContract, AnEnabledServerIsReadAsItsText) {
  for (const char* server : {"127.0.0.1:3128", "proxy:80", "proxy"}) {
    setting_.Enable(server);
    const ProxySetting s = ReadProxySetting();
    EXPECT_TRUE(s.enabled) << server;
    EXPECT_TRUE(s.hasServer) << server;
    EXPECT_EQ(s.server, server);
  }
}

}  // namespace
}  // namespace platform
