// Servers that never stop: a packet body larger than its signed size, a
// range whose total is not the signed size, a version file announced at
// hundreds of MiB, a version file dripped slowly. Each attempt ends at its
// bound (a failed attempt of the retry budget) with nothing beyond the
// signed size written, and the run ends offline instead of holding on. The
// engine runs in the test's own process, where the deadline can be shortened.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "lib/core/logger.h"
#include "lib/platform/system.h"
#include "tests/faults/fault_harness.h"
#include "tests/support/fault_server.h"
#include "tests/support/scripted_server.h"
#include "tools/updater/engine/download.h"
#include "tools/updater/engine/partial_download.h"
#include "tools/updater/formats/timestamp.h"
#include "tools/updater/engine/updater.h"
#include "tools/updater/formats/paket_names.h"
#include "tools/updater/net/http_connection.h"
#include "tools/updater/net/net_settings.h"
#include "tools/updater/run/run_state.h"

namespace faults {
namespace {

namespace fs = std::filesystem;
using test_support::Action;
using test_support::ScriptedServer;

class HostileServerTest : public InProcessCase {
 protected:
  HostileServerTest() : InProcessCase("faults-hostile") {}
  void SetUp() override {
    SKIP_UNLESS_TEST_KEY();
    InProcessCase::SetUp();
  }
  NetSettings settings() const override {
    NetSettings fast;
    fast.stepMs = 10;
    fast.metadataDeadlineMs = 600;
    return fast;
  }

  // Drives a fresh engine to its end; the elapsed milliseconds.
  int run(const std::string& host, int port, int* state) {
    updater_ = std::make_unique<Updater>(run_, host.c_str(), "updater.exe", port);
    const uint32_t start = platform::TickCount();
    while (platform::TickCount() - start < 60000 &&
           !engine_test::isFinalState(updater_->getState())) {
      updater_->step();
      platform::SleepMs(2);
    }
    *state = updater_->getState();
    return static_cast<int>(platform::TickCount() - start);
  }
};

TEST_F(HostileServerTest, PacketBodiesStopAtTheirSignedSize) {
  // The genuine packet, about 10 KiB, as the manifest beside the local
  // version file signs it; the attacker serves the endless rest.
  test_support::TempDir out("faults-hostile-packet");
  const std::vector<FileSpec> files = {{"data/a.dat", std::string(10000, 'a')}};
  const size_t size = engine_test::writePaket(out.path(), "t", "p.gar", files);
  ASSERT_GT(size, 0u);
  const std::string genuine = engine_test::readBytes(out.path() / "t_p.gar");
  const std::string n = std::to_string(genuine.size());
  const struct {
    const char* what;
    test_support::Script script;
    bool resumed;  // the client holds kept bytes and asks for the rest
  } cases[] = {
      {"200 announcing 300 MiB",
       {Action::ReadRequest(), Action::Send("HTTP/1.0 200 OK\r\nContent-Length: 314572800\r\n\r\n"),
        Action::SendForever()},
       false},
      {"200 without a length, without end",
       {Action::ReadRequest(), Action::Send("HTTP/1.0 200 OK\r\n\r\n"), Action::SendForever()},
       false},
      {"the genuine bytes and more",
       {Action::ReadRequest(), Action::Send("HTTP/1.0 200 OK\r\n\r\n" + genuine),
        Action::SendPattern(1 << 20), Action::Close()},
       false},
      {"206 whose total is 1 TiB",
       {Action::ReadRequest(),
        Action::Send("HTTP/1.0 206 Partial Content\r\nContent-Range: bytes 100-1099511627775/"
                     "1099511627776\r\n\r\n"),
        Action::SendForever()},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(c.script);
    NORVANE_START_OR_SKIP(server);
    engine_test::BlockSpec block;
    block.url = server.address() + ":" + std::to_string(server.port()) + "/r/t_p.gar";
    block.hash = engine_test::storedHash(files);
    block.size = static_cast<int>(genuine.size());
    block.files = {"data/a.dat"};
    const std::string text = engine_test::versionFileText(ownHash_, "h/dl/updater.exe", 4, "", {block});
    engine_test::writeBytes("v.txt", text);
    engine_test::writeBytes("v.txt.manifest",
                            engine_test::manifestFor(text, text, fs::path(), {{block.url, genuine}}));
    const std::string partial = fileNameOf(block.url) + kPartialSuffix;
    fs::remove(partial);
    if (c.resumed) {
      engine_test::writeBytes(partial, partialHeaderText(static_cast<int64_t>(genuine.size()),
                                                         block.url) +
                                           genuine.substr(0, 100));
    }
    run_.options.localFlag = true;
    run_.options.local = "v.txt";
    int state = 0;
    run(server.address(), server.port(), &state);
    EXPECT_EQ(state, UPDATER_OFFLINE) << engine_test::readBytes("updater.log");
    EXPECT_EQ(server.connections(), 1 + kRetryBudget) << "each end is one failed attempt";
    std::error_code ec;
    const uintmax_t kept = fs::file_size(partial, ec);
    if (!ec) {
      EXPECT_LE(kept, 200 + genuine.size()) << "never more than the signed size kept";
    }
    EXPECT_FALSE(fs::exists("data/a.dat"));
    updater_.reset();
    server.Stop();
  }
}

TEST_F(HostileServerTest, VersionFilesEndAtTheirCapAndTheirDeadline) {
  const struct {
    const char* what;
    test_support::Script script;
    const char* reason;  // in the update log
  } cases[] = {
      {"announced at 300 MiB",
       {Action::ReadRequest(), Action::Send("HTTP/1.0 200 OK\r\nContent-Length: 314572800\r\n\r\n"),
        Action::SendForever()},
       "E410"},
      // 50 B/s: above no floor's window here, but past the deadline.
      {"dripped without end",
       {Action::ReadRequest(), Action::Send("HTTP/1.0 200 OK\r\n\r\nMagicVersionFile\r\n"),
        Action::Drip(100000, 20)},
       "E411"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(c.script);
    NORVANE_START_OR_SKIP(server);
    run_.options.localFlag = false;
    run_.versionFilePath = engine_test::kVersionPath;
    int state = 0;
    const int elapsed = run(server.address(), server.port(), &state);
    EXPECT_EQ(state, UPDATER_OFFLINE);
    EXPECT_EQ(server.connections(), 1 + kRetryBudget);
    // Seven attempts of at most the deadline each, with room for a loaded machine.
    EXPECT_LT(elapsed, 7 * 600 + 15000);
    updater_.reset();
    server.Stop();
  }
}

// The timestamp beside a version file is signed metadata like its manifest:
// one larger than its cap ends as soon as its header is in, one that stops
// coming ends at the deadline; each is a failed attempt, and the run ends
// offline instead of holding on.
TEST_F(HostileServerTest, TimestampsEndAtTheirCapAndTheirDeadline) {
  if (!engine_test::buildWantsManifests()) GTEST_SKIP() << "a legacy build asks for no timestamp";
  test_support::TempDir web("faults-hostile-web");
  const std::string path = engine_test::kVersionPath;
  const std::string text = engine_test::versionFileText(ownHash_, "h/dl/updater.exe", 4, "", {});
  ASSERT_TRUE(engine_test::publishVersionFile(web.path(), path, text)) << "openssl could not sign";
  const auto published = [&](const std::string& suffix) {
    return engine_test::readBytes(web.path() / (path.substr(1) + suffix));
  };
  const struct {
    const char* what;
    std::string timestamp;
    bool stalls;
  } cases[] = {
      {"larger than its cap", std::string(kMaxTimestampBytes + 1, 'x'), false},
      {"stopping part-way", published(".timestamp"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::FaultServer server;
    server.AddFile(path, published(""));
    server.AddFile(path + ".manifest", published(".manifest"));
    server.AddFile(path + ".timestamp", c.timestamp);
    if (c.stalls) {
      server.SetPolicy([](const test_support::FaultRequest& r) {
        const bool stamp = r.path.size() > 10 && r.path.compare(r.path.size() - 10, 10, ".timestamp") == 0;
        return stamp ? test_support::Fault::StallAt(10) : test_support::Fault();
      });
    }
    NORVANE_START_OR_SKIP(server);
    ResetUpdaterLogForTesting();
    fs::remove("updater.log");
    run_.options.localFlag = false;
    run_.versionFilePath = path;
    int state = 0;
    const int elapsed = run(server.address(), server.port(), &state);
    const std::string log = engine_test::readBytes("updater.log");
    EXPECT_EQ(state, UPDATER_OFFLINE) << log;
    int stamps = 0;
    for (const test_support::FaultRequest& r : server.Requests())
      stamps += r.path == path + ".timestamp";
    EXPECT_EQ(stamps, 1 + kRetryBudget) << "each end is one failed attempt";
    // A stall ends each attempt at the deadline (600 ms here), not before,
    // with room for a loaded machine after it.
    if (c.stalls) {
      EXPECT_GE(elapsed, 7 * 600);
      EXPECT_LT(elapsed, 7 * 600 + 15000);
    }
    updater_.reset();
    server.Stop();
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 without it.
long statusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return -1;
}

// Files that are used only once whole, sent without a length and without
// end: each attempt ends at its cap (here the client's, 96 MiB, for speed),
// one failed attempt of the budget, and what the run holds in memory meanwhile stays
// far below what came: past 16 MiB a body waits in an unnamed file. A
// renewal that ends but is not the launcher signed is never read back whole;
// the one signed comes back from its file and is saved.
TEST_F(HostileServerTest, EndlessBodiesOfWholeFilesStayOutOfMemory) {
  const std::string path = engine_test::kVersionPath;
  const bool strict = engine_test::buildWantsManifests();
  NetSettings settings = netSettings();
  settings.maxResponseBytes = int64_t{96} << 20;
  settings.metadataDeadlineMs = 60000;
  setNetSettings(settings);
  // The packet and the renewals come from a second server, whose address the
  // signed version file names.
  test_support::FaultServer peer;
  test_support::TempDir out("faults-hostile-whole");
  const std::vector<FileSpec> files = {{"data/a.dat", std::string(5000, 'a')}};
  ASSERT_GT(engine_test::writePaket(out.path(), "t", "p.gar", files), 0u);
  const std::string paket = engine_test::readBytes(out.path() / "t_p.gar");
  peer.AddFile("/r/t_p.gar", paket);
  peer.AddFile("/dl/other.exe", std::string(size_t{64} << 20, 'o'));
  const std::string signedRenewal(size_t{20} << 20, 'r');
  peer.AddFile("/dl/signed.exe", signedRenewal);
  NORVANE_START_OR_SKIP(peer);
  engine_test::BlockSpec block;
  block.url = peer.hostPort() + "/r/t_p.gar";
  block.hash = engine_test::storedHash(files);
  block.size = static_cast<int>(paket.size());
  block.files = {"data/a.dat"};
  const struct {
    const char* what;
    std::string asked;  // the path whose requests are counted
    int endless;        // its status, sent without end; 0: the file as published
    bool renewal;       // the version file names another launcher there
    bool strictOnly;
    int endState;
    int attempts;
    bool bounded = true;  // the run's memory stays far below what came
  } cases[] = {
      {"version file", path, 200, false, false, UPDATER_OFFLINE, 1 + kRetryBudget},
      {"manifest", path + ".manifest", 200, false, true, UPDATER_OFFLINE, 1 + kRetryBudget},
      // Its start says all: the manifest is not there, at the first attempt.
      {"manifest's error page", path + ".manifest", 404, false, true, UPDATER_FAILED, 1},
      // A list that cannot be had leaves the packets, fetched as without one.
      {"chunk list", path + ".chunks", 200, false, true, UPDATER_FINISHED, 1 + kRetryBudget},
      {"renewal", "/dl/updater.exe", 200, true, false, UPDATER_OFFLINE, 1 + kRetryBudget},
      {"renewal of 64 MiB that is not the one signed", "/dl/other.exe", 0, true, false,
       UPDATER_FAILED, 1},
      {"renewal of 20 MiB, the one signed", "/dl/signed.exe", 0, true, false,
       UPDATER_UPDATER_SAVED, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.strictOnly && !strict) continue;
    test_support::TempDir web("faults-hostile-whole-web");
    const std::string updater =
        !c.renewal ? ownHash_
                   : engine_test::sha256Hex(c.asked == "/dl/signed.exe" ? signedRenewal : "another");
    const std::string text = engine_test::versionFileText(
        updater, peer.hostPort() + (c.renewal ? c.asked : "/dl/updater.exe"), 4, "", {block});
    ASSERT_TRUE(engine_test::publishVersionFile(web.path(), path, text, {{block.url, paket}}))
        << "openssl could not sign";
    test_support::FaultServer server;
    for (const char* suffix : {"", ".manifest", ".timestamp"}) {
      server.AddFile(path + suffix, engine_test::readBytes(web.path() / (path.substr(1) + suffix)));
    }
    const auto policy = [&c](const test_support::FaultRequest& r) {
      return c.endless != 0 && r.path == c.asked ? test_support::Fault::Endless(c.endless)
                                                 : test_support::Fault();
    };
    server.SetPolicy(policy);
    peer.SetPolicy(policy);
    NORVANE_START_OR_SKIP(server);
    fs::remove_all("data");
    run_.options.localFlag = false;
    run_.versionFilePath = path;
    const size_t peerRequests = peer.Requests().size();
    // The peak from here on (Linux: writing 5 to clear_refs resets it).
    const bool measured = !kSanitized && std::ofstream("/proc/self/clear_refs") << "5";
    const long before = statusKiB("VmRSS");
    int state = 0;
    run(server.address(), server.port(), &state);
    const long peak = statusKiB("VmHWM");
    EXPECT_EQ(state, c.endState) << engine_test::readBytes("updater.log");
    int asked = 0;
    for (const auto& r : server.Requests()) asked += r.path == c.asked;
    const std::vector<test_support::FaultRequest> atPeer = peer.Requests();
    for (size_t i = peerRequests; i < atPeer.size(); ++i) asked += atPeer[i].path == c.asked;
    EXPECT_EQ(asked, c.attempts) << "each end is one failed attempt";
    if (c.bounded && measured && before > 0 && peak > 0) {
      EXPECT_LT(peak - before, 48 * 1024) << "KiB more than before the run";
    }
    if (state == UPDATER_UPDATER_SAVED) {
      EXPECT_TRUE(engine_test::readBytes(updater_->getCurrentFile()) == signedRenewal);
      fs::remove(updater_->getCurrentFile());
    }
    for (const auto& e : fs::directory_iterator("."))
      EXPECT_EQ(e.path().string().find(".~nvspill"), std::string::npos) << e.path();
    updater_.reset();
    server.Stop();
  }
}

}  // namespace
}  // namespace faults
