#include "tools/updater/app/tool_modes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "lib/core/command_line.h"
#include "lib/core/text.h"
#include "tests/support/scratch_dir.h"
#include "tools/updater/run/run_state.h"

namespace {

namespace fs = std::filesystem;

// A run of its own whose command line holds `fileNames` (the tokens the tool
// modes take as file names).
class ToolModesTest : public ::testing::Test {
 protected:
  test_support::ScratchDir scratch_{"norvane-tool-modes-"};
  void useCommandLine(const char* fileNames) {
    run_.commandLine = std::make_unique<CommandLine>(fileNames);
  }

  RunContext run_;
};

TEST_F(ToolModesTest, OnlyHashInstallAndReleaseAreToolModes) {
  Options options;
  EXPECT_FALSE(isToolMode(options));
  options.check = true;
  EXPECT_FALSE(isToolMode(options));
  for (bool Options::*flag : {&Options::hash, &Options::install, &Options::release}) {
    Options selected;
    selected.*flag = true;
    EXPECT_TRUE(isToolMode(selected));
  }
}

// The hash mode wins over the install mode named beside it: the archive that
// does not exist is never looked at.
TEST_F(ToolModesTest, HashModeComesFirstAndCannotFail) {
  std::ofstream("a.txt") << "abc";
  useCommandLine("a.txt missing.gar");
  run_.options.hash = true;
  run_.options.install = true;
  testing::internal::CaptureStdout();
  const Du3::Status status = runToolMode(run_);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(status.ok()) << Du3::NarrowText(status.text());
  EXPECT_EQ(out.rfind("a.txt ", 0), 0u) << out;
  EXPECT_NE(out.find("missing.gar 0\nmissing.gar \n"), std::string::npos) << out;
}

TEST_F(ToolModesTest, InstallModeReportsTheArchiveItCouldNotInstall) {
  run_.options.install = true;
  useCommandLine("missing.gar");
  const Du3::Status status = runToolMode(run_);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.text(), u"\nArchive: missing.gar");

  useCommandLine("");  // no archive named: nothing to do
  EXPECT_TRUE(runToolMode(run_).ok());
  run_.commandLine = nullptr;
  EXPECT_TRUE(runToolMode(run_).ok());
}

TEST_F(ToolModesTest, ReleaseModeRunsInWindowModeOnly) {
  run_.options.release = true;
  run_.options.source = "";
  run_.windowMode = false;
  EXPECT_TRUE(runToolMode(run_).ok());

  run_.windowMode = true;
  const Du3::Status status = runToolMode(run_);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.text(),
            u"Option Error: -source names no directory (an empty value would be the root)");
}

}  // namespace
