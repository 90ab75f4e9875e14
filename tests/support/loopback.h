// Loopback addresses for test servers: every fixture picks a random
// 127.x.y.z (x, y, z in 1..254) so that suites and people running tests at
// the same time on one machine do not collide.
//
// All functions may be called from any thread.
#ifndef NORVANE_TESTS_SUPPORT_LOOPBACK_H_
#define NORVANE_TESTS_SUPPORT_LOOPBACK_H_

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

}  // namespace test_support

#endif  // NORVANE_TESTS_SUPPORT_LOOPBACK_H_
