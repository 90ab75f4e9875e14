// The POSIX setting comes from the environment: what counts as set, how a
// URL is cut down to its host and port, and which of the two names wins. The
// interface's contract is tested for both backends in
// lib/platform/proxy_contract_test.cc.
#include "lib/platform/proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "lib/platform/backend_test_support.h"

namespace {

class ProxyEnvironment : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(setting_.ok()); }
  platform::backend_test::ScratchProxySetting setting_;
};

TEST_F(ProxyEnvironment, EmptyMeansDisabled) {
  setenv("http_proxy", "", 1);
  EXPECT_FALSE(platform::ReadProxySetting().enabled);
}

TEST_F(ProxyEnvironment, ValueIsStrippedToHostAndPort) {
  struct Case {
    const char* value;
    const char* server;
  } cases[] = {
      {"http://proxy:3128/", "proxy:3128"},
      {"proxy:3128", "proxy:3128"},
      {"proxy", "proxy"},
      {"http://user:pw@10.0.0.1:8080/path?q", "10.0.0.1:8080"},
      {"socks5://a@b@host", "host"},
      {"http://", ""},
  };
  for (const Case& c : cases) {
    setenv("http_proxy", c.value, 1);
    platform::ProxySetting s = platform::ReadProxySetting();
    EXPECT_TRUE(s.enabled) << c.value;
    EXPECT_TRUE(s.hasServer) << c.value;
    EXPECT_EQ(s.server, c.server) << c.value;
  }
}

TEST_F(ProxyEnvironment, LowerCaseNameWinsAndEmptyFallsBack) {
  setenv("HTTP_PROXY", "upper:1", 1);
  EXPECT_EQ(platform::ReadProxySetting().server, "upper:1");
  setenv("http_proxy", "lower:2", 1);
  EXPECT_EQ(platform::ReadProxySetting().server, "lower:2");
  setenv("http_proxy", "", 1);
  EXPECT_EQ(platform::ReadProxySetting().server, "upper:1");
}

}  // namespace
