// The set-up that the update runs against nginx share: a fresh installation
// directory as the current directory, holding the launcher (updater.exe)
// whose hash the version files name, a web root that nginx serves, and the
// network module started for the test's Updater. The test's thread only.
#ifndef NORVANE_TESTS_ENGINE_ENGINE_RUN_FIXTURE_H_
#define NORVANE_TESTS_ENGINE_ENGINE_RUN_FIXTURE_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/engine/release_fixture.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tools/updater/engine/download.h"
#include "tools/updater/engine/updater.h"
#include "tools/updater/net/http_connection.h"
#include "tools/updater/run/run_state.h"

namespace engine_test {

class EngineRunTest : public ::testing::Test {
 protected:
  // `name` prefixes the temporary directories ("<name>-install", "<name>-www").
  explicit EngineRunTest(const std::string& name)
      : install_(name + "-install"), www_(name + "-www"), nginx_(www_.str()) {}

  void SetUp() override {
    previous_ = enterFreshRun(install_.path(), run_);
    setRetryPauseForTesting(10);
    writeBytes("updater.exe", "#!/bin/sh\necho running updater\n");
    ownHash_ = sha256Hex(readBytes("updater.exe"));
    HTTPConnection::startup();
  }
  void TearDown() override {
    updater_.reset();
    HTTPConnection::shutdown();
    std::filesystem::current_path(previous_);
  }

  // For START_NGINX_OR_SKIP: host_ becomes nginx's "address[:port]".
  bool startNginx() {
    std::string error;
    if (!nginx_.Start(&error)) {
      skipReason_ = error;
      return false;
    }
    host_ = nginx_.hostPort();
    return true;
  }

  test_support::TempDir install_;
  test_support::TempDir www_;
  test_support::NginxServer nginx_;
  RunContext run_;  // outlives the Updater
  std::unique_ptr<Updater> updater_;
  std::string hostText_, host_, ownHash_, skipReason_;
  std::filesystem::path previous_;
};

}  // namespace engine_test

#endif  // NORVANE_TESTS_ENGINE_ENGINE_RUN_FIXTURE_H_
