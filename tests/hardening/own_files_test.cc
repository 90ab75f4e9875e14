// The launcher's own files in a world-writable installation directory: what
// another user plants at the logs, the release record and the hash cache
// (links to a root-only file elsewhere, FIFOs, devices, a forged cache) is
// neither written through, nor waited on, nor believed. Handing a link or a
// file over to another user needs root; those rows skip otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/core/logger.h"
#include "tests/support/temp_dir.h"
#include "tools/updater/engine/chunk_assembly.h"
#include "tools/updater/engine/chunk_cut_cache.h"
#include "tools/updater/engine/file_digests.h"
#include "tools/updater/engine/hash_cache.h"
#include "tools/updater/engine/release_trust.h"
#include "tools/updater/formats/digest.h"

namespace {

namespace fs = std::filesystem;
using test_support::ReadFileBytes;

constexpr uid_t kOtherUser = 65534;

bool Root() { return geteuid() == 0; }

std::string BinaryDir() {
  const char* dir = getenv("NORVANE_BINARY_DIR");
  return dir ? dir : ".";
}

// An installation directory as the current directory, world-writable, and a
// root-only file outside it that planted links point at.
class OwnFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::create_directories(root_.path() / "install");
    fs::permissions(root_.path() / "install", fs::perms(0777));
    fs::current_path(root_.path() / "install");
    ResetUpdaterLogForTesting();
    std::ofstream(victim_) << "precious";
    fs::permissions(victim_, fs::perms(0600));
  }
  void TearDown() override {
    ResetUpdaterLogForTesting();
    fs::current_path(old_cwd_);
  }
  // A link at `name` to the victim, made by another user.
  void PlantForeignLink(const std::string& name) {
    fs::create_symlink(victim_, name);
    ASSERT_EQ(lchown(name.c_str(), kOtherUser, kOtherUser), 0);
  }

  test_support::TempDir root_{"own_files"};
  fs::path old_cwd_;
  const fs::path victim_ = root_.path() / "root-only.txt";
};

// Runs the launcher's check against the unreachable default server: it
// opens all three logs and the lock and ends offline (3). A run that hung
// on a FIFO is ended by timeout (124). Its lock lies beside the installation,
// so that launchers of tests running at the same time do not wait for it.
int RunCheck() {
  const std::string updater = BinaryDir() + "/bin/updater.exe";
  const std::string command = "XDG_RUNTIME_DIR=\"$PWD/..\" timeout 60 " + updater +
                              " -language en -edition E -endowment X -check </dev/null "
                              ">check.out 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(OwnFilesTest, PlantsAtTheLogsAreSkippedAndNoted) {
  ASSERT_TRUE(fs::exists(BinaryDir() + "/bin/updater.exe"));
  struct Case {
    const char* log;
    const char* notedIn;  // where the skipped log is mentioned
  } cases[] = {{"updater.log", "watchdog.log"},
               {"logNet.txt", "updater.log"},
               {"watchdog.log", "updater.log"}};
  for (const bool fifo : {true, false}) {
    if (!fifo && !Root()) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.log) + (fifo ? " FIFO" : " link of another user"));
      for (const char* name : {"updater.log", "logNet.txt", "watchdog.log"}) fs::remove(name);
      if (fifo) {
        ASSERT_EQ(mkfifo(c.log, 0666), 0);
      } else {
        PlantForeignLink(c.log);
      }
      EXPECT_EQ(RunCheck(), 3) << ReadFileBytes("check.out");
      EXPECT_EQ(ReadFileBytes(victim_), "precious");
      EXPECT_EQ(fs::status(victim_).permissions(), fs::perms(0600));
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(c.log))) << "left as planted";
      std::string noted = ReadFileBytes(c.notedIn);
      if (std::string(c.notedIn) == "watchdog.log") {
        // UTF-16LE: the note's bytes with every second one dropped.
        std::string narrow;
        for (size_t i = 2; i < noted.size(); i += 2) narrow.push_back(noted[i]);
        noted = narrow;
      }
      EXPECT_NE(noted.find(std::string("log not opened (not a plain file of this installation): ") +
                           c.log),
                std::string::npos)
          << noted;
    }
  }
}

TEST_F(OwnFilesTest, ReleaseRecordIsReadOnlyFromAShortPlainFile) {
  struct Case {
    const char* what;
    int32_t expected;
  } cases[] = {
      {"FIFO", 0},
      {"own link to /dev/zero", 0},
      {"link of another user to a file saying 99", 0},
      {"33 bytes", 0},
      {"32 bytes", 7},
      {"own link to a file saying 5", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string what = c.what;
    fs::remove(kInstalledReleaseFile);
    if (what == "FIFO") {
      ASSERT_EQ(mkfifo(kInstalledReleaseFile, 0666), 0);
    } else if (what == "own link to /dev/zero") {
      fs::create_symlink("/dev/zero", kInstalledReleaseFile);
    } else if (what == "link of another user to a file saying 99") {
      if (!Root()) continue;
      std::ofstream(victim_, std::ios::trunc) << "99\n";
      PlantForeignLink(kInstalledReleaseFile);
    } else if (what == "own link to a file saying 5") {
      std::ofstream(victim_, std::ios::trunc) << "5\n";
      fs::create_symlink(victim_, kInstalledReleaseFile);
    } else {
      const size_t size = what == "33 bytes" ? 33 : 32;
      std::ofstream(kInstalledReleaseFile) << "7\n" << std::string(size - 2, 'x');
    }
    EXPECT_EQ(readInstalledRelease(), c.expected);
  }
  // A refused record is replaced by a plain one when the number rises.
  fs::remove(kInstalledReleaseFile);
  ASSERT_EQ(mkfifo(kInstalledReleaseFile, 0666), 0);
  EXPECT_TRUE(raiseInstalledRelease(4));
  EXPECT_EQ(ReadFileBytes(kInstalledReleaseFile), "4\n");
}

// A digest in a cache that another user wrote would make the launcher skip a
// file that user tampered with.
TEST_F(OwnFilesTest, AHashCacheOfAnotherUserIsNeverBelieved) {
  if (!Root()) GTEST_SKIP() << "handing a file over needs root";
  std::ofstream("game.exe") << "tampered";
  const std::string name = "game.exe";
  // The digest the attacker claims: that of the genuine file.
  uint8_t genuine[32];
  sha256Buffer("genuine", 7, genuine);
  auto judged = [&] {
    FileDigests digests(FileDigests::CacheUse::kUse);
    digests.setSettleNsForTesting(0);
    digests.hashAll({&name});
    const FileDigests::Outcome* o = digests.find(name);
    return o != nullptr && o->usable ? digestToHex(o->digest) : std::string();
  };
  auto forge = [&] {
    platform::FileIdentity identity;
    ASSERT_TRUE(platform::QueryFileIdentity(name, &identity));
    HashCache forged;
    forged.put(name, identity, genuine);
    ASSERT_TRUE(forged.save(HashCache::kFileName));
    ASSERT_EQ(chown(HashCache::kFileName, kOtherUser, kOtherUser), 0);
  };
  // Settled: an entry is believed only when the file is older than the cache.
  sleep(1);
  forge();
  uint8_t tampered[32];
  sha256Buffer("tampered", 8, tampered);
  EXPECT_EQ(judged(), digestToHex(tampered));

  // The installation's owner is trusted like the running user: the forged
  // entry is then taken, which shows that it was well formed.
  forge();
  ASSERT_EQ(chown(".", kOtherUser, kOtherUser), 0);
  EXPECT_EQ(judged(), digestToHex(genuine));
  ASSERT_EQ(chown(".", 0, 0), 0);
}

// The cut cache is taken on the same terms: a cut another user wrote is not
// read (it could only make builds fail, but nothing of theirs is believed).
TEST_F(OwnFilesTest, ACutCacheOfAnotherUserIsNotRead) {
  if (!Root()) GTEST_SKIP() << "handing a file over needs root";
  ChunkDigest stored{};
  sha256Buffer("game", 4, stored.data());
  ChunkCutCache forged;
  forged.put("data/game.pak", stored, {CutChunk{stored, 0, 100}});
  ASSERT_TRUE(forged.save(ChunkCutCache::kFileName));
  ASSERT_EQ(chown(ChunkCutCache::kFileName, kOtherUser, kOtherUser), 0);
  ChunkCutCache read;
  EXPECT_FALSE(read.load(ChunkCutCache::kFileName));
  EXPECT_EQ(read.size(), 0u);
  // The installation's owner is trusted like the running user.
  ASSERT_EQ(chown(".", kOtherUser, kOtherUser), 0);
  EXPECT_TRUE(read.load(ChunkCutCache::kFileName));
  EXPECT_NE(read.find("data/game.pak", stored), nullptr);
  ASSERT_EQ(chown(".", 0, 0), 0);
}

// A FIFO planted in the chunk stash under the name of a chunk a build needs,
// or in place of an installed file offered as a seed, is not waited on: the
// chunk is fetched instead, the seed is not used.
TEST_F(OwnFilesTest, FifosInTheStashAndAmongSeedsAreNotWaitedOn) {
  const std::string stash = (fs::current_path() / ".~nvchunks").string() + "/";
  fs::create_directories(stash);
  ChunkDigest digest{};
  digest[0] = 1;
  ASSERT_EQ(mkfifo((stash + chunkDigestHex(digest)).c_str(), 0666), 0);
  ASSERT_EQ(mkfifo("seed.pak", 0666), 0);
  ChunkAssembly assembly(stash);
  EXPECT_FALSE(assembly.addSeed("data/a.pak", "seed.pak"));
  EXPECT_FALSE(assembly.addSeed("data/a.pak", "seed.pak", {CutChunk{digest, 0, 5}}));
  ChunkIndex index;
  index.size = 5;
  index.packs = {ChunkDigest{}};
  index.chunks = {IndexChunk{digest, 5, 0, 0, 5}};
  const ChunkListEntry entry{"data/b.pak", ChunkDigest{}, 5, ChunkDigest{}};
  int asked = 0;
  const ChunkFetch fetch = [&asked](const std::vector<ChunkRequest>& requests,
                                    const std::function<void(size_t, std::string_view)>& deliver) {
    ++asked;
    for (size_t i = 0; i < requests.size(); ++i) deliver(i, "xxxxx");
    return true;
  };
  std::string reason;
  EXPECT_FALSE(assembly.build(entry, index, "b.staged", fetch, &reason));
  EXPECT_EQ(asked, 1) << reason;
  EXPECT_FALSE(fs::exists("b.staged"));
}

}  // namespace
