// The figures a player on a poor connection cares about, for one 6 MiB
// packet: how much the server sends when the connection drops at 40%, and
// how much the next run fetches after the launcher was killed halfway. Both
// are printed; the limits hold once downloads resume.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "tests/faults/fault_harness.h"

namespace faults {
namespace {

namespace fs = std::filesystem;
using test_support::Fault;
using test_support::FaultRequest;

// Whether a retry asks only for the missing part, and whether a packet's
// partial download survives the run.
constexpr bool kResumeWithinRun = true;
constexpr bool kResumeAcrossRuns = true;

constexpr size_t kPaketFileBytes = 6 << 20;

using GoalTest = LauncherCase;

void printFigure(const char* what, int64_t sent, int64_t paket) {
  char ratio[32];
  std::snprintf(ratio, sizeof ratio, "%.2f", static_cast<double>(sent) / static_cast<double>(paket));
  std::cout << what << ": " << sent << " bytes sent for a packet of " << paket << " bytes ("
            << ratio << "x)\n";
}

TEST_F(GoalTest, ConnectionDroppedAt40PercentFinishesTheSameRun) {
  test_support::FaultServer server;
  Release release(&server, {{"big.gar", {{"data/big.dat", noise(kPaketFileBytes, random_)}}}});
  const int64_t size = release.paketBytes("big.gar");
  server.SetPolicy(faultsFor("", {Fault::DieAt(size * 4 / 10)}));
  NORVANE_START_OR_SKIP(server);
  Installation install;
  install.setRelease(release);
  const Tree before = install.snapshot();
  RunResult run = install.run();
  ASSERT_FALSE(run.hung) << run.log;
  printFigure("dropped at 40%", server.bodyBytesSent(), size);
  EXPECT_EQ(judge(before, install.snapshot(), release.storedTree(), true), "") << run.log;
  if (!kResumeWithinRun) GTEST_SKIP() << "waits for resume within a run (Range on the retry)";
  EXPECT_NE(run.out.find("set versionhash"), std::string::npos) << run.err << run.log;
  EXPECT_EQ(judgeComplete(install.snapshot(), release.storedTree()), "") << run.log;
  EXPECT_LE(server.bodyBytesSent(), size * 13 / 10);
  const std::vector<FaultRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].rangeStart, size * 4 / 10) << requests[1].head;
}

TEST_F(GoalTest, KilledHalfwayTheNextRunFetchesTheRest) {
  test_support::FaultServer server;
  Release release(&server, {{"big.gar", {{"data/big.dat", noise(kPaketFileBytes, random_)}}}});
  const int64_t size = release.paketBytes("big.gar");
  // Paced, so that the kill comes while the body is on its way rather than
  // sitting whole in the socket buffers.
  server.SetRate(24 << 20);
  NORVANE_START_OR_SKIP(server);
  Installation install;
  install.setRelease(release);
  RunResult killed = runUntilHeld(install, size / 2);
  ASSERT_TRUE(killed.killed) << killed.log;
  const int firstOfNext = static_cast<int>(server.Requests().size());
  RunResult next = install.run();
  EXPECT_EQ(next.exitCode, 2) << next.err;
  EXPECT_EQ(judgeComplete(install.snapshot(), release.storedTree()), "") << next.log;
  printFigure("after a kill halfway, the next run", server.bodyBytesSentFrom(firstOfNext), size);
  if (!kResumeAcrossRuns) GTEST_SKIP() << "waits for partial downloads kept across runs";
  EXPECT_LE(server.bodyBytesSentFrom(firstOfNext), size * 6 / 10);
}

}  // namespace
}  // namespace faults
