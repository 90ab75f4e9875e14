// What only the POSIX sockets do: the resolver's own failure code, a send to
// a closed peer that must not raise SIGPIPE, and the connectivity query that
// always reports a LAN. The interface's contract is tested for both backends
// in lib/platform/socket_contract_test.cc.
#include "lib/platform/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include "lib/platform/backend_test_support.h"

namespace platform {
namespace {

class PosixSocket : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SocketStartup()); }
  void TearDown() override { EXPECT_TRUE(SocketCleanup()); }
};

TEST_F(PosixSocket, MalformedNamesFailInTheResolverWithHostUnreachable) {
  uint32_t address = 0;
  // Malformed names fail in the resolver itself, without a name server.
  for (const char* bad : {"", "no..such..host", "bad name"}) {
    SocketClearLastError();
    EXPECT_FALSE(ResolveIPv4(bad, &address)) << bad;
    EXPECT_EQ(SocketLastError(), EHOSTUNREACH) << bad;
  }
}

TEST_F(PosixSocket, SendingToAClosedPeerIsAnErrorNeverASignal) {
  backend_test::LoopbackPeer peer;
  ASSERT_NE(peer.port(), 0);
  SocketHandle s = SocketCreateTcp();
  ASSERT_TRUE(SocketConnect(s, htonl(0x7F000001), peer.port())) << SocketLastError();
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(SocketSetNonBlocking(s));
  peer.ClosePeer();
  int result = 0;
  for (int i = 0; i < 50 && result >= 0; ++i) {
    result = SocketSend(s, "x", 1);
    if (result >= 0) SocketWaitReadable(s, 10);
  }
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(SocketLastError() == EPIPE || SocketLastError() == ECONNRESET) << SocketLastError();
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  SocketClose(s);
}

TEST(PosixConnectivity, AlwaysReportsALanConnection) {
  uint32_t flags = 0;
  EXPECT_TRUE(InternetConnected(&flags));
  EXPECT_EQ(flags, 2u);
}

}  // namespace
}  // namespace platform
