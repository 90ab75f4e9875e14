// Whole update runs of the engine against real servers on loopback: nginx
// serving signed version files and packets made by the release writer,
// tinyproxy as the proxy, and a scripted server for what nginx will not do.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>

#include "lib/platform/system.h"
#include "tests/engine/engine_run_fixture.h"
#include "tests/engine/release_fixture.h"
#include "tests/support/loopback.h"
#include "tests/support/nginx_server.h"
#include "tests/support/proxy_server.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tools/updater/engine/check_result.h"
#include "tools/updater/engine/download.h"
#include "tools/updater/engine/updater.h"
#include "tools/updater/formats/version_file.h"
#include "tools/updater/net/http_connection.h"
#include "tools/updater/run/localized_texts.h"
#include "tools/updater/run/run_state.h"

namespace {

namespace fs = std::filesystem;
using engine_test::BlockSpec;
using engine_test::FileSpec;

using engine_test::kVersionPath;

class UpdateRunTest : public engine_test::EngineRunTest {
 protected:
  UpdateRunTest() : EngineRunTest("engine") {}
  void TearDown() override {
    EngineRunTest::TearDown();
    unsetenv("http_proxy");
  }

  // Signs `text` and puts it at `path` of the web root, with its manifest.
  void publish(const std::string& path, const std::string& text) {
    ASSERT_TRUE(engine_test::publishVersionFile(www_.path(), path, text))
        << "openssl could not sign";
  }

  // A packet of these files under /<dir>/ of the web root, and its block.
  BlockSpec paket(const std::string& dir, const std::string& name,
                  const std::vector<FileSpec>& files) {
    const BlockSpec block = engine_test::publishPaket(www_.path(), host_, dir, name, files);
    EXPECT_GT(block.size, 0) << name;
    return block;
  }

  Updater& makeUpdater(const std::string& host, int port) {
    hostText_ = host;
    updater_ = std::make_unique<Updater>(run_, hostText_.c_str(), "updater.exe", port);
    return *updater_;
  }
  Updater& makeUpdater() { return makeUpdater(nginx_.address(), nginx_.port()); }

  // Steps the engine as the window's timer would, until it reaches a final
  // state; checks on the way that the progress total is never 0 outside the
  // updater download.
  int drive(Updater& updater, int timeoutMs = 20000) {
    uint32_t start = platform::TickCount();
    while (static_cast<int>(platform::TickCount() - start) < timeoutMs) {
      lastStepResult_ = updater.step();
      int state = updater.getState();
      if (state != UPDATER_NEW_UPDATER) {
        EXPECT_NE(updater.getTotalBytes(), 0) << "state " << state;
      }
      states_.push_back(state);
      if (engine_test::isFinalState(state)) return state;
      platform::SleepMs(5);
    }
    return updater.getState();
  }

  std::string updaterLog() { return engine_test::readBytes(install_.path() / "updater.log"); }

  // The requests for files other than manifests, timestamps and the chunk
  // list, once `files` of them and, in a build that asks for manifests, the
  // manifest and the timestamp of `versionFiles` version files and (when the
  // run has packets) the newest one's chunk list came.
  std::vector<test_support::AccessEntry> fileRequests(size_t files, size_t versionFiles,
                                                      bool packets = true) {
    const size_t all =
        files + (engine_test::buildWantsManifests() ? 2 * versionFiles + (packets ? 1 : 0) : 0);
    std::vector<test_support::AccessEntry> log = nginx_.AccessLog(all);
    EXPECT_EQ(log.size(), all);
    std::erase_if(log, [](const test_support::AccessEntry& e) {
      return e.request.find(".manifest") != std::string::npos ||
             e.request.find(".timestamp") != std::string::npos ||
             e.request.find(".chunks") != std::string::npos;
    });
    return log;
  }

  std::vector<int> states_;
  bool lastStepResult_ = false;
};

TEST_F(UpdateRunTest, AllCurrentFinishesWithTheVersionHash) {
  SKIP_UNLESS_TEST_KEY();
  START_NGINX_OR_SKIP();
  std::vector<FileSpec> files = {{"data/a.txt", "alpha"}, {"game.exe", "MZ game"}};
  engine_test::installFiles(install_.path(), files);
  BlockSpec block = paket("r1", "full.gar", files);
  std::string text =
      engine_test::versionFileText(ownHash_, host_ + "/dl/updater.exe", 4, "", {block});
  publish(kVersionPath, text);

  Updater& updater = makeUpdater();
  EXPECT_EQ(drive(updater), UPDATER_FINISHED);
  EXPECT_EQ(updater.getVersionHash(), engine_test::digest128Hex(text));
  EXPECT_TRUE(updater.isNothingToInstall());
  EXPECT_TRUE(updater.getErrorText().empty());
  auto log = fileRequests(1, 1, false);
  ASSERT_EQ(log.size(), 1u);  // no packet fetched
  EXPECT_EQ(log[0].request.rfind(std::string("GET ") + kVersionPath + "?", 0), 0u)
      << log[0].request;
  EXPECT_EQ(log[0].status, 200);
}

TEST_F(UpdateRunTest, NewUpdaterIsSavedUnderAUniqueNameOnlyWithTheAnnouncedHash) {
  SKIP_UNLESS_TEST_KEY();
  START_NGINX_OR_SKIP();
  std::string newUpdater = "#!/bin/sh\necho the new updater\n";
  engine_test::writeBytes(www_.path() / "dl/updater.exe", newUpdater);
  publish(kVersionPath, engine_test::versionFileText(engine_test::sha256Hex(newUpdater),
                                                     host_ + "/dl/updater.exe", 4, "", {}));
  Updater& updater = makeUpdater();
  EXPECT_EQ(drive(updater), UPDATER_UPDATER_SAVED);
  std::string saved = updater.getCurrentFile();
  EXPECT_NE(saved.find("_updater.exe"), std::string::npos) << saved;
  EXPECT_EQ(saved.size(), saved.find('_') + std::string("_updater.exe").size());
  EXPECT_EQ(saved.find_first_not_of("0123456789abcdef"), saved.find('_'));
  EXPECT_EQ(engine_test::readBytes(saved), newUpdater);
  EXPECT_NE(fs::status(saved).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(engine_test::readBytes("updater.exe").find("new"), std::string::npos);

  // The same announcement with other bytes on the server: nothing is saved.
  engine_test::writeBytes(www_.path() / "dl/updater.exe", newUpdater + "tampered");
  fs::remove(saved);
  Updater& second = makeUpdater();
  EXPECT_EQ(drive(second), UPDATER_FAILED);
  EXPECT_TRUE(lastStepResult_);
  EXPECT_EQ(second.getErrorText(), u"fail down updater");
  for (const auto& entry : fs::directory_iterator(install_.path())) {
    EXPECT_EQ(entry.path().filename().string().find("_updater.exe"), std::string::npos)
        << entry.path();
  }
}

// Releases 1, 2 and 3; the installation holds release 1. Packet 0 of
// release 2 and then packet 0 of release 3 are installed, nothing else.
TEST_F(UpdateRunTest, ChainInstallsPacketZeroOfEachNewerReleaseOldestFirst) {
  SKIP_UNLESS_TEST_KEY();
  START_NGINX_OR_SKIP();
  std::vector<FileSpec> r1 = {{"data/a.txt", "a1"}, {"bin/tool.exe", "tool1"}};
  std::vector<FileSpec> r2patch = {{"data/a.txt", "a2"}};
  std::vector<FileSpec> r2full = {{"data/a.txt", "a2"}, {"bin/tool.exe", "tool1"}};
  std::vector<FileSpec> r3patch = {{"bin/tool.exe", "tool3"}, {"data/new/b.txt", "b3"}};
  std::vector<FileSpec> r3full = {
      {"data/a.txt", "a2"}, {"bin/tool.exe", "tool3"}, {"data/new/b.txt", "b3"}};
  engine_test::installFiles(install_.path(), r1);
  std::string upd = host_ + "/dl/updater.exe";
  BlockSpec b2p = paket("r2", "patch.gar", r2patch), b2f = paket("r2", "full.gar", r2full);
  BlockSpec b3p = paket("r3", "patch.gar", r3patch), b3f = paket("r3", "full.gar", r3full);
  publish("/qx58/versions/v1.bin",
          engine_test::versionFileText(ownHash_, upd, 1, "", {paket("r1", "full.gar", r1)}));
  publish("/qx58/versions/v2.bin",
          engine_test::versionFileText(ownHash_, upd, 2, "v1.bin", {b2p, b2f}));
  std::string newest = engine_test::versionFileText(ownHash_, upd, 3, "v2.bin", {b3p, b3f});
  publish(kVersionPath, newest);

  Updater& updater = makeUpdater();
  EXPECT_EQ(drive(updater), UPDATER_FINISHED);
  EXPECT_TRUE(updater.getErrorText().empty()) << updater.getErrorText().size();
  EXPECT_EQ(updater.getVersionHash(), engine_test::digest128Hex(newest));
  EXPECT_EQ(updater.getPaketCount(), 2);
  EXPECT_EQ(updater.getPaketsDone(), 2);
  EXPECT_EQ(updater.getDoneBytes(), b2p.size + b3p.size);
  EXPECT_EQ(updater.getTotalBytes(), b2p.size + b3p.size);
  for (const FileSpec& f : r3full) {
    EXPECT_EQ(engine_test::readBytes(f.name), engine_test::storedForm(f)) << f.name;
  }
  std::vector<std::string> requests;
  for (const auto& e : fileRequests(5, 3)) {
    requests.push_back(e.request.substr(0, e.request.find('?')));
  }
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[1], "GET /qx58/versions/v2.bin");
  EXPECT_EQ(requests[2], "GET /qx58/versions/v1.bin");
  EXPECT_EQ(requests[3], "GET /r2/t_patch.gar HTTP/1.0");
  EXPECT_EQ(requests[4], "GET /r3/t_patch.gar HTTP/1.0");
}

TEST_F(UpdateRunTest, ChainWithoutAMatchInstallsEveryPendingPacketOfTheNewest) {
  SKIP_UNLESS_TEST_KEY();
  START_NGINX_OR_SKIP();
  std::vector<FileSpec> r2 = {{"data/a.txt", "a2"}};
  std::vector<FileSpec> r3a = {{"data/a.txt", "a3"}}, r3b = {{"data/b.txt", "b3"}};
  std::string upd = host_ + "/dl/updater.exe";
  // Release 1 installs from scratch (update number 0), and nothing of it is here.
  publish("/qx58/versions/v1.bin",
          engine_test::versionFileText(ownHash_, upd, 0, "", {paket("r1", "f.gar", r2)}));
  publish("/qx58/versions/v2.bin",
          engine_test::versionFileText(ownHash_, upd, 2, "v1.bin", {paket("r2", "f.gar", r2)}));
  BlockSpec a = paket("r3", "a.gar", r3a), b = paket("r3", "b.gar", r3b);
  publish(kVersionPath, engine_test::versionFileText(ownHash_, upd, 3, "v2.bin", {a, b}));

  Updater& updater = makeUpdater();
  EXPECT_EQ(drive(updater), UPDATER_FINISHED);
  EXPECT_EQ(updater.getPaketCount(), 2);
  EXPECT_EQ(engine_test::readBytes("data/a.txt"), engine_test::storedForm(r3a[0]));
  EXPECT_EQ(engine_test::readBytes("data/b.txt"), engine_test::storedForm(r3b[0]));
}

// A packet whose bytes are not what its block vouches for: it counts as done,
// the run fails, and no file outside the block's list appears.
TEST_F(UpdateRunTest, FailingPacketCountsInDoneBytesAndFailsTheRun) {
  SKIP_UNLESS_TEST_KEY();
  START_NGINX_OR_SKIP();
  std::vector<FileSpec> vouched = {{"data/a.txt", "a"}};
  std::vector<FileSpec> smuggled = {{"data/a.txt", "a"}, {"evil.exe", "MZ evil"}};
  BlockSpec block = paket("r2", "p.gar", vouched);
  engine_test::writePaket(www_.path() / "r2", "t", "p.gar", smuggled);  // replaces it
  // A size other than the body's, so that the done bytes are seen to follow
  // the body; larger, since a body beyond its signed size is never taken.
  block.size = static_cast<int>(fs::file_size(www_.path() / "r2/t_p.gar")) + 50;
  publish(kVersionPath,
          engine_test::versionFileText(ownHash_, host_ + "/dl/updater.exe", 2, "", {block}));

  Updater& updater = makeUpdater();
  EXPECT_EQ(drive(updater), UPDATER_FAILED);
  EXPECT_FALSE(lastStepResult_);  // the failing save itself returns false...
  EXPECT_TRUE(updater.step());    // ...and the next step reports the end
  EXPECT_FALSE(updater.getErrorText().empty());
  EXPECT_EQ(updater.getDoneBytes(), static_cast<int>(fs::file_size(www_.path() / "r2/t_p.gar")));
  EXPECT_TRUE(updater.isNothingToInstall());
  EXPECT_EQ(updater.getPaketsDone(), 1);
  EXPECT_FALSE(fs::exists("evil.exe"));
}

// Staging files left anywhere under the installation directory.
std::vector<std::string> stagingLeftovers() {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(".")) {
    if (entry.path().filename().string().find(".~nv") != std::string::npos) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

// Many packets, fetched ahead and unpacked side by side, still install in
// list order: a later packet's file replaces an earlier one's, every packet
// passes through its own "6" and "7", and the figures add up.
TEST_F(UpdateRunTest, PacketsInstallInListOrderWhileLaterOnesAreFetched) {
  SKIP_UNLESS_TEST_KEY();
  START_NGINX_OR_SKIP();
  std::vector<BlockSpec> blocks;
  std::vector<std::vector<FileSpec>> contents;
  for (int i = 0; i < 12; ++i) {
    std::vector<FileSpec> files = {{"data/p" + std::to_string(i) + ".bin",
                                    std::string(30000 + i * 977, static_cast<char>('a' + i))}};
    // Every fourth packet also brings its own form of one shared file.
    if (i % 4 == 0) files.push_back({"data/shared.txt", "from packet " + std::to_string(i)});
    contents.push_back(files);
    blocks.push_back(paket("r2", "p" + std::to_string(i) + ".gar", files));
  }
  publish(kVersionPath,
          engine_test::versionFileText(ownHash_, host_ + "/dl/updater.exe", 2, "", blocks));

  Updater& updater = makeUpdater();
  EXPECT_EQ(drive(updater), UPDATER_FINISHED) << updater.getErrorText().size();
  EXPECT_EQ(updater.getPaketCount(), 12);
  EXPECT_EQ(updater.getPaketsDone(), 12);
  int total = 0;
  for (const BlockSpec& b : blocks) total += b.size;
  EXPECT_EQ(updater.getTotalBytes(), total);
  EXPECT_EQ(updater.getDoneBytes(), total);
  for (const auto& files : contents) {
    EXPECT_EQ(engine_test::readBytes(files[0].name), engine_test::storedForm(files[0]));
  }
  EXPECT_EQ(engine_test::readBytes("data/shared.txt"),
            engine_test::storedForm({"data/shared.txt", "from packet 8"}));
  // The states the window saw: 6 then 7 for each packet, in turn.
  std::vector<int> changes;
  for (int state : states_) {
    if (changes.empty() || changes.back() != state) changes.push_back(state);
  }
  std::vector<int> expected = {UPDATER_VERSION};
  for (int i = 0; i < 12; ++i) {
    expected.push_back(UPDATER_PAKET_DOWNLOAD);
    expected.push_back(UPDATER_PAKET_SAVED);
  }
  expected.push_back(UPDATER_FINISHED);
  while (!changes.empty() && changes.front() != UPDATER_VERSION) changes.erase(changes.begin());
  if (changes.size() > 1 && changes[1] == UPDATER_PAKETS_FOUND) changes.erase(changes.begin() + 1);
  EXPECT_EQ(changes, expected);
  EXPECT_TRUE(stagingLeftovers().empty());
}

// A packet that fails ends the run at its turn: the packets before it are
// installed, the ones after it are not, whether it failed in the installer
// or already on the server while earlier ones were still being unpacked;
// nothing staged is left once the run is gone.
TEST_F(UpdateRunTest, AFailingPacketEndsTheRunAtItsTurn) {
  SKIP_UNLESS_TEST_KEY();
  START_NGINX_OR_SKIP();
  enum Fault { kForged, kMissing, kErrorPage };
  const struct {
    const char* what;
    Fault fault;
    std::u16string errorStart;
    bool lastStep;
  } kCases[] = {
      {"hash", kForged, u"fail file update\nhash differs from the version file", false},
      {"missing", kMissing, u"Server did not have the file:\n", true},
      {"page", kErrorPage, u"no data", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string dir = std::string("r_") + c.what;
    std::vector<BlockSpec> blocks;
    for (int i = 0; i < 6; ++i) {
      std::vector<FileSpec> files = {
          {dir + "/f" + std::to_string(i) + ".bin", std::string(20000, static_cast<char>('k' + i))}};
      blocks.push_back(paket(dir, "p" + std::to_string(i) + ".gar", files));
    }
    switch (c.fault) {
      case kForged:
        engine_test::writePaket(www_.path() / dir, "t", "p2.gar", {{dir + "/f2.bin", "forged"}});
        break;
      case kMissing:
        fs::remove(www_.path() / dir / "t_p2.gar");
        break;
      case kErrorPage:
        engine_test::writeBytes(www_.path() / dir / "t_p2.gar",
                                "<!DOCTYPE html><html>please log in</html>");
        break;
    }
    publish(kVersionPath,
            engine_test::versionFileText(ownHash_, host_ + "/dl/updater.exe", 2, "", blocks));
    Updater& updater = makeUpdater();
    EXPECT_EQ(drive(updater), UPDATER_FAILED);
    EXPECT_EQ(lastStepResult_, c.lastStep);
    EXPECT_EQ(updater.getErrorText().rfind(c.errorStart, 0), 0u)
        << std::string(updater.getErrorText().begin(), updater.getErrorText().end());
    EXPECT_EQ(updater.getPaketsDone(), c.fault == kForged ? 3 : 2);
    EXPECT_TRUE(fs::exists(dir + "/f0.bin"));
    EXPECT_TRUE(fs::exists(dir + "/f1.bin"));
    for (int i = 2; i < 6; ++i) EXPECT_FALSE(fs::exists(dir + "/f" + std::to_string(i) + ".bin")) << i;
    updater_.reset();
    EXPECT_EQ(stagingLeftovers(), std::vector<std::string>());
  }
}

TEST_F(UpdateRunTest, ZeroPacketSizesStillGiveATotal) {
  SKIP_UNLESS_TEST_KEY();
  START_NGINX_OR_SKIP();
  std::vector<FileSpec> files = {{"data/a.txt", "a"}};
  BlockSpec block = paket("r2", "p.gar", files);
  block.size = 0;
  publish(kVersionPath,
          engine_test::versionFileText(ownHash_, host_ + "/dl/updater.exe", 2, "", {block}));
  Updater& updater = makeUpdater();
  EXPECT_EQ(drive(updater), UPDATER_FINISHED);  // drive() checks every step
  EXPECT_EQ(updater.getTotalBytes(), 1);
  EXPECT_TRUE(std::find(states_.begin(), states_.end(), UPDATER_PAKET_DOWNLOAD) != states_.end());
}

TEST_F(UpdateRunTest, UnsignedVersionFileIsRejected) {
  START_NGINX_OR_SKIP();
  std::vector<FileSpec> files = {{"evil.exe", "MZ"}};
  std::string text = engine_test::versionFileText(ownHash_, host_ + "/dl/updater.exe", 2, "",
                                                  {paket("r2", "p.gar", files)});
  engine_test::writeBytes(www_.path() / std::string(kVersionPath).substr(1), text);  // plain
  Updater& updater = makeUpdater();
  updater.setManifestKeyForTesting("legacy");  // the signature of the version file itself
  EXPECT_EQ(drive(updater), UPDATER_FAILED);
  // The plain text opened with the public key is noise: it fails the magic
  // line, or ends at once where the noise has a zero byte.
  const std::u16string error = updater.getErrorText();
  EXPECT_TRUE(error == u"Bad VersionFile! (no magic) line 0" ||
              error == u"Bad VersionFile! (short file) line 0")
      << std::string(error.begin(), error.end());
  EXPECT_FALSE(fs::exists("evil.exe"));
  EXPECT_EQ(nginx_.AccessLog(1).size(), 1u);
}

TEST_F(UpdateRunTest, NotFoundFailsAtOnceWithoutRetry) {
  START_NGINX_OR_SKIP();
  Updater& updater = makeUpdater();
  EXPECT_EQ(drive(updater), UPDATER_FAILED);
  EXPECT_TRUE(lastStepResult_);
  std::u16string error = updater.getErrorText();
  EXPECT_EQ(error.rfind(u"Server did not have the file:\n", 0), 0u);
  EXPECT_EQ(error.substr(error.size() - 9), u"\nHTTP 404");
  EXPECT_EQ(updater.retriesSpent(), 0);
  EXPECT_EQ(nginx_.AccessLog(1).size(), 1u);
}

// The error text is the "no data" slot: its key while no texts are loaded
// (the exported check, the tool modes), the chosen language's text otherwise.
TEST_F(UpdateRunTest, HtmlPageUnderStatus200FailsWithoutRetry) {
  test_support::ScriptedServer server(test_support::ScriptedServer::Respond(
      "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<!DOCTYPE html><html>login</html>"));
  NORVANE_START_OR_SKIP(server);
  const struct {
    const char* language;
    std::u16string text;
  } kCases[] = {{nullptr, u"no data"},
                {"de", u"Es wurden keine g\u00fcltigen Daten empfangen."},
                {"en", u"No data were received."}};
  int connections = 0;
  for (const auto& c : kCases) {
    run_.texts = LocalizedTexts();
    if (c.language != nullptr) {
      run_.options.language = c.language;
      run_.texts.load(run_.options);
    }
    Updater& updater = makeUpdater(server.address(), server.port());
    EXPECT_EQ(drive(updater), UPDATER_FAILED);
    EXPECT_EQ(updater.getErrorText(), c.text) << (c.language ? c.language : "defaults");
    EXPECT_EQ(updater.retriesSpent(), 0);
    EXPECT_EQ(server.connections(), ++connections);
  }
}

// A server that announces more than it sends: the short body is a failed
// download, retried and never decrypted (the sanitizer builds catch any read
// past the bytes that arrived).
TEST_F(UpdateRunTest, AnnouncedLengthBeyondTheBodyIsNeverRead) {
  std::string body = engine_test::signText("MagicVersionFile\r\n");
  ASSERT_FALSE(body.empty());
  test_support::ScriptedServer server(test_support::ScriptedServer::Respond(
      "HTTP/1.0 200 OK\r\nContent-Length: 1000000\r\n\r\n" + body.substr(0, 100)));
  NORVANE_START_OR_SKIP(server);
  Updater& updater = makeUpdater(server.address(), server.port());
  EXPECT_EQ(drive(updater, 60000), UPDATER_OFFLINE);
  EXPECT_EQ(updater.retriesSpent(), kRetryBudget);
  EXPECT_EQ(updater.getErrorText().find(u"Bad VersionFile!"), std::u16string::npos);
}

// A connection reset after the header and part of the body arrived ends
// each attempt: the run retries and goes offline instead of waiting for ever.
TEST_F(UpdateRunTest, ADownloadResetPartWayIsRetriedNotAwaited) {
  test_support::ScriptedServer server(
      test_support::ScriptedServer::DropMidBody(400000, 300000, /*reset=*/true));
  NORVANE_START_OR_SKIP(server);
  Updater& updater = makeUpdater(server.address(), server.port());
  EXPECT_EQ(drive(updater, 60000), UPDATER_OFFLINE);
  EXPECT_EQ(updater.retriesSpent(), kRetryBudget);
  EXPECT_EQ(server.connections(), kRetryBudget + 1);
}

// The budget is the run's: three retries through the proxy, three direct,
// then offline; a later run of the same process has a budget of its own.
TEST_F(UpdateRunTest, SevenFailuresEndOfflineWithTheLastRetriesDirect) {
  test_support::ScriptedServer brokenProxy(
      {test_support::Action::ReadRequest(), test_support::Action::Close()});
  test_support::ScriptedServer closingServer(
      {test_support::Action::ReadRequest(), test_support::Action::Close()});
  NORVANE_START_OR_SKIP(brokenProxy);
  NORVANE_START_OR_SKIP(closingServer);
  std::string proxy = "http://" + brokenProxy.address() + ":" + std::to_string(brokenProxy.port());
  setenv("http_proxy", proxy.c_str(), 1);

  Updater& updater = makeUpdater(closingServer.address(), closingServer.port());
  EXPECT_TRUE(updater.useProxy());
  EXPECT_EQ(drive(updater, 60000), UPDATER_OFFLINE);
  EXPECT_TRUE(lastStepResult_);
  EXPECT_EQ(updater.retriesSpent(), 6);
  EXPECT_EQ(brokenProxy.connections(), 4);    // the first try and retries 1-3
  EXPECT_EQ(closingServer.connections(), 3);  // retries 4-6
  std::string log = updaterLog();
  EXPECT_NE(log.find("proxy " + brokenProxy.address() + ":" + std::to_string(brokenProxy.port())),
            std::string::npos);
  size_t at = 0;
  for (const char* line :
       {"retry with proxy", "retry with proxy", "retry with proxy", "retry without proxy",
        "retry without proxy", "retry without proxy", "offline"}) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    at += std::strlen(line);
  }

  // A second run of the same process against a server that only closes:
  // six retries again, all direct, before it is offline.
  unsetenv("http_proxy");
  Updater& second = makeUpdater(closingServer.address(), closingServer.port());
  EXPECT_EQ(drive(second, 60000), UPDATER_OFFLINE);
  EXPECT_EQ(second.retriesSpent(), 6);
  EXPECT_EQ(closingServer.connections(), 3 + 7);
}

TEST_F(UpdateRunTest, RunsThroughARealProxy) {
  SKIP_UNLESS_TEST_KEY();
  START_NGINX_OR_SKIP();
  test_support::ProxyServer proxy;
  NORVANE_START_OR_SKIP(proxy);
  setenv("http_proxy",
         ("http://" + proxy.address() + ":" + std::to_string(proxy.port()) + "/").c_str(), 1);
  std::vector<FileSpec> files = {{"data/a.txt", "via proxy"}};
  publish(kVersionPath, engine_test::versionFileText(ownHash_, host_ + "/dl/updater.exe", 2, "",
                                                     {paket("r2", "p.gar", files)}));
  Updater& updater = makeUpdater();
  EXPECT_EQ(updater.proxyHost(), proxy.address());
  EXPECT_EQ(updater.proxyPort(), proxy.port());
  EXPECT_EQ(drive(updater), UPDATER_FINISHED);
  EXPECT_EQ(engine_test::readBytes("data/a.txt"), engine_test::storedForm(files[0]));
  // With manifests: the manifest, the timestamp and the chunk list too.
  const size_t expected = engine_test::buildWantsManifests() ? 5 : 2;
  auto requests = proxy.Requests(expected);
  ASSERT_EQ(requests.size(), expected);
  EXPECT_EQ(requests[0].rfind("GET http://" + nginx_.address() + kVersionPath + "?", 0), 0u)
      << requests[0];
  EXPECT_EQ(updater.retriesSpent(), 0);
}

// A hidden check reports pending packets whichever way the engine settled.
TEST_F(UpdateRunTest, CheckWithoutWindowReportsPendingPackets) {
  SKIP_UNLESS_TEST_KEY();
  START_NGINX_OR_SKIP();
  run_.windowMode = false;
  std::vector<FileSpec> files = {{"data/a.txt", "a"}};
  publish(kVersionPath, engine_test::versionFileText(ownHash_, host_ + "/dl/updater.exe", 2, "",
                                                     {paket("r2", "p.gar", files)}));
  Updater& updater = makeUpdater();
  int32_t status = -1;
  for (int i = 0; i < 2000 && !checkOutcome(updater, &status); ++i) {
    ASSERT_FALSE(updater.step());
    platform::SleepMs(5);
  }
  EXPECT_EQ(updater.getState(), UPDATER_PAKETS_FOUND);
  EXPECT_EQ(updater.getPaketCount(), 0);  // counted only by the next step
  EXPECT_EQ(status, STATUS_NEW_PACKETS);
}

}  // namespace
