// What every fault case shares: a release of several packets served by a
// FaultServer, an installation directory the real launcher binary runs in
// (window mode, no display, the version file given locally so the packets
// come from the server it names), and the judgement made after each case.
//
// The judgement: every file of the installation is either what it held
// before the run or the stored form of the release's file (a whole, verified
// file), never anything else; after a run that finished, the installation is
// the release byte for byte with nothing beside it but the launcher's logs.
//
// Owned by one test; main thread only.
#ifndef NORVANE_TESTS_FAULTS_FAULT_HARNESS_H_
#define NORVANE_TESTS_FAULTS_FAULT_HARNESS_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/release_fixture.h"
#include "tests/support/fault_server.h"
#include "tests/support/temp_dir.h"
#include "tools/updater/engine/updater.h"
#include "tools/updater/net/net_settings.h"
#include "tools/updater/run/run_state.h"

namespace faults {

using engine_test::FileSpec;
// Relative name ("/" separated) to content.
using Tree = std::map<std::string, std::string>;

struct PaketSpec {
  std::string name;  // packet file name without the tag, e.g. "p1.gar"
  std::vector<FileSpec> files;
};

// Every file of these packets in its stored (installed) form.
Tree storedTreeOf(const std::vector<PaketSpec>& pakets);

// A release: its packets are written with the release writer and added to
// the server under /r/t_<name>; the version file names them there.
class Release {
 public:
  Release(test_support::FaultServer* server, std::vector<PaketSpec> pakets);

  // The version file text for a launcher whose own SHA-256 is `ownHash`.
  std::string versionFile(const std::string& ownHash) const;
  // Every file of the release in its stored (installed) form.
  Tree storedTree() const;
  const std::vector<PaketSpec>& pakets() const { return pakets_; }
  // The packet files' bytes as served, by packet name.
  int64_t paketBytes(const std::string& name) const { return sizes_.at(name); }
  int64_t totalBytes() const;
  std::string url(const std::string& name) const;
  // The packet files' bytes as served, by address (once the server runs).
  std::map<std::string, std::string> served() const;

 private:
  test_support::FaultServer* server_;
  std::vector<PaketSpec> pakets_;
  std::map<std::string, int64_t> sizes_;
  std::map<std::string, std::string> bytes_;  // by packet name
};

struct RunOptions {
  int killAfterMs = -1;         // SIGKILL the launcher this long after its start
  std::function<bool()> killWhen;  // or once this holds (asked about every 0.5 ms)
  int64_t fileSizeLimit = -1;   // RLIMIT_FSIZE of the launcher (SIGXFSZ ignored)
  bool unprivileged = false;    // as root: run as uid/gid 65534 so permissions apply
  int timeoutMs = 60000;        // the run is killed and reported as hung after this
  std::string extraArguments;   // appended to the command line
  std::string traceLog;         // run under strace, its flushes and renames written here
};

struct RunResult {
  int exitCode = -1;  // -1 when killed
  bool killed = false;
  bool hung = false;
  std::string out, err;
  std::string log;  // updater.log as the run left it
};

class Installation {
 public:
  Installation();

  const std::filesystem::path& path() const { return dir_.path(); }
  // Writes the version file the next runs read, and the manifest beside it
  // that vouches for it and for the packets in `served` (bytes by address).
  void setVersionFile(const std::string& text,
                      const std::map<std::string, std::string>& served = {});
  // The version file of `release` for this launcher.
  void setRelease(const Release& release) {
    setVersionFile(release.versionFile(launcherHash_), release.served());
  }
  // Writes these files as an installation holds them (stored forms).
  void install(const Tree& tree);
  // Runs the launcher: -language en -edition E -endowment X -execute ./game.sh -local v.txt.
  RunResult run(const RunOptions& options = RunOptions());
  // Every regular file below the installation but the version file and its
  // manifest, the game script and what the game wrote.
  Tree snapshot() const;
  std::string launcherHash() const { return launcherHash_; }
  const std::string& launcher() const { return launcher_; }

 private:
  test_support::TempDir side_{"faults-side"};  // lock directory, captured output
  test_support::TempDir dir_{"faults-install"};
  std::string launcher_, launcherHash_;
};

// The base of the cases that run the launcher: they skip in a build without
// it, and each has a generator seeded as seededRandom says.
class LauncherCase : public ::testing::Test {
 protected:
  void SetUp() override;
  std::mt19937_64 random_;
};

// The base of the cases that drive the engine in the test's own process,
// where the network client's time-outs can be shortened: a fresh directory
// as the current directory holding the launcher (updater.exe) whose hash the
// version files name, no proxy from the environment, an empty updater.log,
// retries 10 ms apart and the client settings of settings() until TearDown.
// The test's thread only.
class InProcessCase : public ::testing::Test {
 protected:
  // `dirPrefix` names the test's directory.
  explicit InProcessCase(const std::string& dirPrefix) : dir_(dirPrefix) {}
  void SetUp() override;
  void TearDown() override;
  // The network client's settings during the case.
  virtual NetSettings settings() const = 0;

  test_support::TempDir dir_;
  std::filesystem::path previous_;  // empty when SetUp skipped before entering dir_
  std::string ownHash_;
  RunContext run_;  // outlives the Updater
  std::unique_ptr<Updater> updater_;
};

// The launcher's own files in an installation, which are no release's: its
// logs and its digest cache.
bool isLauncherFile(const std::string& name);
// A name the launcher uses for a file on its way in: staging and partial
// files, the digest cache's next version.
bool isTemporaryName(const std::string& name);

// Empty when `now` holds only files of `before` with their old content,
// release files in their stored form, the launcher's own files and (when
// `temporariesAllowed`) temporary files; else what is wrong, one per line.
std::string judge(const Tree& before, const Tree& now, const Tree& release,
                  bool temporariesAllowed);
// Empty when `now` is exactly `release` plus the launcher's own files.
std::string judgeComplete(const Tree& now, const Tree& release);

// A policy that plays `faults` in turn on the requests for `path` (any path
// when empty) and serves everything else whole.
test_support::FaultServer::Policy faultsFor(const std::string& path,
                                            std::vector<test_support::Fault> faults);

// Runs the launcher and kills it once `server` has sent `bytes` body bytes
// (counted from the run's start).
RunResult runUntilSent(Installation& install, const test_support::FaultServer& server,
                       int64_t bytes);

// Runs the launcher and kills it once its partial file holds `bytes` body
// bytes: "halfway" as the launcher has it, whatever the socket buffers and a
// slow (instrumented) build still hold of what the server sent.
RunResult runUntilHeld(Installation& install, int64_t bytes);

// Runs the launcher once more without faults and expects it to end as a
// finished window-mode run does, leaving `release` and nothing else.
void expectRecovery(Installation& install, const Tree& release);

// Bytes that do not compress, so a packet is as large as its files.
std::string noise(size_t size, std::mt19937_64& random);

// The generator of a case, seeded from NORVANE_FAULT_SEED when set, else at
// random; the seed goes to the test's output so a failure can be replayed.
std::mt19937_64 seededRandom();

}  // namespace faults

#endif  // NORVANE_TESTS_FAULTS_FAULT_HARNESS_H_
