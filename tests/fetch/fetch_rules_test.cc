// The engine's download rules without a server: an in-memory fetcher stands
// where the network client would, so the retry budget, the proxy fallback,
// range resumes and the manifest rules run in the quick loop. The loopback
// tests of tests/engine and tests/faults hold the real client to the same.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "tests/engine/release_fixture.h"
#include "tests/fetch/memory_fetcher.h"
#include "tests/support/temp_dir.h"
#include "tools/updater/engine/download.h"
#include "tools/updater/engine/partial_download.h"
#include "tools/updater/engine/updater.h"
#include "tools/updater/run/run_state.h"

namespace {

namespace fs = std::filesystem;
using engine_test::BlockSpec;
using engine_test::FileSpec;
using engine_test::kVersionPath;
using fetch_test::Fault;

constexpr char kHost[] = "update.test";
const std::string kVersionManifest = std::string(kVersionPath) + ".manifest";

std::string narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

class FetchRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = engine_test::enterFreshRun(install_.path(), run_);
    setRetryPauseForTesting(0);
    ownHash_ = engine_test::writeOwnUpdater();
  }
  void TearDown() override {
    updater_.reset();
    setRetryPauseForTesting(100);
    fs::current_path(previous_);
  }

  // A release of one packet with these files, signed, with its manifest,
  // served by the fetcher. The packet's block.
  BlockSpec publishRelease(const std::vector<FileSpec>& files) {
    const BlockSpec block = engine_test::publishPaket(www_.path(), kHost, "r2", "p.gar", files);
    EXPECT_GT(block.size, 0);
    EXPECT_TRUE(engine_test::publishVersionFile(
        www_.path(), kVersionPath,
        engine_test::versionFileText(ownHash_, std::string(kHost) + "/dl/updater.exe", 2, "",
                                     {block})))
        << "openssl could not sign";
    fetcher_.putTree(www_.path());
    return block;
  }

  // An Updater that fetches through the fetcher and asks for manifests
  // signed with the test manifest key, whatever the build's.
  Updater& makeUpdater() {
    updater_ = std::make_unique<Updater>(run_, kHost, "updater.exe", 80, &fetcher_);
    updater_->setManifestKeyForTesting(engine_test::testManifestKeyText());
    return *updater_;
  }

  int drive(Updater& updater) {
    for (int i = 0; i < 100000; ++i) {
      lastStepResult_ = updater.step();
      if (engine_test::isFinalState(updater.getState())) break;
    }
    return updater.getState();
  }

  std::string updaterLog() { return engine_test::readBytes(install_.path() / "updater.log"); }

  test_support::TempDir install_{"fetch-install"};
  test_support::TempDir www_{"fetch-www"};
  fetch_test::MemoryFetcher fetcher_;
  RunContext run_;  // outlives the Updater
  std::unique_ptr<Updater> updater_;
  std::string ownHash_;
  bool lastStepResult_ = false;
  fs::path previous_;
};

// Six retries a run, the first three through the proxy, the rest direct; the
// seventh failure is final. Each retry closes the connection; a new run has
// a budget of its own.
TEST_F(FetchRulesTest, TheRetryBudgetSpendsThreeRetriesThroughTheProxyThenThreeDirect) {
  fetcher_.setProxy("proxy.test:3128");
  fetcher_.fail(kVersionPath, std::vector<Fault>(20, Fault::drop()));
  Updater& updater = makeUpdater();
  EXPECT_TRUE(updater.useProxy());
  EXPECT_EQ(drive(updater), UPDATER_OFFLINE);
  EXPECT_TRUE(lastStepResult_);
  EXPECT_EQ(updater.retriesSpent(), kRetryBudget);
  EXPECT_EQ(fetcher_.closes(), kRetryBudget);
  const std::vector<fetch_test::Request> asked = fetcher_.requestsOf(kVersionPath);
  ASSERT_EQ(asked.size(), 7u);
  for (size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(asked[i].host, kHost);
    EXPECT_EQ(asked[i].port, 80);
    EXPECT_EQ(asked[i].proxyHost, i < 4 ? "proxy.test" : "") << "request " << i;
    EXPECT_EQ(asked[i].proxyPort, i < 4 ? 3128 : 0) << "request " << i;
  }
  const std::string log = updaterLog();
  size_t at = log.find("proxy proxy.test:3128");
  ASSERT_NE(at, std::string::npos) << log;
  for (const char* line :
       {"retry with proxy", "retry with proxy", "retry with proxy", "retry without proxy",
        "retry without proxy", "retry without proxy", "offline"}) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    at += std::strlen(line);
  }

  Updater& second = makeUpdater();
  EXPECT_EQ(drive(second), UPDATER_OFFLINE);
  EXPECT_EQ(second.retriesSpent(), kRetryBudget);
  EXPECT_EQ(fetcher_.requestsOf(kVersionPath).size(), 14u);
}

// A status the server meant and an error page under 200 fail at once.
TEST_F(FetchRulesTest, ARefusalOrAnErrorPageFailsWithoutARetry) {
  const struct {
    const char* what;
    Fault answer;
    std::u16string start;
  } kCases[] = {
      {"not found", Fault::answer(404, "<html>gone</html>"), u"Server did not have the file:\n"},
      {"error page", Fault::answer(200, "<!DOCTYPE html><html>login</html>"), u"no data"},
  };
  for (const auto& c : kCases) {
    fetcher_.fail(kVersionPath, {c.answer});
    Updater& updater = makeUpdater();
    EXPECT_EQ(drive(updater), UPDATER_FAILED) << c.what;
    EXPECT_TRUE(lastStepResult_) << c.what;
    EXPECT_EQ(updater.getErrorText().rfind(c.start, 0), 0u)
        << c.what << ": " << narrow(updater.getErrorText());
    EXPECT_EQ(updater.retriesSpent(), 0) << c.what;
  }
  EXPECT_EQ(fetcher_.requestsOf(kVersionPath).size(), 2u);
}

// A packet's body continues from what its partial file keeps, however the
// server answers the range; what went wrong costs one retry and the packet
// is installed whole.
TEST_F(FetchRulesTest, APacketResumesFromItsPartialFileWhateverTheServerAnswers) {
  SKIP_UNLESS_TEST_KEY();
  const std::vector<FileSpec> files = {{"data/a.txt", std::string(3000, 'a')},
                                       {"data/b.txt", "bee"}};
  const BlockSpec block = publishRelease(files);
  const std::string path = "/r2/t_p.gar";
  const std::string& packet = *fetcher_.file(path);
  const int64_t kept = static_cast<int64_t>(packet.size() / 2);
  const int64_t cut = static_cast<int64_t>(packet.size() * 2 / 5);
  ASSERT_GT(cut, 0);
  const struct {
    const char* what;
    int64_t kept;
    std::vector<Fault> faults;
    std::vector<int64_t> ranges;  // of the packet's requests
    int retries;
  } kCases[] = {
      {"continued", kept, {}, {kept}, 0},
      {"range ignored", kept, {Fault::ignoreRange()}, {kept}, 0},
      {"wrong range", kept, {Fault::wrongRange()}, {kept, 0}, 1},
      {"cut part-way", 0, {Fault::cut(cut)}, {0, cut}, 1},
  };
  for (const auto& c : kCases) {
    const size_t before = fetcher_.requestsOf(path).size();
    fs::remove_all(install_.path() / "data");
    if (c.kept > 0) {
      engine_test::writeBytes("t_p.gar.~nvpart", partialHeaderText(block.size, block.url) +
                                                     packet.substr(0, c.kept));
    }
    fetcher_.fail(path, c.faults);
    Updater& updater = makeUpdater();
    EXPECT_EQ(drive(updater), UPDATER_FINISHED)
        << c.what << ": " << narrow(updater.getErrorText());
    EXPECT_EQ(updater.retriesSpent(), c.retries) << c.what;
    std::vector<fetch_test::Request> asked = fetcher_.requestsOf(path);
    asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(asked.size(), c.ranges.size()) << c.what;
    for (size_t i = 0; i < asked.size(); ++i) {
      EXPECT_EQ(asked[i].rangeStart, c.ranges[i]) << c.what << ", request " << i;
    }
    for (const FileSpec& f : files) {
      EXPECT_EQ(engine_test::readBytes(f.name), engine_test::storedForm(f)) << c.what;
    }
    EXPECT_FALSE(fs::exists("t_p.gar.~nvpart")) << c.what;
  }
}

// Nothing is used before its manifest vouches for it: a version file without
// its manifest, or with one for other bytes, ends the run before any packet
// is asked for; a packet whose bytes are not its manifest line is never
// unpacked, nor is an error page in its place.
TEST_F(FetchRulesTest, TheManifestVouchesForTheVersionFileAndEveryPacket) {
  SKIP_UNLESS_TEST_KEY();
  const std::vector<FileSpec> files = {{"data/a.txt", "alpha"}};
  publishRelease(files);
  const std::string path = "/r2/t_p.gar";
  const std::string other = *fetcher_.file(kVersionPath) + "x";
  const struct {
    const char* what;
    std::string faultPath;
    Fault fault;
    std::u16string error;
    size_t packetRequests;
  } kCases[] = {
      {"no manifest", kVersionManifest, Fault::answer(404, "gone"),
       u"Bad VersionFile! (no manifest)", 0},
      {"manifest of other bytes", kVersionPath, Fault::answer(200, other),
       u"Bad VersionFile! (manifest mismatch)", 0},
      {"packet swapped", path, Fault::answer(200, "GAR swapped bytes"),
       u"fail file update\npacket differs from the manifest\nArchive: t_p.gar", 1},
      {"error page for the packet", path, Fault::answer(200, "<!DOCTYPE html>"), u"no data", 1},
  };
  for (const auto& c : kCases) {
    const size_t before = fetcher_.requestsOf(path).size();
    fetcher_.fail(c.faultPath, {c.fault});
    Updater& updater = makeUpdater();
    EXPECT_EQ(drive(updater), UPDATER_FAILED) << c.what;
    EXPECT_EQ(narrow(updater.getErrorText()), narrow(c.error)) << c.what;
    EXPECT_EQ(updater.retriesSpent(), 0) << c.what;
    EXPECT_EQ(fetcher_.requestsOf(path).size() - before, c.packetRequests) << c.what;
    EXPECT_FALSE(fs::exists("data/a.txt")) << c.what;
    EXPECT_FALSE(fs::exists("t_p.gar.~nvpart")) << c.what;
  }
}

}  // namespace
