#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "lib/platform/backend_test_support.h"
#include "lib/platform/process.h"
#include "lib/platform/process_test_support.h"
#include "lib/platform/system.h"

namespace platform {
namespace {

using backend_test::Either;
using backend_test::ReadAll;
using backend_test::WaitExit;

constexpr char kModeVariable[] = "NORVANE_CHILD_MODE";
constexpr char kChildFilter[] = "--gtest_filter=PlatformChild.ActsAsChild";

// This test program doubles as the child of the tests below: started with
// NORVANE_CHILD_MODE set, this one test acts out that mode and ends the
// process without returning to the test runner.
TEST(PlatformChild, ActsAsChild) {
  const char* mode = std::getenv(kModeVariable);
  if (mode == nullptr) GTEST_SKIP() << "only runs as a started child";
  const std::string m = mode;
  std::string line;
  if (m.rfind("exit:", 0) == 0) std::_Exit(std::atoi(m.c_str() + 5));
  if (m == "echo") {  // one line in, on both output streams
    std::getline(std::cin, line);
    std::printf("out:%s\n", line.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "err:%s\n", line.c_str());
    std::fflush(stderr);
    std::_Exit(0);
  }
  if (m == "wait") {  // runs until a line comes in
    std::getline(std::cin, line);
    std::_Exit(0);
  }
  if (m == "drain") {  // says it is ready, then reads to the end of its input
    std::printf("ready\n");
    std::fflush(stdout);
    while (std::getline(std::cin, line)) {
    }
    std::_Exit(5);
  }
  if (m == "close") {  // gives up its output, then waits for a line
    std::fflush(stdout);
    std::fclose(stdout);
    std::fclose(stderr);
    std::getline(std::cin, line);
    std::_Exit(0);
  }
  if (m == "sleep") {  // never reads its input; the test ends it
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::_Exit(0);
  }
  std::_Exit(99);
}

// The command that starts this program as the child acting out `mode`. The
// mode travels in the environment, which the child inherits at its start.
class ChildCommand {
 public:
  explicit ChildCommand(const std::string& mode) {
    backend_test::SetEnvironment(kModeVariable, mode.c_str());
  }
  ~ChildCommand() { backend_test::SetEnvironment(kModeVariable, nullptr); }
  ChildCommand(const ChildCommand&) = delete;
  ChildCommand& operator=(const ChildCommand&) = delete;

  ProcessCommand command() const {
    const std::string self = backend_test::SelfPath();
    return {"\"" + self + "\" " + kChildFilter, {self, kChildFilter}};
  }
};

std::unique_ptr<SupervisedChild> StartChild(const std::string& mode) {
  const ChildCommand child(mode);
  return backend_test::StartOrFail(child.command());
}

long StartPlainChild(const std::string& mode) {
  const ChildCommand child(mode);
  int error = 0;
  const long pid = StartProcess(child.command(), &error);
  EXPECT_GT(pid, 0) << "error " << error;
  return pid;
}

// Windows text streams end their lines in CR LF.
std::string WithoutCarriageReturns(std::string text) {
  std::erase(text, '\r');
  return text;
}

TEST(ProcessContract, ExitCodesAreKeptOnceKnown) {
  struct Case {
    const char* mode;
    int32_t posix, win32;
  } cases[] = {
      {"exit:0", 0, 0},
      {"exit:3", 3, 3},
      // 259 is what a running process reports on Windows; a child that ended
      // with it must not look as if it ran for ever. POSIX keeps 8 bits.
      {"exit:259", 3, -1},
      {"exit:260", 4, 260},
  };
  for (const Case& c : cases) {
    auto child = StartChild(c.mode);
    ASSERT_NE(child, nullptr);
    const int32_t expected = Either(c.posix, c.win32);
    EXPECT_EQ(WaitExit(child.get()), expected) << c.mode;
    int32_t again = 0;
    EXPECT_TRUE(child->ExitCode(&again));
    EXPECT_EQ(again, expected) << "the code is kept once known";
  }
}

TEST(ProcessContract, StillActiveWhileRunning) {
  auto child = StartChild("wait");
  ASSERT_NE(child, nullptr);
  int32_t code = 0;
  EXPECT_TRUE(child->ExitCode(&code));
  EXPECT_EQ(code, kStillActive);
  ASSERT_EQ(child->Write("x\n", 2, 2000), WriteResult::kWritten);
  EXPECT_EQ(WaitExit(child.get()), 0);
}

TEST(ProcessContract, StdinAndBothOutputStreamsGoThroughThePipes) {
  auto child = StartChild("echo");
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(child->Write("hello\n", 6, 2000), WriteResult::kWritten);
  const std::string out = WithoutCarriageReturns(ReadAll(child.get()));
  // The test runner's own lines come first.
  const std::string tail = "out:hello\nerr:hello\n";
  ASSERT_GE(out.size(), tail.size()) << out;
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
  EXPECT_EQ(WaitExit(child.get()), 0);
  // Drained and closed: nothing can ever arrive, so the pipe cannot be asked.
  size_t n = 0;
  EXPECT_FALSE(child->BytesAvailable(&n));
  char byte;
  EXPECT_EQ(child->Read(&byte, 1), 0);
}

TEST(ProcessContract, ClosedOutputCannotBeAskedAnyMore) {
  auto child = StartChild("close");
  ASSERT_NE(child, nullptr);
  ReadAll(child.get());  // returns once the output can no longer be asked
  size_t n = 0;
  EXPECT_FALSE(child->BytesAvailable(&n));
  int32_t code = 0;
  EXPECT_TRUE(child->ExitCode(&code));
  EXPECT_EQ(code, kStillActive) << "the child still runs";
  child->Write("x\n", 2, 2000);
  EXPECT_EQ(WaitExit(child.get()), 0);
}

TEST(ProcessContract, ClosedInputEndsTheChildsInput) {
  auto child = StartChild("drain");
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(child->Write("a\nb\n", 4, 2000), WriteResult::kWritten);
  // The end of input arrives only if the child holds no copy of our end.
  child->CloseInput();
  EXPECT_EQ(WaitExit(child.get()), 5);
  EXPECT_EQ(child->Write("late\n", 5, 200), WriteResult::kFailed);
}

TEST(ProcessContract, TheEndOfTheSupervisorClosesTheChildsInput) {
  auto child = StartChild("drain");
  ASSERT_NE(child, nullptr);
  backend_test::HeldProcess process(child->pid());
  ASSERT_TRUE(process.ok());
  // The child writes nothing after this line, so no write of its own can
  // meet the output pipe that goes with the supervisor (POSIX: SIGPIPE).
  std::string out;
  const uint32_t start = TickCount();
  size_t waiting = 0;
  while (out.find("ready") == std::string::npos && child->BytesAvailable(&waiting) &&
         TickCount() - start < 15000) {
    if (waiting == 0) {
      SleepMs(2);
      continue;
    }
    std::string chunk(waiting, '\0');
    const long got = child->Read(chunk.data(), waiting);
    out.append(chunk, 0, got > 0 ? static_cast<size_t>(got) : 0);
  }
  ASSERT_NE(out.find("ready"), std::string::npos) << out;
  ASSERT_EQ(child->Write("a\nb\n", 4, 2000), WriteResult::kWritten);
  child.reset();  // neither ends nor waits for the child
  EXPECT_EQ(process.Wait(10000), 5);
}

TEST(ProcessContract, WriteToAChildThatNeverReadsGivesUpInTime) {
  auto child = StartChild("sleep");
  ASSERT_NE(child, nullptr);
  const std::string block(1 << 20, 'x');
  const uint32_t start = TickCount();
  EXPECT_EQ(child->Write(block.data(), block.size(), 300), WriteResult::kTimedOut);
  const uint32_t took = TickCount() - start;
  EXPECT_GE(took, 250u);
  EXPECT_LT(took, 3000u);
  const int32_t killed = backend_test::KillProcess(child->pid());
  EXPECT_EQ(WaitExit(child.get()), killed);
}

TEST(ProcessContract, WriteAvailableTakesWhatThePipeHoldsAndNeverWaits) {
  auto child = StartChild("sleep");
  ASSERT_NE(child, nullptr);
  const std::string block(1 << 20, 'x');
  const uint32_t start = TickCount();
  const long first = child->WriteAvailable(block.data(), block.size());
  EXPECT_GT(first, 0);
  EXPECT_LT(first, static_cast<long>(block.size())) << "a pipe holds less than a MiB";
  EXPECT_EQ(child->WriteAvailable(block.data(), block.size()), 0) << "full now";
  EXPECT_LT(TickCount() - start, 2000u);
  const int32_t killed = backend_test::KillProcess(child->pid());
  EXPECT_EQ(WaitExit(child.get()), killed);
  EXPECT_EQ(child->WriteAvailable("x", 1), -1) << "nobody reads any more";
}

TEST(ProcessContract, WriteToAnEndedChildFails) {
  auto child = StartChild("exit:0");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(WaitExit(child.get()), 0);
  EXPECT_EQ(child->Write("late\n", 5, 200), WriteResult::kFailed);
  EXPECT_EQ(child->WriteAvailable("late\n", 5), -1);
}

TEST(ProcessContract, MissingProgramFailsToStart) {
  constexpr int kNotFound = 2;  // ENOENT and ERROR_FILE_NOT_FOUND alike
  const std::string missing = Either<std::string>("no_such_program_here", "no_such_program_here.exe");
  for (const ProcessCommand& command :
       {ProcessCommand{missing + " -x", {missing, "-x"}}, ProcessCommand{"", {}}}) {
    StartFailure failure = StartFailure::kNone;
    int error = 0;
    EXPECT_EQ(SupervisedChild::Start(command, &failure, &error), nullptr) << command.text;
    EXPECT_EQ(failure, StartFailure::kProcess) << command.text;
    EXPECT_EQ(error, kNotFound) << command.text;
    error = 0;
    EXPECT_EQ(StartProcess(command, &error), -1) << command.text;
    EXPECT_EQ(error, kNotFound) << command.text;
  }
}

TEST(ProcessContract, PlainStartCanBeWaitedFor) {
  const long pid = StartPlainChild("exit:7");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitForProcess(pid, 10000), 7);
  // Windows keeps the ended process for later waits; POSIX has reaped it.
  EXPECT_EQ(WaitForProcess(pid, 0), Either(-1, 7));

  const long sleeper = StartPlainChild("sleep");
  ASSERT_GT(sleeper, 0);
  EXPECT_EQ(WaitForProcess(sleeper, 0), kStillActive);
  const int32_t killed = backend_test::KillProcess(sleeper);
  EXPECT_EQ(WaitForProcess(sleeper, 10000), killed);
}

}  // namespace
}  // namespace platform
