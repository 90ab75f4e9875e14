// The system's nginx as a real web server for tests: its own config, pid
// file, logs and temp directories in a fresh temporary directory, serving a
// given root directory on a random 127.x.y.z address (port 80 unless told),
// started in the foreground as a child of the test and stopped by its pid.
//
//   test_support::NginxServer server(root.str());
//   NORVANE_START_OR_SKIP(server);
//   ... fetch http://server.address()/file ...
//   EXPECT_EQ(server.AccessLog().back().request, "GET /file HTTP/1.0");
//
// Owned by one test; Start/Stop/destructor from the owning thread. The
// accessors may be called from any thread once Start has returned.
#ifndef NORVANE_TESTS_SUPPORT_NGINX_SERVER_H_
#define NORVANE_TESTS_SUPPORT_NGINX_SERVER_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

// In a test body or SetUp: starts `server` or skips the test with the reason.
#define NORVANE_START_OR_SKIP(server)                                       \
  do {                                                                      \
    std::string norvane_start_error_;                                       \
    if (!(server).Start(&norvane_start_error_)) {                           \
      GTEST_SKIP() << "cannot start test server: " << norvane_start_error_; \
    }                                                                       \
  } while (0)

namespace test_support {

// One line of nginx's access log as the fixture writes it.
struct AccessEntry {
  std::string request;  // the request line as received, e.g. "GET /a HTTP/1.0"
  std::string host;     // the Host header ("-" when none was sent)
  int status = 0;
  long long bytes = 0;  // body bytes sent
};

class NginxServer {
 public:
  // `root` is served as "/"; it must stay until the server is stopped.
  explicit NginxServer(std::string root, int port = 80);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Starts nginx on a random loopback address (a few new addresses are tried
  // when one is taken); waits until it accepts connections. False with the
  // reason when nginx is missing or does not come up.
  bool Start(std::string* error);
  // Stops nginx (SIGTERM to the master's pid, SIGKILL after 3 s). Idempotent.
  void Stop();
  bool running();

  const std::string& address() const { return address_; }
  int port() const { return port_; }
  // "address" or "address:port" when the port is not 80.
  std::string hostPort() const;
  int pid() const { return process_.pid(); }

  // Parsed access log, oldest first; waits up to `wait_ms` for at least
  // `at_least` lines (nginx writes a line when a request ends).
  std::vector<AccessEntry> AccessLog(size_t at_least = 0, int wait_ms = 2000) const;
  std::string ErrorLog() const;
  // The server's own directory (config, pid and logs).
  const std::string& directory() const { return dir_path_; }

 private:
  std::string root_;
  int port_;
  std::string address_;
  std::unique_ptr<TempDir> dir_;
  std::string dir_path_;
  ChildProcess process_;
};

}  // namespace test_support

#endif  // NORVANE_TESTS_SUPPORT_NGINX_SERVER_H_
