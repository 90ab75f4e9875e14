/*
 * Runs the socket wrappers against real Winsock on the loopback interface. The fixture starts
 * Winsock before each test and closes any listener before cleaning up. Tests that need a port call
 * Listen first and connect to it through the wrappers; the data test also accepts with plain
 * Winsock, so that the far end does not depend on the code under test.
 */
#include "lib/platform/socket.h"

#include <windows.h>
#include <winsock.h>

#include <gtest/gtest.h>

namespace platform {
namespace {

class Win32Socket : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SocketStartup()) << SocketLastError(); }
  void TearDown() override {
    if (listener_ != INVALID_SOCKET) closesocket(listener_);
    EXPECT_TRUE(SocketCleanup());
  }
  // A listening socket on 127.0.0.1 and a free port, made with Winsock itself.
  uint16_t Listen() {
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    EXPECT_EQ(listen(listener_, 1), 0);
    int size = sizeof local;
    // bind was given port 0, so the port the system picked is known only after this call.
    getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
  }
  SOCKET listener_ = INVALID_SOCKET;
};

TEST_F(Win32Socket, ResolvesNamesAndDottedAddresses) {
  uint32_t address = 0;
  ASSERT_TRUE(ResolveIPv4("127.0.0.1", &address));
  EXPECT_EQ(address, htonl(0x7F000001));
  ASSERT_TRUE(ResolveIPv4("127.3.4.5", &address));
  EXPECT_EQ(address, htonl(0x7F030405));
  ASSERT_TRUE(ResolveIPv4("localhost", &address));
  // In network order on a little-endian machine the lowest byte is the first part of the address,
  // so any 127.x.x.x passes.
  EXPECT_EQ(address & 0xFF, 127u);
  // Cleared so that a non-zero error below must come from the failed lookup.
  SocketClearLastError();
  EXPECT_FALSE(ResolveIPv4("no-such-host.invalid", &address));
  EXPECT_NE(SocketLastError(), 0);
  EXPECT_FALSE(ResolveIPv4("", &address));
}

TEST_F(Win32Socket, RefusedConnectIsWinsockError10061) {
  uint16_t port = Listen();
  // Listening first yields a port that was free a moment ago. The member is reset so that TearDown
  // does not close the same socket twice.
  closesocket(listener_);  // nothing listens there any more
  listener_ = INVALID_SOCKET;
  SocketHandle s = SocketCreateTcp();
  ASSERT_NE(s, kInvalidSocket);
  EXPECT_FALSE(SocketConnect(s, htonl(0x7F000001), port));
  EXPECT_EQ(SocketLastError(), 10061);
  SocketClose(s);
}

TEST_F(Win32Socket, NonBlockingReceiveWaitsForDataAndSeesTheEnd) {
  uint16_t port = Listen();
  SocketHandle s = SocketCreateTcp();
  ASSERT_TRUE(SocketConnect(s, htonl(0x7F000001), port)) << SocketLastError();
  SOCKET peer = accept(listener_, nullptr, nullptr);
  ASSERT_NE(peer, INVALID_SOCKET);
  ASSERT_TRUE(SocketSetNonBlocking(s));

  char buffer[16];
  // Nothing has been sent yet: the poll says 0, and a receive fails at once instead of blocking.
  EXPECT_EQ(SocketReadable(s), 0);
  EXPECT_EQ(SocketReceive(s, buffer, sizeof buffer), -1);
  EXPECT_EQ(SocketLastError(), 10035);
  EXPECT_TRUE(SocketWouldBlock(SocketLastError()));
  EXPECT_FALSE(SocketMessageTooLarge(SocketLastError()));
  EXPECT_TRUE(SocketMessageTooLarge(10040));

  EXPECT_EQ(SocketSend(s, "GET", 3), 3);
  ASSERT_EQ(send(peer, "hello", 5, 0), 5);
  // Loopback delivery is not immediate, so this waits up to two seconds instead of polling.
  EXPECT_EQ(SocketWaitReadable(s, 2000), 1);
  EXPECT_EQ(SocketReceive(s, buffer, sizeof buffer), 5);
  // The received bytes carry no terminator, so the length is given.
  EXPECT_EQ(std::string(buffer, 5), "hello");
  char got[3];
  EXPECT_EQ(recv(peer, got, 3, 0), 3);

  closesocket(peer);
  EXPECT_EQ(SocketWaitReadable(s, 2000), 1) << "the end of the stream is readable";
  EXPECT_EQ(SocketReceive(s, buffer, sizeof buffer), 0);
  SocketClose(s);
  SocketClose(kInvalidSocket);  // harmless
}

TEST_F(Win32Socket, WaitWithoutDataTimesOut) {
  uint16_t port = Listen();
  SocketHandle s = SocketCreateTcp();
  ASSERT_TRUE(SocketConnect(s, htonl(0x7F000001), port));
  DWORD start = GetTickCount();
  EXPECT_EQ(SocketWaitReadable(s, 200), 0);
  // GetTickCount advances in steps of several milliseconds, so a 200 ms wait may measure a little
  // short.
  EXPECT_GE(GetTickCount() - start, 150u);
  SocketClose(s);
}

TEST_F(Win32Socket, ConnectivityQueryAnswers) {
  // Starts with all bits set, so that flags left unwritten would show.
  uint32_t flags = 0xFFFFFFFF;
  InternetConnected(&flags);  // either answer; the flags are the system's
  EXPECT_NE(flags, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace platform
