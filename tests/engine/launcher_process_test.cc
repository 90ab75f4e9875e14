// The launcher binary end to end, as a child process in a temporary
// installation directory: the check mode's exit codes and output, and a
// window-mode run (no display) that installs a packet from nginx. The version
// file comes from the "local" option, so that the build's server hosts do not
// matter; packets are fetched from the addresses the file gives.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>

#include "tests/engine/release_fixture.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using engine_test::FileSpec;

struct Outcome {
  int exitCode = -1;
  std::string out;
};

class LauncherProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* binary = std::getenv("NORVANE_BINARY_DIR");
    launcher_ = std::string(binary ? binary : ".") + "/bin/updater.exe";
    if (!fs::exists(launcher_)) GTEST_SKIP() << "no launcher at " << launcher_;
    SKIP_UNLESS_TEST_KEY();
    ownHash_ = engine_test::sha256Hex(engine_test::readBytes(launcher_));
  }

  // Runs the launcher in the installation directory with its own lock
  // directory and no display; returns its exit code and standard output.
  Outcome run(const std::string& arguments) {
    std::string command = "cd '" + install_.str() + "' && env -u DISPLAY -u WAYLAND_DISPLAY " +
                          "-u http_proxy -u HTTP_PROXY XDG_RUNTIME_DIR='" + install_.str() + "' '" +
                          launcher_ + "' " + arguments + " 2>/dev/null; echo \" rc=$?\"";
    Outcome outcome;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return outcome;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) outcome.out.append(buffer, n);
    pclose(pipe);
    size_t rc = outcome.out.rfind(" rc=");
    if (rc != std::string::npos) {
      outcome.exitCode = std::atoi(outcome.out.c_str() + rc + 4);
      outcome.out.resize(rc);
    }
    return outcome;
  }

  std::string updaterLog() { return engine_test::readBytes(install_.path() / "updater.log"); }
  // The local version file and, beside it, its manifest (signed with the test
  // key) naming the packets found in `webRoot`.
  void writeVersionFile(const std::string& text, const fs::path& webRoot = fs::path()) {
    engine_test::writeBytes(install_.path() / "v.txt", text);
    engine_test::writeBytes(install_.path() / "v.txt.manifest",
                            engine_test::manifestFor(text, text, webRoot));
  }

  test_support::TempDir install_{"engine-launcher"};
  std::string launcher_, ownHash_;
};

constexpr char kCheck[] = "-language en -edition E -endowment X -check -local v.txt";

TEST_F(LauncherProcessTest, CheckModeAnswersByExitCode) {
  std::vector<FileSpec> files = {{"data/a.txt", "a"}};
  engine_test::installFiles(install_.path(), files);
  std::string current = engine_test::versionFileText(
      ownHash_, "h/dl/updater.exe", 3, "",
      {{"h/r/p.gar", engine_test::storedHash(files), 10, {"data/a.txt"}}});
  writeVersionFile(current);
  Outcome upToDate = run(kCheck);
  EXPECT_EQ(upToDate.exitCode, 0);
  EXPECT_EQ(upToDate.out, engine_test::digest128Hex(current));  // bare, no line end

  // A pending packet without a link to an older release: the engine fills
  // the install list and has counted nothing yet when the check looks.
  writeVersionFile(engine_test::versionFileText(
      ownHash_, "h/dl/updater.exe", 4, "",
      {{"h/r/p.gar", std::string(64, '0'), 10, {"data/a.txt"}}}));
  Outcome pending = run(kCheck);
  EXPECT_EQ(pending.exitCode, 1);
  EXPECT_TRUE(pending.out.empty()) << pending.out;

  writeVersionFile(
      engine_test::versionFileText(std::string(64, 'a'), "h/dl/updater.exe", 4, "", {}));
  EXPECT_EQ(run(kCheck).exitCode, 5);
  EXPECT_NE(updaterLog().find("state 4"), std::string::npos) << updaterLog();

  EXPECT_EQ(run("-language en -edition E -endowment X -check -local missing.txt").exitCode, 2);
  EXPECT_EQ(run("-language en -edition E").exitCode, 4);
}

TEST_F(LauncherProcessTest, WindowModeInstallsAPacketAndStartsTheGame) {
  test_support::TempDir www("engine-launcher-www");
  test_support::NginxServer nginx(www.str());
  NORVANE_START_OR_SKIP(nginx);
  std::vector<FileSpec> files = {{"data/a.txt", "installed by the launcher"},
                                 {"bin/tool.exe", "MZ tool"}};
  size_t size = engine_test::writePaket(www.path() / "r", "t", "p.gar", files);
  ASSERT_GT(size, 0u);
  std::string text =
      engine_test::versionFileText(ownHash_, nginx.hostPort() + "/dl/updater.exe", 4, "",
                                   {{nginx.hostPort() + "/r/t_p.gar",
                                     engine_test::storedHash(files),
                                     static_cast<int>(size),
                                     {"data/a.txt", "bin/tool.exe"}}});
  writeVersionFile(text, www.path());
  engine_test::writeBytes(install_.path() / "game.sh", "#!/bin/sh\necho \"$@\" > game.txt\n");
  fs::permissions(install_.path() / "game.sh", fs::perms(0755));

  Outcome outcome = run("-language en -edition E -endowment X -execute ./game.sh -local v.txt");
  EXPECT_EQ(outcome.exitCode, 2);
  EXPECT_EQ(outcome.out, "set versionhash " + engine_test::digest128Hex(text));
  for (const FileSpec& f : files) {
    EXPECT_EQ(engine_test::readBytes(install_.path() / f.name), engine_test::storedForm(f))
        << f.name;
  }
  EXPECT_NE(engine_test::readBytes(install_.path() / "game.txt").find("-execute ./game.sh"),
            std::string::npos);
  // The update log in its order.
  std::string log = updaterLog();
  size_t at = 0;
  for (const char* line : {"init", "-execute ./game.sh", "connect", "version 4", "state 6",
                           "paket t_p.gar", "state 8", "return 2"}) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
}

TEST_F(LauncherProcessTest, ABadMaxRateEndsTheRunBeforeItConnects) {
  engine_test::writeBytes(install_.path() / "v.txt",
                          engine_test::versionFileText(ownHash_, "h/dl/updater.exe", 4, "", {}));
  const std::string game = "-language en -edition E -endowment X -execute ./game.sh -local v.txt";
  for (const char* value : {"0", "10000001", "12abc", ""}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(run(game + " -maxrate '" + value + "'").exitCode, 4);
    const std::string log = updaterLog();
    EXPECT_NE(log.find(std::string("Option Error: -maxrate must be a number of KiB per second "
                                   "from 1 to 10000000 '") +
                       value + "'"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("connect"), std::string::npos) << log;
  }
}

}  // namespace
