// Wall time of an up-to-date check on loopback: from the creation of the
// Updater to the check's answer, against nginx serving a signed version file
// whose packets all match the installation (so every listed file is hashed).
//
//   build/bench/engine/engine_check_bench
//
// Three drivers: the one of the exported check and the window (step after
// step while the engine has work, else a wait on its wake signal), shown as
// a polling period of 0; and fixed polling every 100 ms (the old cadence) and
// every 1 ms, for comparison.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "lib/platform/system.h"
#include "tests/engine/release_fixture.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tools/updater/engine/check_result.h"
#include "tools/updater/engine/updater.h"
#include "tools/updater/net/http_connection.h"
#include "tools/updater/run/run_state.h"

namespace {

namespace fs = std::filesystem;

struct Installation {
  test_support::TempDir install{"bench-install"};
  test_support::TempDir www{"bench-www"};
  test_support::NginxServer nginx{www.str()};
  std::string host;
  bool ready = false;
  std::string error;

  Installation(int paketCount, int filesPerPaket, size_t fileSize) {
    if (!nginx.Start(&error)) return;
    fs::current_path(install.path());
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    engine_test::writeBytes("updater.exe", "bench updater");
    std::string ownHash = engine_test::sha256Hex("bench updater");
    std::vector<engine_test::BlockSpec> blocks;
    for (int p = 0; p < paketCount; ++p) {
      std::vector<engine_test::FileSpec> files;
      for (int f = 0; f < filesPerPaket; ++f) {
        std::string name = "data/p" + std::to_string(p) + "/f" + std::to_string(f) + ".dat";
        files.push_back({name, test_support::PatternBytes(fileSize) + name});
      }
      engine_test::installFiles(install.path(), files);
      engine_test::BlockSpec block;
      block.url = nginx.hostPort() + "/r/p" + std::to_string(p) + ".gar";
      block.hash = engine_test::storedHash(files);
      block.size = 1000;
      for (const auto& f : files) block.files.push_back(f.name);
      blocks.push_back(block);
    }
    std::string text = engine_test::versionFileText(ownHash, nginx.hostPort() + "/dl/updater.exe",
                                                    9, "v8.bin", blocks);
    if (!engine_test::publishVersionFile(www.path(), "/qx58/versions/version.E.X.txt.bin", text)) {
      error = "openssl could not sign";
      return;
    }
    HTTPConnection::startup();
    ready = true;
  }
  ~Installation() { HTTPConnection::shutdown(); }
};

void runCheck(benchmark::State& state, const Installation& site, uint32_t pollMs) {
  RunContext run;  // a check: no window
  run.windowMode = false;
  run.versionFilePath = "/qx58/versions/version.E.X.txt.bin";
  for (auto _ : state) {
    Updater updater(run, site.nginx.address().c_str(), "updater.exe", site.nginx.port());
    int32_t status = -1;
    while (!checkOutcome(updater, &status)) {
      const uint64_t seen = updater.wakeSignal().generation();
      if (updater.step()) break;
      if (checkOutcome(updater, &status)) break;
      if (pollMs > 0) {
        platform::SleepMs(pollMs);
      } else if (updater.isWaiting()) {
        updater.wakeSignal().waitFor(seen, 100);
      }
    }
    if (status != STATUS_UP_TO_DATE) state.SkipWithError("the installation was not up to date");
  }
}

void BM_UpToDateCheck(benchmark::State& state) {
  static Installation site(static_cast<int>(state.range(1)), 20, 4096);
  if (!site.ready) {
    state.SkipWithError(site.error.c_str());
    return;
  }
  runCheck(state, site, static_cast<uint32_t>(state.range(0)));
  state.counters["files"] = static_cast<double>(state.range(1) * 20);
}
// Arguments: polling period in ms (0: the wake signal), packets of 20 files
// of 4 KiB each.
BENCHMARK(BM_UpToDateCheck)
    ->Args({0, 10})
    ->Args({100, 10})
    ->Args({1, 10})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
