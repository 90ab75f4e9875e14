// The system's tinyproxy as a real HTTP proxy for tests: its own config, pid
// file and log in a fresh temporary directory, listening on a random
// 127.x.y.z address and port, allowing loopback clients, started in the
// foreground as a child of the test and stopped by its pid.
//
//   test_support::ProxyServer proxy;
//   NORVANE_START_OR_SKIP(proxy);
//   ... send "GET http://host/path HTTP/1.0" to proxy.address():proxy.port() ...
//   EXPECT_EQ(proxy.Requests().size(), 1u);
//
// Owned by one test; Start/Stop/destructor from the owning thread. The
// accessors may be called from any thread once Start has returned.
#ifndef NORVANE_TESTS_SUPPORT_PROXY_SERVER_H_
#define NORVANE_TESTS_SUPPORT_PROXY_SERVER_H_

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/nginx_server.h"  // NORVANE_START_OR_SKIP
#include "tests/support/temp_dir.h"

namespace test_support {

class ProxyServer {
 public:
  // `port` 0 picks a random free port.
  explicit ProxyServer(int port = 0);
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  bool Start(std::string* error);
  void Stop();
  bool running();

  const std::string& address() const { return address_; }
  int port() const { return port_; }
  int pid() const { return process_.pid(); }

  // The whole log (tinyproxy logs at level Info: connections and requests).
  std::string Log() const;
  // The request lines the proxy received, oldest first, e.g.
  // "GET http://127.1.2.3/a HTTP/1.0"; waits up to `wait_ms` for `at_least`.
  std::vector<std::string> Requests(size_t at_least = 0, int wait_ms = 2000) const;

 private:
  int requested_port_;
  int port_ = 0;
  std::string address_;
  std::unique_ptr<TempDir> dir_;
  std::string dir_path_;
  ChildProcess process_;
};

}  // namespace test_support

#endif  // NORVANE_TESTS_SUPPORT_PROXY_SERVER_H_
