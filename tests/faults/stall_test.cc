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

class StallTest : public InProcessCase {
 protected:
  StallTest() : InProcessCase("faults-stall") {}
  void SetUp() override {
    InProcessCase::SetUp();
    run_.options.localFlag = true;
    run_.options.local = "v.txt";
  }
  // Short receive time-outs: a stall ends the attempt within the test's time.
  NetSettings settings() const override {
    NetSettings fast;
    fast.stepMs = 10;
    fast.responseTimeoutMs = 400;
    fast.receiveIdleTimeoutMs = 400;
    return fast;
  }

  int drive(int timeoutMs) {
    const uint32_t start = platform::TickCount();
    while (static_cast<int>(platform::TickCount() - start) < timeoutMs) {
      updater_->step();
      if (engine_test::isFinalState(updater_->getState())) break;
      platform::SleepMs(2);
    }
    return updater_->getState();
  }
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
