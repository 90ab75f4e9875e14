// Links planted in an installation directory: the renewal's temporary file,
// the installer's staging names and directories on the way to a file; and
// the hash tool pointed at things that are not files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/core/logger.h"
#include "lib/platform/system.h"
#include "tests/support/temp_dir.h"
#include "tools/updater/app/game_launch.h"
#include "tools/updater/engine/paket_install.h"
#include "tools/updater/formats/digest.h"
#include "tools/updater/run/run_state.h"

namespace {

namespace fs = std::filesystem;
using test_support::ReadFileBytes;

// The user a foreign link is given to; only root can hand a link over.
constexpr uid_t kOtherUser = 65534;

std::string BinaryDir() {
  const char* dir = getenv("NORVANE_BINARY_DIR");
  return dir ? dir : ".";
}

mode_t ModeOf(const fs::path& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// An installation directory as the current directory, with a place outside
// it that links may point to.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::create_directories(root_.path() / "install");
    fs::create_directories(root_.path() / "outside");
    fs::current_path(root_.path() / "install");
    ResetUpdaterLogForTesting();
    run_.windowMode = false;
  }
  void TearDown() override {
    setRenewalTimingForTesting(180, 300);
    fs::current_path(old_cwd_);
  }
  fs::path Outside(const std::string& name) const { return root_.path() / "outside" / name; }
  bool Save(const std::string& name, std::string bytes) {
    return saveFile(run_, name, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()).ok();
  }
  std::vector<std::string> Tree(const fs::path& dir) const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      const std::string rel = e.path().lexically_relative(dir).generic_string();
      if (rel != "updater.log") names.push_back(rel);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  test_support::TempDir root_{"hardening"};
  fs::path old_cwd_;
  RunContext run_;
};

TEST_F(LinkTest, RenewalReplacesALinkAtItsTemporaryNameAndNeverWritesThroughIt) {
  struct Case {
    const char* what;
    const char* planted;  // the name the link stands under
    bool targetExists;
  } cases[] = {{"link to an outside file", "updater.exe.renewing", true},
               {"dangling link", "updater.exe.renewing", false},
               {"dangling link as the updater", "updater.exe", false}};
  setRenewalTimingForTesting(3, 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path victim = Outside(std::string("victim_") + c.what);
    if (c.targetExists) {
      std::ofstream(victim) << "precious";
      fs::permissions(victim, fs::perms(0600));
    }
    fs::remove("updater.exe");
    std::ofstream("updater.exe") << "old build";
    // The new updater: a program that ends at once when started.
    std::ofstream("5_updater.exe") << "#!/bin/sh\nexit 0\n";
    fs::permissions("5_updater.exe", fs::perms(0755));
    fs::remove(c.planted);
    fs::create_symlink(victim, c.planted);

    EXPECT_TRUE(renewUpdater(run_, "5_updater.exe", "updater.exe"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("updater.exe"))) << "not a link";
    EXPECT_EQ(ReadFileBytes("updater.exe"), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(ModeOf("updater.exe") & 0777, 0755u);
    EXPECT_FALSE(fs::exists(fs::symlink_status("updater.exe.renewing")));
    if (c.targetExists) {
      EXPECT_EQ(ReadFileBytes(victim), "precious");
      EXPECT_EQ(ModeOf(victim) & 0777, 0600u);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(victim))) << "nothing created outside";
    }
  }
}

TEST_F(LinkTest, StagingNameThatIsALinkIsReplaced) {
  std::ofstream(Outside("victim")) << "precious";
  fs::create_symlink(Outside("victim"), "level.dat.~nv0");
  ASSERT_TRUE(Save("level.dat", "new level"));
  EXPECT_EQ(ReadFileBytes(Outside("victim")), "precious");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("level.dat")));
  EXPECT_FALSE(fs::exists(fs::symlink_status("level.dat.~nv0")));
}

TEST_F(LinkTest, FileLinkIsReplacedByTheInstalledFile) {
  std::ofstream(Outside("victim")) << "precious";
  fs::create_symlink(Outside("victim"), "game.exe");
  ASSERT_TRUE(Save("game.exe", "new game"));
  EXPECT_EQ(ReadFileBytes(Outside("victim")), "precious");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("game.exe")));
  EXPECT_EQ(ReadFileBytes("game.exe"), "new game");
}

TEST_F(LinkTest, DirectoryLinkOfTheOwnerIsFollowed) {
  // A player moved the data folder elsewhere and left a link behind.
  fs::create_directories(Outside("data"));
  fs::create_directory_symlink(Outside("data"), "data");
  ASSERT_TRUE(Save("data/maps/level.exe", "map"));
  EXPECT_EQ(ReadFileBytes(Outside("data/maps/level.exe")), "map");
  EXPECT_TRUE(fs::is_symlink("data")) << "the link stays a link";
}

TEST_F(LinkTest, DirectoryLinkOfAnotherUserIsNeverFollowed) {
  fs::create_directories(Outside("data/maps"));
  fs::create_directory_symlink(Outside("data"), "data");
  if (lchown("data", kOtherUser, kOtherUser) != 0) GTEST_SKIP() << "needs root to hand a link over";
  // Deeper down too: a link of the owner on the way, another user's below.
  fs::create_directories("real");
  fs::create_directory_symlink(Outside("data/maps"), "real/maps");
  ASSERT_EQ(lchown("real/maps", kOtherUser, kOtherUser), 0);

  for (const char* name : {"data/level.exe", "data/maps/level.exe", "real/maps/level.exe"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Save(name, "map"));
    EXPECT_NE(ReadFileBytes("updater.log").find(std::string("link of another user refused")),
              std::string::npos);
  }
  EXPECT_EQ(Tree(root_.path() / "outside"), (std::vector<std::string>{"data", "data/maps"}))
      << "nothing written where the links point";
  EXPECT_EQ(Tree("."), (std::vector<std::string>{"data", "real", "real/maps"}));
}

// -hash reads only regular files; the rest prints an unreadable file's lines.
TEST_F(LinkTest, HashToolPrintsTheUnreadableLinesForWhatIsNoFile) {
  std::ofstream("file.txt") << "abc";
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  fs::create_directory("dir");
  fs::create_symlink("fifo", "fifo_link");
  const std::string updater = BinaryDir() + "/bin/updater.exe";
  ASSERT_TRUE(fs::exists(updater)) << updater;
  // timeout ends a launcher that hangs on the FIFO, so the test fails instead.
  const std::string command = "timeout 60 " + updater +
                              " -hash fifo dir /dev/zero fifo_link missing file.txt </dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 124) << "ended by the time-out, not by itself";

  uint8_t digest[32];
  ASSERT_TRUE(sha256File("file.txt", digest));
  std::string expected;
  for (const char* name : {"fifo", "dir", "/dev/zero", "fifo_link", "missing"}) {
    expected += std::string(name) + " 0\n" + name + " \n";
  }
  expected += "file.txt " + digestToHex(digest) + "\n";
  expected += "file.txt " + digest128FileHex("file.txt") + "\n";
  EXPECT_EQ(out, expected);
}

}  // namespace
