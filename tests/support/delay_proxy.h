// A TCP relay that stands for a long link between a client and a server on
// loopback: every accepted connection is relayed to the target, each byte
// arriving `oneWayMs` after it was sent, and a new connection's first request
// byte no sooner than one round trip after the connect (as the handshake
// would take). Towards the client the relay sends like a TCP sender on such
// a link: a window of `initialWindow` bytes in the first round trip, doubling
// every round trip up to `maxWindow`, so one connection moves at most
// maxWindow per round trip and a fresh one starts slowly. Without a bandwidth
// cap of its own: the link is as fast as loopback once the window is open.
//
//   test_support::DelayProxy link(nginx.address(), nginx.port(), {25});
//   NORVANE_START_OR_SKIP(link);
//   ... connect to link.address():link.port() ...
//
// Owned by one test (or benchmark); Start/Stop/destructor from the owning
// thread, the accessors from any. Stop ends every relay and joins its threads.
#ifndef NORVANE_TESTS_SUPPORT_DELAY_PROXY_H_
#define NORVANE_TESTS_SUPPORT_DELAY_PROXY_H_

#include <cstddef>
#include <string>

#include "tests/support/loopback.h"
#include "tests/support/nginx_server.h"  // NORVANE_START_OR_SKIP

namespace test_support {

class DelayProxy {
 public:
  struct Link {
    int oneWayMs = 25;
    // Linux's initial window (10 segments of 1460 bytes) and a receive
    // window as Linux grows it for a fast long link.
    size_t initialWindow = 10 * 1460;
    size_t maxWindow = size_t{4} << 20;
  };

  DelayProxy(std::string targetAddress, int targetPort, Link link);
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  bool Start(std::string* error);
  void Stop();

  const std::string& address() const { return acceptor_.address(); }
  int port() const { return acceptor_.port(); }
  // "address:port".
  std::string hostPort() const;
  int connections() const { return acceptor_.connections(); }

 private:
  void Relay(int client);

  const std::string target_;
  const int targetPort_;
  const Link link_;
  // Last: its threads use the members above.
  LoopbackAcceptor acceptor_;
};

}  // namespace test_support

#endif  // NORVANE_TESTS_SUPPORT_DELAY_PROXY_H_
