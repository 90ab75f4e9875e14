#include "lib/platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace platform {
namespace {

ProcessCommand Shell(const std::string& script) {
  return {"/bin/sh -c script", {"/bin/sh", "-c", script}};
}

std::unique_ptr<SupervisedChild> StartOrDie(const ProcessCommand& command) {
  StartFailure failure;
  int error = 0;
  auto child = SupervisedChild::Start(command, &failure, &error);
  EXPECT_NE(child, nullptr) << "error " << error;
  return child;
}

int32_t WaitExit(SupervisedChild* child) {
  int32_t code = kStillActive;
  for (int i = 0; i < 5000 && code == kStillActive; ++i) {
    EXPECT_TRUE(child->ExitCode(&code));
    if (code == kStillActive) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return code;
}

// Reads everything the child writes until it closes its output.
std::string ReadAll(SupervisedChild* child) {
  std::string out;
  for (int i = 0; i < 5000; ++i) {
    size_t n = 0;
    if (!child->BytesAvailable(&n)) break;
    if (n == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    std::string chunk(n, '\0');
    long got = child->Read(chunk.data(), n);
    EXPECT_EQ(got, static_cast<long>(n));
    out.append(chunk, 0, got > 0 ? got : 0);
  }
  return out;
}

TEST(SupervisedChildTest, ExitCodesFollowTheWindowsConvention) {
  struct Case {
    const char* script;
    int32_t expected;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", 128 + SIGKILL},
               {"kill -TERM $$", 128 + SIGTERM}};
  for (const Case& c : cases) {
    auto child = StartOrDie(Shell(c.script));
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(WaitExit(child.get()), c.expected) << c.script;
    int32_t again = 0;
    EXPECT_TRUE(child->ExitCode(&again));
    EXPECT_EQ(again, c.expected) << "the code is kept once known";
  }
}

TEST(SupervisedChildTest, StillActiveWhileRunning) {
  auto child = StartOrDie(Shell("read line"));
  ASSERT_NE(child, nullptr);
  int32_t code = 0;
  EXPECT_TRUE(child->ExitCode(&code));
  EXPECT_EQ(code, kStillActive);
  ASSERT_EQ(child->Write("x\n", 2, 1000), WriteResult::kWritten);
  EXPECT_EQ(WaitExit(child.get()), 0);
}

TEST(SupervisedChildTest, StdinAndBothOutputStreamsGoThroughThePipes) {
  auto child = StartOrDie(Shell("read a; echo out:$a; echo err:$a >&2"));
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(child->Write("hello\n", 6, 1000), WriteResult::kWritten);
  EXPECT_EQ(ReadAll(child.get()), "out:hello\nerr:hello\n");
  EXPECT_EQ(WaitExit(child.get()), 0);
}

TEST(SupervisedChildTest, ClosedOutputCannotBeAskedAnyMore) {
  auto child = StartOrDie(Shell("exec >&- 2>&-; read line"));
  ASSERT_NE(child, nullptr);
  size_t n = 0;
  bool ok = true;
  for (int i = 0; i < 1000 && ok; ++i) {
    ok = child->BytesAvailable(&n);
    if (ok) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(ok);
  child->Write("x\n", 2, 1000);
  EXPECT_EQ(WaitExit(child.get()), 0);
}

TEST(SupervisedChildTest, WriteToAChildThatNeverReadsGivesUpInTime) {
  auto child = StartOrDie(Shell("sleep 30"));
  ASSERT_NE(child, nullptr);
  std::string block(1 << 20, 'x');
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(child->Write(block.data(), block.size(), 200), WriteResult::kTimedOut);
  auto spent = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(spent, std::chrono::seconds(3));
  kill(static_cast<pid_t>(child->pid()), SIGKILL);
  EXPECT_EQ(WaitExit(child.get()), 128 + SIGKILL);
}

TEST(SupervisedChildTest, WriteToAnEndedChildFailsWithoutSignallingUs) {
  auto child = StartOrDie(Shell("exit 0"));
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(WaitExit(child.get()), 0);
  // Would end this test process with SIGPIPE if the guard did not hold.
  EXPECT_EQ(child->Write("late\n", 5, 100), WriteResult::kFailed);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("norvane_lookup_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "bin");
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    WriteScript(dir_ / "probe", "echo cwd");
    WriteScript(dir_ / "bin" / "probe", "echo path");
    WriteScript(dir_ / "bin" / "onlypath", "echo path");
    const char* path = getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", (dir_ / "bin").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }
  static void WriteScript(const std::filesystem::path& file, const std::string& body) {
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    chmod(file.c_str(), 0755);
  }
  std::string Run(const std::string& program) {
    auto child = StartOrDie({program, {program}});
    if (!child) return "";
    std::string out = ReadAll(child.get());
    WaitExit(child.get());
    return out;
  }

  std::filesystem::path dir_, old_cwd_;
  std::string old_path_;
};

TEST_F(LookupTest, CurrentDirectoryComesBeforePath) {
  EXPECT_EQ(Run("probe"), "cwd\n");
  EXPECT_EQ(Run("onlypath"), "path\n");
  EXPECT_EQ(Run("bin/probe"), "path\n") << "a name with a slash is run as given";
}

TEST_F(LookupTest, MissingOrNotExecutableProgramFailsToStart) {
  std::ofstream("plain") << "not a program";
  for (const char* program : {"no_such_program_here", "./no_such_program", "plain", ""}) {
    StartFailure failure = StartFailure::kNone;
    int error = 0;
    auto child = SupervisedChild::Start({program, {program}}, &failure, &error);
    EXPECT_EQ(child, nullptr) << program;
    EXPECT_EQ(failure, StartFailure::kProcess) << program;
    EXPECT_NE(error, 0) << program;
  }
  int error = 0;
  EXPECT_EQ(StartProcess({"", {}}, &error), -1);
}

TEST(StartProcessTest, PlainStartRunsAndCanBeWaitedFor) {
  int error = 0;
  long pid = StartProcess(Shell("exit 7"), &error);
  ASSERT_GT(pid, 0) << error;
  EXPECT_EQ(WaitForProcess(pid, 5000), 7);
}

}  // namespace
}  // namespace platform
