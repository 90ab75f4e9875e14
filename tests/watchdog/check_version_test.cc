// The exported version check: whole check runs inside this process against
// nginx and a silent scripted server on loopback, and libupdater.so loaded
// as another program would load it.
#include "tools/updater/app/check_version.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "include/norvane/check.h"
#include "lib/core/logger.h"
#include "lib/platform/system.h"
#include "tests/engine/release_fixture.h"
#include "tests/support/nginx_server.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tools/updater/app/init_run.h"
#include "tools/updater/app/single_instance.h"
#include "tools/updater/engine/download.h"
#include "tools/updater/formats/timestamp.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using engine_test::BlockSpec;
using engine_test::FileSpec;

constexpr char kVersionPath[] = "/qx58/versions/version.E.X.txt.bin";
constexpr char kCheckLine[] = "updater.exe -language en -edition E -endowment X -check";

class CheckVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    fs::current_path(install_.path());
    setenv("XDG_RUNTIME_DIR", install_.str().c_str(), 1);
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    ResetUpdaterLogForTesting();
    setRetryPauseForTesting(10);
    setSingleInstanceRetryDelayForTesting(1);
    engine_test::writeBytes("updater.exe", "#!/bin/sh\necho updater\n");
    ownHash_ = engine_test::sha256Hex(engine_test::readBytes("updater.exe"));
  }
  void TearDown() override {
    setUpdateServerForTesting(nullptr, 0);
    fs::current_path(previous_);
  }

  bool StartNginx() {
    if (!nginx_.Start(&skip_)) return false;
    setUpdateServerForTesting(nginx_.address().c_str(), nginx_.port());
    return true;
  }
  void Publish(const std::string& path, const std::string& text) {
    ASSERT_TRUE(engine_test::publishVersionFile(www_.path(), path, text))
        << "openssl could not sign";
  }
  BlockSpec Paket(const std::string& dir, const std::string& name,
                  const std::vector<FileSpec>& files) {
    return engine_test::publishPaket(www_.path(), nginx_.hostPort(), dir, name, files);
  }
  std::string UpdaterUrl() { return nginx_.hostPort() + "/dl/updater.exe"; }
  // An installation that matches the published release.
  std::string PublishCurrentRelease() {
    const std::vector<FileSpec> files = {{"data/a.txt", "alpha"}, {"game.exe", "MZ game"}};
    engine_test::installFiles(install_.path(), files);
    const std::string text =
        engine_test::versionFileText(ownHash_, UpdaterUrl(), 4, "", {Paket("r1", "full.gar", files)});
    Publish(kVersionPath, text);
    return engine_test::digest128Hex(text);
  }
  std::string UpdateLog() { return engine_test::readBytes(install_.path() / "updater.log"); }
  std::string LastLogLine() {
    std::string log = UpdateLog();
    while (!log.empty() && (log.back() == '\n' || log.back() == '\r')) log.pop_back();
    return log.substr(log.rfind('\n') + 1);
  }

  test_support::TempDir install_{"check-install"};
  test_support::TempDir www_{"check-www"};
  test_support::NginxServer nginx_{www_.str()};
  std::string ownHash_, skip_;
  fs::path previous_;
};

TEST_F(CheckVersionTest, UpToDateTwiceInOneProcessThenPendingPackets) {
  SKIP_UNLESS_TEST_KEY();
  if (!StartNginx()) GTEST_SKIP() << skip_;
  const std::string hash = PublishCurrentRelease();
  for (int round = 0; round < 2; ++round) {
    std::string result = "stale";
    EXPECT_TRUE(CheckVersion(result, kCheckLine)) << UpdateLog();
    EXPECT_EQ(result, hash);
    EXPECT_EQ(result.size(), 32u);
    EXPECT_NE(LastLogLine().find(" check 0"), std::string::npos) << LastLogLine();
    EXPECT_NE(UpdateLog().find("up to date\n\r\n"), std::string::npos)
        << "the line keeps its own line feed";
  }
  // A changed file: the packet is pending, so never "up to date".
  engine_test::writeBytes("game.exe", "MZ changed");
  std::string result = "stale";
  EXPECT_FALSE(CheckVersion(result, kCheckLine));
  EXPECT_EQ(result, "");
  EXPECT_NE(LastLogLine().find(" check 1"), std::string::npos) << UpdateLog();
  EXPECT_NE(UpdateLog().find("new Paket\n"), std::string::npos);
}

// Every check is a run of its own: what a call leaves behind (here the error
// text of the install mode, which the run only ever extends) never reaches
// the next call's report.
TEST_F(CheckVersionTest, EachCallStartsFromAFreshRun) {
  const char line[] = "updater.exe -language en -edition E -endowment X -install missing.gar";
  for (int round = 1; round <= 2; ++round) {
    std::string result = "stale";
    EXPECT_FALSE(CheckVersion(result, line));
    EXPECT_EQ(result, "");
    EXPECT_NE(LastLogLine().find(" check 4"), std::string::npos) << LastLogLine();
    const std::string log = UpdateLog();
    int reported = 0;
    for (size_t at = log.find("\nArchive: missing.gar"); at != std::string::npos;
         at = log.find("\nArchive: missing.gar", at + 1)) {
      ++reported;
    }
    EXPECT_EQ(reported, round) << log;
  }
}

// What the strict launcher refuses, the exported check answers with "other"
// (2): a missing manifest, and a newest release below the installed record.
TEST_F(CheckVersionTest, RefusedManifestOrOlderReleaseIsOther) {
  SKIP_UNLESS_TEST_KEY();
  if (!StartNginx()) GTEST_SKIP() << skip_;
  const std::string hash = PublishCurrentRelease();  // update number 4
  std::string result = "stale";
  if (engine_test::buildWantsManifests()) {
    fs::remove(www_.path() / (std::string(kVersionPath).substr(1) + ".manifest"));
    EXPECT_FALSE(CheckVersion(result, kCheckLine));
    EXPECT_EQ(result, "");
    EXPECT_NE(LastLogLine().find(" check 2"), std::string::npos) << UpdateLog();
    PublishCurrentRelease();
  }
  engine_test::writeBytes("updater.release", "5\n");
  EXPECT_FALSE(CheckVersion(result, kCheckLine));
  EXPECT_NE(LastLogLine().find(" check 2"), std::string::npos) << UpdateLog();
  engine_test::writeBytes("updater.release", "4\n");
  EXPECT_TRUE(CheckVersion(result, kCheckLine)) << UpdateLog();
  EXPECT_EQ(result, hash);
}

// An expired timestamp, or none where one was seen before, is offline (3) to
// the exported check, like a server that cannot be reached; a missing one on
// an installation that never saw one is accepted.
TEST_F(CheckVersionTest, StaleTimestampIsOffline) {
  SKIP_UNLESS_TEST_KEY();
  if (!engine_test::buildWantsManifests()) GTEST_SKIP() << "a legacy build asks for no timestamps";
  if (!StartNginx()) GTEST_SKIP() << skip_;
  const std::string hash = PublishCurrentRelease();
  const std::string path = std::string(kVersionPath).substr(1);
  const fs::path stamp = www_.path() / (path + ".timestamp");
  std::string result;
  EXPECT_TRUE(CheckVersion(result, kCheckLine)) << UpdateLog();

  engine_test::writeBytes(stamp, engine_test::timestampFor(engine_test::readBytes(www_.path() / path),
                                                           "", utcNow() - 2 * 86400));
  EXPECT_FALSE(CheckVersion(result, kCheckLine));
  EXPECT_EQ(result, "");
  EXPECT_NE(LastLogLine().find(" check 3"), std::string::npos) << UpdateLog();
  EXPECT_NE(UpdateLog().find("timestamp expired"), std::string::npos) << UpdateLog();

  fs::remove(stamp);
  EXPECT_TRUE(CheckVersion(result, kCheckLine)) << UpdateLog();
  EXPECT_EQ(result, hash);
  engine_test::writeBytes("updater.release", "4\ntimestamp\n");
  EXPECT_FALSE(CheckVersion(result, kCheckLine));
  EXPECT_NE(LastLogLine().find(" check 3"), std::string::npos) << UpdateLog();
}

TEST_F(CheckVersionTest, PendingPacketsBehindALinkAreNeverUpToDate) {
  SKIP_UNLESS_TEST_KEY();
  if (!StartNginx()) GTEST_SKIP() << skip_;
  // Installed: release 1. Newest: release 2, whose packet is pending and whose
  // file links back to release 1. Without the window the engine only counts
  // such packets and leaves its install list empty.
  const std::vector<FileSpec> r1 = {{"data/a.txt", "a1"}};
  const std::vector<FileSpec> r2 = {{"data/a.txt", "a2"}};
  engine_test::installFiles(install_.path(), r1);
  Publish("/qx58/versions/v1.bin",
          engine_test::versionFileText(ownHash_, UpdaterUrl(), 1, "", {Paket("r1", "f.gar", r1)}));
  Publish(kVersionPath, engine_test::versionFileText(ownHash_, UpdaterUrl(), 2, "v1.bin",
                                                     {Paket("r2", "f.gar", r2)}));
  std::string result = "stale";
  EXPECT_FALSE(CheckVersion(result, kCheckLine)) << UpdateLog();
  EXPECT_EQ(result, "");
  EXPECT_NE(LastLogLine().find(" check 1"), std::string::npos) << UpdateLog();
  EXPECT_EQ(UpdateLog().find("up to date"), std::string::npos);
}

TEST_F(CheckVersionTest, CancelBeforeTheCallHasNoEffect) {
  SKIP_UNLESS_TEST_KEY();
  if (!StartNginx()) GTEST_SKIP() << skip_;
  PublishCurrentRelease();
  CancelCheckVersion();
  std::string result;
  EXPECT_TRUE(CheckVersion(result, kCheckLine)) << UpdateLog();
}

TEST_F(CheckVersionTest, CancelFromAnotherThreadEndsASlowCheckWithinAPoll) {
  using test_support::Action;
  test_support::ScriptedServer silent({Action::ReadRequest(), Action::StaySilent()});
  if (!silent.Start(&skip_)) GTEST_SKIP() << skip_;
  setUpdateServerForTesting(silent.address().c_str(), silent.port());
  Clock::time_point cancelled;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cancelled = Clock::now();
    CancelCheckVersion();
  });
  std::string result = "stale";
  const bool up_to_date = CheckVersion(result, kCheckLine);
  const auto returned = Clock::now();
  canceller.join();
  EXPECT_FALSE(up_to_date);
  EXPECT_EQ(result, "");
  // One poll (100 ms) plus the run's closing steps (100 ms pause, network
  // shutdown), with room for a slow machine.
  EXPECT_LT(returned - cancelled, std::chrono::milliseconds(1500));
  const std::string log = UpdateLog();
  EXPECT_NE(log.find(" cancel\r\n"), std::string::npos) << log;
  EXPECT_NE(LastLogLine().find(" check 2"), std::string::npos) << log;
}

// Every check is a run of its own: a program that keeps asking a server that
// only closes gets the whole retry budget, and then "offline", every time.
TEST_F(CheckVersionTest, EachCheckHasItsOwnRetryBudget) {
  using test_support::Action;
  test_support::ScriptedServer closing({Action::ReadRequest(), Action::Close()});
  if (!closing.Start(&skip_)) GTEST_SKIP() << skip_;
  setUpdateServerForTesting(closing.address().c_str(), closing.port());
  for (int round = 1; round <= 2; ++round) {
    std::string result = "stale";
    EXPECT_FALSE(CheckVersion(result, kCheckLine));
    EXPECT_NE(LastLogLine().find(" check 3"), std::string::npos) << UpdateLog();
    EXPECT_EQ(closing.connections(), 7 * round) << "the first try and six retries";
  }
}

TEST_F(CheckVersionTest, RenewalCommandLineIsRefusedWithStatus4) {
  engine_test::writeBytes("5_updater.exe", "new");
  const std::string before = engine_test::readBytes("updater.exe");
  std::string result = "stale";
  EXPECT_FALSE(
      CheckVersion(result, "5_updater.exe -language en -edition E -endowment X -check"));
  EXPECT_EQ(result, "");
  EXPECT_EQ(engine_test::readBytes("updater.exe"), before) << "no hand-over under the check";
  EXPECT_EQ(UpdateLog().find("renew updater"), std::string::npos);
  EXPECT_NE(LastLogLine().find(" check 4"), std::string::npos) << UpdateLog();
  EXPECT_FALSE(CheckVersion(result, nullptr));
  EXPECT_NE(LastLogLine().find(" check 4"), std::string::npos);
}

// The C interface answers with the run status and hands out the same hash.
TEST_F(CheckVersionTest, CInterfaceGivesTheHashOfTheCppCheck) {
  SKIP_UNLESS_TEST_KEY();
  if (!StartNginx()) GTEST_SKIP() << skip_;
  const std::string hash = PublishCurrentRelease();
  char buffer[NORVANE_CHECK_HASH_SIZE];  // exactly the documented size
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(norvane_check_version(kCheckLine, buffer, sizeof buffer), NORVANE_CHECK_UP_TO_DATE)
      << UpdateLog();
  EXPECT_EQ(std::string(buffer), hash);
  EXPECT_NE(LastLogLine().find(" check 0"), std::string::npos) << LastLogLine();

  engine_test::writeBytes("game.exe", "MZ changed");
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(norvane_check_version(kCheckLine, buffer, sizeof buffer), NORVANE_CHECK_NEW_PACKETS);
  EXPECT_EQ(buffer[0], '\0');
}

// Refused calls check nothing: no run, so updater.log is not even emptied.
TEST_F(CheckVersionTest, CInterfaceRefusesBadArgumentsWithoutARun) {
  engine_test::writeBytes("updater.log", "earlier run\n");
  struct Case {
    const char* what;
    const char* line;
    bool buffer;
    size_t size;
  } cases[] = {
      {"null command line", nullptr, true, NORVANE_CHECK_HASH_SIZE},
      {"null buffer", kCheckLine, false, NORVANE_CHECK_HASH_SIZE},
      {"buffer one byte short", kCheckLine, true, NORVANE_CHECK_HASH_SIZE - 1},
      {"buffer of size 0", kCheckLine, true, 0},
  };
  for (const Case& c : cases) {
    char buffer[NORVANE_CHECK_HASH_SIZE + 1];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(norvane_check_version(c.line, c.buffer ? buffer : nullptr, c.size),
              NORVANE_CHECK_BAD_ARGUMENT)
        << c.what;
    // Emptied where there is room for the NUL, and not a byte further.
    EXPECT_EQ(buffer[0], c.buffer && c.size > 0 ? '\0' : 'x') << c.what;
    EXPECT_EQ(buffer[1], 'x') << c.what;
  }
  EXPECT_EQ(UpdateLog(), "earlier run\n");
  // The C++ check keeps its own answer to a null command line.
  std::string result;
  EXPECT_FALSE(CheckVersion(result, nullptr));
  EXPECT_NE(LastLogLine().find(" check 4"), std::string::npos) << UpdateLog();
}

// One check at a time: a second call while one runs (C or C++) is refused
// and leaves the running one alone, which the C cancel then ends.
TEST_F(CheckVersionTest, CInterfaceRefusesASecondCheckAndCancelsTheRunningOne) {
  using test_support::Action;
  test_support::ScriptedServer silent({Action::ReadRequest(), Action::StaySilent()});
  if (!silent.Start(&skip_)) GTEST_SKIP() << skip_;
  setUpdateServerForTesting(silent.address().c_str(), silent.port());
  for (const bool cppFirst : {false, true}) {
    SCOPED_TRACE(cppFirst ? "C++ check running" : "C check running");
    const int before = silent.connections();
    int status = -100;
    std::thread running([&] {
      if (cppFirst) {
        std::string result;
        status = CheckVersion(result, kCheckLine) ? 0 : 2;
      } else {
        char buffer[NORVANE_CHECK_HASH_SIZE];
        status = norvane_check_version(kCheckLine, buffer, sizeof buffer);
      }
    });
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (silent.connections() == before && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    char second[NORVANE_CHECK_HASH_SIZE];
    EXPECT_EQ(norvane_check_version(kCheckLine, second, sizeof second), NORVANE_CHECK_BUSY);
    EXPECT_EQ(second[0], '\0');
    norvane_cancel_check();
    running.join();
    EXPECT_EQ(status, NORVANE_CHECK_ENDED);
    EXPECT_NE(LastLogLine().find(" check 2"), std::string::npos) << UpdateLog();
  }
  // Nothing is left marked as running.
  char buffer[NORVANE_CHECK_HASH_SIZE];
  EXPECT_EQ(norvane_check_version("updater.exe -language en", buffer, sizeof buffer),
            NORVANE_CHECK_NOT_STARTED);
}

// libupdater.so as another program sees it: the two functions under their
// C++ names, nothing else of the launcher.
TEST(UpdaterLibraryTest, ExportsTheCheckAndNothingElse) {
  const char* dir = getenv("NORVANE_BINARY_DIR");
  const std::string path = std::string(dir ? dir : ".") + "/bin/libupdater.so";
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  using Check = bool (*)(std::string&, const char*);
  using Cancel = void (*)();
  auto check = reinterpret_cast<Check>(
      dlsym(library, "_Z12CheckVersionRNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPKc"));
  auto cancel = reinterpret_cast<Cancel>(dlsym(library, "_Z18CancelCheckVersionv"));
  ASSERT_NE(check, nullptr);
  ASSERT_NE(cancel, nullptr);
  using CCheck = int (*)(const char*, char*, size_t);
  auto cCheck = reinterpret_cast<CCheck>(dlsym(library, "norvane_check_version"));
  ASSERT_NE(cCheck, nullptr);
  ASSERT_NE(dlsym(library, "norvane_cancel_check"), nullptr);
  EXPECT_EQ(dlsym(library, "_ZN3Du38LogErrorEPKcz"), nullptr);
  EXPECT_EQ(dlsym(library, "_Z8initRunPKc"), nullptr);

  test_support::TempDir work("check-lib");
  const fs::path previous = fs::current_path();
  fs::current_path(work.path());
  setenv("XDG_RUNTIME_DIR", work.str().c_str(), 1);
  std::string result = "stale";
  EXPECT_FALSE(check(result, "updater.exe -language en"));  // no mode option
  EXPECT_EQ(result, "");
  char buffer[NORVANE_CHECK_HASH_SIZE];
  EXPECT_EQ(cCheck("updater.exe -language en", buffer, sizeof buffer), NORVANE_CHECK_NOT_STARTED);
  cancel();
  const std::string log = engine_test::readBytes(work.path() / "updater.log");
  EXPECT_NE(log.find(" check 4\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" cancel\r\n"), std::string::npos) << log;
  fs::current_path(previous);
  // The library stays loaded, as in a program that checks now and then: the
  // run state it keeps on the heap is only referenced from its own globals.
}

}  // namespace
