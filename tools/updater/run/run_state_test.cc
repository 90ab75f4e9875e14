/*
 * Checks how bytes are widened and where an error report ends up: in the run's own box handler, or
 * in updater.log. The fixture resets the log before each test and supplies runs whose handler
 * records the text, the icon and the number of boxes, so a test can tell a box shown from a line
 * logged.
 */
#include "tools/updater/run/run_state.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "lib/core/logger.h"
#include "lib/platform/system.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WidenTest, OneUnitPerByteAndCutAt511) {
  EXPECT_EQ(std::u16string(widen("abc")), u"abc");
  // Bytes from 0x80 up must not be sign-extended: 0xE4 becomes U+00E4, not U+FFE4.
  EXPECT_EQ(std::u16string(widen("\xE4\xFF")), u"\u00E4\u00FF");
  const std::string long_text(600, 'z');
  EXPECT_EQ(std::u16string(widen(long_text)), std::u16string(511, u'z'));
  EXPECT_EQ(std::u16string(widen("")), u"");
}

class ShowSystemErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetUpdaterLogForTesting();
  }
  // A run whose boxes are recorded here.
  RunContext RecordingRun(bool window_mode) {
    RunContext run;
    run.windowMode = window_mode;
    // The handler writes into the fixture through this, so the run must not outlive the test.
    run.messageBox = [this](const std::u16string& text, bool error_icon) {
      shown_text_ = text;
      shown_error_icon_ = error_icon;
      ++shown_;
    };
    return run;
  }
  // Being a member, it is constructed before SetUp resets the log.
  test_support::ScratchDir scratch_{"norvane_sse_"};
  std::u16string shown_text_;
  bool shown_error_icon_ = false;
  int shown_ = 0;
};

TEST_F(ShowSystemErrorTest, CheckModeWritesSystemTextAndMessageToTheUpdateLog) {
  const RunContext run = RecordingRun(false);
  platform::SetLastError(ENOENT);
  showSystemError(run, u"failed temp file");
  EXPECT_EQ(shown_, 0);  // no box without the window
  // A bare line feed joins the system text and the message; the CR LF ends the log line.
  const std::string log = ReadAll("updater.log");
  EXPECT_NE(log.find("No such file or directory\nfailed temp file\r\n"), std::string::npos) << log;
}

TEST_F(ShowSystemErrorTest, WindowModeShowsAnErrorBox) {
  const RunContext run = RecordingRun(true);
  // Error 0 still has a text, "Success", so the box has its first line even when no system call
  // failed.
  platform::SetLastError(0);
  showSystemError(run, u"failed updater");
  EXPECT_EQ(shown_, 1);
  EXPECT_TRUE(shown_error_icon_);
  EXPECT_EQ(shown_text_, u"Success\nfailed updater");
}

// Each run shows its boxes its own way: one run's handler never sees
// another run's box.
TEST_F(ShowSystemErrorTest, BoxesGoThroughTheirOwnRun) {
  const RunContext recording = RecordingRun(true);
  // This run has no handler, so its box becomes a line and the recorder's count stays 0.
  RunContext other;
  showMessageBox(other, u"Another Updater is still running. Exiting...", false);
  EXPECT_EQ(shown_, 0);
  showMessageBox(recording, u"boxed", false);
  EXPECT_EQ(shown_, 1);
  EXPECT_FALSE(shown_error_icon_);
  // A handler replaces the log line; the text does not go to both.
  EXPECT_EQ(ReadAll("updater.log").find("boxed"), std::string::npos);
}

TEST_F(ShowSystemErrorTest, WithoutADisplayABoxIsALineAndNeverWaits) {
  // A default run is in window mode but has no handler, as when no display is there.
  const RunContext run;
  showMessageBox(run, u"Another Updater is still running. Exiting...", false);
  EXPECT_NE(ReadAll("updater.log").find("Another Updater is still running. Exiting...\r\n"),
            std::string::npos);
}

}  // namespace
