/*
 * Checks both logs by comparing whole files with expected bytes, plus the category registry. The
 * fixture pins the clocks and resets the update log's first-line flag, because that state belongs
 * to the process and would otherwise carry over between tests. TearDown closes the main log while
 * scratch_ still exists, since members are destroyed only after it has run.
 */
#include "lib/core/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/scratch_dir.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holds for ASCII only: the high byte is a fixed zero, so tests spell out other units by hand.
std::string Utf16le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// Each test runs in a directory of its own, with a pinned clock.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two clocks differ so that a stamp shows which one was read: 20261217103005 is UTC,
    // 01/02/26 03:04:05 is local.
    Du3::SetLogClockForTesting({[] { return platform::CalendarTime{2026, 12, 17, 10, 30, 5}; },
                                [] { return platform::CalendarTime{2026, 1, 2, 3, 4, 5}; }});
    ResetUpdaterLogForTesting();
  }
  void TearDown() override {
    Du3::CloseWatchdogLog();
    Du3::SetLogClockForTesting({});
  }
  test_support::ScratchDir scratch_{"norvane_log_"};
};

TEST_F(LogTest, MainLogLinesByteForByte) {
  ASSERT_TRUE(Du3::OpenWatchdogLog());
  Du3::LogInfo("x");
  Du3::LogError("code %i at %s", 42, "here");
  Du3::LogErrorW(u"wide %s %i", u"text", 7);
  Du3::LogInfo("umlaut \xE4 accent \xE9");
  // The 0xE4 unit needs its explicit length of 2, as its zero high byte would otherwise end the
  // literal.
  const std::string expected =
      std::string("\xFF\xFE") + Utf16le("20261217103005||x\r\n") +
      Utf16le("20261217103005||code 42 at here\r\n") +
      Utf16le("20261217103005||wide text 7\r\n") + Utf16le("20261217103005||umlaut ") +
      std::string("\xE4\x00", 2) + Utf16le(" accent ?\r\n");
  EXPECT_EQ(ReadAll("watchdog.log"), expected);
}

// The second open finds 44 bytes, the mark plus 21 units of two bytes, and writes a mark only at
// size 0.
TEST_F(LogTest, ReopeningAddsNoSecondByteOrderMark) {
  ASSERT_TRUE(Du3::OpenWatchdogLog());
  Du3::LogInfo("one");
  Du3::CloseWatchdogLog();
  ASSERT_TRUE(Du3::OpenWatchdogLog());
  Du3::LogInfo("two");
  EXPECT_EQ(ReadAll("watchdog.log"), std::string("\xFF\xFE") +
                                         Utf16le("20261217103005||one\r\n") +
                                         Utf16le("20261217103005||two\r\n"));
}

TEST_F(LogTest, EntryPointsWithoutLoggerDoNothing) {
  Du3::CloseWatchdogLog();
  Du3::LogError("nobody listens %s", "here");
  Du3::LogErrorW(u"%s", u"nor here");
  Du3::WriteLogLine(u"nothing");
  EXPECT_FALSE(std::filesystem::exists("watchdog.log"));
}

TEST_F(LogTest, OpenFailsWhenTheFileCannotBeOpened) {
  std::filesystem::create_directory("watchdog.log");  // a directory cannot be opened for append
  EXPECT_FALSE(Du3::OpenWatchdogLog());
  // A failed open leaves the current logger untouched; it is null here because none was installed
  // before.
  EXPECT_EQ(Du3::CurrentLogger(), nullptr);
}

TEST_F(LogTest, UpdaterLogIsEmptiedByTheFirstLineOfARun) {
  // What an earlier run left: longer than this run's lines, shorter, one
  // byte, nothing, no file.
  const char* const earlier[] = {nullptr, "", "x", "left by an earlier run\r\n"};
  for (const char* left : earlier) {
    SCOPED_TRACE(left == nullptr ? "no file" : left);
    std::filesystem::remove("updater.log");
    if (left != nullptr) std::ofstream("updater.log", std::ios::binary) << left;
    // Re-arms the first-line flag, so "init" empties the file and the two lines after it append.
    ResetUpdaterLogForTesting();
    WriteUpdaterLog("init");
    // The length 3 keeps the embedded NUL; the expected line is then 18 stamp bytes + 3 + 2 = 23.
    WriteUpdaterLog(std::string("a\0b", 3));
    WriteUpdaterLogW(u"wide \u00E4 \u20AC");
    EXPECT_EQ(ReadAll("updater.log"), std::string("01/02/26 03:04:05 init\r\n") +
                                          std::string("01/02/26 03:04:05 a\0b\r\n", 23) +
                                          "01/02/26 03:04:05 wide \xE4 ?\r\n");
  }
  // Far longer than the 24-byte line that replaces it, so any tail left uncut would show.
  std::ofstream("updater.log", std::ios::binary) << std::string(100000, 'o');
  ResetUpdaterLogForTesting();
  WriteUpdaterLog("init");
  EXPECT_EQ(ReadAll("updater.log"), "01/02/26 03:04:05 init\r\n");
}

TEST(LogCategoryTest, DefaultCategoryIsRegisteredAtStart) {
  ASSERT_GE(Du3::LogCategories().Quantity(), 1);
  Du3::LogCategory* first = Du3::LogCategories()[0];
  EXPECT_EQ(first->name, Du3::String("default"));
  EXPECT_EQ(first->level, 2);
  // The index is the registry's size before the append, so 0 means it was registered first.
  EXPECT_EQ(first->index, 0);
}

}  // namespace
