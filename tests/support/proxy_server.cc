/*
 * Runs tinyproxy as a child process on a loopback address and reads its log back to tell a test
 * which requests arrived. Start writes a config into a new temporary directory, launches the
 * program and polls the port, moving on to another address when one is taken or does not come up.
 * The address and port are stored once the listener answers, so they describe a proxy that was
 * reachable. The log stays readable after Stop, because the directory is kept until the next
 * attempt to start or the destructor.
 */
#include "tests/support/proxy_server.h"

#include <chrono>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/loopback.h"

namespace test_support {

namespace {

constexpr int kAttempts = 5;
constexpr int kStartTimeoutMs = 5000;

// The engine is seeded once per process and shared without a lock, so two threads must not call
// this at the same time. Both ends of the range can occur.
int RandomPort() {
  static std::mt19937 engine{std::random_device{}()};
  return std::uniform_int_distribution<int>(20000, 60999)(engine);
}

std::string Config(const std::string& dir, const std::string& address, int port) {
  std::ostringstream c;
  c << "Port " << port << "\n"
    << "Listen " << address << "\n"
    << "Timeout 60\n"
    << "LogFile \"" << dir << "/tinyproxy.log\"\n"
    << "LogLevel Info\n"
    << "PidFile \"" << dir << "/tinyproxy.pid\"\n"
    << "MaxClients 50\n"
    << "Allow 127.0.0.0/8\n"
    << "ViaProxyName \"norvane-test\"\n";
  return c.str();
}

}  // namespace

ProxyServer::ProxyServer(int port) : requested_port_(port) {}

ProxyServer::~ProxyServer() { Stop(); }

bool ProxyServer::Start(std::string* error) {
  Stop();
  if (FindExecutable("tinyproxy").empty()) {
    if (error) *error = "tinyproxy is not installed (scripts/setup.sh installs it)";
    return false;
  }
  std::string last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string address = RandomLoopbackAddress();
    const int port = requested_port_ ? requested_port_ : RandomPort();
    // With a requested port the retries change just the address. The port can still be taken
    // between this probe and tinyproxy's own bind; the wait below then fails and the loop goes on.
    if (!CanBind(address, port)) {
      last = address + ":" + std::to_string(port) + " is taken";
      continue;
    }
    dir_ = std::make_unique<TempDir>("norvane-proxy");
    dir_path_ = dir_->str();
    dir_->WriteFile("tinyproxy.conf", Config(dir_path_, address, port));
    // With -d tinyproxy stays in the foreground, so the child's pid is the proxy's own. A failed
    // launch is not retried, as another address would not cure it.
    if (!process_.Start({"tinyproxy", "-d", "-c", dir_path_ + "/tinyproxy.conf"},
                        dir_path_ + "/stderr.log", error)) {
      return false;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    // Waiting in short slices notices a child that exits early, for instance over its config,
    // without using up the full 5 seconds.
    while (process_.Running() && std::chrono::steady_clock::now() < deadline) {
      if (WaitForListening(address, port, 20)) {
        address_ = address;
        port_ = port;
        return true;
      }
    }
    // Both outputs are collected before the next attempt switches to a new directory. A later
    // failure overwrites this text, so the caller gets the reason of the last attempt.
    last = "tinyproxy did not come up on " + address + ":" + std::to_string(port) + ": " +
           ReadFileBytes(dir_path_ + "/stderr.log") + Log();
    process_.Stop();
  }
  if (error) *error = last;
  return false;
}

void ProxyServer::Stop() { process_.Stop(); }

bool ProxyServer::running() { return process_.Running(); }

std::string ProxyServer::Log() const { return ReadFileBytes(dir_path_ + "/tinyproxy.log"); }

std::vector<std::string> ProxyServer::Requests(size_t at_least, int wait_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  std::vector<std::string> requests;
  for (;;) {
    // The whole log is parsed again on each pass, so the results of the previous pass must go or
    // they would appear twice.
    requests.clear();
    std::istringstream in(Log());
    // tinyproxy writes: ... Request (file descriptor 6): GET http://h/p HTTP/1.0
    const std::string marker = "): ";
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find("Request (file descriptor ");
      if (at == std::string::npos) continue;
      const size_t text = line.find(marker, at);
      if (text != std::string::npos) requests.push_back(line.substr(text + marker.size()));
    }
    // After the deadline the result may hold fewer than `at_least` entries; callers have to check
    // the size.
    if (requests.size() >= at_least || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return requests;
}

}  // namespace test_support
