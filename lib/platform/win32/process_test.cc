/*
 * Runs the process functions against real children: cmd.exe where only an exit code matters, and
 * this test program itself where the child must read, write or stall. Child() puts the wanted mode
 * into this process's environment and filters the new run down to ActsAsChild, which inherits the
 * variable, acts and exits. The variable therefore has to be cleared after each start, or later
 * children would inherit it too; StartOrDie and TearDown do that. The polling helpers give up
 * after a fixed number of rounds, so a hanging child fails a test instead of blocking the run.
 */
#include "lib/platform/process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace platform {
namespace {

// This test program doubles as the child: started with NORVANE_CHILD_MODE
// set, the one test below acts out that mode and ends the process.
TEST(Win32ChildHelper, ActsAsChild) {
  const char* mode = std::getenv("NORVANE_CHILD_MODE");
  if (mode == nullptr) GTEST_SKIP() << "only runs as a started child";
  std::string m = mode;
  if (m == "echo") {  // one line in, on both output streams
    std::string line;
    std::getline(std::cin, line);
    std::printf("out:%s\n", line.c_str());
    // ExitProcess bypasses the C runtime's exit, so buffered text is pushed out by hand; this also
    // puts the line ahead of the stderr one.
    std::fflush(stdout);
    std::fprintf(stderr, "err:%s\n", line.c_str());
    std::fflush(stderr);
    ExitProcess(0);
  }
  if (m == "drain") {  // reads to the end of its input
    std::string all, line;
    while (std::getline(std::cin, line)) all += line;
    // Reached only when the input ends; the distinct code proves to the parent that it did.
    ExitProcess(5);
  }
  if (m == "sleep") {  // never reads its input
    Sleep(5000);
    ExitProcess(0);
  }
  // An unknown mode ends with a code that no test expects.
  ExitProcess(99);
}

std::string SelfPath() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  return path;
}

// Changes this process's environment as a side effect, so the caller starts the child next and
// then clears the variable. The path is quoted in the command text because it may contain spaces.
ProcessCommand Child(const char* mode) {
  SetEnvironmentVariableA("NORVANE_CHILD_MODE", mode);
  std::string self = SelfPath();
  std::string text = "\"" + self + "\" --gtest_filter=Win32ChildHelper.ActsAsChild";
  return {text, {self, "--gtest_filter=Win32ChildHelper.ActsAsChild"}};
}

ProcessCommand Cmd(const std::string& script) {
  return {"cmd.exe /c " + script, {"cmd.exe", "/c", script}};
}

class Win32Process : public ::testing::Test {
 protected:
  void TearDown() override { SetEnvironmentVariableA("NORVANE_CHILD_MODE", nullptr); }

  static std::unique_ptr<SupervisedChild> StartOrDie(const ProcessCommand& command) {
    StartFailure failure;
    int error = 0;
    auto child = SupervisedChild::Start(command, &failure, &error);
    EXPECT_NE(child, nullptr) << "error " << error;
    // The environment was only for this child.
    SetEnvironmentVariableA("NORVANE_CHILD_MODE", nullptr);
    return child;
  }

  // Polls for at least 15 seconds (3000 rounds of 5 ms), then returns kStillActive, which fails
  // the caller's comparison.
  static int32_t WaitExit(SupervisedChild* child) {
    int32_t code = kStillActive;
    for (int i = 0; i < 3000 && code == kStillActive; ++i) {
      EXPECT_TRUE(child->ExitCode(&code));
      if (code == kStillActive) Sleep(5);
    }
    return code;
  }

  // Ends when BytesAvailable fails, which happens once the child's end is closed and the pipe is
  // drained. Nobody else reads the pipe, so each Read must deliver the full count just reported.
  static std::string ReadAll(SupervisedChild* child) {
    std::string out;
    for (int i = 0; i < 3000; ++i) {
      size_t n = 0;
      if (!child->BytesAvailable(&n)) break;
      if (n == 0) {
        Sleep(5);
        continue;
      }
      std::string chunk(n, '\0');
      long got = child->Read(chunk.data(), n);
      EXPECT_EQ(got, static_cast<long>(n));
      out.append(chunk, 0, got > 0 ? got : 0);
    }
    return out;
  }
};

TEST_F(Win32Process, ExitCodesAndTheStillActiveValue) {
  struct Case {
    const char* script;
    int32_t expected;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      // 259 is what a running process reports; a child that ended with it
      // must not look as if it ran for ever.
      {"exit 259", -1},
      {"exit 260", 260},
  };
  for (const Case& c : cases) {
    auto child = StartOrDie(Cmd(c.script));
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(WaitExit(child.get()), c.expected) << c.script;
    // This second call is answered from the stored code, without asking the system again.
    int32_t again = 0;
    EXPECT_TRUE(child->ExitCode(&again));
    EXPECT_EQ(again, c.expected) << "the code is kept once known";
  }
}

TEST_F(Win32Process, StdinAndBothOutputStreamsGoThroughThePipes) {
  auto child = StartOrDie(Child("echo"));
  ASSERT_NE(child, nullptr);
  int32_t code = 0;
  // The child is still waiting for its line, so it cannot have ended yet.
  EXPECT_TRUE(child->ExitCode(&code));
  EXPECT_EQ(code, kStillActive);
  ASSERT_EQ(child->Write("hello\n", 6, 2000), WriteResult::kWritten);
  std::string out = ReadAll(child.get());
  EXPECT_NE(out.find("out:hello"), std::string::npos) << out;
  EXPECT_NE(out.find("err:hello"), std::string::npos) << out;
  EXPECT_EQ(WaitExit(child.get()), 0);
  // Drained and closed: nothing can ever arrive, so the pipe cannot be asked.
  size_t n = 0;
  EXPECT_FALSE(child->BytesAvailable(&n));
  char byte;
  EXPECT_EQ(child->Read(&byte, 1), 0);
}

TEST_F(Win32Process, ChildDoesNotInheritTheLaunchersEnds) {
  auto child = StartOrDie(Child("drain"));
  ASSERT_NE(child, nullptr);
  // A handle of the test's own, since destroying the child object closes the one kept for its id.
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, child->pid());
  ASSERT_NE(process, nullptr);
  ASSERT_EQ(child->Write("a\nb\n", 4, 2000), WriteResult::kWritten);
  // Closing our write end is the child's end of input, unless the child
  // holds a copy of that end itself.
  child.reset();
  EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, 5u);
  CloseHandle(process);
}

TEST_F(Win32Process, WriteToAChildThatNeverReadsGivesUpInTime) {
  auto child = StartOrDie(Child("sleep"));
  ASSERT_NE(child, nullptr);
  // One MiB is far more than the pipe holds, so the write fills it and then waits out its 300 ms.
  std::string big(1 << 20, 'x');
  DWORD start = GetTickCount();
  EXPECT_EQ(child->Write(big.data(), big.size(), 300), WriteResult::kTimedOut);
  DWORD took = GetTickCount() - start;
  // The lower bound allows for the coarse steps of GetTickCount; the upper one stays below the
  // child's 5 second sleep, so its exit cannot be what ended the write.
  EXPECT_GE(took, 250u);
  EXPECT_LT(took, 3000u);
  TerminateProcess(OpenProcess(PROCESS_TERMINATE, FALSE, child->pid()), 0);
}

TEST_F(Win32Process, WriteToAnEndedChildFails) {
  auto child = StartOrDie(Cmd("exit 0"));
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(WaitExit(child.get()), 0);
  // Start closed the launcher's copy of the read end, so with the child gone the pipe is broken
  // and the write fails at once, not by timeout.
  EXPECT_EQ(child->Write("late\n", 5, 200), WriteResult::kFailed);
}

// The missing file gets its error from CreateProcessW; the empty command is refused before that
// call, with the same code.
TEST_F(Win32Process, MissingProgramFailsToStart) {
  for (const ProcessCommand& command :
       {ProcessCommand{"no_such_program_here.exe -x", {"no_such_program_here.exe", "-x"}},
        ProcessCommand{"", {}}}) {
    StartFailure failure = StartFailure::kNone;
    int error = 0;
    EXPECT_EQ(SupervisedChild::Start(command, &failure, &error), nullptr);
    EXPECT_EQ(failure, StartFailure::kProcess);
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    error = 0;
    EXPECT_EQ(StartProcess(command, &error), -1);
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  }
}

TEST_F(Win32Process, PlainStartCanBeWaitedFor) {
  int error = 0;
  long pid = StartProcess(Cmd("exit 7"), &error);
  ASSERT_GT(pid, 0) << error;
  EXPECT_EQ(WaitForProcess(pid, 10000), 7);
  // Waiting does not drop the kept handle, so the code can be asked for again.
  EXPECT_EQ(WaitForProcess(pid, 0), 7) << "still waitable after the end";
  SetEnvironmentVariableA("NORVANE_CHILD_MODE", "sleep");
  long sleeper = StartProcess(Child("sleep"), &error);
  SetEnvironmentVariableA("NORVANE_CHILD_MODE", nullptr);
  ASSERT_GT(sleeper, 0);
  EXPECT_EQ(WaitForProcess(sleeper, 0), kStillActive);
  TerminateProcess(OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(sleeper)), 4);
  // Code 4 comes from the termination; the child's own exit would have given 0.
  EXPECT_EQ(WaitForProcess(sleeper, 10000), 4);
}

}  // namespace
}  // namespace platform
