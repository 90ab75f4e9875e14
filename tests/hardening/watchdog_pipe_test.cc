// The watchdog server against a real child: replies larger than the pipe
// holds, and a child that sets parameters without end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/logger.h"
#include "lib/core/text.h"
#include "lib/watchdog/win_watchdog_server.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Du3::String;

String S(std::string_view text) { return String(static_cast<int32_t>(text.size()), text.data()); }

class CaptureLogger : public Du3::Logger {
 public:
  void Write(const char16_t* line) override { lines.push_back(Du3::NarrowText(line)); }
  int Count(const std::string& text) const {
    int n = 0;
    for (const std::string& line : lines) n += line.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines;
};

class WatchdogPipeTest : public ::testing::Test {
 protected:
  void SetUp() override { Du3::SetCurrentLogger(&log_); }
  void TearDown() override { Du3::SetCurrentLogger(nullptr); }

  // Starts tests/watchdog's protocol child on `script`.
  void Run(const std::vector<std::string>& script) {
    const char* bin = getenv("NORVANE_BINARY_DIR");
    const std::string child = std::string(bin ? bin : ".") + "/tests/watchdog/protocol_child";
    ASSERT_TRUE(fs::exists(child)) << child;
    std::ofstream file(dir_.path() / "child.script");
    for (const std::string& line : script) file << line << "\n";
    file.close();
    const std::string arguments = "--script " + (dir_.path() / "child.script").string() +
                                  " --out " + (dir_.path() / "child.out").string();
    ASSERT_TRUE(server_.Execute(S("child"), S(child), S(arguments), S("child.log")));
  }
  // Polls as start-up does until the child has ended.
  bool PollUntilIdle() {
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (server_.Update()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  std::vector<std::string> Received() const {
    std::ifstream in(dir_.path() / "child.out", std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  test_support::TempDir dir_{"hardening-pipe"};
  CaptureLogger log_;
  Du3::WinWatchdogServer server_;
};

// More than a child's queue may hold: such a reply gets the bounded wait.
const std::string kBig(Du3::WinWatchdogServer::kMaxQueuedBytes + (1 << 20), 'v');

TEST_F(WatchdogPipeTest, ReplyLargerThanThePipeArrivesWholeAtAReadingChild) {
  // Sixteen pipes' worth: well within the write's wait on a loaded machine.
  const std::string big(1 << 20, 'v');
  server_.SetParameter(S("big"), S(big));
  Run({"send <GetParameter;big\\n<GetParameter;small\\n", "expect", "expect", "exit 0"});
  server_.SetParameter(S("small"), S("s"));
  ASSERT_TRUE(PollUntilIdle());
  const std::vector<std::string> got = Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), big.size() + 4);
  EXPECT_EQ(got[0], "<OK;" + big);
  EXPECT_EQ(got[1], "<OK;s") << "the next reply is neither lost nor glued on";
}

TEST_F(WatchdogPipeTest, ReplyThatCannotGoOutWholeClosesTheChildsInput) {
  server_.SetParameter(S("big"), S(kBig));
  server_.SetParameter(S("small"), S("s"));
  // The child asks twice and reads only once the server has given up on
  // the first reply (or, should it never, after a while).
  const std::string go = (dir_.path() / "go").string();
  Run({"send <GetParameter;big\\n<GetParameter;small\\n", "waitfor " + go, "expect", "expect",
       "exit 0"});
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (log_.Count("closing the input") == 0 && Clock::now() < end && server_.Update()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ofstream(go).close();
  ASSERT_TRUE(PollUntilIdle()) << "the child was left waiting for a reply";
  const std::vector<std::string> got = Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].rfind("EOF after ", 0), 0u) << "the cut reply has no line end";
  EXPECT_EQ(got[1], "EOF") << "and nothing follows it";
  EXPECT_EQ(log_.Count("closing the input of child"), 1);
}

TEST_F(WatchdogPipeTest, ParameterKeysAreBoundedWithAnError) {
  const Du3::Caller child{S("child")};
  char key[64];
  Du3::TArray<String> results(1, 1);
  // Keys of one length: they once shared a single chain of the table.
  for (int32_t i = 0; i < Du3::WinWatchdogServer::kMaxParameters; ++i) {
    std::snprintf(key, sizeof key, "SetParameter;key%08d;%d", i, i);
    ASSERT_TRUE(server_.ProcessLine(child, S(key), results)) << i;
  }
  EXPECT_FALSE(server_.ProcessLine(child, S("SetParameter;key99999999;x"), results));
  ASSERT_EQ(results.Quantity(), 1);
  EXPECT_EQ(std::string(results[0].view()), "too many parameters");
  EXPECT_TRUE(server_.ProcessLine(child, S("SetParameter;key00000007;changed"), results))
      << "a key already set can still change";
  String value;
  server_.GetParameter(S("key00000007"), value);
  EXPECT_EQ(std::string(value.view()), "changed");
  server_.GetParameter(S("key00065535"), value);
  EXPECT_EQ(std::string(value.view()), "65535");
  server_.GetParameter(S("key99999999"), value);
  EXPECT_EQ(std::string(value.view()), "");
}

}  // namespace
