#include "tools/updater/run/run_state.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "lib/core/logger.h"
#include "lib/platform/system.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WidenTest, OneUnitPerByteAndCutAt511) {
  EXPECT_EQ(std::u16string(widen("abc")), u"abc");
  EXPECT_EQ(std::u16string(widen("\xE4\xFF")), u"\u00E4\u00FF");
  const std::string long_text(600, 'z');
  EXPECT_EQ(std::u16string(widen(long_text)), std::u16string(511, u'z'));
  EXPECT_EQ(std::u16string(widen("")), u"");
}

class ShowSystemErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("norvane_sse_" + std::string(
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_ = fs::current_path();
    fs::current_path(dir_);
    ResetUpdaterLogForTesting();
  }
  void TearDown() override {
    setMessageBoxHandler(nullptr);
    windowMode = true;
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  fs::path dir_, old_;
};

std::u16string shown_text;
bool shown_error_icon = false;
void RecordBox(const std::u16string& text, bool error_icon) {
  shown_text = text;
  shown_error_icon = error_icon;
}

TEST_F(ShowSystemErrorTest, CheckModeWritesSystemTextAndMessageToTheUpdateLog) {
  windowMode = false;
  setMessageBoxHandler(&RecordBox);
  shown_text.clear();
  platform::SetLastError(ENOENT);
  showSystemError(u"failed temp file");
  EXPECT_TRUE(shown_text.empty());  // no box without the window
  const std::string log = ReadAll("updater.log");
  EXPECT_NE(log.find("No such file or directory\nfailed temp file\r\n"), std::string::npos) << log;
}

TEST_F(ShowSystemErrorTest, WindowModeShowsAnErrorBox) {
  windowMode = true;
  setMessageBoxHandler(&RecordBox);
  platform::SetLastError(0);
  showSystemError(u"failed updater");
  EXPECT_TRUE(shown_error_icon);
  EXPECT_EQ(shown_text, u"Success\nfailed updater");
}

TEST_F(ShowSystemErrorTest, WithoutADisplayABoxIsALineAndNeverWaits) {
  windowMode = true;
  setMessageBoxHandler(nullptr);
  showMessageBox(u"Another Updater is still running. Exiting...", false);
  EXPECT_NE(ReadAll("updater.log").find("Another Updater is still running. Exiting...\r\n"),
            std::string::npos);
}

}  // namespace
