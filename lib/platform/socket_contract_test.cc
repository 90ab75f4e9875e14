/*
 * Runs the client socket functions against a peer on the loopback interface, all in one thread.
 * Each test starts the socket library, makes the peer on first use and tears both down in reverse
 * order. The tests cover name resolution, a refused connect and a whole non-blocking conversation
 * up to the end of the stream.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "lib/platform/backend_test_support.h"
#include "lib/platform/socket.h"
#include "lib/platform/system.h"

namespace platform {
namespace {

using backend_test::Either;

// The error numbers are the system's own: errno on POSIX, the socket
// library's codes on Windows.
struct Errors {
  int refused, would_block, message_too_large;
};
// Linux's ECONNREFUSED, EAGAIN and EMSGSIZE, then their Winsock counterparts in the same order.
const Errors kErrors = Either(Errors{111, 11, 90}, Errors{10061, 10035, 10040});

// An address in network byte order, as the bytes it is made of.
uint32_t Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t address = 0;
  std::memcpy(&address, bytes, sizeof address);
  return address;
}
uint8_t FirstByte(uint32_t address) {
  uint8_t bytes[4];
  std::memcpy(bytes, &address, sizeof bytes);
  return bytes[0];
}
const uint32_t kLoopback = Address(127, 0, 0, 1);

class SocketContract : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SocketStartup()) << SocketLastError(); }
  void TearDown() override {
    // The peer closes its sockets in its destructor, so it must go while the library still runs.
    peer_.reset();
    EXPECT_TRUE(SocketCleanup());
  }
  // The far end, made once the socket library runs.
  backend_test::LoopbackPeer& Peer() {
    if (!peer_) peer_ = std::make_unique<backend_test::LoopbackPeer>();
    return *peer_;
  }
  std::unique_ptr<backend_test::LoopbackPeer> peer_;
};

TEST_F(SocketContract, ResolvesDottedAddressesAndNamesAndReportsFailures) {
  uint32_t address = 0;
  ASSERT_TRUE(ResolveIPv4("127.0.0.1", &address));
  EXPECT_EQ(address, kLoopback);
  ASSERT_TRUE(ResolveIPv4("127.3.4.5", &address));
  EXPECT_EQ(address, Address(127, 3, 4, 5));
  ASSERT_TRUE(ResolveIPv4("localhost", &address));
  // Only the first byte is compared, since a system may map the name to another address in
  // 127.x.x.x.
  EXPECT_EQ(FirstByte(address), 127u);
  for (const char* bad : {"", "no..such..host", "bad name", "no-such-host.invalid"}) {
    // Cleared so that a code found afterwards must come from this lookup.
    SocketClearLastError();
    EXPECT_FALSE(ResolveIPv4(bad, &address)) << bad;
    EXPECT_NE(SocketLastError(), 0) << bad;
  }
}

TEST_F(SocketContract, RefusedConnectGivesTheSystemsRefusal) {
  // Read while the listener is open; the system chose the number, so once closed it is unlikely to
  // have another listener.
  const uint16_t port = Peer().port();
  ASSERT_NE(port, 0);
  Peer().CloseListener();  // nothing listens there any more
  SocketHandle s = SocketCreateTcp();
  ASSERT_NE(s, kInvalidSocket);
  EXPECT_FALSE(SocketConnect(s, kLoopback, port));
  EXPECT_EQ(SocketLastError(), kErrors.refused);
  SocketClose(s);
}

TEST_F(SocketContract, NonBlockingReceiveWaitsForDataAndSeesTheEnd) {
  ASSERT_NE(Peer().port(), 0);
  SocketHandle s = SocketCreateTcp();
  // The connect completes against the listener's queue before Accept() is called, which is why one
  // thread can play both ends.
  ASSERT_TRUE(SocketConnect(s, kLoopback, Peer().port())) << SocketLastError();
  ASSERT_TRUE(Peer().Accept());
  ASSERT_TRUE(SocketSetNonBlocking(s));

  char buffer[16];
  EXPECT_EQ(SocketReadable(s), 0);
  // An idle connection must give -1, because 0 is kept for a peer that has closed.
  EXPECT_EQ(SocketReceive(s, buffer, sizeof buffer), -1);
  EXPECT_EQ(SocketLastError(), kErrors.would_block);
  EXPECT_TRUE(SocketWouldBlock(SocketLastError()));
  EXPECT_FALSE(SocketMessageTooLarge(SocketLastError()));
  EXPECT_TRUE(SocketMessageTooLarge(kErrors.message_too_large));
  const uint32_t start = TickCount();
  EXPECT_EQ(SocketWaitReadable(s, 200), 0);
  // 150 instead of 200 leaves room for coarse clocks; the unsigned difference stays right when the
  // tick count wraps.
  EXPECT_GE(TickCount() - start, 150u) << "the wait lasts its time-out";

  EXPECT_EQ(SocketSend(s, "GET", 3), 3);
  ASSERT_EQ(Peer().Send("hello", 5), 5);
  // Even loopback data may take a moment, and the non-blocking receive below would fail if it came
  // too early.
  EXPECT_EQ(SocketWaitReadable(s, 2000), 1);
  EXPECT_EQ(SocketReceive(s, buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  char got[3];
  EXPECT_EQ(Peer().Receive(got, 3), 3);

  Peer().ClosePeer();
  EXPECT_EQ(SocketWaitReadable(s, 2000), 1) << "the end of the stream is readable";
  EXPECT_EQ(SocketReceive(s, buffer, sizeof buffer), 0);
  SocketClose(s);
  SocketClose(kInvalidSocket);  // harmless
}

TEST_F(SocketContract, ConnectivityQueryAnswers) {
  // A marker value: if it is gone, the query has stored flags, whether or not it reports a
  // connection.
  uint32_t flags = 0xFFFFFFFF;
  InternetConnected(&flags);  // either answer; the flags are the system's
  EXPECT_NE(flags, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace platform
