// Shared set-up of the network client's tests: each test runs in its own
// temporary directory (logNet.txt is written to the current directory) with
// short time constants, and leaves no connection or worker behind.
#ifndef NORVANE_TOOLS_UPDATER_NET_NET_TEST_ENV_H_
#define NORVANE_TOOLS_UPDATER_NET_NET_TEST_ENV_H_

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/updater/net/http_connection.h"
#include "tools/updater/net/net_settings.h"
#include "tools/updater/net/transfer.h"

namespace net_test {

// Short waits keep the suite fast; the receive and response limits stay long
// enough for a loaded machine under a sanitizer.
inline NetSettings FastSettings() {
  NetSettings s;
  s.stepMs = 50;
  s.responseTimeoutMs = 10000;
  s.receiveIdleTimeoutMs = 10000;
  return s;
}

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    setNetSettings(settings());
    HTTPConnection::startup();
  }
  void TearDown() override {
    HTTPConnection::closeCurrentConnection();
    HTTPConnection::shutdown();
    EXPECT_EQ(HTTPConnection::liveConnections(), 0);
    setNetSettings(NetSettings());
    std::filesystem::current_path(previous_);
  }
  virtual NetSettings settings() { return FastSettings(); }

  // The lines of logNet.txt with their "(id) " prefix and " (clock:n)"
  // suffix removed.
  std::vector<std::string> LogTexts() const {
    std::vector<std::string> texts;
    std::istringstream in(test_support::ReadFileBytes(dir_.path() / "logNet.txt"));
    for (std::string line; std::getline(in, line);) {
      const size_t open = line.find(") ");
      const size_t clock = line.rfind(" (clock:");
      if (open == std::string::npos || clock == std::string::npos || clock < open) {
        texts.push_back("<malformed> " + line);
      } else {
        texts.push_back(line.substr(open + 2, clock - open - 2));
      }
    }
    return texts;
  }
  int CountLog(const std::string& text) const {
    int n = 0;
    for (const std::string& t : LogTexts()) n += t == text;
    return n;
  }

  test_support::TempDir dir_{"norvane-net"};
  std::filesystem::path previous_;
};

// Polls `done` every millisecond until it holds or `timeout_ms` passed.
inline bool WaitFor(const std::function<bool()>& done, int timeout_ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Steps the transfer every millisecond until it finishes; false on time-out.
inline bool RunTransfer(Transfer& t, int timeout_ms = 20000) {
  return WaitFor([&] { return t.step(); }, timeout_ms);
}

// True when `needles` occur in `hay` in this order (others may lie between).
inline bool InOrder(const std::vector<std::string>& hay, const std::vector<std::string>& needles) {
  size_t at = 0;
  for (const std::string& h : hay) {
    if (at < needles.size() && h == needles[at]) ++at;
  }
  return at == needles.size();
}

}  // namespace net_test

#endif  // NORVANE_TOOLS_UPDATER_NET_NET_TEST_ENV_H_
