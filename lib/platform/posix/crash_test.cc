/*
 * Exercises the crash support's helpers by direct calls, with no handler installed and no signal
 * raised: the search for a tracer in status text, the memory read that reports failure instead of
 * faulting, and the reduction of an exception code to an exit status.
 */
#include "lib/platform/crash.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace platform {
namespace {

TEST(CrashPlatformTest, TracerPidIsReadFromTheStatusText) {
  // The last row has the key inside a longer word, so a plain substring search would fail it.
  struct Case {
    const char* text;
    bool traced;
  } cases[] = {
      {"Name:\tx\nTracerPid:\t0\nUid:\t0\n", false},
      {"Name:\tx\nTracerPid:\t4711\nUid:\t0\n", true},
      {"TracerPid:\t10", true},
      {"Name:\tx\n", false},
      {"", false},
      {"NotTracerPid:\t5\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(TracerPidSet(c.text), c.traced) << c.text;
  EXPECT_FALSE(DebuggerAttached()) << "the tests run without a debugger";
}

TEST(CrashPlatformTest, ReadMemoryNeverFaults) {
  const char text[] = "frame words";
  char copy[sizeof text] = {};
  EXPECT_TRUE(ReadMemory(reinterpret_cast<uintptr_t>(text), copy, sizeof text));
  EXPECT_STREQ(copy, text);

  long page = sysconf(_SC_PAGESIZE);
  void* block = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  char* second = static_cast<char*>(block) + page;
  ASSERT_EQ(mprotect(second, page, PROT_NONE), 0);
  uint64_t word = 0;
  EXPECT_FALSE(ReadMemory(reinterpret_cast<uintptr_t>(second), &word, sizeof word));
  // Only 4 of the 8 bytes are readable, so a partial copy has to count as failure.
  EXPECT_FALSE(ReadMemory(reinterpret_cast<uintptr_t>(second) - 4, &word, sizeof word))
      << "a read that runs into the protected page";
  EXPECT_TRUE(ReadMemory(reinterpret_cast<uintptr_t>(second) - 8, &word, sizeof word));
  munmap(block, 2 * page);

  EXPECT_FALSE(ReadMemory(0, &word, sizeof word));
  // The start is 4 below the wrap point; adding 8 gives 4, which the wrap check rejects before any
  // system call.
  EXPECT_FALSE(ReadMemory(~uintptr_t{0} - 3, &word, sizeof word));
}

TEST(CrashPlatformTest, ExitStatusKeepsTheLowByteAndNeverReportsSuccess) {
  EXPECT_EQ(CrashExitStatus(0x08401234), 0x34);
  EXPECT_EQ(CrashExitStatus(0x00007F0008401234ull), 0x34);
  // A zero low byte would read as success to the parent process, so it becomes 0xFF.
  EXPECT_EQ(CrashExitStatus(0x08401200), 0xFF);
  EXPECT_EQ(CrashExitStatus(0x080000FF), 0xFF);
}

}  // namespace
}  // namespace platform
