// Loopback addresses for test servers: every fixture picks a random
// 127.x.y.z (x, y, z in 1..254) so that suites and people running tests at
// the same time on one machine do not collide.
//
// All functions may be called from any thread.
#ifndef NORVANE_TESTS_SUPPORT_LOOPBACK_H_
#define NORVANE_TESTS_SUPPORT_LOOPBACK_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// A random address 127.x.y.z with x, y, z in 1..254.
std::string RandomLoopbackAddress();

// True when a TCP connect to address:port succeeds within `timeout_ms`
// (retried every 10 ms).
bool WaitForListening(const std::string& address, int port, int timeout_ms);

// True when nothing listens on address:port and it can be bound right now.
bool CanBind(const std::string& address, int port);

// Connects to address:port, sends `request`, reads until the server closes
// (at most `timeout_ms`) and returns what came back. A plain client for
// checking the fixtures themselves.
std::string Exchange(const std::string& address, int port, const std::string& request,
                     int timeout_ms = 5000);

// A listening TCP socket (close-on-exec) on a random loopback address and an
// ephemeral port, a few addresses tried when one is taken; -1 with the
// reason when none can be had. The fixtures' servers start with it.
int ListenOnRandomLoopback(std::string* address, int* port, std::string* error);

// Sends all of `data` on a socket, waiting while it would block; false when
// the peer went away or `stop` was raised first.
bool SendAll(int fd, const char* data, size_t size, const std::atomic<bool>& stop);

// Appends what arrives on `fd` within 20 ms (possibly nothing); false once
// the peer has closed the connection or it failed.
bool ReceiveSome(int fd, std::string* got);

// The listening half of the fixtures' servers: a socket from
// ListenOnRandomLoopback, a thread that accepts, and one thread per
// connection that runs the server's `serve` and closes nothing itself.
// Start and Stop are called by the owning test's thread; stopping() and
// Pause may be read by the serving threads.
class LoopbackAcceptor {
 public:
  using Serve = std::function<void(int fd)>;

  LoopbackAcceptor() = default;
  ~LoopbackAcceptor() { Stop(); }
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  // Stops a previous run first; false with the reason when no socket could
  // be had.
  bool Start(Serve serve, std::string* error);
  // Raises stopping(), joins the accepting and every serving thread, and
  // closes the listening socket.
  void Stop();

  const std::atomic<bool>& stopping() const { return stop_; }
  // Waits `ms`; false when Stop came first.
  bool Pause(int ms) const;

  const std::string& address() const { return address_; }
  int port() const { return port_; }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  void AcceptLoop();

  Serve serve_;
  std::string address_;
  int port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mutex_;  // guards servers_
  std::vector<std::thread> servers_;
};

}  // namespace test_support

#endif  // NORVANE_TESTS_SUPPORT_LOOPBACK_H_
