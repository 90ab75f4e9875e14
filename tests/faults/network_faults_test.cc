// The launcher binary against a server that fails part-way: it dies or resets
// in the middle of a body at random offsets, answers a range with the wrong
// Content-Range, or answers with an error status. After each fault the
// installation holds only old or whole new files, the run says what went
// wrong, and the next normal run completes the release with nothing left
// beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/faults/fault_harness.h"

namespace faults {
namespace {

namespace fs = std::filesystem;
using test_support::Fault;
using test_support::FaultRequest;

class NetworkFaultTest : public LauncherCase {
 protected:
  std::vector<PaketSpec> threePakets() {
    return {{"p1.gar", {{"data/one.dat", noise(90000, random_)}, {"readme.txt", "one"}}},
            {"p2.gar", {{"data/two.dat", noise(400000, random_)}}},
            {"p3.gar", {{"bin/tool.exe", noise(150000, random_)}, {"data/three.dat", "3"}}}};
  }
};

// What a run that lost its download shows: the error box text on the
// terminal and in the log, and the window-mode exit code.
void expectCleanFailure(const RunResult& run) {
  EXPECT_EQ(run.exitCode, 2) << run.err;
  EXPECT_NE(run.err.find("Error"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("set versionhash"), std::string::npos) << run.out;
}

TEST_F(NetworkFaultTest, ServerDyingMidBodyIsResumedInTheSameRun) {
  // Each trial cuts the first response for one packet at a random offset
  // (0 and the last byte included), with a FIN or a RST; the retry asks for
  // the rest.
  for (int trial = 0; trial < 8; ++trial) {
    test_support::FaultServer server;
    Release release(&server, threePakets());
    const PaketSpec& victim = release.pakets()[random_() % 3];
    const int64_t size = release.paketBytes(victim.name);
    int64_t offset = static_cast<int64_t>(random_() % static_cast<uint64_t>(size));
    if (trial == 0) offset = 0;
    if (trial == 1) offset = size - 1;
    const bool reset = trial % 2 == 1;
    const std::string path = "/r/t_" + victim.name;
    server.SetPolicy(faultsFor(path, {reset ? Fault::ResetAt(offset) : Fault::DieAt(offset)}));
    NORVANE_START_OR_SKIP(server);
    SCOPED_TRACE(victim.name + " cut at " + std::to_string(offset) + " of " +
                 std::to_string(size) + (reset ? " (RST)" : " (FIN)"));

    Installation install;
    install.setRelease(release);
    RunResult run = install.run();
    ASSERT_FALSE(run.hung) << run.log;
    EXPECT_NE(run.out.find("set versionhash"), std::string::npos) << run.err << run.log;
    EXPECT_EQ(judgeComplete(install.snapshot(), release.storedTree()), "") << run.log;
    std::vector<FaultRequest> again;
    for (const FaultRequest& r : server.Requests())
      if (r.path == path) again.push_back(r);
    ASSERT_EQ(again.size(), 2u);
    // A reset may drop bytes that were on their way; a close delivers them.
    EXPECT_LE(again[1].rangeStart, offset) << again[1].head;
    if (!reset && offset > 0) {
      EXPECT_EQ(again[1].rangeStart, offset) << again[1].head;
    }
    expectRecovery(install, release.storedTree());
  }
}

TEST_F(NetworkFaultTest, RangeAnsweredWronglyCostsOneAttemptThenStartsOver) {
  // The connection drops at 40%; the retry's range is answered as below;
  // the attempt after that is served whole.
  struct Case {
    const char* what;
    Fault answer;
    bool honourRange;
    size_t requests;           // for the packet, in all
    bool thirdAsksWhole;       // the attempt after the bad answer drops the held bytes
  };
  const Case cases[] = {
      {"206 whose Content-Range starts past the asked byte", Fault::WrongContentRange(), true, 3,
       true},
      {"416", Fault::Status(416), true, 3, true},
      {"200 with the whole body (Range ignored)", Fault(), false, 2, false},
      // Unlike a plain request's, a range request's error is one more attempt.
      {"503", Fault::Status(503), true, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::FaultServer server;
    Release release(&server, threePakets());
    const int64_t size = release.paketBytes("p2.gar");
    server.SetPolicy(faultsFor("/r/t_p2.gar", {Fault::DieAt(size * 4 / 10), c.answer}));
    server.SetHonourRange(c.honourRange);
    NORVANE_START_OR_SKIP(server);
    Installation install;
    install.setRelease(release);
    RunResult run = install.run();
    ASSERT_FALSE(run.hung) << run.log;
    std::vector<FaultRequest> asked;
    for (const FaultRequest& r : server.Requests())
      if (r.path == "/r/t_p2.gar") asked.push_back(r);
    EXPECT_NE(run.out.find("set versionhash"), std::string::npos) << run.err << run.log;
    EXPECT_EQ(judgeComplete(install.snapshot(), release.storedTree()), "") << run.log;
    ASSERT_EQ(asked.size(), c.requests);
    EXPECT_EQ(asked[1].rangeStart, size * 4 / 10) << asked[1].head;
    if (c.thirdAsksWhole) {
      EXPECT_EQ(asked[2].rangeStart, -1) << asked[2].head;
    }
    server.SetPolicy(nullptr);
    expectRecovery(install, release.storedTree());
  }
}

TEST_F(NetworkFaultTest, ErrorStatusInstallsNothingOfThatPacket) {
  for (const int status : {404, 416, 500}) {
    SCOPED_TRACE("HTTP " + std::to_string(status));
    test_support::FaultServer server;
    Release release(&server, threePakets());
    const Fault fault = Fault::Status(status);
    server.SetPolicy([fault](const FaultRequest& r) {
      return r.path == "/r/t_p2.gar" ? fault : Fault();
    });
    NORVANE_START_OR_SKIP(server);
    Installation install;
    install.setRelease(release);
    const Tree before = install.snapshot();
    RunResult run = install.run();
    ASSERT_FALSE(run.hung) << run.log;
    expectCleanFailure(run);
    const Tree now = install.snapshot();
    EXPECT_EQ(judge(before, now, release.storedTree(), false), "") << run.log;
    EXPECT_EQ(now.count("data/two.dat"), 0u);
    EXPECT_NE(run.log.find("HTTP " + std::to_string(status)), std::string::npos) << run.log;
    server.SetPolicy(nullptr);
    expectRecovery(install, release.storedTree());
  }
}

}  // namespace
}  // namespace faults
