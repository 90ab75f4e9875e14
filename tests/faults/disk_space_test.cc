// The launcher on a small file system: a tmpfs mounted over its installation
// directory, in a mount namespace of the test's own (root only; the cases
// skip elsewhere). A release that cannot fit is refused before its packets
// are fetched and leaves nothing behind; one that fits installs; a disk that
// another program fills between two packets ends the run with the first one
// installed whole.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/platform/disk_space.h"
#include "tests/faults/fault_harness.h"
#include "tests/support/nginx_server.h"

namespace faults {
namespace {

namespace fs = std::filesystem;

// The text of the refusal, up to the figures.
constexpr char kRefusal[] = "Not enough disk space in ";

class DiskSpaceTest : public LauncherCase {
 protected:
  void SetUp() override {
    LauncherCase::SetUp();
    if (IsSkipped()) return;
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    // Before any thread of the test runs: a mount namespace needs a process
    // that shares its file system with no other thread.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace of the test's own";
    }
  }

  // Publishes the packets in the web root and returns the version file.
  std::string publish(const Installation& install, const std::vector<PaketSpec>& pakets) {
    std::vector<engine_test::BlockSpec> blocks;
    for (const PaketSpec& p : pakets) {
      blocks.push_back(engine_test::publishPaket(www_.path(), nginx_.hostPort(), "r", p.name, p.files));
      EXPECT_GT(blocks.back().size, 0) << p.name;
    }
    return engine_test::versionFileText(install.launcherHash(), nginx_.hostPort() + "/dl/updater.exe",
                                        2, "", blocks);
  }

  // Body bytes nginx sent of the packets (the requests under /r/).
  int64_t paketBytesSent() {
    int64_t sent = 0;
    for (const auto& e : nginx_.AccessLog()) {
      if (e.request.find(" /r/") != std::string::npos) sent += e.bytes;
    }
    return sent;
  }

  test_support::TempDir www_{"faults-disk-www"};
  test_support::NginxServer nginx_{www_.str()};
};

// A tmpfs of `mib` MiB over the installation directory for the life of the
// object, holding the game and the version file as the directory did.
class SmallDisk {
 public:
  SmallDisk(Installation& install, int mib, const std::string& versionFile,
            const std::filesystem::path& webRoot)
      : dir_(install.path()) {
    const std::string size = "size=" + std::to_string(mib) + "m";
    mounted_ = mount("tmpfs", dir_.c_str(), "tmpfs", 0, size.c_str()) == 0;
    if (!mounted_) return;
    engine_test::writeBytes(dir_ / "game.sh", "#!/bin/sh\nexit 0\n");
    fs::permissions(dir_ / "game.sh", fs::perms(0755));
    install.setVersionFile(versionFile);
    // The local version file's manifest vouches for the packets as served.
    engine_test::writeBytes(dir_ / "v.txt.manifest",
                            engine_test::manifestFor(versionFile, versionFile, webRoot));
  }
  ~SmallDisk() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

TEST_F(DiskSpaceTest, AReleaseThatCannotFitIsRefusedBeforeItsPackets) {
  NORVANE_START_OR_SKIP(nginx_);
  // 40 MiB that do not compress, in ten packets; and two small packets that
  // unpack to 40 MiB, which only their heads tell.
  std::vector<PaketSpec> large, expanding;
  for (int i = 0; i < 10; ++i) {
    large.push_back({"big" + std::to_string(i) + ".gar",
                     {{"data/big" + std::to_string(i) + ".dat", noise(4 << 20, random_)}}});
  }
  for (int i = 0; i < 2; ++i) {
    expanding.push_back({"zero" + std::to_string(i) + ".gar",
                         {{"data/zero" + std::to_string(i) + ".dat", std::string(20 << 20, 'z')}}});
  }
  struct Case {
    const char* what;
    const std::vector<PaketSpec>* pakets;
    int diskMib;
    bool fits;
  };
  const Case cases[] = {
      {"40 MiB of packets on 24 MiB", &large, 24, false},
      {"40 MiB of packets on 128 MiB", &large, 128, true},
      {"40 MiB unpacked from small packets on 24 MiB", &expanding, 24, false},
  };
  std::map<const std::vector<PaketSpec>*, std::string> published;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Installation install;
    std::string& versionFile = published[c.pakets];
    if (versionFile.empty()) versionFile = publish(install, *c.pakets);
    SmallDisk disk(install, c.diskMib, versionFile, www_.path());
    ASSERT_TRUE(disk.mounted());
    const Tree before = install.snapshot();
    const int64_t sentBefore = paketBytesSent();

    RunResult run = install.run();
    ASSERT_FALSE(run.hung) << run.log;
    EXPECT_EQ(run.exitCode, 2) << run.err;
    const Tree now = install.snapshot();
    const Tree release = storedTreeOf(*c.pakets);
    if (c.fits) {
      EXPECT_EQ(judgeComplete(now, release), "") << run.err << run.log;
      continue;
    }
    EXPECT_NE(run.err.find(kRefusal + install.path().string()), std::string::npos) << run.err;
    EXPECT_NE(run.log.find(kRefusal), std::string::npos) << run.log;
    EXPECT_EQ(run.out.find("set versionhash"), std::string::npos) << "no game after a failed run";
    // Nothing of the release, no partial or staging file: the installation
    // holds what it held and the launcher's own files.
    EXPECT_EQ(judge(before, now, release, false), "") << run.log;
    for (const auto& [name, bytes] : now) {
      EXPECT_TRUE(before.count(name) == 1 || isLauncherFile(name)) << name;
    }
    EXPECT_LE(paketBytesSent() - sentBefore, int64_t{1} << 20);
  }
}

TEST_F(DiskSpaceTest, ADiskFilledBetweenTwoPacketsEndsTheRunWithTheFirstInstalled) {
  NORVANE_START_OR_SKIP(nginx_);
  const std::vector<PaketSpec> pakets = {
      {"first.gar", {{"data/first.dat", noise(64 << 10, random_)}}},
      {"second.gar", {{"data/second.dat", noise(2 << 20, random_)}}}};
  Installation install;
  const std::string versionFile = publish(install, pakets);
  SmallDisk disk(install, 64, versionFile, www_.path());
  ASSERT_TRUE(disk.mounted());
  const Tree before = install.snapshot();
  const Tree release = storedTreeOf(pakets);

  // Once the first packet is in, another program takes all but 256 KiB. The
  // cap keeps the second packet on its way for two seconds meanwhile.
  const fs::path filler = install.path() / "filler";
  std::atomic<bool> filled{false};
  std::thread fill([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(install.path() / "data/first.dat") && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    platform::DiskSpace space;
    if (!platform::QueryDiskSpace(install.path().string(), &space)) return;
    const uint64_t take = space.freeBytes - std::min<uint64_t>(space.freeBytes, 256 << 10);
    const std::string command =
        "fallocate -l " + std::to_string(take) + " '" + filler.string() + "'";
    filled = std::system(command.c_str()) == 0;
  });
  RunOptions capped;
  capped.extraArguments = "-maxrate 1024";
  RunResult run = install.run(capped);
  fill.join();
  ASSERT_TRUE(filled.load());
  ASSERT_FALSE(run.hung) << run.log;
  EXPECT_EQ(run.exitCode, 2) << run.err;
  EXPECT_NE(run.err.find(kRefusal), std::string::npos) << run.err;
  EXPECT_NE(run.log.find("disk space: t_second.gar needs "), std::string::npos) << run.log;

  fs::remove(filler);
  const Tree now = install.snapshot();
  EXPECT_EQ(now.at("data/first.dat"), release.at("data/first.dat"));
  EXPECT_EQ(now.count("data/second.dat"), 0u);
  EXPECT_EQ(judge(before, now, release, false), "") << run.log;
  // With the room back the next run installs the rest.
  expectRecovery(install, release);
}

}  // namespace
}  // namespace faults
