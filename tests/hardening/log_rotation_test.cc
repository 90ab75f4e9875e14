// The main log of a chatty game and the update log of a host that calls the
// exported check for months: each moves to "<log>.1" at its limit instead of
// growing without end, and keeps its format.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lib/core/logger.h"
#include "tests/hardening/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using hardening::ReadAll;

class LogRotationTest : public ::testing::Test {
 protected:
  void TearDown() override { Du3::CloseWatchdogLog(); }
  hardening::ScratchDir dir_;
};

// Whole UTF-16LE lines after the mark: every line ends in CR LF and holds
// only the message's character between its stamp and its end.
void ExpectWholeLines(const std::string& file, char16_t fill, size_t* lines) {
  ASSERT_GE(file.size(), 2u);
  EXPECT_EQ(file.substr(0, 2), "\xFF\xFE");
  std::u16string text((file.size() - 2) / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(static_cast<unsigned char>(file[2 + 2 * i]) |
                                    static_cast<unsigned char>(file[3 + 2 * i]) << 8);
  }
  ASSERT_EQ(file.size() % 2, 0u);
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t end = text.find(u"\r\n", begin);
    ASSERT_NE(end, std::u16string::npos) << "a cut line at " << begin;
    const std::u16string line = text.substr(begin, end - begin);
    EXPECT_EQ(line.find(u"||"), 14u) << "stamp, then the empty category";
    EXPECT_EQ(line.find_first_not_of(fill, 16), std::u16string::npos);
    ++*lines;
    begin = end + 2;
  }
}

TEST_F(LogRotationTest, LogMovesAsideAtItsLimitWithWholeLines) {
  ASSERT_TRUE(Du3::OpenWatchdogLog());
  const std::u16string message(32 * 1024, u'x');  // 64 KiB a line
  const size_t written = Du3::kWatchdogLogLimit / (message.size() * 2) * 3 / 2;
  for (size_t i = 0; i < written; ++i) Du3::WriteLogLine(message);
  Du3::CloseWatchdogLog();

  ASSERT_TRUE(fs::exists("watchdog.log.1"));
  EXPECT_LE(fs::file_size("watchdog.log.1"), Du3::kWatchdogLogLimit);
  EXPECT_LE(fs::file_size("watchdog.log"), Du3::kWatchdogLogLimit);
  EXPECT_GT(fs::file_size("watchdog.log.1"), Du3::kWatchdogLogLimit - 70 * 1024)
      << "filled up to the last whole line that fits";
  size_t lines = 0;
  ExpectWholeLines(ReadAll("watchdog.log.1"), u'x', &lines);
  ExpectWholeLines(ReadAll("watchdog.log"), u'x', &lines);
  EXPECT_EQ(lines, written) << "no line lost at the move";
}

TEST_F(LogRotationTest, ExistingFullLogMovesAsideOnTheNextRun) {
  // A previous run left the log just under the limit and an older .1.
  {
    std::ofstream log("watchdog.log", std::ios::binary);
    log << "\xFF\xFE" << std::string(Du3::kWatchdogLogLimit - 10, 'o');
  }
  std::ofstream("watchdog.log.1") << "oldest";
  const std::string before = ReadAll("watchdog.log");
  ASSERT_TRUE(Du3::OpenWatchdogLog());
  Du3::WriteLogLine(u"y");
  Du3::CloseWatchdogLog();
  EXPECT_EQ(ReadAll("watchdog.log.1"), before) << "moved as it was, the oldest dropped";
  size_t lines = 0;
  ExpectWholeLines(ReadAll("watchdog.log"), u'y', &lines);
  EXPECT_EQ(lines, 1u);
}

TEST_F(LogRotationTest, UpdateLogOfALongRunningProcessMovesAsideAtItsLimit) {
  ResetUpdaterLogForTesting();
  // The lines of checks after the first one of the process: no run start
  // empties the log any more.
  const std::string line(4000, 'c');
  const size_t written = Du3::kUpdaterLogLimit / line.size() * 3 / 2;
  for (size_t i = 0; i < written; ++i) WriteUpdaterLog(line);

  ASSERT_TRUE(fs::exists("updater.log.1"));
  EXPECT_LE(fs::file_size("updater.log.1"), Du3::kUpdaterLogLimit);
  EXPECT_GT(fs::file_size("updater.log.1"), Du3::kUpdaterLogLimit - 2 * line.size());
  EXPECT_LE(fs::file_size("updater.log"), Du3::kUpdaterLogLimit);
  size_t lines = 0;
  for (const char* name : {"updater.log.1", "updater.log"}) {
    const std::string text = ReadAll(name);
    for (size_t at = 0; (at = text.find(line + "\r\n", at)) != std::string::npos; ++at) ++lines;
  }
  EXPECT_EQ(lines, written) << "no line lost or cut at the move";
  ResetUpdaterLogForTesting();
}

}  // namespace
