// kill -9 of the launcher at random moments of a multi-packet install, each
// followed by a normal run: half of the moments are picked by how far the
// server got with the packets (so they fall into downloads, and just after
// one into its install), half by time from the start (so they also fall into
// start-up, the version file and the game's start). Half of the runs install
// into an empty directory, half update an older release.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/fault_harness.h"

namespace faults {
namespace {

namespace fs = std::filesystem;

constexpr int kKillPoints = 50;

using KillPointTest = LauncherCase;

TEST_F(KillPointTest, EveryKillLeavesWholeFilesAndTheNextRunCompletes) {
  std::mt19937_64& random = random_;
  const std::vector<PaketSpec> old = {
      {"p1.gar", {{"data/a.dat", noise(60000, random)}, {"game.exe", noise(30000, random)}}},
      {"p2.gar", {{"data/b.dat", noise(120000, random)}}},
      {"p4.gar", {{"data/d1.dat", "d1"}, {"data/d2.dat", "d2"}}},
  };
  const std::vector<PaketSpec> fresh = {
      {"p1.gar", {{"data/a.dat", noise(80000, random)}, {"game.exe", noise(40000, random)}}},
      {"p2.gar", {{"data/b.dat", noise(300000, random)}}},
      {"p3.gar", {{"maps/m1.map", noise(100000, random)}, {"maps/m2.map", noise(100000, random)}}},
      {"p4.gar", {{"data/d1.dat", "d1 new"}, {"data/d2.dat", "d2 new"}, {"data/d3.dat", "d3"}}},
  };
  test_support::FaultServer server;
  Release release(&server, fresh);
  // Slow enough that the downloads take a good part of a run.
  server.SetRate(8 << 20);
  NORVANE_START_OR_SKIP(server);
  const Tree target = release.storedTree();
  const int64_t total = release.totalBytes();

  // How long an uninterrupted run takes, to spread the timed kill points.
  int64_t fullMs = 0;
  {
    Installation install;
    install.setRelease(release);
    const auto start = std::chrono::steady_clock::now();
    RunResult run = install.run();
    fullMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
                 .count();
    ASSERT_EQ(judgeComplete(install.snapshot(), target), "") << run.log;
  }

  int interrupted = 0, corrupted = 0, stray = 0;
  // Where the kills fell: a partial file, staged files, release files that
  // were not there before already in place.
  int withPartial = 0, withStaging = 0, withSomeInstalled = 0;
  for (int point = 0; point < kKillPoints; ++point) {
    Installation install;
    const bool update = point % 2 == 1;
    if (update) install.install(storedTreeOf(old));
    install.setRelease(release);
    const Tree before = install.snapshot();

    RunOptions kill;
    std::string when;
    if (point % 4 < 2) {
      const int64_t sentAtStart = server.bodyBytesSent();
      const int64_t after = static_cast<int64_t>(random() % static_cast<uint64_t>(total));
      kill.killWhen = [&server, sentAtStart, after] {
        return server.bodyBytesSent() - sentAtStart >= after;
      };
      when = "after " + std::to_string(after) + " of " + std::to_string(total) + " packet bytes";
    } else {
      kill.killAfterMs = static_cast<int>(random() % static_cast<uint64_t>(fullMs));
      when = "after " + std::to_string(kill.killAfterMs) + " of " + std::to_string(fullMs) + " ms";
    }
    SCOPED_TRACE("kill point " + std::to_string(point) + (update ? " (update) " : " (fresh) ") +
                 when);
    RunResult killed = install.run(kill);
    ASSERT_FALSE(killed.hung) << killed.log;
    if (killed.killed) ++interrupted;
    const Tree afterKillTree = install.snapshot();
    bool partial = false, staging = false, someNew = false;
    for (const auto& [name, bytes] : afterKillTree) {
      partial = partial || name.find(".~nvpart") != std::string::npos;
      staging = staging || (isTemporaryName(name) && name.find(".~nvpart") == std::string::npos);
      someNew = someNew || (!isTemporaryName(name) && target.count(name) == 1 &&
                            target.at(name) == bytes && before.count(name) == 0);
    }
    withPartial += partial;
    withStaging += staging;
    withSomeInstalled += someNew;
    const std::string afterKill = judge(before, afterKillTree, target, true);
    EXPECT_EQ(afterKill, "") << killed.log;
    if (!afterKill.empty()) ++corrupted;

    RunResult next = install.run();
    EXPECT_EQ(next.exitCode, 2) << next.err << next.log;
    const std::string afterNext = judgeComplete(install.snapshot(), target);
    EXPECT_EQ(afterNext, "") << next.log;
    if (afterNext.find("stray") != std::string::npos) ++stray;
    if (!afterNext.empty() && afterNext.find("stray") == std::string::npos) ++corrupted;
  }
  std::cout << "kill points: " << kKillPoints << ", interrupted runs: " << interrupted
            << " (leaving a partial file " << withPartial << ", staged files " << withStaging
            << ", files new to it in place " << withSomeInstalled
            << "), corrupted installations: " << corrupted << ", with stray files: " << stray
            << " (an uninterrupted run: " << fullMs << " ms, " << total << " packet bytes)\n";
  // Most moments must really have caught the launcher at work.
  EXPECT_GE(interrupted, kKillPoints * 3 / 4);
}

}  // namespace
}  // namespace faults
