// The update run before the window: the renewal hand-over, the tool modes,
// the version file path, the delete step and the creation of the Updater.
#include "tools/updater/app/init_run.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "build_config.h"
#include "lib/core/logger.h"
#include "lib/platform/system.h"
#include "tests/engine/release_fixture.h"
#include "tests/support/temp_dir.h"
#include "tools/updater/app/options.h"
#include "tools/updater/app/single_instance.h"
#include "tools/updater/engine/updater.h"
#include "tools/updater/net/http_connection.h"
#include "tools/updater/run/run_state.h"

namespace {

namespace fs = std::filesystem;

// A stand-in for a new updater: records the arguments it was started with.
constexpr char kRecordingUpdater[] = "#!/bin/sh\necho \"$@\" > started.txt\n";

class InitRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    fs::current_path(dir_.path());
    // The single-instance lock lives here, away from other runs.
    setenv("XDG_RUNTIME_DIR", dir_.str().c_str(), 1);
    ResetUpdaterLogForTesting();
    setRunWaitForTesting(3, 1);
    setSingleInstanceRetryDelayForTesting(1);
    setUpdateServerForTesting(nullptr, 0);
  }
  void TearDown() override {
    run_.updater.reset();
    instance_.reset();
    if (HTTPConnection::isStartedUp()) HTTPConnection::shutdown();
    fs::current_path(previous_);
  }

  // A run of start-up in this test's context; the guard of the one before
  // is let go first.
  bool initRun(const char* line) {
    instance_ = std::make_unique<SingleInstance>();
    return ::initRun(run_, *instance_, line);
  }
  void releaseOptions() { ::releaseOptions(run_); }

  std::string log() { return engine_test::readBytes(dir_.path() / "updater.log"); }

  // What the started updater recorded; empty when nothing was started.
  std::string startedArguments() {
    for (int i = 0; i < 300 && engine_test::readBytes("started.txt").empty(); ++i) {
      platform::SleepMs(10);
    }
    return engine_test::readBytes("started.txt");
  }

  test_support::TempDir dir_{"engine-init"};
  fs::path previous_;
  RunContext run_;
  std::unique_ptr<SingleInstance> instance_;
};

// The running file replaces the updater file, and the renewed updater really
// starts, from the current directory, with the temporary file to delete.
TEST_F(InitRunTest, RenewalCopiesItselfOverTheUpdaterFileAndStartsIt) {
  engine_test::writeBytes("7f3a_updater.exe", kRecordingUpdater);
  fs::permissions("7f3a_updater.exe", fs::perms(0755));
  engine_test::writeBytes("updater.exe", "old");
  // Nothing but the own path and -updater is read: this line would fail the
  // option processing.
  EXPECT_FALSE(initRun("some/dir/7f3a_updater.exe -language en"));
  EXPECT_EQ(engine_test::readBytes("updater.exe"), kRecordingUpdater);
  EXPECT_NE(fs::status("updater.exe").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(startedArguments().rfind("-delete 7f3a_updater.exe", 0), 0u);
  EXPECT_NE(log().find("renew updater"), std::string::npos);
}

TEST_F(InitRunTest, RenewalToANamedUpdaterAndCaseOnlyDifferences) {
  engine_test::writeBytes("x_game-updater.exe", kRecordingUpdater);
  fs::permissions("x_game-updater.exe", fs::perms(0755));
  EXPECT_FALSE(initRun("x_game-updater.exe -updater game-updater.exe"));
  EXPECT_EQ(engine_test::readBytes("game-updater.exe"), kRecordingUpdater);
  EXPECT_EQ(startedArguments().rfind("-delete x_game-updater.exe", 0), 0u);

  ResetUpdaterLogForTesting();
  EXPECT_FALSE(initRun("C:\\Games\\UPDATER.EXE -language en"));  // not a renewal
  EXPECT_EQ(log().find("renew updater"), std::string::npos);
}

TEST_F(InitRunTest, RenewalThatCannotReplaceTheUpdaterReportsIt) {
  engine_test::writeBytes("x_updater.exe", "bytes");
  fs::create_directory("updater.exe");  // can never be opened for writing
  EXPECT_FALSE(initRun("x_updater.exe"));
  std::string text = log();
  EXPECT_NE(text.find("renew updater"), std::string::npos);
  EXPECT_NE(text.find("failed updaterupdater.exe"), std::string::npos) << text;

  // Under the exported check the hand-over never runs.
  run_.windowMode = false;
  ResetUpdaterLogForTesting();
  EXPECT_FALSE(initRun("x_updater.exe"));
  EXPECT_EQ(log().find("renew updater"), std::string::npos);
}

TEST_F(InitRunTest, VersionFilePathIsFormattedAndBounded) {
  std::string path;
  ASSERT_TRUE(formatVersionFilePath("E", "X", &path));
  EXPECT_EQ(path, "/qx58/versions/version.E.X.txt.bin");
  const size_t fixed = path.size() - 2;
  std::string edition(255 - fixed - 1, 'e');
  EXPECT_TRUE(formatVersionFilePath(edition, "x", &path));
  EXPECT_EQ(path.size(), 255u);
  EXPECT_FALSE(formatVersionFilePath(edition + "e", "x", &path));

  std::string line = "updater.exe -language en -edition " + edition + "e -endowment x -check";
  EXPECT_FALSE(initRun(line.c_str()));
  EXPECT_NE(log().find("version file path longer than 255 characters"), std::string::npos);
  EXPECT_EQ(run_.updater, nullptr);
}

TEST_F(InitRunTest, ToolModesEndTheRun) {
  engine_test::writeBytes("a.txt", "abc");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(initRun("updater.exe -hash a.txt"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("a.txt " + engine_test::sha256Hex("abc")), std::string::npos) << out;

  // A failed tool mode shows its text once; without a display that is a line
  // of the update log.
  releaseOptions();
  EXPECT_FALSE(initRun("updater.exe -language en -edition E -endowment X -install missing.gar"));
  EXPECT_NE(log().find("\nArchive: missing.gar"), std::string::npos) << log();
  EXPECT_EQ(run_.versionFilePath, "/qx58/versions/version.E.X.txt.bin");  // formatted before

  // A packet named by its file name from the current directory installs:
  // that name is the key it was scrambled with.
  releaseOptions();
  ResetUpdaterLogForTesting();
  engine_test::FileSpec file{"data/installed.txt", "from a local packet"};
  ASSERT_GT(engine_test::writePaket(dir_.path(), "t", "p.gar", {file}), 0u);
  EXPECT_FALSE(initRun("updater.exe -language en -edition E -endowment X -install t_p.gar"));
  EXPECT_EQ(log().find("Archive:"), std::string::npos) << log();
  EXPECT_EQ(engine_test::readBytes("data/installed.txt"), engine_test::storedForm(file));

  releaseOptions();
  EXPECT_FALSE(
      initRun("updater.exe -language en -edition E -endowment X -release "
              "-old_version no1 -old_hashes no2 -new_version v -new_hashes h "
              "-source nosrc -target out -tag t -url host/x"));
  // the builder ran and reported its missing inputs
  EXPECT_NE(log().find("File Error: Could not read old_version 'no1'"), std::string::npos) << log();
  EXPECT_FALSE(HTTPConnection::isStartedUp());
}

TEST_F(InitRunTest, WindowRunDeletesTheTemporaryFileAndCreatesTheUpdater) {
  engine_test::writeBytes("updater.exe", "me");
  engine_test::writeBytes("1a_updater.exe", "temporary");
  ASSERT_TRUE(
      initRun("updater.exe -language en -edition E -endowment X -execute game.exe "
              "-delete 1a_updater.exe -delete ignored.exe"));
  EXPECT_FALSE(fs::exists("1a_updater.exe"));
  ASSERT_NE(run_.updater, nullptr);
  EXPECT_STREQ(run_.updater->serverHost(), build_config::kPrimaryHost);
  EXPECT_EQ(run_.updater->getCurrentFile(), "updater.exe");
  EXPECT_TRUE(HTTPConnection::isStartedUp());
  std::string text = log();
  size_t init = text.find("init"), del = text.find("deletefile 1a_updater.exe"),
         connect = text.find("connect");
  ASSERT_NE(init, std::string::npos);
  ASSERT_NE(del, std::string::npos);
  ASSERT_NE(connect, std::string::npos);
  EXPECT_LT(init, del);
  EXPECT_LT(del, connect);
}

TEST_F(InitRunTest, TemporaryFileThatIsALinkGoesWithoutCuttingItsTarget) {
  engine_test::writeBytes("updater.exe", "me");
  engine_test::writeBytes("victim.dat", "precious");
  fs::create_symlink(fs::absolute("victim.dat"), "1a_updater.exe");
  ASSERT_TRUE(
      initRun("updater.exe -language en -edition E -endowment X -execute game.exe "
              "-delete 1a_updater.exe"));
  EXPECT_FALSE(fs::exists(fs::symlink_status("1a_updater.exe")));
  EXPECT_EQ(engine_test::readBytes("victim.dat"), "precious");
  EXPECT_EQ(log().find("failed temp file"), std::string::npos) << log();
}

TEST_F(InitRunTest, UndeletableTemporaryFileIsReportedAndTheRunGoesOn) {
  ASSERT_TRUE(
      initRun("updater.exe -language en -edition E -endowment X -execute g "
              "-delete no/such/dir.exe -test"));
  EXPECT_NE(log().find("failed temp fileno/such/dir.exe"), std::string::npos) << log();
  ASSERT_NE(run_.updater, nullptr);
  EXPECT_STREQ(run_.updater->serverHost(), build_config::kSecondaryHost);
}

TEST_F(InitRunTest, CheckModeSkipsTheDeleteStep) {
  engine_test::writeBytes("keep.exe", "x");
  setUpdateServerForTesting("127.0.0.1", 8080);
  ASSERT_TRUE(initRun("updater.exe -language en -edition E -endowment X -check -delete keep.exe"));
  EXPECT_TRUE(fs::exists("keep.exe"));
  ASSERT_NE(run_.updater, nullptr);
  EXPECT_STREQ(run_.updater->serverHost(), "127.0.0.1");
}

}  // namespace
