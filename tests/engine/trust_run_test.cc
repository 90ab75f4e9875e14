// Update runs against nginx (and a scripted server in the attacker's place)
// that try what an on-path attacker of plain HTTP can do: drop, forge or
// change the release manifest, swap packet contents so that the version
// file's combined hash still holds, cut a signed version file at a block
// boundary, and replay an older signed version file. Each must end the run
// in UPDATER_FAILED with nothing written; genuine releases still install.
//
// The strict cases set the test manifest key on the engine, so they run in a
// legacy build too; the legacy cases set "legacy".
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>

#include "lib/platform/system.h"
#include "tests/engine/release_fixture.h"
#include "tests/support/nginx_server.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tools/signer/manifest_writer.h"
#include "tools/updater/engine/check_result.h"
#include "tools/updater/engine/download.h"
#include "tools/updater/engine/release_trust.h"
#include "tools/updater/engine/updater.h"
#include "tools/updater/formats/manifest.h"
#include "tools/updater/formats/timestamp.h"
#include "tools/updater/net/http_connection.h"
#include "tools/updater/run/run_state.h"

namespace {

namespace fs = std::filesystem;
using engine_test::BlockSpec;
using engine_test::FileSpec;

using engine_test::kVersionPath;

std::string narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

class TrustRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = engine_test::enterFreshRun(install_.path(), run_);
    engine_test::writeBytes("updater.exe", "#!/bin/sh\necho running updater\n");
    ownHash_ = engine_test::sha256Hex(engine_test::readBytes("updater.exe"));
    upd_ = "dl/updater.exe";
    HTTPConnection::startup();
  }
  void TearDown() override {
    updater_.reset();
    HTTPConnection::shutdown();
    run_.windowMode = true;
    fs::current_path(previous_);
  }

  bool startNginx() {
    if (!nginx_.Start(&skipReason_)) return false;
    host_ = nginx_.hostPort();
    upd_ = host_ + "/dl/updater.exe";
    return true;
  }

  BlockSpec paket(const std::string& dir, const std::string& name,
                  const std::vector<FileSpec>& files) {
    const BlockSpec block = engine_test::publishPaket(www_.path(), host_, dir, name, files);
    EXPECT_GT(block.size, 0);
    return block;
  }
  std::string text(int updateNumber, const std::string& previous,
                   const std::vector<BlockSpec>& blocks) {
    return engine_test::versionFileText(ownHash_, upd_, updateNumber, previous, blocks);
  }
  void publish(const std::string& path, const std::string& versionText,
               const std::map<std::string, std::string>& elsewhere = {}) {
    ASSERT_TRUE(engine_test::publishVersionFile(www_.path(), path, versionText, elsewhere))
        << "openssl could not sign";
  }
  std::string served(const std::string& path) { return (www_.path() / path.substr(1)).string(); }

  // A run of a fresh engine with this manifest key text ("" for the test key).
  int run(const std::string& keyText = "", const std::string& host = "", int port = 0) {
    hostText_ = host.empty() ? nginx_.address() : host;
    updater_ = std::make_unique<Updater>(run_, hostText_.c_str(), "updater.exe",
                                         host.empty() ? nginx_.port() : port);
    updater_->setManifestKeyForTesting(keyText.empty() ? engine_test::testManifestKeyText()
                                                       : keyText);
    const uint32_t start = platform::TickCount();
    while (platform::TickCount() - start < 20000) {
      const bool ended = updater_->step();
      const int state = updater_->getState();
      if (ended || state == UPDATER_FINISHED || state == UPDATER_OFFLINE ||
          state == UPDATER_UPDATER_SAVED) {
        break;
      }
      if (!run_.windowMode && state == UPDATER_PAKETS_FOUND) break;
      platform::SleepMs(2);
    }
    return updater_->getState();
  }
  std::string error() const { return narrow(updater_->getErrorText()); }

  // Every file of the installation but the logs, with its bytes.
  std::map<std::string, std::string> installation() {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(install_.path())) {
      if (!e.is_regular_file()) continue;
      const std::string name = fs::relative(e.path(), install_.path()).generic_string();
      if (name == "updater.log" || name == "logNet.txt") continue;
      files[name] = engine_test::readBytes(e.path());
    }
    return files;
  }
  // A manifest key file of another key than the launcher's, as norvane-sign writes one.
  std::string otherKeyFile() {
    ManifestPublicKey otherKey{};
    ManifestSecretKey otherSecret{};
    makeManifestKeyPair(&otherKey, &otherSecret);
    ManifestPublicKey seed{};
    std::copy(otherSecret.begin(), otherSecret.begin() + 32, seed.begin());
    engine_test::writeBytes(keys_.path() / "other.key", manifestKeyText(seed) + "\n");
    return (keys_.path() / "other.key").string();
  }
  int requestsFor(const std::string& part) {
    int n = 0;
    for (const auto& e : nginx_.AccessLog()) n += e.request.find(part) != std::string::npos;
    return n;
  }
  std::string updaterLog() { return engine_test::readBytes(install_.path() / "updater.log"); }
  bool anyPaketRequested() {
    for (const auto& e : nginx_.AccessLog()) {
      if (e.request.find(".gar") != std::string::npos) return true;
    }
    return false;
  }

  test_support::TempDir install_{"trust-install"};
  test_support::TempDir www_{"trust-www"};
  test_support::TempDir keys_{"trust-keys"};
  test_support::NginxServer nginx_{www_.str()};
  RunContext run_;  // outlives the Updater
  std::unique_ptr<Updater> updater_;
  std::string hostText_, host_, upd_, ownHash_, skipReason_;
  fs::path previous_;
};

TEST_F(TrustRunTest, GenuineReleaseInstallsAndRecordsItsNumber) {
  SKIP_UNLESS_TEST_KEY();
  START_NGINX_OR_SKIP();
  const std::vector<FileSpec> files = {{"data/a.txt", "alpha"}, {"bin/x.dll", "MZ dll"}};
  publish(kVersionPath, text(4, "", {paket("r4", "full.gar", files)}));
  EXPECT_EQ(run(), UPDATER_FINISHED) << error();
  for (const FileSpec& f : files) EXPECT_EQ(engine_test::readBytes(f.name), engine_test::storedForm(f));
  // With the mark of the timestamp it accepted.
  EXPECT_EQ(engine_test::readBytes(kInstalledReleaseFile), "4\ntimestamp\n");
  // The version file, its manifest and timestamp, the chunk list (not
  // there) and the packet.
  const auto log = nginx_.AccessLog(5);
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[3].request.rfind(std::string("GET ") + kVersionPath + ".chunks?", 0), 0u)
      << log[3].request;
  EXPECT_EQ(log[1].request.rfind(std::string("GET ") + kVersionPath + ".manifest?", 0), 0u)
      << log[1].request;
  EXPECT_EQ(log[2].request.rfind(std::string("GET ") + kVersionPath + ".timestamp?", 0), 0u)
      << log[2].request;
}

// Whatever is wrong with the manifest, the run stops before any packet is
// fetched; the window run and the check end alike.
TEST_F(TrustRunTest, RefusedManifestsStopTheRunBeforeAnything) {
  SKIP_UNLESS_TEST_KEY();
  START_NGINX_OR_SKIP();
  const std::vector<FileSpec> files = {{"data/a.txt", "alpha"}};
  const std::string genuine = text(4, "", {paket("r4", "full.gar", files)});
  publish(kVersionPath, genuine);
  const std::string manifest = engine_test::readBytes(served(kVersionPath) + ".manifest");
  const std::string signedVersion = engine_test::readBytes(served(kVersionPath));

  std::string changed = manifest;
  const size_t digit = changed.find("packet ") + 7;
  changed[digit] = changed[digit] == '0' ? '1' : '0';
  const std::string otherRelease = engine_test::signText(text(5, "", {}));

  const struct {
    const char* what;
    bool present;
    std::string manifest;
    const char* error;
  } kCases[] = {
      {"missing", false, "", "Bad VersionFile! (no manifest)"},
      {"signed with another key", true,
       engine_test::manifestFor(signedVersion, genuine, www_.path(), {},
                                otherKeyFile()),
       "Bad VersionFile! (manifest signature)"},
      {"one byte changed", true, changed, "Bad VersionFile! (manifest signature)"},
      {"listing another version file", true,
       engine_test::manifestFor(otherRelease, genuine, www_.path()),
       "Bad VersionFile! (manifest mismatch)"},
  };
  const auto before = installation();
  for (const auto& c : kCases) {
    fs::remove(served(kVersionPath) + ".manifest");
    if (c.present) engine_test::writeBytes(served(kVersionPath) + ".manifest", c.manifest);
    for (bool window : {true, false}) {
      run_.windowMode = window;
      EXPECT_EQ(run(), UPDATER_FAILED) << c.what;
      EXPECT_EQ(error(), c.error) << c.what;
      EXPECT_EQ(endedStatus(*updater_), 2) << c.what;
      EXPECT_TRUE(updater_->getVersionHash().empty()) << c.what;
    }
  }
  EXPECT_EQ(installation(), before);
  EXPECT_FALSE(anyPaketRequested());
}

// Packets whose files XOR to the signed block hash but are not the
// publisher's: an identical pair replaced by another identical pair, and two
// contents swapped between names. The attacker (a scripted server at the
// packet's address) serves them; the manifest names the genuine bytes.
TEST_F(TrustRunTest, XorPreservingPacketSwapsAreRefusedWithNothingWritten) {
  SKIP_UNLESS_TEST_KEY();
  START_NGINX_OR_SKIP();
  const struct {
    const char* what;
    std::vector<FileSpec> genuine, forged;
  } kCases[] = {
      {"identical library pair",
       {{"bin/a.dll", "MZ genuine"}, {"bin/b.dll", "MZ genuine"}, {"game.exe", "MZ game"}},
       {{"bin/a.dll", "MZ attacker"}, {"bin/b.dll", "MZ attacker"}, {"game.exe", "MZ game"}}},
      {"contents swapped between names",
       {{"tool.exe", "MZ tool"}, {"setup.exe", "MZ setup"}},
       {{"tool.exe", "MZ setup"}, {"setup.exe", "MZ tool"}}},
  };
  int n = 0;
  for (const auto& c : kCases) {
    const std::string dir = "r" + std::to_string(++n);
    ASSERT_EQ(engine_test::storedHash(c.forged), engine_test::storedHash(c.genuine)) << c.what;
    ASSERT_GT(engine_test::writePaket(www_.path() / dir, "t", "p.gar", c.genuine), 0u);
    ASSERT_GT(engine_test::writePaket(www_.path() / "forged" / dir, "t", "p.gar", c.forged), 0u);
    const std::string genuineBytes = engine_test::readBytes(www_.path() / dir / "t_p.gar");
    const std::string forgedBytes = engine_test::readBytes(www_.path() / "forged" / dir / "t_p.gar");

    test_support::ScriptedServer attacker(test_support::ScriptedServer::Respond(
        "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(forgedBytes.size()) + "\r\n\r\n" +
        forgedBytes));
    NORVANE_START_OR_SKIP(attacker);
    BlockSpec block;
    block.url = attacker.address() + ":" + std::to_string(attacker.port()) + "/" + dir + "/t_p.gar";
    block.hash = engine_test::storedHash(c.genuine);
    block.size = static_cast<int>(genuineBytes.size());
    for (const FileSpec& f : c.genuine) block.files.push_back(f.name);
    publish(kVersionPath, text(n, "", {block}), {{block.url, genuineBytes}});

    const auto before = installation();
    if (forgedBytes.size() > genuineBytes.size()) {
      // More than the signed size: every attempt ends there, none is kept.
      EXPECT_EQ(run(), UPDATER_OFFLINE) << c.what;
      EXPECT_EQ(attacker.connections(), 1 + kRetryBudget) << c.what;
    } else {
      EXPECT_EQ(run(), UPDATER_FAILED) << c.what;
      EXPECT_EQ(error(), "fail file update\npacket differs from the manifest\nArchive: t_p.gar")
          << c.what;
      EXPECT_EQ(attacker.connections(), 1) << c.what;
    }
    EXPECT_EQ(installation(), before) << c.what;  // no file, no staging file, no record
  }
}

// A signed version file cut after a whole block still opens with the RSA key;
// the manifest names the whole file.
TEST_F(TrustRunTest, VersionFileCutAtABlockBoundaryIsRefused) {
  SKIP_UNLESS_TEST_KEY();
  START_NGINX_OR_SKIP();
  engine_test::installFiles(install_.path(), {{"data/a.txt", "old"}});
  const BlockSpec current = paket("r2", "one.gar", {{"data/b.txt", "current"}});
  engine_test::installFiles(install_.path(), {{"data/b.txt", "current"}});
  const BlockSpec pending = paket("r2", "two.gar", {{"data/a.txt", "new"}});
  const std::string full = text(2, "", {current, pending});
  ASSERT_GT(full.size(), 2 * 127u);
  publish(kVersionPath, full);
  const std::string signedVersion = engine_test::readBytes(served(kVersionPath));
  ASSERT_GE(signedVersion.size(), 3 * 128u);
  engine_test::writeBytes(served(kVersionPath), signedVersion.substr(0, 2 * 128));

  const auto before = installation();
  run_.windowMode = false;
  EXPECT_EQ(run(), UPDATER_FAILED);
  EXPECT_EQ(error(), "Bad VersionFile! (manifest mismatch)");
  EXPECT_EQ(endedStatus(*updater_), 2);  // never "up to date"
  run_.windowMode = true;
  EXPECT_EQ(run(), UPDATER_FAILED);
  EXPECT_EQ(installation(), before);
  EXPECT_FALSE(anyPaketRequested());
}

// Strict and legacy clients alike: once release 2 is installed, a replayed
// signed release 1 is refused; release 2 again and release 3 go through.
TEST_F(TrustRunTest, OlderNewestVersionFileIsRefusedAfterAnInstall) {
  SKIP_UNLESS_TEST_KEY();
  START_NGINX_OR_SKIP();
  for (const std::string& keyText : {std::string(), std::string("legacy")}) {
    SCOPED_TRACE(keyText.empty() ? "strict" : "legacy");
    fs::remove(kInstalledReleaseFile);
    const std::string mark = keyText.empty() ? "timestamp\n" : "";
    const std::vector<FileSpec> r1 = {{"data/a.txt", "release 1"}};
    const std::vector<FileSpec> r2 = {{"data/a.txt", "release 2"}};
    const std::vector<FileSpec> r3 = {{"data/a.txt", "release 3"}};
    const std::string one = text(1, "", {paket("r1", "p.gar", r1)});
    const std::string two = text(2, "", {paket("r2", "p.gar", r2)});
    publish(kVersionPath, two);
    ASSERT_EQ(run(keyText), UPDATER_FINISHED) << error();
    EXPECT_EQ(engine_test::readBytes(kInstalledReleaseFile), "2\n" + mark);

    publish(kVersionPath, one);
    const auto before = installation();
    EXPECT_EQ(run(keyText), UPDATER_FAILED);
    EXPECT_EQ(error(), "Bad VersionFile! (older than the installed release 2)");
    EXPECT_EQ(installation(), before);
    run_.windowMode = false;
    EXPECT_EQ(run(keyText), UPDATER_FAILED);
    EXPECT_EQ(endedStatus(*updater_), 2);
    run_.windowMode = true;

    publish(kVersionPath, two);
    EXPECT_EQ(run(keyText), UPDATER_FINISHED) << error();
    publish(kVersionPath, text(3, "", {paket("r3", "p.gar", r3)}));
    EXPECT_EQ(run(keyText), UPDATER_FINISHED) << error();
    EXPECT_EQ(engine_test::readBytes("data/a.txt"), engine_test::storedForm(r3[0]));
    EXPECT_EQ(engine_test::readBytes(kInstalledReleaseFile), "3\n" + mark);
  }
}

// A check never records anything, so a check of release 2 does not bind an
// installation that never installed it.
TEST_F(TrustRunTest, ChecksAndLocalRunsKeepNoRecord) {
  SKIP_UNLESS_TEST_KEY();
  START_NGINX_OR_SKIP();
  const std::vector<FileSpec> files = {{"data/a.txt", "current"}};
  engine_test::installFiles(install_.path(), files);
  const std::string two = text(2, "", {paket("r2", "p.gar", files)});
  publish(kVersionPath, two);
  run_.windowMode = false;
  EXPECT_EQ(run(), UPDATER_PAKETS_FOUND) << error();
  run_.windowMode = true;
  engine_test::writeBytes("local.txt", two);
  engine_test::writeBytes("local.txt.manifest", engine_test::manifestFor(two, two, www_.path()));
  run_.options.localFlag = true;
  run_.options.local = "local.txt";
  EXPECT_EQ(run(), UPDATER_FINISHED) << error();
  EXPECT_FALSE(fs::exists(kInstalledReleaseFile));
}

// A local version file names packets that still come over the network. In a
// strict build the manifest beside it vouches for them like a downloaded
// one's: without it nothing is fetched, and an identical library pair
// swapped on the way is refused. A legacy build keeps taking what the XOR
// hash accepts.
TEST_F(TrustRunTest, LocalVersionFileNeedsItsManifestInAStrictBuild) {
  SKIP_UNLESS_TEST_KEY();
  START_NGINX_OR_SKIP();
  const std::vector<FileSpec> genuine = {{"bin/a.dll", "MZ genuine"}, {"bin/b.dll", "MZ genuine"}};
  // Shorter than the genuine pair, so the body is taken whole and judged by
  // its manifest line (a longer one ends at the signed size).
  const std::vector<FileSpec> forged = {{"bin/a.dll", "MZ evil"}, {"bin/b.dll", "MZ evil"}};
  ASSERT_GT(engine_test::writePaket(www_.path() / "r1", "t", "p.gar", genuine), 0u);
  ASSERT_GT(engine_test::writePaket(www_.path() / "forged", "t", "p.gar", forged), 0u);
  const std::string genuineBytes = engine_test::readBytes(www_.path() / "r1" / "t_p.gar");
  const std::string forgedBytes = engine_test::readBytes(www_.path() / "forged" / "t_p.gar");
  ASSERT_LE(forgedBytes.size(), genuineBytes.size());
  test_support::ScriptedServer attacker(test_support::ScriptedServer::Respond(
      "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(forgedBytes.size()) + "\r\n\r\n" +
      forgedBytes));
  NORVANE_START_OR_SKIP(attacker);
  BlockSpec block;
  block.url = attacker.address() + ":" + std::to_string(attacker.port()) + "/r1/t_p.gar";
  block.hash = engine_test::storedHash(genuine);
  block.size = static_cast<int>(genuineBytes.size());
  for (const FileSpec& f : genuine) block.files.push_back(f.name);
  const std::string local = text(1, "", {block});
  engine_test::writeBytes("local.txt", local);
  run_.options.localFlag = true;
  run_.options.local = "local.txt";
  const auto before = installation();

  EXPECT_EQ(run(), UPDATER_FAILED);
  EXPECT_EQ(error(), "Bad VersionFile! (no manifest)");
  EXPECT_EQ(attacker.connections(), 0) << "no packet fetched";

  engine_test::writeBytes("local.txt.manifest", engine_test::manifestFor(
                                                    local, local, www_.path(),
                                                    {{block.url, genuineBytes}}));
  EXPECT_EQ(run(), UPDATER_FAILED);
  EXPECT_EQ(error(), "fail file update\npacket differs from the manifest\nArchive: t_p.gar");
  EXPECT_EQ(attacker.connections(), 1);
  auto after = installation();
  after.erase("local.txt.manifest");
  EXPECT_EQ(after, before) << "nothing of the attacker's installed";

  // A manifest of another local file is refused like a downloaded one.
  engine_test::writeBytes("local.txt", local + "\n");
  EXPECT_EQ(run(), UPDATER_FAILED);
  EXPECT_EQ(error(), "Bad VersionFile! (manifest mismatch)");

  engine_test::writeBytes("local.txt", local);
  fs::remove("local.txt.manifest");
  EXPECT_EQ(run("legacy"), UPDATER_FINISHED) << error();
  EXPECT_EQ(engine_test::readBytes("bin/a.dll"), engine_test::storedForm(forged[0]))
      << "a legacy build's -local is what it was";
}

// A client built without a manifest key installs what servers published
// before manifests existed, and asks for none.
TEST_F(TrustRunTest, LegacyClientInstallsAnOldStyleRelease) {
  SKIP_UNLESS_TEST_KEY();
  START_NGINX_OR_SKIP();
  const std::vector<FileSpec> files = {{"data/a.txt", "old style"}, {"game.exe", "MZ"}};
  const std::string versionText = text(7, "", {paket("r7", "p.gar", files)});
  engine_test::writeBytes(served(kVersionPath), engine_test::signText(versionText));
  EXPECT_EQ(run("legacy"), UPDATER_FINISHED) << error();
  for (const FileSpec& f : files) EXPECT_EQ(engine_test::readBytes(f.name), engine_test::storedForm(f));
  for (const auto& e : nginx_.AccessLog(2)) {
    EXPECT_EQ(e.request.find(".manifest"), std::string::npos) << e.request;
    EXPECT_EQ(e.request.find(".timestamp"), std::string::npos) << e.request;
  }
  // The same server to a strict client: refused.
  fs::remove_all("data");
  EXPECT_EQ(run(), UPDATER_FAILED);
  EXPECT_EQ(error(), "Bad VersionFile! (no manifest)");
  EXPECT_FALSE(fs::exists("data/a.txt"));
}

// The chain walk asks for every version file's manifest: one missing on an
// older link stops the run before any packet.
TEST_F(TrustRunTest, ChainWalkNeedsTheManifestOfEveryVersionFile) {
  SKIP_UNLESS_TEST_KEY();
  START_NGINX_OR_SKIP();
  const std::vector<FileSpec> r1 = {{"data/a.txt", "a1"}};
  const std::vector<FileSpec> r2 = {{"data/a.txt", "a2"}};
  const std::vector<FileSpec> r3 = {{"data/a.txt", "a3"}};
  engine_test::installFiles(install_.path(), r1);
  publish("/qx58/versions/v1.bin", text(1, "", {paket("r1", "full.gar", r1)}));
  publish("/qx58/versions/v2.bin", text(2, "v1.bin", {paket("r2", "patch.gar", r2)}));
  publish(kVersionPath, text(3, "v2.bin", {paket("r3", "patch.gar", r3)}));
  fs::remove(served("/qx58/versions/v1.bin") + ".manifest");

  const auto before = installation();
  EXPECT_EQ(run(), UPDATER_FAILED);
  EXPECT_EQ(error(), "Bad VersionFile! (no manifest)");
  EXPECT_EQ(installation(), before);
  EXPECT_FALSE(anyPaketRequested());

  publish("/qx58/versions/v1.bin", text(1, "", {paket("r1", "full.gar", r1)}));
  EXPECT_EQ(run(), UPDATER_FINISHED) << error();
  EXPECT_EQ(engine_test::readBytes("data/a.txt"), engine_test::storedForm(r3[0]));
  int manifests = 0;
  for (const auto& e : nginx_.AccessLog()) manifests += e.request.find(".manifest?") != std::string::npos;
  EXPECT_EQ(manifests, 3 + 3);  // each run: the newest, v2, v1
}

// --- timestamps ------------------------------------------------------------

// A player at release 2, a server frozen there (or an attacker replaying it):
// once the timestamp is past its expiry and the day of skew, or gone after
// one was seen, the run is offline with the expiry text; nothing is
// installed, the check answers offline. Refused timestamps fail the run.
TEST_F(TrustRunTest, ExpiredOrMissingTimestampMakesTheRunOffline) {
  SKIP_UNLESS_TEST_KEY();
  START_NGINX_OR_SKIP();
  const std::vector<FileSpec> r2 = {{"data/a.txt", "release 2"}};
  const std::vector<FileSpec> r3 = {{"data/a.txt", "release 3"}};
  const BlockSpec p2 = paket("r2", "p.gar", r2);
  publish(kVersionPath, text(2, "", {p2}));
  ASSERT_EQ(run(), UPDATER_FINISHED) << error();
  ASSERT_EQ(engine_test::readBytes(kInstalledReleaseFile), "2\ntimestamp\n");

  const std::string two = engine_test::readBytes(served(kVersionPath));
  const std::string twoManifest = engine_test::readBytes(served(kVersionPath) + ".manifest");
  const std::string three = text(3, "", {paket("r3", "p.gar", r3)});
  const std::string stamp = served(kVersionPath) + ".timestamp";
  const int64_t now = utcNow();
  const int64_t hour = 3600;
  const struct {
    const char* what;
    const std::string* release;  // null: release 2 as it is served
    std::optional<int64_t> expires;
    int state;
    const char* error;
  } kCases[] = {
      {"release 2 past its expiry", nullptr, now - 25 * hour, UPDATER_OFFLINE, nullptr},
      {"release 2 without its timestamp", nullptr, std::nullopt, UPDATER_OFFLINE, nullptr},
      {"release 3 past its expiry", &three, now - 40 * 24 * hour, UPDATER_OFFLINE, nullptr},
      {"release 2 expired within the day of skew", nullptr, now - 20 * hour, UPDATER_FINISHED,
       ""},
  };
  const auto before = installation();
  for (const auto& c : kCases) {
    if (c.release != nullptr) publish(kVersionPath, *c.release);
    if (c.release == nullptr) {
      engine_test::writeBytes(served(kVersionPath), two);
      engine_test::writeBytes(served(kVersionPath) + ".manifest", twoManifest);
    }
    fs::remove(stamp);
    if (c.expires) {
      engine_test::writeBytes(
          stamp, engine_test::timestampFor(engine_test::readBytes(served(kVersionPath)), "",
                                           *c.expires));
    }
    for (bool window : {true, false}) {
      run_.windowMode = window;
      const int ended = run();
      if (!window && c.state == UPDATER_FINISHED) {
        EXPECT_EQ(ended, UPDATER_PAKETS_FOUND) << c.what;
        continue;
      }
      EXPECT_EQ(ended, c.state) << c.what << ": " << error();
      if (c.state == UPDATER_OFFLINE) {
        EXPECT_EQ(error(), narrow(run_.texts.text("update expired"))) << c.what;
        EXPECT_EQ(endedStatus(*updater_), 3) << c.what;  // what the check and the window report
        EXPECT_TRUE(updater_->getVersionHash().empty()) << c.what;
      }
    }
    run_.windowMode = true;
    EXPECT_EQ(installation(), before) << c.what;
  }
  EXPECT_EQ(requestsFor(".gar"), 1);  // release 2's, in the first run only
  EXPECT_NE(updaterLog().find("timestamp expired"), std::string::npos) << updaterLog();
}

TEST_F(TrustRunTest, RefusedTimestampsFailTheRunBeforeAnything) {
  SKIP_UNLESS_TEST_KEY();
  START_NGINX_OR_SKIP();
  publish(kVersionPath, text(4, "", {paket("r4", "p.gar", {{"data/a.txt", "alpha"}})}));
  const std::string signedVersion = engine_test::readBytes(served(kVersionPath));
  const std::string stamp = served(kVersionPath) + ".timestamp";
  const std::string genuine = engine_test::readBytes(stamp);
  const int64_t later = utcNow() + 86400;
  const struct {
    const char* what;
    std::string timestamp;
    const char* error;
  } kCases[] = {
      {"signed with another key",
       engine_test::timestampFor(signedVersion, "", later, otherKeyFile()),
       "Bad VersionFile! (timestamp signature)"},
      {"naming another version file", engine_test::timestampFor("another file", "", later),
       "Bad VersionFile! (timestamp mismatch)"},
  };
  const auto before = installation();
  for (const auto& c : kCases) {
    engine_test::writeBytes(stamp, c.timestamp);
    for (bool window : {true, false}) {
      run_.windowMode = window;
      EXPECT_EQ(run(), UPDATER_FAILED) << c.what;
      EXPECT_EQ(error(), c.error) << c.what;
      EXPECT_EQ(endedStatus(*updater_), 2) << c.what;
    }
  }
  // One past its cap is never held: each answer is a failed attempt of the
  // retry budget, as for the other signed metadata, and the run ends offline.
  engine_test::writeBytes(stamp, std::string(kMaxTimestampBytes - genuine.size() + 1, 'x') + genuine);
  run_.windowMode = true;
  EXPECT_EQ(run(), UPDATER_OFFLINE) << error();
  EXPECT_EQ(endedStatus(*updater_), 3);
  EXPECT_EQ(installation(), before);
  EXPECT_FALSE(anyPaketRequested());
}

// A publisher who has not adopted timestamps: the newest file's missing one
// is accepted with one log line, no link's is asked for, and nothing marks
// the installation.
TEST_F(TrustRunTest, MissingTimestampIsAcceptedWhereNoneWasEverSeen) {
  SKIP_UNLESS_TEST_KEY();
  START_NGINX_OR_SKIP();
  const std::vector<FileSpec> r1 = {{"data/a.txt", "a1"}};
  const std::vector<FileSpec> r2 = {{"data/a.txt", "a2"}};
  engine_test::installFiles(install_.path(), r1);
  publish("/qx58/versions/v1.bin", text(1, "", {paket("r1", "full.gar", r1)}));
  publish(kVersionPath, text(2, "v1.bin", {paket("r2", "patch.gar", r2)}));
  for (const std::string& path : {std::string("/qx58/versions/v1.bin"), std::string(kVersionPath)}) {
    fs::remove(served(path) + ".timestamp");
  }
  EXPECT_EQ(run(), UPDATER_FINISHED) << error();
  EXPECT_EQ(engine_test::readBytes("data/a.txt"), engine_test::storedForm(r2[0]));
  EXPECT_EQ(engine_test::readBytes(kInstalledReleaseFile), "2\n");
  EXPECT_EQ(requestsFor(".timestamp"), 1);
  const std::string log = updaterLog();
  const size_t line = log.find("no timestamp, none seen before");
  EXPECT_NE(line, std::string::npos) << log;
  EXPECT_EQ(log.find("no timestamp", line + 1), std::string::npos) << log;
}

// A player at release 1, release 3 published: the link of release 3 to
// release 2 answered with release 1's genuine file, manifest and timestamp
// would install release 3's patch on release 1. The run ends at release 1
// exactly; with the genuine link it ends at release 3 exactly.
TEST_F(TrustRunTest, ChainLinkAnsweredWithAnotherReleaseEndsAtOneRelease) {
  SKIP_UNLESS_TEST_KEY();
  START_NGINX_OR_SKIP();
  const std::vector<FileSpec> r1 = {{"data/a.txt", "a1"}, {"data/b.txt", "b1"}};
  const std::vector<FileSpec> r2 = {{"data/a.txt", "a2"}, {"data/b.txt", "b1"}};
  const std::vector<FileSpec> r3 = {{"data/a.txt", "a2"}, {"data/b.txt", "b3"}};
  engine_test::installFiles(install_.path(), r1);
  publish("/qx58/versions/v1.bin", text(1, "", {paket("r1", "full.gar", r1)}));
  publish("/qx58/versions/v2.bin",
          text(2, "v1.bin", {paket("r2", "patch.gar", {r2[0]}), paket("r2", "full.gar", r2)}));
  publish(kVersionPath,
          text(3, "v2.bin", {paket("r3", "patch.gar", {r3[1]}), paket("r3", "full.gar", r3)}));
  for (const char* beside : {"", ".manifest", ".timestamp"}) {
    fs::rename(served("/qx58/versions/v2.bin") + beside, served("/qx58/versions/held") + beside);
    fs::copy_file(served("/qx58/versions/v1.bin") + beside, served("/qx58/versions/v2.bin") + beside);
  }
  const auto before = installation();
  // The check opens the newest file only.
  run_.windowMode = false;
  EXPECT_EQ(run(), UPDATER_PAKETS_FOUND) << error();
  run_.windowMode = true;
  EXPECT_EQ(run(), UPDATER_FAILED);
  EXPECT_EQ(error(), "Bad VersionFile! (timestamp mismatch)");
  EXPECT_EQ(installation(), before);
  EXPECT_FALSE(anyPaketRequested());

  for (const char* beside : {"", ".manifest", ".timestamp"}) {
    fs::rename(served("/qx58/versions/held") + beside, served("/qx58/versions/v2.bin") + beside);
  }
  EXPECT_EQ(run(), UPDATER_FINISHED) << error();
  for (const FileSpec& f : r3) EXPECT_EQ(engine_test::readBytes(f.name), engine_test::storedForm(f));
}

// Releases 1 to 4 in one chain; from each installed release the walk opens
// the files down to it, and each one's timestamp binds the next link.
TEST_F(TrustRunTest, EveryChainLengthTheWalkOpensIsBoundByTimestamps) {
  SKIP_UNLESS_TEST_KEY();
  START_NGINX_OR_SKIP();
  const auto release = [](int n) {
    return std::vector<FileSpec>{{"data/a.txt", "a" + std::to_string(n)}};
  };
  std::string link;
  for (int n = 1; n <= 4; ++n) {
    const std::string path = n == 4 ? std::string(kVersionPath)
                                    : "/qx58/versions/v" + std::to_string(n) + ".bin";
    publish(path, text(n, link, {paket("r" + std::to_string(n), "patch.gar", release(n))}));
    link = "v" + std::to_string(n) + ".bin";
  }
  for (int installed = 1; installed <= 4; ++installed) {
    SCOPED_TRACE("installed release " + std::to_string(installed));
    engine_test::installFiles(install_.path(), release(installed));
    const int stampsBefore = requestsFor(".timestamp");
    EXPECT_EQ(run(), UPDATER_FINISHED) << error();
    EXPECT_EQ(engine_test::readBytes("data/a.txt"), engine_test::storedForm(release(4)[0]));
    EXPECT_EQ(requestsFor(".timestamp") - stampsBefore, 4 - installed + 1);
  }
}

}  // namespace
