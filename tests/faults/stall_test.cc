// A server that stops sending in the middle of a packet, for longer than the
// receive time-out: the retry asks for the rest. The launcher binary waits a minute before it gives up on
// a silent server, so this case drives the engine in the test's own process,
// where the network client's time-outs can be shortened.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "lib/core/logger.h"
#include "lib/platform/system.h"
#include "tests/faults/fault_harness.h"
#include "tools/updater/engine/download.h"
#include "tools/updater/engine/updater.h"
#include "tools/updater/net/http_connection.h"
#include "tools/updater/net/net_settings.h"
#include "tools/updater/run/run_state.h"

namespace faults {
namespace {

namespace fs = std::filesystem;
using test_support::Fault;

bool isFinal(int state) {
  return state == UPDATER_OFFLINE || state == UPDATER_UPDATER_SAVED || state == UPDATER_FINISHED ||
         state == UPDATER_FAILED;
}

class StallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    fs::current_path(dir_.path());
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    run_.options.localFlag = true;
    run_.options.local = "v.txt";
    ResetUpdaterLogForTesting();
    setRetryPauseForTesting(10);
    NetSettings fast;
    fast.stepMs = 10;
    fast.responseTimeoutMs = 400;
    fast.receiveIdleTimeoutMs = 400;
    setNetSettings(fast);
    engine_test::writeBytes("updater.exe", "#!/bin/sh\n");
    ownHash_ = engine_test::sha256Hex(engine_test::readBytes("updater.exe"));
    HTTPConnection::startup();
  }
  void TearDown() override {
    updater_.reset();
    HTTPConnection::shutdown();
    setNetSettings(NetSettings());
    fs::current_path(previous_);
  }

  int drive(int timeoutMs) {
    const uint32_t start = platform::TickCount();
    while (static_cast<int>(platform::TickCount() - start) < timeoutMs) {
      updater_->step();
      if (isFinal(updater_->getState())) break;
      platform::SleepMs(2);
    }
    return updater_->getState();
  }

  test_support::TempDir dir_{"faults-stall"};
  fs::path previous_;
  std::string ownHash_;
  RunContext run_;  // outlives the Updater
  std::unique_ptr<Updater> updater_;
};

TEST_F(StallTest, StalledBodyIsResumedAndInstalledWhole) {
  std::mt19937_64 random = seededRandom();
  for (const double at : {0.0, 0.3, 0.97}) {
    SCOPED_TRACE("stall after " + std::to_string(at) + " of the body");
    fs::remove_all(dir_.path() / "data");
    test_support::FaultServer server;
    Release release(&server, {{"p1.gar", {{"data/one.dat", noise(300000, random)}}},
                              {"p2.gar", {{"data/two.dat", "two"}}}});
    const int64_t stallAt = static_cast<int64_t>(at * release.paketBytes("p1.gar"));
    server.SetPolicy(faultsFor("/r/t_p1.gar", {Fault::StallAt(stallAt)}));
    NORVANE_START_OR_SKIP(server);
    const std::string text = release.versionFile(ownHash_);
    engine_test::writeBytes("v.txt", text);
    engine_test::writeBytes("v.txt.manifest",
                            engine_test::manifestFor(text, text, fs::path(), release.served()));
    updater_ = std::make_unique<Updater>(run_, server.address().c_str(), "updater.exe",
                                         server.port());
    ASSERT_EQ(drive(20000), UPDATER_FINISHED) << engine_test::readBytes("updater.log");
    const std::vector<test_support::FaultRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    // The retry asks for what the stalled response did not bring.
    EXPECT_EQ(requests[1].path, "/r/t_p1.gar");
    EXPECT_EQ(requests[1].rangeStart, stallAt > 0 ? stallAt : -1) << requests[1].head;
    Tree now;
    for (const char* name : {"data/one.dat", "data/two.dat"})
      now[name] = engine_test::readBytes(name);
    EXPECT_EQ(judge(release.storedTree(), now, release.storedTree(), false), "");
    EXPECT_EQ(updater_->retriesSpent(), 1);
    updater_.reset();
    server.Stop();
  }
}

}  // namespace
}  // namespace faults
