#include "lib/platform/system.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(Win32System, CommandLineIsTheSystemsOwn) {
  std::u16string text = CommandLineText();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text, std::u16string(reinterpret_cast<const char16_t*>(GetCommandLineW())));
  // The program's own name is in it (the test runs as ..._test.exe).
  EXPECT_NE(text.find(u"_test"), std::u16string::npos);
}

TEST(Win32System, ClocksAdvanceWithSleep) {
  uint32_t tick = TickCount();
  uint64_t ns = PerformanceCounterNs();
  SleepMs(50);
  uint32_t tick_delta = TickCount() - tick;
  uint64_t ns_delta = PerformanceCounterNs() - ns;
  EXPECT_GE(tick_delta, 30u);
  EXPECT_LT(tick_delta, 5000u);
  EXPECT_GE(ns_delta, 30000000u);
  EXPECT_LT(ns_delta, 5000000000u);
}

TEST(Win32System, LastErrorRoundTrips) {
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(LastError(), 5);
  EXPECT_EQ(GetLastError(), 5u);
  SetLastError(0);
  EXPECT_EQ(LastError(), 0);
}

TEST(Win32System, ErrorTextInDefaultLanguageAndRefusedLanguage) {
  std::u16string text;
  ASSERT_TRUE(ErrorText(ERROR_FILE_NOT_FOUND, 0, &text));
  EXPECT_EQ(text, u"File not found.");  // without the system's line break
  std::u16string success;
  ASSERT_TRUE(ErrorText(0, 0, &success));  // there is a text for success too
  EXPECT_NE(text, success);
  // A language the system has no messages in: no text, so that the caller
  // can fall back to the default.
  std::u16string none = u"untouched";
  EXPECT_FALSE(ErrorText(ERROR_FILE_NOT_FOUND, 0x7FFF, &none));
  EXPECT_EQ(none, u"untouched");
  // The language is honoured where the system has it (German here).
  std::u16string german;
  ASSERT_TRUE(ErrorText(ERROR_FILE_NOT_FOUND, 0x0407, &german));
  EXPECT_NE(german, text);
}

TEST(Win32System, FpuControlWordIsSet) {
  unsigned short before = 0x37F;
  __asm__ __volatile__("fldcw %0" : : "m"(before));
  SetFpuControlWord();
  unsigned short word = 0;
  __asm__ __volatile__("fnstcw %0" : "=m"(word));
  EXPECT_EQ(word & 0x1F3F, 0x027F & 0x1F3F);  // bit 6 is reserved
}

TEST(Win32System, CalendarTimeIsPlausible) {
  CalendarTime utc = NowUtc();
  CalendarTime local = NowLocal();
  for (const CalendarTime& t : {utc, local}) {
    EXPECT_GE(t.year, 2020);
    EXPECT_GE(t.month, 1);
    EXPECT_LE(t.month, 12);
    EXPECT_GE(t.day, 1);
    EXPECT_LE(t.day, 31);
    EXPECT_LE(t.hour, 23);
    EXPECT_LE(t.minute, 59);
    EXPECT_LE(t.second, 60);
  }
}

TEST(Win32System, DebugOutputWithoutDebuggerIsHarmless) {
  DebugOutput(u"norvane test line");
  DebugOutput(u"");
}

}  // namespace
}  // namespace platform
