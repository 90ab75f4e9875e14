/*
 * Tests the crash dump at two levels. The first group calls the dump routine directly on a
 * hand-built chain of frames in an array, which allows exact comparison and deliberately damaged
 * links. The second starts a separate program that really faults, because a handled crash ends the
 * process, and then judges its exit status and the log it wrote. Both rely on a fresh start: the
 * first empties the process-wide dump lines around each test, the second gives the child an empty
 * directory to write its log in.
 */
#include "lib/core/crash_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "lib/core/text.h"
#include "lib/platform/crash.h"

namespace Du3 {
namespace {

namespace fs = std::filesystem;

const std::string kStars52(52, '*');
const std::string kStars60(60, '*');

// Uses the dump's own number format: at least eight digits, upper case, so 0x1063 becomes
// 00001063.
std::string Hex(uintptr_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%08" PRIXPTR, value);
  return text;
}

// The dump lines outlive a test, so they are emptied on both sides of it; otherwise exact
// comparisons would see text from the test before.
class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearDumpLinesForTesting(); }
  void TearDown() override { ClearDumpLinesForTesting(); }
  // Returns everything collected since the last clearing, not just the dump made by this call.
  static std::string Dump(uintptr_t fault, const void* frame) {
    DumpCallStack(fault, reinterpret_cast<uintptr_t>(frame));
    return std::string(JoinDumpLines().view());
  }
  // Moves on by one character after a match, so overlapping matches would count too.
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // A fake stack of pointer-sized words; frames point into it.
  alignas(16) uintptr_t stack_[400] = {};
  // Gives the address of a word as a number, the form in which a frame stores the link to its
  // caller.
  uintptr_t At(int index) { return reinterpret_cast<uintptr_t>(&stack_[index]); }
};

TEST_F(DumpTest, ThreeDeepChainShowsEveryItemInOrder) {
  // Frame 0: more than 20 argument bytes below its caller's frame.
  stack_[0] = At(5);
  stack_[1] = 0x401111;
  // Numbers the bytes from 1, so the expected row 01 to 14 (hex) shows both where reading starts
  // and that it stops after 20.
  for (int i = 0; i < 24; ++i) reinterpret_cast<unsigned char*>(&stack_[2])[i] = i + 1;
  // Frame 1: its caller's frame lies right above it, so no bytes.
  stack_[5] = At(7);
  stack_[6] = 0x402222;
  // Frame 2: one word of arguments.
  stack_[7] = At(10);
  stack_[8] = 0x403333;
  std::memcpy(&stack_[9], "\xA0\xA1\xA2\xA3\xA4\xA5\xA6\xA7", sizeof(uintptr_t));
  // Frame 3 returns to 0 and ends the walk; frame 4 is never shown.
  stack_[10] = At(12);
  stack_[11] = 0;
  stack_[12] = At(14);
  stack_[13] = 0x999;

  std::string args0 = "         with ";
  // Hex pads to at least eight digits; the last two are the byte as the dump prints it.
  for (int i = 1; i <= 20; ++i) args0 += Hex(i).substr(Hex(i).size() - 2) + " ";
  std::string args2 = "         with ";
  for (int i = 0; i < static_cast<int>(sizeof(uintptr_t)); ++i) {
    args2 += Hex(0xA0 + i).substr(Hex(0xA0 + i).size() - 2) + " ";
  }
  // Frames 1 and 3 have empty rows because the next frame starts directly after their two words.
  const std::string expected = kStars52 + "\n*** CallStack:\n" + kStars52 + "\n" +
                               "\n  Fault Occured At $ADDRESS:00401234\n" + args0 + "\n\n" +
                               "***  0 called from $ADDRESS:00401111\n" +
                               "         with \n\n***  1 called from $ADDRESS:00402222\n" +
                               args2 + "\n\n***  2 called from $ADDRESS:00403333\n" +
                               "         with \n\n***  3 called from $ADDRESS:00000000\n" +
                               kStars60 + "\n\n\n";
  EXPECT_EQ(Dump(0x401234, &stack_[0]), expected);
}

TEST_F(DumpTest, WalkStopsAfterFrame99) {
  // Links 150 frames of two words each, more than the walk may show. Frame 99 returns to 0x1000 +
  // 99 = 0x1063, the last address expected below.
  for (int i = 0; i < 150; ++i) {
    stack_[2 * i] = At(2 * i + 2);
    stack_[2 * i + 1] = 0x1000 + i;
  }
  const std::string dump = Dump(0x1, &stack_[0]);
  EXPECT_EQ(Count(dump, "called from"), 100u);
  EXPECT_NE(dump.find("*** 99 called from $ADDRESS:00001063\n"), std::string::npos);
  EXPECT_EQ(dump.find("100 called from"), std::string::npos);
  // 63 characters are the 60 stars and three line ends; the closing line must follow even when the
  // walk is cut short.
  EXPECT_EQ(dump.substr(dump.size() - 63), kStars60 + "\n\n\n");
}

TEST_F(DumpTest, DamagedChainEndsTheWalkWithoutFaulting) {
  // In each case frame 0 itself is good and only its link is bad, so exactly one frame is printed.
  // The last two links are aligned, which means only the failed memory read can stop the walk
  // there.
  struct Case {
    const char* what;
    uintptr_t next;
    size_t frames;
  } cases[] = {
      {"caller frame below the callee's", At(0) - 64, 1},
      {"caller frame at the callee's", At(0), 1},
      {"misaligned caller frame", At(4) + 1, 1},
      {"unmapped caller frame", 0x10, 1},
      {"caller frame at the top of memory", ~uintptr_t{0} - 7, 1},
  };
  for (const Case& c : cases) {
    ClearDumpLinesForTesting();
    stack_[0] = c.next;
    // Not 0, since a zero return address would end the walk before the link is tested.
    stack_[1] = 0x401000;
    const std::string dump = Dump(0x2, &stack_[0]);
    EXPECT_EQ(Count(dump, "called from"), c.frames) << c.what;
    EXPECT_EQ(dump.substr(dump.size() - 63), kStars60 + "\n\n\n") << c.what;
  }
  ClearDumpLinesForTesting();
  EXPECT_EQ(Count(Dump(0x3, reinterpret_cast<void*>(At(1) + 2)), "called from"), 0u)
      << "a misaligned first frame is not read at all";
}

TEST_F(DumpTest, WithoutContextFramePutsTheBannerBeforeFrameOnesCaller) {
  // A null frame makes the routine start from its own frame, so the addresses vary and only the
  // order of the parts can be checked.
  const std::string dump = Dump(0x401234, nullptr);
  EXPECT_EQ(dump.find("Fault Occured At"), std::string::npos);
  const size_t banner = dump.find(kStars52 + "\n         Fault Occured Here:\n");
  ASSERT_NE(banner, std::string::npos);
  const size_t frame0 = dump.find("***  0 called from");
  const size_t frame1 = dump.find("***  1 called from");
  ASSERT_NE(frame1, std::string::npos);
  EXPECT_LT(frame0, banner);
  // The 1 is the line end after the stars, and 29 the length of the banner text with its nine
  // blanks and line end.
  EXPECT_EQ(banner + kStars52.size() + 1 + 29, frame1) << "right before frame 1's line";
  // Both searches finding the same row proves that no other row lies between the banner and frame
  // 1's line.
  EXPECT_EQ(dump.rfind("         with ", banner), dump.rfind("         with ", frame1))
      << "frame 1's bytes come before the banner";
}

TEST_F(DumpTest, LinesAreKeptAndJoinedAcrossDumps) {
  // Long enough to show that a line is not cut to some fixed buffer size.
  const std::string big(10000, 'x');
  AppendDumpLine("%s|%d", big.c_str(), 42);
  EXPECT_EQ(std::string(JoinDumpLines().view()), big + "|42");
  // With no caller and a return address other than 0, this chain ends after one frame.
  stack_[0] = 0;
  stack_[1] = 0x5;
  Dump(0x1, &stack_[0]);
  const std::string twice = Dump(0x1, &stack_[0]);
  EXPECT_EQ(twice.substr(0, big.size() + 3), big + "|42");
  EXPECT_EQ(Count(twice, "*** CallStack:"), 2u) << "a second dump repeats the first";
}

// --- Real faults in tests/watchdog's crash_child ---------------------------

std::string CrashChild() {
  // Without the variable the child is looked for below the current directory.
  const char* dir = getenv("NORVANE_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/tests/watchdog/crash_child";
}

// Skips the two bytes at the head of the file and joins the rest in pairs, low byte first: 41 00
// becomes 'A'. A missing file gives an empty text, and a single byte left at the end is dropped.
std::string ReadMainLog(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::u16string wide;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    wide += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                  (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  return NarrowText(wide);
}

// The child writes its log into its working directory, so each test gets an empty one; the process
// id in the name keeps test programs running side by side apart.
class CrashProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(CrashChild())) << CrashChild();
    dir_ = fs::temp_directory_path() / ("norvane_crash_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the child in dir_ and returns its wait status; with `traced` the
  // child runs under this process as its debugger.
  pid_t Spawn(const char* mode, bool traced) {
    const std::string program = CrashChild();
    pid_t pid = fork();
    // The child leaves with _exit on failure, so that it does not run the test program's own exit
    // handlers. Status 126 means that the directory could not be entered, 127 that the program
    // could not be started.
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(126);
      // Makes the parent the tracer; the following exec then stops the child with SIGTRAP.
      if (traced) ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      // The dump formats on the heap inside the fault handler, as designed;
      // the thread checker would turn that into a report and another status.
      setenv("TSAN_OPTIONS", "report_signal_unsafe=0", 1);
      execl(program.c_str(), program.c_str(), mode, static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }
  // Returns the raw wait status, so callers must check WIFEXITED before they take an exit code
  // from it.
  int Run(const char* mode) {
    int status = 0;
    waitpid(Spawn(mode, false), &status, 0);
    return status;
  }
  std::string Log() { return ReadMainLog(dir_ / "watchdog.log"); }
  // Reads the hex number after the first match of the pattern, or 0 when there is none; that is
  // why the tests check the fault address against 0 before using it.
  static uintptr_t Field(const std::string& log, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(log, m, std::regex(pattern + "([0-9A-F]+)"))) return 0;
    return static_cast<uintptr_t>(std::stoull(m[1], nullptr, 16));
  }

  fs::path dir_;
};

TEST_F(CrashProcessTest, FaultThreeCallsDeepIsDumpedAndEndsWithTheCrashCode) {
  const int status = Run("chain");
  const std::string log = Log();
  ASSERT_TRUE(WIFEXITED(status)) << log;
  const uintptr_t fault = Field(log, "exception code=C0000005, address=");
  ASSERT_NE(fault, 0u) << log;
  // A wait status carries only eight bits of the exit code, so the full code goes through
  // CrashExitStatus before the comparison.
  EXPECT_EQ(WEXITSTATUS(status), platform::CrashExitStatus(fault | kCrashExitMark));
  EXPECT_NE(log.find("\n  Fault Occured At $ADDRESS:" + Hex(fault) + "\n"), std::string::npos);
  EXPECT_EQ(log.find("Fault Occured Here"), std::string::npos);

  // Each frame's return address lies in the function one call further out:
  // the known function that starts closest below it (the compiler picks the
  // order of the functions in the program).
  const std::vector<std::pair<std::string, uintptr_t>> functions = {
      {"Body", Field(log, "Body=")},     {"Level1", Field(log, "Level1=")},
      {"Level2", Field(log, "Level2=")}, {"Level3", Field(log, "Level3=")},
      {"main", Field(log, "main=")}};
  // Picks the highest start that is not above the address. With starts at 0x1000 and 0x1100,
  // address 0x1120 belongs to the second. "?" means that the address lies below all of them.
  auto owner = [&](uintptr_t address) {
    std::string best = "?";
    uintptr_t best_start = 0;
    for (const auto& [name, start] : functions) {
      if (start <= address && start > best_start) {
        best = name;
        best_start = start;
      }
    }
    return best;
  };
  // The fault lies in the innermost function, and each return address leads one call further out,
  // so frame 0 already names Level2.
  EXPECT_EQ(owner(fault), "Level3") << log;
  EXPECT_EQ(owner(Field(log, R"(\*\*\*  0 called from \$ADDRESS:)")), "Level2") << log;
  EXPECT_EQ(owner(Field(log, R"(\*\*\*  1 called from \$ADDRESS:)")), "Level1") << log;
  EXPECT_EQ(owner(Field(log, R"(\*\*\*  2 called from \$ADDRESS:)")), "Body") << log;
  EXPECT_LT(log.find("         with "), log.find("***  0 called from"));
  EXPECT_NE(log.find(kStars60 + "\n\n\n\r\n"), std::string::npos)
      << "the dump is one log message ending in the closing line";
}

TEST_F(CrashProcessTest, FaultWithoutFramePointerShowsTheBanner) {
#if !defined(__x86_64__) && !defined(__i386__)
  GTEST_SKIP() << "clearing the frame register needs x86";
#endif
  const int status = Run("noframe");
  const std::string log = Log();
  ASSERT_TRUE(WIFEXITED(status)) << log;
  const uintptr_t fault = Field(log, "address=");
  EXPECT_EQ(WEXITSTATUS(status), platform::CrashExitStatus(fault | kCrashExitMark));
  EXPECT_EQ(log.find("Fault Occured At"), std::string::npos) << log;
  // Matching across the line end shows that the banner stands directly before frame 1's line.
  const size_t banner = log.find("         Fault Occured Here:\n***  1 called from");
  EXPECT_NE(banner, std::string::npos) << log;
}

TEST_F(CrashProcessTest, DivisionByZeroHasItsOwnCode) {
  const int status = Run("divide");
  const std::string log = Log();
  ASSERT_TRUE(WIFEXITED(status)) << log;
  // The code is part of the pattern, so another exception code makes this 0 and fails the next
  // check.
  const uintptr_t fault = Field(log, "exception code=C0000094, address=");
  ASSERT_NE(fault, 0u) << log;
  EXPECT_EQ(WEXITSTATUS(status), platform::CrashExitStatus(fault | kCrashExitMark));
}

TEST_F(CrashProcessTest, FaultDuringTheDumpLogsWhatThereIsAndEnds) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread checker's signal wrapper blocks a fault inside the handler";
#endif
  const int status = Run("recursive");
  const std::string log = Log();
  ASSERT_TRUE(WIFEXITED(status)) << log;
  // Finds the first address in the log, which is that of the original fault and not of the one
  // inside the dump.
  const uintptr_t fault = Field(log, "address=");
  EXPECT_EQ(WEXITSTATUS(status), platform::CrashExitStatus(fault | kCrashExitMark))
      << "the first fault's address makes the code";
  const size_t dump = log.find("UNCAUGHT EXCEPTION");
  const size_t note = log.find("||*** Recursive Stack Dump skipped ***\r\n");
  ASSERT_NE(dump, std::string::npos) << log;
  ASSERT_NE(note, std::string::npos) << log;
  EXPECT_LT(dump, note);
  EXPECT_EQ(log.find("UNCAUGHT EXCEPTION", dump + 1), std::string::npos) << "logged once";
}

TEST_F(CrashProcessTest, AttachedDebuggerGetsTheFault) {
  const pid_t pid = Spawn("chain", true);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP) << "stopped at exec";
  int segv_stops = 0;
  // The signal handed over with the next continue. It starts at 0 so that the SIGTRAP from exec is
  // swallowed; after that each signal that stopped the child is passed on to it.
  int pass = 0;
  // The first SIGSEGV stop comes before the handler has run. Passing the signal on lets the
  // handler log the dump and return; the faulting instruction then runs again and causes the
  // second stop.
  while (segv_stops < 2) {
    ASSERT_EQ(ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(intptr_t{pass})), 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the process ended instead of handing the fault on";
    pass = WSTOPSIG(status);
    if (pass == SIGSEGV) ++segv_stops;
  }
  // The second stop is the fault again, after the handler logged the dump
  // and stepped aside; the process is still there.
  const std::string log = Log();
  EXPECT_NE(log.find("UNCAUGHT EXCEPTION, exception code=C0000005"), std::string::npos) << log;
  // The child would go on faulting, so it is killed and then reaped. Ending by a signal also
  // proves that it had not left with the crash code before.
  kill(pid, SIGKILL);
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
}

}  // namespace
}  // namespace Du3
