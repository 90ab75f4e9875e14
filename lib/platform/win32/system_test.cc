// What only Windows has: the command line as the system keeps it, the
// thread's error as GetLastError sees it, and localized error texts. The
// interface's contract is tested for both backends in
// lib/platform/system_contract_test.cc.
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

TEST(Win32System, LastErrorIsTheSystemsOwn) {
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(LastError(), 5);
  EXPECT_EQ(GetLastError(), 5u);
}

TEST(Win32System, ErrorTextHonoursTheLanguage) {
  std::u16string text;
  ASSERT_TRUE(ErrorText(ERROR_FILE_NOT_FOUND, 0, &text));
  // The language is honoured where the system has it (German here).
  std::u16string german;
  ASSERT_TRUE(ErrorText(ERROR_FILE_NOT_FOUND, 0x0407, &german));
  EXPECT_NE(german, text);
}

}  // namespace
}  // namespace platform
