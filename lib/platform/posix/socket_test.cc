#include "lib/platform/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform {
namespace {

class PosixSocket : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SocketStartup()); }
  void TearDown() override {
    if (listener_ >= 0) close(listener_);
    EXPECT_TRUE(SocketCleanup());
  }
  // A listening socket on 127.0.0.1 and a free port, made with the system calls themselves.
  uint16_t Listen() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    EXPECT_EQ(listen(listener_, 1), 0);
    socklen_t size = sizeof local;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
  }
  int listener_ = -1;
};

TEST_F(PosixSocket, ResolvesDottedAddressesAndNamesAndReportsFailures) {
  uint32_t address = 0;
  ASSERT_TRUE(ResolveIPv4("127.3.4.5", &address));
  EXPECT_EQ(address, htonl(0x7F030405));
  ASSERT_TRUE(ResolveIPv4("localhost", &address));
  EXPECT_EQ(ntohl(address) >> 24, 127u);
  // Malformed names fail in the resolver itself, without a name server.
  for (const char* bad : {"", "no..such..host", "bad name"}) {
    SocketClearLastError();
    EXPECT_FALSE(ResolveIPv4(bad, &address)) << bad;
    EXPECT_EQ(SocketLastError(), EHOSTUNREACH) << bad;
  }
}

TEST_F(PosixSocket, RefusedConnectIsErrno111) {
  const uint16_t port = Listen();
  close(listener_);
  listener_ = -1;
  SocketHandle s = SocketCreateTcp();
  ASSERT_NE(s, kInvalidSocket);
  EXPECT_FALSE(SocketConnect(s, htonl(0x7F000001), port));
  EXPECT_EQ(SocketLastError(), 111);
  SocketClose(s);
}

TEST_F(PosixSocket, NonBlockingReceiveWaitsForDataAndSeesTheEnd) {
  const uint16_t port = Listen();
  SocketHandle s = SocketCreateTcp();
  ASSERT_TRUE(SocketConnect(s, htonl(0x7F000001), port)) << SocketLastError();
  const int peer = accept(listener_, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(SocketSetNonBlocking(s));

  char buffer[16];
  EXPECT_EQ(SocketReadable(s), 0);
  EXPECT_EQ(SocketReceive(s, buffer, sizeof buffer), -1);
  EXPECT_TRUE(SocketWouldBlock(SocketLastError()));
  EXPECT_FALSE(SocketMessageTooLarge(SocketLastError()));
  EXPECT_TRUE(SocketMessageTooLarge(EMSGSIZE));
  EXPECT_EQ(SocketWaitReadable(s, 20), 0);

  EXPECT_EQ(SocketSend(s, "GET", 3), 3);
  ASSERT_EQ(send(peer, "hello", 5, 0), 5);
  EXPECT_EQ(SocketWaitReadable(s, 2000), 1);
  EXPECT_EQ(SocketReceive(s, buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");

  char got[3];
  EXPECT_EQ(recv(peer, got, 3, 0), 3);
  close(peer);
  EXPECT_EQ(SocketWaitReadable(s, 2000), 1);
  EXPECT_EQ(SocketReceive(s, buffer, sizeof buffer), 0);
  // Sending to a closed peer is an error, never a SIGPIPE.
  int result = 0;
  for (int i = 0; i < 50 && result >= 0; ++i) {
    result = SocketSend(s, "x", 1);
    if (result >= 0) SocketWaitReadable(s, 10);
  }
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(SocketLastError() == EPIPE || SocketLastError() == ECONNRESET) << SocketLastError();
  SocketClose(s);
}

TEST(PosixConnectivity, AlwaysReportsALanConnection) {
  uint32_t flags = 0;
  EXPECT_TRUE(InternetConnected(&flags));
  EXPECT_EQ(flags, 2u);
}

}  // namespace
}  // namespace platform
