/*
 * Checks the process-level services against the running system. Values that vary by machine, such
 * as times, are held to ranges, and those that differ by platform are chosen with Either. The
 * error and FPU tests first put the state they examine into a known condition.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "lib/platform/backend_test_support.h"
#include "lib/platform/system.h"

namespace platform {
namespace {

using backend_test::Either;

TEST(SystemContract, PathSeparatorIsThePlatformsOwn) {
  EXPECT_EQ(PathSeparator(), Either('/', '\\'));
}

TEST(SystemContract, ClocksAdvanceWithSleep) {
  const uint32_t tick = TickCount();
  const uint64_t ns = PerformanceCounterNs();
  SleepMs(50);
  // Unsigned subtraction survives the wrap: from 0xFFFFFFF0 to 0x22 it gives 0x32, which is 50.
  const uint32_t tick_delta = TickCount() - tick;
  const uint64_t ns_delta = PerformanceCounterNs() - ns;
  // The lower bound allows for coarse timers, the upper one for a busy machine, while a clock
  // counting in the wrong unit still fails.
  EXPECT_GE(tick_delta, 30u);
  EXPECT_LT(tick_delta, 5000u);
  EXPECT_GE(ns_delta, 30000000u);
  EXPECT_LT(ns_delta, 5000000000u);
}

TEST(SystemContract, LastErrorRoundTrips) {
  SetLastError(5);
  EXPECT_EQ(LastError(), 5);
  SetLastError(0);
  EXPECT_EQ(LastError(), 0);
}

TEST(SystemContract, ErrorTextInTheDefaultLanguageAndARefusedLanguage) {
  constexpr int kFileNotFound = 2;  // ENOENT and ERROR_FILE_NOT_FOUND alike
  std::u16string text;
  ASSERT_TRUE(ErrorText(kFileNotFound, 0, &text));
  // Without the system's line break.
  EXPECT_EQ(text, Either<std::u16string>(u"No such file or directory", u"File not found."));
  std::u16string success;
  ASSERT_TRUE(ErrorText(0, 0, &success));  // there is a text for success too
  EXPECT_NE(text, success);
  // A language the system has no messages in: no text, so that the caller
  // can fall back to the default.
  std::u16string none = u"untouched";
  EXPECT_FALSE(ErrorText(kFileNotFound, 0x7FFF, &none));
  EXPECT_EQ(none, u"untouched");
}

TEST(SystemContract, FpuControlWordIsSet) {
#if defined(__i386__) || defined(__x86_64__)
  // 0x37F selects 64-bit precision. Loading it first means the test cannot pass on a word that was
  // already right.
  unsigned short before = 0x37F;
  __asm__ __volatile__("fldcw %0" : : "m"(before));
  SetFpuControlWord();
  unsigned short word = 0;
  __asm__ __volatile__("fnstcw %0" : "=m"(word));
  // The mask keeps the exception, precision and rounding bits: 0x27F becomes 0x23F, while the
  // 0x37F loaded above would give 0x33F and fail.
  EXPECT_EQ(word & 0x1F3F, 0x027F & 0x1F3F);  // bit 6 is reserved
#else
  GTEST_SKIP() << "no x87 unit";
#endif
}

TEST(SystemContract, CalendarTimeIsPlausible) {
  for (const CalendarTime& t : {NowUtc(), NowLocal()}) {
    EXPECT_GE(t.year, 2020);
    EXPECT_GE(t.month, 1);
    EXPECT_LE(t.month, 12);
    EXPECT_GE(t.day, 1);
    EXPECT_LE(t.day, 31);
    EXPECT_LE(t.hour, 23);
    EXPECT_LE(t.minute, 59);
    // 60 admits a leap second.
    EXPECT_LE(t.second, 60);
  }
}

TEST(SystemContract, DebugOutputWithoutDebuggerIsHarmless) {
  DebugOutput(u"norvane test line");
  DebugOutput(u"");
}

}  // namespace
}  // namespace platform
