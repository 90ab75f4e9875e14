/*
 * Checks the crash services that can be called without a real fault: the tracer test on sample
 * status texts, memory reads around an inaccessible page, and the mapping from crash code to exit
 * status. No test installs the handler or ends the process. Expectations that differ by system go
 * through Either, POSIX value first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "lib/platform/backend_test_support.h"
#include "lib/platform/crash.h"

namespace platform {
namespace {

using backend_test::Either;

TEST(CrashContract, TracerPidIsReadFromTheStatusText) {
  struct Case {
    const char* text;
    bool traced;
  } cases[] = {
      {"Name:\tx\nTracerPid:\t0\nUid:\t0\n", false},
      {"Name:\tx\nTracerPid:\t4711\nUid:\t0\n", true},
      {"TracerPid:\t10", true},
      {"TracerPid:\t12\n", true},
      {"TracerPid:\t0\n", false},
      {"Name:\tx\n", false},
      {"", false},
      {"NotTracerPid:\t5\n", false},
  };
  // In "TracerPid:\t10" the tab is skipped and the 1 decides, so the text needs no final newline.
  // "NotTracerPid:" does not count because the key must start its line.
  for (const Case& c : cases) EXPECT_EQ(TracerPidSet(c.text), c.traced) << c.text;
  EXPECT_FALSE(DebuggerAttached()) << "the tests run without a debugger";
}

TEST(CrashContract, ReadMemoryNeverFaults) {
  const char text[] = "frame words";
  char copy[sizeof text] = {};
  EXPECT_TRUE(ReadMemory(reinterpret_cast<uintptr_t>(text), copy, sizeof text));
  EXPECT_STREQ(copy, text);

  backend_test::GuardedPages pages;
  ASSERT_TRUE(pages.ok());
  // Reads may end exactly at this address but not cross it: 8 bytes from guard - 8 succeed, while
  // 8 bytes from guard - 4 have only 4 readable ones.
  const uintptr_t guard = pages.guard();
  uint64_t word = 0;
  uint32_t half = 0;
  EXPECT_FALSE(ReadMemory(guard, &word, sizeof word));
  EXPECT_FALSE(ReadMemory(guard - 4, &word, sizeof word)) << "a read that runs into the guard";
  EXPECT_TRUE(ReadMemory(guard - 8, &word, sizeof word));
  EXPECT_FALSE(ReadMemory(guard, &half, sizeof half));
  EXPECT_FALSE(ReadMemory(guard - 2, &half, sizeof half));
  EXPECT_TRUE(ReadMemory(guard - 4, &half, sizeof half));

  EXPECT_FALSE(ReadMemory(0, &word, sizeof word));
  // Adding the size to the address wraps here: on a 64-bit system the 8 bytes would end at address
  // 4, so a plain comparison of start and end would be misled.
  EXPECT_FALSE(ReadMemory(~uintptr_t{0} - 3, &word, sizeof word)) << "the end of the address space";
  EXPECT_FALSE(ReadMemory(~uintptr_t{0} - 1, &half, sizeof half));
}

// POSIX keeps only the low 8 bits of an exit status, Windows all 32; neither
// may ever report success for a crash.
TEST(CrashContract, ExitStatusKeepsWhatTheSystemCarriesAndNeverReportsSuccess) {
  struct Case {
    uint64_t code;
    int posix, win32;
  } cases[] = {
      {0x08401234, 0x34, 0x08401234},
      {0x00007F0008401234ull, 0x34, 0x08401234},
      {0x1000000008401234ull, 0x34, 0x08401234},
      {0x08401200, 0xFF, 0x08401200},
      {0x080000FF, 0xFF, 0x080000FF},
      {0, 0xFF, 0xFF},
  };
  // 0x08401200 has a low byte of 0, which POSIX would report as success, so 0xFF replaces it.
  // Windows keeps the full value and needs the replacement only for code 0.
  for (const Case& c : cases) {
    EXPECT_EQ(CrashExitStatus(c.code), Either(c.posix, c.win32)) << std::hex << c.code;
  }
}

}  // namespace
}  // namespace platform
