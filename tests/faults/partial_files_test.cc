// What a run finds of an earlier one in the installation directory: the
// partial file of a packet, damaged (a power loss may leave any bytes in a
// file's tail), and partial files of packets the release no longer lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/faults/fault_harness.h"

namespace faults {
namespace {

namespace fs = std::filesystem;
using test_support::FaultRequest;

using PartialFileTest = LauncherCase;

TEST_F(PartialFileTest, DamagedPartialFileIsFetchedWholeOnceMore) {
  test_support::FaultServer server;
  Release release(&server, {{"big.gar", {{"data/big.dat", noise(2 << 20, random_)}}},
                            {"small.gar", {{"data/small.dat", "small"}}}});
  const int64_t size = release.paketBytes("big.gar");
  server.SetRate(16 << 20);
  NORVANE_START_OR_SKIP(server);
  Installation install;
  install.setRelease(release);
  RunResult killed = runUntilSent(install, server, size / 2);
  ASSERT_TRUE(killed.killed) << killed.log;

  const fs::path partial = install.path() / "t_big.gar.~nvpart";
  std::string kept = engine_test::readBytes(partial);
  ASSERT_GT(kept.size(), 4096u) << "the killed run kept nothing";
  kept[kept.size() / 2] ^= 0x55;
  engine_test::writeBytes(partial, kept);
  // Left by a run of an older release.
  engine_test::writeBytes(install.path() / "t_old.gar.~nvpart",
                          "NVPART1 10 " + release.url("old.gar") + "\n01234");

  const int first = static_cast<int>(server.Requests().size());
  RunResult next = install.run();
  EXPECT_EQ(next.exitCode, 2) << next.err << next.log;
  EXPECT_NE(next.out.find("set versionhash"), std::string::npos) << next.err << next.log;
  EXPECT_EQ(judgeComplete(install.snapshot(), release.storedTree()), "") << next.log;
  std::vector<FaultRequest> asked;
  const std::vector<FaultRequest> all = server.Requests();
  for (size_t i = static_cast<size_t>(first); i < all.size(); ++i)
    if (all[i].path == "/r/t_big.gar") asked.push_back(all[i]);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_GT(asked[0].rangeStart, 0) << asked[0].head;
  EXPECT_EQ(asked[1].rangeStart, -1) << asked[1].head;
  EXPECT_NE(next.log.find("fetch whole t_big.gar"), std::string::npos) << next.log;
}

}  // namespace
}  // namespace faults
