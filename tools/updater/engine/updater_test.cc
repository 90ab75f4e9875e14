// The step machine's decisions, driven from version files on disk (the
// "local" option), so that no server is needed: the version hash, the
// new-updater rule, the chain walk and the install-list rules. Downloads and
// installs against a real server are covered by tests/engine.
#include "tools/updater/engine/updater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "lib/core/logger.h"
#include "tests/support/scratch_dir.h"
#include "tools/updater/engine/check_result.h"
#include "tools/updater/engine/download.h"
#include "tools/updater/engine/file_digests.h"
#include "tools/updater/engine/pending_packets.h"
#include "tools/updater/formats/digest.h"
#include "tools/updater/run/run_state.h"

namespace {

namespace fs = std::filesystem;

void writeFile(const std::string& name, const std::string& content) {
  fs::path p(name);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream(name, std::ios::binary) << content;
}

std::string digest128Hex(const std::string& text) {
  uint8_t digest[16];
  digest128Buffer(digest, text.data(), text.size());
  std::string hex;
  for (uint8_t b : digest) {
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 15];
  }
  return hex;
}

std::string readFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string sha256Hex(const std::string& path) {
  uint8_t digest[32];
  return digestToHex(sha256File(path, digest) ? digest : nullptr);
}

// One packet block: its files must exist (with their stored bytes) when the
// block is meant to be current.
struct Block {
  std::string url;
  std::vector<std::string> files;
  bool current;
  int size = 100;
};

class LocalUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetUpdaterLogForTesting();
    options.localFlag = true;
    run_.versionFilePath = "/qx58/versions/version.E.X.txt.bin";
    writeFile("updater.exe", "the running updater");
    ownHash_ = sha256Hex("updater.exe");
  }

  // A version-file text; current blocks get their files written so that
  // their hash matches, pending ones get a hash that cannot match.
  std::string versionText(int updateNumber, const std::string& previous,
                          const std::vector<Block>& blocks, std::string updaterHash = "") {
    std::string text = "MagicVersionFile\r\n";
    text += (updaterHash.empty() ? ownHash_ : updaterHash) + " host/dl/updater.exe\r\n";
    text += std::to_string(updateNumber) + "\r\n" + previous + "\r\n\r\n";
    for (const Block& block : blocks) {
      Paket paket;
      paket.files = block.files;
      if (block.current) {
        for (const std::string& f : block.files) writeFile(f, "content of " + f);
      }
      std::string hash = block.current ? paketHash(paket) : std::string(64, 'f');
      text += hash + " " + block.url + " " + std::to_string(block.size) + "\r\n";
      for (const std::string& f : block.files) text += f + "\r\n";
      text += "\r\n";
    }
    return text;
  }

  // Steps until the state is no longer UPDATER_START/UPDATER_VERSION.
  int runToDecision(Updater* updater, int limit = 20) {
    for (int i = 0; i < limit; ++i) {
      updater->step();
      int state = updater->getState();
      if (state != UPDATER_START && state != UPDATER_VERSION) return state;
    }
    return updater->getState();
  }

  // These runs are about the version walk, so no manifest is asked for;
  // tests/engine/trust_run_test.cc runs -local with its manifests.
  std::unique_ptr<Updater> makeUpdater(const std::string& localFile) {
    options.local = localFile;
    auto updater = std::make_unique<Updater>(run_, "127.0.0.1", "updater.exe", 80);
    updater->setManifestKeyForTesting("legacy");
    return updater;
  }

  std::vector<std::string> installUrls(const Updater& updater) {
    std::vector<std::string> urls;
    for (const Paket& p : updater.installList()) urls.push_back(p.url);
    return urls;
  }

  // The run the Updaters of a test belong to.
  test_support::ScratchDir scratch_{"engine_updater_"};
  RunContext run_;
  Options& options = run_.options;
  bool& windowMode = run_.windowMode;
  std::string ownHash_;
};

TEST_F(LocalUpdaterTest, AllCurrentFinishesWithTheVersionHash) {
  std::string text = versionText(7, "", {{"h/p/a.gar", {"data/a.txt"}, true}});
  writeFile("v.txt", text);
  auto updater = makeUpdater("v.txt");
  EXPECT_EQ(runToDecision(updater.get()), UPDATER_PAKETS_FOUND);
  EXPECT_TRUE(updater->isNothingToInstall());
  EXPECT_EQ(packetsFoundStatus(*updater), STATUS_UP_TO_DATE);
  EXPECT_FALSE(updater->step());
  EXPECT_EQ(updater->getState(), UPDATER_FINISHED);
  EXPECT_EQ(updater->getVersionHash(), digest128Hex(text));
  EXPECT_EQ(updater->getTotalBytes(), 1);
}

TEST_F(LocalUpdaterTest, DifferingUpdaterHashIsANewUpdaterUnlessNohash) {
  std::string other(64, 'a');
  writeFile("v.txt", versionText(3, "", {{"h/p/a.gar", {"a.txt"}, false}}, other));

  windowMode = false;  // a check: reported, nothing fetched
  {
    auto updater = makeUpdater("v.txt");
    EXPECT_EQ(runToDecision(updater.get()), UPDATER_NEW_UPDATER);
    EXPECT_EQ(updater->getCurrentFile(), "updater.exe");
    int32_t status = -1;
    ASSERT_TRUE(checkOutcome(*updater, &status));
    EXPECT_EQ(status, STATUS_NEW_UPDATER);
  }
  windowMode = true;  // the window fetches the announced one
  {
    auto updater = makeUpdater("v.txt");
    EXPECT_EQ(runToDecision(updater.get()), UPDATER_NEW_UPDATER);
    EXPECT_EQ(updater->getCurrentFile(), "updater.exe");
    EXPECT_EQ(updater->currentUrl(), "host/dl/updater.exe");
  }
  options.nohash = true;
  {
    auto updater = makeUpdater("v.txt");
    EXPECT_EQ(runToDecision(updater.get()), UPDATER_PAKETS_FOUND);
    EXPECT_EQ(installUrls(*updater), std::vector<std::string>{"h/p/a.gar"});
  }
}

// The own program is judged like an installed file: read once, then by the
// hash cache while it is unchanged, and read again once it changed.
TEST_F(LocalUpdaterTest, OwnProgramIsReadOnceThenJudgedByTheHashCache) {
  namespace fs = std::filesystem;
  const fs::file_time_type written = fs::last_write_time("updater.exe");
  writeFile("v.txt", versionText(3, "", {}));
  windowMode = false;
  struct Run {
    int state;
    size_t read, fromCache;
  };
  auto check = [&] {
    auto updater = makeUpdater("v.txt");
    run_.fileDigests->setSettleNsForTesting(0);  // its change time is now
    const int state = runToDecision(updater.get());
    const FileDigests::Counts counts = run_.fileDigests->counts();
    return Run{state, counts.read, counts.fromCache};
  };
  const Run first = check();
  EXPECT_EQ(first.state, UPDATER_PAKETS_FOUND);
  EXPECT_EQ(first.read, 1u);
  const Run second = check();
  EXPECT_EQ(second.state, UPDATER_PAKETS_FOUND);
  EXPECT_EQ(second.read, 0u);
  EXPECT_EQ(second.fromCache, 1u);
  // Same size, other bytes, and the old modification time put back.
  writeFile("updater.exe", "another updater....");
  fs::last_write_time("updater.exe", written);
  EXPECT_EQ(check().state, UPDATER_NEW_UPDATER);
  // A check with -nohash never looks at the own program.
  options.nohash = true;
  const Run unhashed = check();
  EXPECT_EQ(unhashed.read + unhashed.fromCache, 0u);
}

// Releases 1, 2, 3, each linking to the one before it, read from beside the
// local file.
TEST_F(LocalUpdaterTest, ChainStepsForwardFromTheInstalledRelease) {
  writeFile("v3.txt", versionText(3, "v2.txt",
                                  {{"h/r3/patch.gar", {"p3.txt"}, false},
                                   {"h/r3/full.gar", {"f3.txt"}, false}}));
  writeFile("v2.txt", versionText(2, "v1.txt",
                                  {{"h/r2/patch.gar", {"p2.txt"}, false},
                                   {"h/r2/full.gar", {"f2.txt"}, false}}));
  writeFile("v1.txt", versionText(1, "", {{"h/r1/full.gar", {"f1.txt"}, true}}));
  auto updater = makeUpdater("v3.txt");
  EXPECT_EQ(runToDecision(updater.get()), UPDATER_PAKETS_FOUND);
  EXPECT_EQ(installUrls(*updater), (std::vector<std::string>{"h/r2/patch.gar", "h/r3/patch.gar"}));
  EXPECT_EQ(updater->versionFilesEvaluated(), 3);
  EXPECT_EQ(updater->getFollowedUpdateNumber(), 2);
  // The version hash is that of the newest file, not of the last one read.
  EXPECT_EQ(updater->getVersionHash(), digest128Hex(readFile("v3.txt")));
}

TEST_F(LocalUpdaterTest, ChainWithoutAMatchInstallsEveryPendingPacketOfTheNewest) {
  writeFile("v3.txt", versionText(3, "v2.txt",
                                  {{"h/r3/patch.gar", {"p3.txt"}, false},
                                   {"h/r3/keep.gar", {"k3.txt"}, true},
                                   {"h/r3/full.gar", {"f3.txt"}, false}}));
  writeFile("v2.txt", versionText(2, "v1.txt", {{"h/r2/patch.gar", {"p2.txt"}, false}}));
  // Release 1 installs from scratch: update number 0 ends the chain.
  writeFile("v1.txt", versionText(0, "", {{"h/r1/full.gar", {"f1.txt"}, false}}));
  auto updater = makeUpdater("v3.txt");
  EXPECT_EQ(runToDecision(updater.get()), UPDATER_PAKETS_FOUND);
  EXPECT_EQ(installUrls(*updater), (std::vector<std::string>{"h/r3/patch.gar", "h/r3/full.gar"}));
}

TEST_F(LocalUpdaterTest, PacketZeroIsTakenFromTheCurrentListWhenInstalled) {
  writeFile("v2.txt", versionText(2, "v1.txt",
                                  {{"h/r2/patch.gar", {"p2.txt"}, true},
                                   {"h/r2/full.gar", {"f2.txt"}, false}}));
  writeFile("v1.txt", versionText(1, "", {}));
  auto updater = makeUpdater("v2.txt");
  EXPECT_EQ(runToDecision(updater.get()), UPDATER_PAKETS_FOUND);
  EXPECT_EQ(installUrls(*updater), std::vector<std::string>{"h/r2/patch.gar"});
}

// A check must never call an installation with pending packets current,
// whichever way the engine settled: with a link it only counts, without one
// it fills the list and counts later.
TEST_F(LocalUpdaterTest, CheckReportsPendingPacketsWithAndWithoutALink) {
  windowMode = false;
  writeFile("linked.txt", versionText(5, "older.txt", {{"h/a.gar", {"a.txt"}, false}}));
  writeFile("alone.txt", versionText(5, "", {{"h/a.gar", {"a.txt"}, false}}));
  for (const char* file : {"linked.txt", "alone.txt"}) {
    auto updater = makeUpdater(file);
    EXPECT_EQ(runToDecision(updater.get()), UPDATER_PAKETS_FOUND) << file;
    int32_t status = -1;
    ASSERT_TRUE(checkOutcome(*updater, &status));
    EXPECT_EQ(status, STATUS_NEW_PACKETS) << file;
  }
  auto linked = makeUpdater("linked.txt");
  runToDecision(linked.get());
  EXPECT_TRUE(linked->isNothingToInstall());
  EXPECT_EQ(linked->getPaketCount(), 1);
}

TEST_F(LocalUpdaterTest, ChainThatDoesNotGoBackFails) {
  writeFile("v5.txt", versionText(5, "v5.txt", {{"h/a.gar", {"a.txt"}, false}}));
  writeFile("loopA.txt", versionText(5, "loopB.txt", {{"h/a.gar", {"a.txt"}, false}}));
  writeFile("loopB.txt", versionText(6, "loopA.txt", {{"h/b.gar", {"b.txt"}, false}}));
  for (const char* file : {"v5.txt", "loopA.txt"}) {
    auto updater = makeUpdater(file);
    EXPECT_EQ(runToDecision(updater.get()), UPDATER_FAILED) << file;
    EXPECT_EQ(updater->getErrorText(), u"Bad VersionFile! (previous version) line 3");
    EXPECT_LE(updater->versionFilesEvaluated(), 2);
  }
}

TEST_F(LocalUpdaterTest, LocalFileErrors) {
  {
    auto updater = makeUpdater("missing.txt");
    EXPECT_FALSE(updater->step());  // UPDATER_START
    EXPECT_FALSE(updater->step());  // the failed read
    EXPECT_EQ(updater->getState(), UPDATER_FAILED);
    EXPECT_EQ(updater->getErrorText(), u"local file not found: missing.txt");
    EXPECT_TRUE(updater->step());
  }
  {
    writeFile("v3.txt", versionText(3, "gone.txt", {{"h/a.gar", {"a.txt"}, false}}));
    auto updater = makeUpdater("v3.txt");
    EXPECT_EQ(runToDecision(updater.get()), UPDATER_FAILED);
    EXPECT_EQ(updater->getErrorText(), u"local file not found: gone.txt");
  }
  {
    writeFile("bad.txt", "MagicVersionFile \r\n");
    auto updater = makeUpdater("bad.txt");
    EXPECT_EQ(runToDecision(updater.get()), UPDATER_FAILED);
    EXPECT_EQ(updater->getErrorText(), u"Bad VersionFile! (no magic) line 0");
  }
  {
    fs::create_directories("a_directory");
    auto updater = makeUpdater("a_directory");
    EXPECT_EQ(runToDecision(updater.get()), UPDATER_FAILED);
  }
}

TEST_F(LocalUpdaterTest, MissingServerHostFailsWithoutText) {
  for (const char* host : {static_cast<const char*>(nullptr), ""}) {
    Updater updater(run_, host, "updater.exe", 80);
    EXPECT_TRUE(updater.step());
    EXPECT_EQ(updater.getState(), UPDATER_FAILED);
    EXPECT_TRUE(updater.getErrorText().empty());
    EXPECT_TRUE(updater.step());
  }
}

TEST_F(LocalUpdaterTest, ConstructionHashesTheOwnFile) {
  Updater missing(run_, "h", "no-such-updater.exe", 80);
  EXPECT_EQ(missing.getCurrentFile(), "no-such-updater.exe");
  EXPECT_EQ(missing.getTotalBytes(), 1);
  EXPECT_EQ(missing.getDoneBytes(), 0);
  EXPECT_EQ(missing.getState(), UPDATER_START);
  EXPECT_TRUE(missing.getVersionHash().empty());
  // A missing own file hashes as "0", which no announced hash equals.
  windowMode = false;
  writeFile("v.txt", versionText(1, "", {}));
  options.local = "v.txt";
  Updater updater(run_, "h", "no-such-updater.exe", 80);
  updater.setManifestKeyForTesting("legacy");
  EXPECT_EQ(runToDecision(&updater), UPDATER_NEW_UPDATER);
}

}  // namespace
