// The launcher binary on a disk that fills up part-way through an install
// (a file-size limit on the launcher: writes past it fail as on a full disk)
// and in an installation it may not write, wholly or in part. The run ends
// with an error text; the installation keeps its old files or has whole new
// ones; once the fault is gone the next run completes it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/faults/fault_harness.h"
#include "tests/support/child_process.h"
#include "tests/support/syscall_trace.h"

namespace faults {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

class DiskFaultTest : public LauncherCase {
 protected:

  // Release 2 over an installation of release 1: p1 changes a small file,
  // p2 a large one, p3 adds a file in a new directory.
  std::vector<PaketSpec> oldPakets() {
    return {{"p1.gar", {{"data/one.dat", "one, first edition"}, {"readme.txt", "old readme"}}},
            {"p2.gar", {{"data/big.dat", noise(50000, random_)}}}};
  }
  std::vector<PaketSpec> newPakets() {
    return {{"p1.gar", {{"data/one.dat", "one, second edition"}, {"readme.txt", "new readme"}}},
            {"p2.gar", {{"data/big.dat", noise(600000, random_)}}},
            {"p3.gar", {{"maps/new.map", noise(20000, random_)}}}};
  }

};

// Release 2 on its server (not yet started, so the version file waits for
// its address) and an installation of release 1.
struct UpdateCase {
  UpdateCase(const std::vector<PaketSpec>& old, const std::vector<PaketSpec>& fresh)
      : release(&server, fresh) {
    install.install(storedTreeOf(old));
  }
  test_support::FaultServer server;
  Release release;
  Installation install;
};

void setTreeMode(const fs::path& root, fs::perms dirs, fs::perms files) {
  fs::permissions(root, dirs);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_directory()) {
      fs::permissions(e.path(), dirs);
    } else if (e.is_regular_file()) {
      fs::permissions(e.path(), files);
    }
  }
}

void chownTree(const fs::path& root, uid_t uid) {
  if (geteuid() != 0) return;
  if (lchown(root.c_str(), uid, uid) != 0) return;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (lchown(e.path().c_str(), uid, uid) != 0) return;
}

// A power cut leaves each file old or new only when every file is on the disk
// before the rename that puts it in place, and every directory whose entries
// changed is flushed after: traced, over a whole update run.
TEST_F(DiskFaultTest, EveryRenameOfAnUpdateIsFlushedBeforeAndItsDirectoryAfter) {
  if (test_support::FindExecutable("strace").empty()) GTEST_SKIP() << "strace is not installed";
  UpdateCase u(oldPakets(), newPakets());
  NORVANE_START_OR_SKIP(u.server);
  u.install.setRelease(u.release);
  RunOptions traced;
  traced.traceLog = (u.install.path().parent_path() / "durable-trace.log").string();
  const RunResult run = u.install.run(traced);
  ASSERT_EQ(run.exitCode, 2) << run.err << run.log;
  EXPECT_EQ(judgeComplete(u.install.snapshot(), u.release.storedTree()), "") << run.log;
  std::vector<test_support::TracedCall> calls;
  ASSERT_TRUE(test_support::ReadTrace(traced.traceLog, u.install.path().string(), &calls));
  fs::remove(traced.traceLog);
  size_t renames = 0;
  EXPECT_EQ(test_support::FindUndurableRename(calls, &renames), "");
  std::vector<std::string> renamed;
  for (const test_support::TracedCall& call : calls)
    if (call.name.rfind("rename", 0) == 0)
      renamed.push_back(fs::relative(call.paths[1], u.install.path()).generic_string());
  std::vector<std::string> expected = {"norvane.hashcache"};
  // Every file of release 2 differs from release 1's.
  for (const auto& entry : u.release.storedTree()) expected.push_back(entry.first);
  for (const std::string& name : expected)
    EXPECT_NE(std::find(renamed.begin(), renamed.end(), name), renamed.end()) << name;
}

TEST_F(DiskFaultTest, DiskFullMidInstallKeepsWholeFilesAndTheNextRunCompletes) {
  UpdateCase u(oldPakets(), newPakets());
  NORVANE_START_OR_SKIP(u.server);
  Installation& install = u.install;
  const Release& release = u.release;
  install.setRelease(release);
  const Tree before = install.snapshot();

  // Room for the small files and the packets, not for the large file.
  RunOptions full;
  full.fileSizeLimit = 400000;
  RunResult run = install.run(full);
  ASSERT_FALSE(run.hung) << run.log;
  EXPECT_EQ(run.exitCode, 2) << run.err;
  // The error box names the file that could not be written.
  EXPECT_NE(run.err.find("Error"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("data/big.dat"), std::string::npos) << run.err;
  const Tree now = install.snapshot();
  EXPECT_EQ(judge(before, now, release.storedTree(), true), "") << run.log;
  EXPECT_EQ(now.at("data/big.dat"), before.at("data/big.dat"));
  EXPECT_EQ(now.at("readme.txt"), release.storedTree().at("readme.txt")) << "p1 comes first";

  expectRecovery(install, release.storedTree());
}

// A packet body lives in its partial file until it is installed. One whose
// file cannot be written whole (a full disk) and that is too large to hold in
// memory instead fails at once with the file's name, not after the retry
// budget; nothing is installed of it, and the next run completes it.
TEST_F(DiskFaultTest, APartialFileThatCannotBeWrittenFailsItsPacketByName) {
  const std::vector<PaketSpec> old = {{"p1.gar", {{"readme.txt", "old readme"}}}};
  const std::vector<PaketSpec> fresh = {{"p1.gar", {{"readme.txt", "new readme"}}},
                                        {"p2.gar", {{"data/huge.dat", noise(18 << 20, random_)}}}};
  UpdateCase u(old, fresh);
  NORVANE_START_OR_SKIP(u.server);
  Installation& install = u.install;
  const Release& release = u.release;
  install.setRelease(release);

  RunOptions full;
  full.fileSizeLimit = 8 << 20;
  RunResult run = install.run(full);
  ASSERT_FALSE(run.hung) << run.log;
  EXPECT_EQ(run.exitCode, 2) << run.err;
  EXPECT_NE(run.err.find("t_p2.gar.~nvpart"), std::string::npos) << run.err;
  EXPECT_NE(run.log.find("partial file failed: t_p2.gar.~nvpart"), std::string::npos) << run.log;
  const Tree now = install.snapshot();
  EXPECT_EQ(now.count("data/huge.dat"), 0u);
  EXPECT_EQ(now.at("readme.txt"), release.storedTree().at("readme.txt")) << "p1 comes first";
  EXPECT_FALSE(fs::exists(install.path() / "t_p2.gar.~nvpart"));

  expectRecovery(install, release.storedTree());
}

TEST_F(DiskFaultTest, UnwritableInstallationIsLeftAsItWasWithAnError) {
  // As root the launcher runs as another user, or permissions would not
  // apply to it.
  struct Case {
    const char* what;
    bool directoryReadOnly;     // the installation directory and all below
    const char* readOnlyDir;    // one directory below it, or null
    bool finishes;              // the run completes nevertheless
  };
  const Case cases[] = {
      {"read-only installation directory", true, nullptr, false},
      {"read-only data directory", false, "data", false},
      // A file's own write permission does not guard it against a rename
      // over it in a writable directory: the launcher replaces it.
      {"read-only files in writable directories", false, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateCase u(oldPakets(), newPakets());
    NORVANE_START_OR_SKIP(u.server);
    Installation& install = u.install;
    const Release& release = u.release;
    install.setRelease(release);
    chownTree(install.path(), kNobody);
    setTreeMode(install.path(), fs::perms(0755), fs::perms(0444));
    fs::permissions(install.path() / "game.sh", fs::perms(0755));
    if (c.directoryReadOnly) setTreeMode(install.path(), fs::perms(0555), fs::perms(0444));
    if (c.readOnlyDir != nullptr) fs::permissions(install.path() / c.readOnlyDir, fs::perms(0555));
    const Tree before = install.snapshot();

    RunOptions unprivileged;
    unprivileged.unprivileged = true;
    RunResult run = install.run(unprivileged);
    ASSERT_FALSE(run.hung) << run.log;
    EXPECT_EQ(run.exitCode, 2) << run.err;
    const Tree now = install.snapshot();
    if (c.finishes) {
      EXPECT_EQ(judgeComplete(now, release.storedTree()), "") << run.err << run.log;
    } else {
      EXPECT_NE(run.err.find("Error"), std::string::npos) << run.err;
      EXPECT_EQ(run.out.find("set versionhash"), std::string::npos) << run.out;
      // A packet that came in whole may wait in its partial file.
      EXPECT_EQ(judge(before, now, release.storedTree(), true), "") << run.err << run.log;
      EXPECT_EQ(now.at("data/one.dat"), before.at("data/one.dat"));
    }
    if (c.directoryReadOnly) {
      for (const auto& [name, bytes] : now) EXPECT_EQ(before.count(name), 1u) << name;
    }

    setTreeMode(install.path(), fs::perms(0755), fs::perms(0644));
    fs::permissions(install.path() / "game.sh", fs::perms(0755));
    expectRecovery(install, release.storedTree());
  }
}

}  // namespace
}  // namespace faults
