// An update run that builds one packet from the chunk store and downloads
// the packets after it, over a long link, next to the same run with the
// downloads waiting until the build is done (the pipeline before it fetched
// while building), in the same process:
//
//   build/bench/bench/engine/chunkrun_rows [--quick | --full]
//
// Release 1 installs one archive of incompressible data (64 MiB, --full
// 256 MiB); release 2 overwrites 1 MiB of it (its patch packet is built:
// the installed archive cut, the changed chunks fetched, the new file
// written and checked) and adds 6 packets of one new 4 MiB file each, which
// are downloaded. nginx serves everything, the chunk store included, behind
// the delaying relay of tests/support (25 ms each way, a fresh connection's
// window doubling per round trip). Rounds alternate between the two
// pipelines; medians. Needs nginx and openssl (the version file is signed
// with the test key); a build with other keys prints nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_row.h"
#include "lib/core/logger.h"
#include "tests/engine/release_fixture.h"
#include "tests/support/delay_proxy.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tools/updater/engine/packet_pipeline.h"
#include "tools/updater/engine/updater.h"
#include "tools/updater/net/http_connection.h"
#include "tools/updater/run/run_state.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using engine_test::BlockSpec;
using engine_test::FileSpec;

constexpr char kVersionPath[] = "/qx58/versions/version.C.X.txt.bin";
constexpr char kUpdaterBytes[] = "bench updater";
constexpr size_t kMiB = size_t{1} << 20;
constexpr int kDownloaded = 6;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string noise(size_t n, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = random();
    std::memcpy(&bytes[i], &v, 8);
  }
  return bytes;
}

// One run from release 1 in `dir` to release 2; its wall seconds, or -1.
double timedRun(const std::string& address, int port, const fs::path& dir, bool overlap) {
  fs::current_path(dir);
  ResetUpdaterLogForTesting();
  engine_test::writeBytes("updater.exe", kUpdaterBytes);
  setBuildOverlapForTesting(overlap);
  RunContext run;
  run.windowMode = true;  // the chunk list is asked for by window runs
  run.versionFilePath = kVersionPath;
  Updater updater(run, address.c_str(), "updater.exe", port);
  updater.setManifestKeyForTesting(engine_test::testManifestKeyText());
  const auto start = Clock::now();
  while (secondsSince(start) < 300) {
    const uint64_t seen = updater.wakeSignal().generation();
    if (updater.step()) break;
    const int32_t state = updater.getState();
    if (state == UPDATER_FINISHED || state == UPDATER_FAILED || state == UPDATER_OFFLINE) break;
    if (updater.isWaiting()) updater.wakeSignal().waitFor(seen, 100);
  }
  const double seconds = secondsSince(start);
  if (updater.getState() != UPDATER_FINISHED) {
    const std::u16string text = updater.getErrorText();
    std::fprintf(stderr, "the run ended in state %d: %s\n", updater.getState(),
                 std::string(text.begin(), text.end()).c_str());
    return -1;
  }
  const std::string log = engine_test::readBytes("updater.log");
  if (log.find("downloaded instead") != std::string::npos) {
    std::fprintf(stderr, "the patch was not built:\n%s", log.c_str());
    return -1;
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const bool full = argc > 1 && std::strcmp(argv[1], "--full") == 0;
  if (!engine_test::builtWithTestKey() || !engine_test::buildWantsManifests()) {
    std::printf("skipped: %s (or a legacy build, which asks for no chunk list)\n",
                engine_test::kOtherKeySkip);
    return 0;
  }
  const size_t worldBytes = (full ? 256 : 64) * kMiB;
  const int rounds = full ? 5 : 3;
  test_support::TempDir www("bench-chunkrun-www"), work("bench-chunkrun-work");
  test_support::NginxServer nginx(www.str());
  std::string error;
  if (!nginx.Start(&error)) {
    std::printf("skipped: %s\n", error.c_str());
    return 0;
  }
  test_support::DelayProxy link(nginx.address(), nginx.port(), {25});
  if (!link.Start(&error)) {
    std::printf("skipped: %s\n", error.c_str());
    return 0;
  }
  const std::string host = link.hostPort();

  const FileSpec one{"data/world.pak", noise(worldBytes, 1)};
  FileSpec two = one;
  two.content.replace(worldBytes / 3, kMiB, noise(kMiB, 2));
  std::vector<BlockSpec> blocks = {engine_test::publishPaket(www.path(), host, "r2", "patch.gar", {two})};
  std::vector<FileSpec> release = {two};
  for (int i = 0; i < kDownloaded; ++i) {
    const FileSpec extra{"data/new" + std::to_string(i) + ".pak", noise(4 * kMiB, 10 + i)};
    blocks.push_back(engine_test::publishPaket(www.path(), host, "r2",
                                               "new" + std::to_string(i) + ".gar", {extra}));
    release.push_back(extra);
  }
  for (const BlockSpec& b : blocks) {
    if (b.size <= 0) {
      std::fprintf(stderr, "the packet writer failed\n");
      return 1;
    }
  }
  const std::string text = engine_test::versionFileText(
      engine_test::sha256Hex(kUpdaterBytes), host + "/dl/updater.exe", 2, "", blocks);
  if (!engine_test::publishVersionFile(www.path(), kVersionPath, text) ||
      !engine_test::publishChunks(www.path(), kVersionPath, "chunks", host + "/chunks", {two})) {
    std::fprintf(stderr, "could not sign the release (openssl?)\n");
    return 1;
  }
  const fs::path seed = work.path() / "release1";
  engine_test::installFiles(seed, {one});

  HTTPConnection::startup();
  std::vector<double> overlapped, serial;
  for (int round = 0; round < rounds; ++round) {
    for (const bool overlap : {round % 2 == 0, round % 2 != 0}) {
      const fs::path dir = work.path() / "player";
      fs::current_path(work.path());
      fs::remove_all(dir);
      fs::copy(seed, dir, fs::copy_options::recursive);
      const double seconds = timedRun(link.address(), link.port(), dir, overlap);
      if (seconds < 0) return 1;
      if (round == 0 && overlap) {
        for (const FileSpec& f : release) {
          if (engine_test::readBytes(dir / f.name) != engine_test::storedForm(f)) {
            std::fprintf(stderr, "%s is not release 2's\n", f.name.c_str());
            return 1;
          }
        }
      }
      (overlap ? overlapped : serial).push_back(seconds);
    }
  }
  fs::current_path(work.path());
  HTTPConnection::shutdown();
  setBuildOverlapForTesting(true);

  const double after = median(overlapped), before = median(serial);
  std::printf("release 1 -> 2: one packet built (%zu MiB archive, 1 MiB changed), %d of 4 MiB "
              "downloaded, 50 ms round trip, %d rounds\n",
              worldBytes / kMiB, kDownloaded, rounds);
  std::printf("  downloads while the build runs: %.2f s; after the build: %.2f s\n", after, before);
  bench::row("update: one packet built, 6 downloaded, 50 ms round trip",
             "the same with the downloads after the build", after / before, "-");
  return 0;
}
