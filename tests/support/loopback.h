// Loopback addresses for test servers: every fixture picks a random
// 127.x.y.z (x, y, z in 1..254) so that suites and people running tests at
// the same time on one machine do not collide.
//
// All functions may be called from any thread.
#ifndef NORVANE_TESTS_SUPPORT_LOOPBACK_H_
#define NORVANE_TESTS_SUPPORT_LOOPBACK_H_

#include <atomic>
#include <cstddef>
#include <string>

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

}  // namespace test_support

#endif  // NORVANE_TESTS_SUPPORT_LOOPBACK_H_
