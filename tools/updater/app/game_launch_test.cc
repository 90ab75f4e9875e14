/*
 * Exercises the launcher's last steps with real child processes: starting a game or updater, and
 * the renewal that replaces the updater file. The children are copies or direct runs of
 * protocol_child, each told what to do by a small script and writing what it saw to an output
 * file. Tests compare those files, the captured log lines and updater.log with what they expect.
 * Since a started child runs on its own, they poll for its effects instead of reading them at
 * once.
 */
#include "tools/updater/app/game_launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/logger.h"
#include "lib/core/text.h"
#include "lib/platform/process.h"
#include "lib/platform/system.h"
#include "lib/watchdog/win_watchdog_server.h"
#include "tests/support/scratch_dir.h"
#include "tools/updater/run/run_state.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Binary mode keeps the "\r\n" line ends that the log checks look for. A missing file reads as an
// empty string.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file that does not exist yet gives no lines, so a poll may call this before the child has
// written anything.
std::vector<std::string> Lines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Polls `done` until it holds or `timeout` has passed; true when it held.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto end = Clock::now() + timeout;
  // The condition is tried before the clock, so one that already holds succeeds without a sleep.
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// True once process `pid` runs the program `file` (it has passed its exec).
// Looks without opening the file, which would make the exec itself fail.
bool RunsProgram(long pid, const fs::path& file) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return false;
  // The link in /proc holds an absolute, resolved path, so a relative name such as "updater.exe"
  // has to be resolved before the two can match.
  const fs::path program = fs::canonical(file, ec);
  return !ec && exe == program;
}

std::string ChildPath() {
  const char* dir = getenv("NORVANE_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/tests/watchdog/protocol_child";
}

class CaptureLogger : public Du3::Logger {
 public:
  void Write(const char16_t* line) override { lines.push_back(Du3::NarrowText(line)); }
  std::vector<std::string> lines;
};

void SetArguments(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  platform::SetArguments(static_cast<int>(argv.size()), argv.data());
}

class GameLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetUpdaterLogForTesting();
    Du3::SetCurrentLogger(&log_);
  }
  // The logger is taken out before `log_` is destroyed, or the global pointer would dangle. The
  // renewal timing is global too and would carry over into the next test.
  void TearDown() override {
    Du3::SetCurrentLogger(nullptr);
    setRenewalTimingForTesting(180, 300);
  }
  bool Logged(const std::string& text) const {
    for (const std::string& line : log_.lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  static void WriteScript(const std::string& name, const std::string& body) {
    // The temporary stream closes at the end of the statement, so the script is complete before a
    // child is started on it.
    std::ofstream(name) << body;
  }

  test_support::ScratchDir scratch_{"norvane_launch_"};
  CaptureLogger log_;
  RunContext run_;
};

TEST_F(GameLaunchTest, GameStartTakesTheExecuteValueAndTheOwnArguments) {
  // These set only the process's arguments; run_.options.execute stays empty until it is assigned
  // below. The first entry is the program's own name and does not reach programArguments.
  SetArguments({"/x/updater.exe", "-language", "de", "-execute", "game bin/run", "-a\tb"});
  prepareGameStart(run_);
  EXPECT_EQ(run_.programToStart, "") << "check mode: no execute value, nothing happens";
  EXPECT_EQ(run_.programArguments, "");
  run_.options.execute = "game bin/run";
  prepareGameStart(run_);
  EXPECT_EQ(run_.programToStart, "game bin/run");
  EXPECT_EQ(run_.programArguments, " -language de -execute \"game bin/run\" -a\tb")
      << "a token with a blank is quoted again, one with a tab is not";
}

// The empty name is refused before the first log line and before the supervised and plain ways
// part.
TEST_F(GameLaunchTest, EmptyProgramStartsNothing) {
  EXPECT_EQ(startProgramm(run_, "", " -x", true), 3);
  EXPECT_EQ(startProgramm(run_, "", "", false), 3);
  EXPECT_TRUE(log_.lines.empty());
}

// The game asks the server for a parameter over the watchdog protocol and writes the answer to
// game.out, which proves that it was started with a working connection.
TEST_F(GameLaunchTest, SupervisedGameRunsUnderTheServerAndReadsTheVersionHash) {
  Du3::WinWatchdogServer server;
  run_.watchdog = &server;
  server.SetParameter(Du3::String("versionhash"), Du3::String("00ff00ff00ff00ff00ff00ff00ff00ff"));
  WriteScript("game.script", "send <GetParameter;versionhash\\n\nexpect\nexit 0\n");
  const std::string arguments = " --script game.script --out game.out";
  EXPECT_EQ(startProgramm(run_, ChildPath(), arguments, true), 0);
  // An assertion rather than an expectation, because the next lines index into the list.
  ASSERT_EQ(log_.lines.size(), 2u);
  EXPECT_NE(log_.lines[0].find("||startProgramm " + ChildPath() + ", " + arguments + ", 1"),
            std::string::npos);
  EXPECT_NE(log_.lines[1].find("||executing " + ChildPath() + " " + arguments), std::string::npos);
  ASSERT_EQ(server.Running().Quantity(), 1);
  EXPECT_EQ(std::string(server.Running()[0]->name.view()), "game");
  EXPECT_EQ(std::string(server.Running()[0]->logName.view()), "game.log");
  // The launcher's wait: poll until the game has ended.
  EXPECT_TRUE(WaitFor([&] { return !server.Update(); })) << "the game did not end";
  EXPECT_EQ(Lines("game.out"), std::vector<std::string>{"<OK;00ff00ff00ff00ff00ff00ff00ff00ff"});
}

TEST_F(GameLaunchTest, PlainStartRunsTheProgramWithItsArguments) {
  WriteScript("plain.script", "args\n");
  EXPECT_EQ(
      startProgramm(run_, ChildPath(), " --script plain.script --out plain.out \"a b\"", false),
      0);
  ASSERT_EQ(log_.lines.size(), 1u) << "a plain start logs only its first line";
  EXPECT_NE(log_.lines[0].find(", 0"), std::string::npos);
  // The start returns without waiting for the child, so the test polls for the five expected
  // lines; on a time-out the comparison below fails and shows what did arrive.
  WaitFor([] { return Lines("plain.out").size() >= 5; });
  EXPECT_EQ(Lines("plain.out"),
            (std::vector<std::string>{"arg:--script", "arg:plain.script", "arg:--out",
                                      "arg:plain.out", "arg:a b"}));
}

TEST_F(GameLaunchTest, FailedPlainStartShowsTheProgramName) {
  run_.windowMode = false;
  // The error text names the program only up to its first blank: "./missing_program -x" is
  // reported as "./missing_program".
  EXPECT_EQ(startProgramm(run_, "./missing_program -x", " -y", false), 1);
  const std::string log = ReadAll("updater.log");
  EXPECT_NE(log.find("\n./missing_program\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("No such file"), std::string::npos) << "the system text comes first";
}

// The renewal across real processes: an "updater.exe" that is still running
// (so it cannot be written), and the new updater under its temporary name.
TEST_F(GameLaunchTest, RenewalWaitsForTheOldUpdaterThenReplacesAndStartsIt) {
  fs::copy_file(ChildPath(), "updater.exe");
  fs::copy_file(ChildPath(), "123_updater.exe");
  // The new program must differ from the old one to see the copy.
  {
    // Bytes appended behind an executable image do not keep it from running.
    std::ofstream tail("123_updater.exe", std::ios::app | std::ios::binary);
    tail << "new build";
  }
  WriteScript("old.script", "sleep 600\n");
  WriteScript("renewed.script", "args\n");
  int error = 0;
  const long old_pid = platform::StartProcess(
      {"./updater.exe --script old.script --out old.out",
       {"./updater.exe", "--script", "old.script", "--out", "old.out"}},
      &error);
  ASSERT_GT(old_pid, 0) << error;
  // Until the exec has happened the file is not busy, and the renewal could succeed at once
  // without having waited.
  ASSERT_TRUE(WaitFor([&] { return RunsProgram(old_pid, "updater.exe"); }));
  ASSERT_EQ(std::fopen("updater.exe", "ab"), nullptr) << "a running program cannot be written";

  // The renewed updater gets these after "-delete" and the temporary name, without the leading
  // program name: two and four arguments make the six lines expected below.
  SetArguments({"123_updater.exe", "--script", "renewed.script", "--out", "renewed.out"});
  // 180 attempts with 50 ms between them allow almost nine seconds, far more than the old
  // program's sleep.
  setRenewalTimingForTesting(180, 50);
  const auto begin = Clock::now();
  EXPECT_TRUE(renewUpdater(run_, "123_updater.exe", "updater.exe"));
  // The bound is lower than the old program's sleep of 600 because part of that sleep has passed
  // before the clock is read.
  EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(300)) << "waited for the old one";
  EXPECT_EQ(platform::WaitForProcess(old_pid, 5000), 0);

  EXPECT_EQ(ReadAll("updater.exe"), ReadAll("123_updater.exe"));
  struct stat st;
  ASSERT_EQ(stat("updater.exe", &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR) << "the renewed updater stays runnable";
  // The copy's temporary name must be gone, as the commit renames it to the updater's name.
  EXPECT_FALSE(fs::exists("updater.exe.renewing"));
  WaitFor([] { return Lines("renewed.out").size() >= 6; });
  EXPECT_EQ(Lines("renewed.out"),
            (std::vector<std::string>{"arg:-delete", "arg:123_updater.exe", "arg:--script",
                                      "arg:renewed.script", "arg:--out", "arg:renewed.out"}));
  EXPECT_NE(ReadAll("updater.log").find("renew updater"), std::string::npos);
}

// The old program sleeps far longer than both renewals take: three attempts with two pauses of 20
// ms come to about 40 ms each time.
TEST_F(GameLaunchTest, RenewalGivesUpWhileTheUpdaterStaysBusy) {
  fs::copy_file(ChildPath(), "updater.exe");
  fs::copy_file(ChildPath(), "9_updater.exe");
  WriteScript("old.script", "sleep 3000\n");
  int error = 0;
  const long old_pid = platform::StartProcess(
      {"./updater.exe --script old.script", {"./updater.exe", "--script", "old.script"}}, &error);
  ASSERT_GT(old_pid, 0);
  ASSERT_TRUE(WaitFor([&] { return RunsProgram(old_pid, "updater.exe"); }));
  const std::string before = ReadAll("updater.exe");
  setRenewalTimingForTesting(3, 20);
  run_.windowMode = false;
  EXPECT_FALSE(renewUpdater(run_, "9_updater.exe", "updater.exe"));
  EXPECT_EQ(ReadAll("updater.exe"), before) << "the working updater is untouched";
  EXPECT_EQ(ReadAll("updater.log").find("failed updater"), std::string::npos)
      << "no box text outside window mode";
  run_.windowMode = true;
  EXPECT_FALSE(renewUpdater(run_, "9_updater.exe", "updater.exe"));
  // No texts were loaded into `run_`, so the key "failed updater" itself appears, joined to the
  // file name without a blank.
  EXPECT_NE(ReadAll("updater.log").find("failed updaterupdater.exe"), std::string::npos);
  // The child would outlive the test otherwise; waiting for it afterwards also collects its exit
  // state.
  kill(static_cast<pid_t>(old_pid), SIGKILL);
  platform::WaitForProcess(old_pid, 5000);
}

// The source is missing, so reading its permission bits fails before the temporary file is begun.
// A failed copy also ends the attempts at once, since only a busy updater file is tried again.
TEST_F(GameLaunchTest, FailedCopyLeavesTheWorkingUpdaterWhole) {
  setRenewalTimingForTesting(3, 10);
  run_.windowMode = false;
  std::ofstream("updater.exe") << "the working updater";
  EXPECT_FALSE(renewUpdater(run_, "gone_updater.exe", "updater.exe"));
  EXPECT_EQ(ReadAll("updater.exe"), "the working updater") << "never cut short before the copy";
  EXPECT_FALSE(fs::exists("updater.exe.renewing"));

  // The same failure with no updater file in place must not leave one behind.
  fs::remove("updater.exe");
  EXPECT_FALSE(renewUpdater(run_, "gone_updater.exe", "updater.exe"));
  EXPECT_FALSE(fs::exists("updater.exe")) << "the probe's empty file is removed again";
}

}  // namespace
