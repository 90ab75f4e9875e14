// Wall time and peak memory of a fresh install from nginx on loopback, each
// against a baseline measured in the same run:
//
//   engine_install_bench fresh   40 packets of ~1 MiB (~128 MiB unpacked)
//                                against one curl process fetching them plus
//                                one-core `bzip2 -dc` of the same packets
//   engine_install_bench big     1000 packets, 1 GiB unpacked, against the
//                                same packets decompressed by 16 threads alone
//   engine_install_bench overhead  200 packets of 64 bytes: the cost of a
//                                packet beyond its data, next to one curl
//   engine_install_bench flush   the `fresh` install against the same install
//                                with fsync and fdatasync made no-ops
//                                (preloaded), rounds alternating: the cost of
//                                flushing each file before its rename
//   engine_install_bench maxrate 6 packets, 6 MiB on the wire, installed with
//                                a cap of 1024 KiB/s against the time the cap
//                                allows (6 s) and the same install uncapped
//
// Run from anywhere: the signing fixture finds the test keys in the source
// tree it was built from (or under NORVANE_SOURCE_DIR). The install runs in a
// child process (this program again), so that its peak RSS is the engine's
// and not the generator's; the child drives the Updater as the exported check
// does: step after step while it has work, waiting on its wake signal
// otherwise.
#include <bzlib.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_row.h"
#include "tests/engine/release_fixture.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tools/updater/engine/paket_install_queue.h"
#include "tools/updater/engine/updater.h"
#include "tools/updater/formats/scramble.h"
#include "tools/updater/net/http_connection.h"
#include "tools/updater/net/rate_limit.h"
#include "tools/updater/run/run_state.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kVersionPath[] = "/qx58/versions/version.B.X.txt.bin";
constexpr char kUpdaterBytes[] = "bench updater";

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Text-like data that bzip2 packs about 3:1 (words of a fixed vocabulary with
// a little noise), different for every seed.
std::string gameData(size_t n, uint32_t seed) {
  static const std::vector<std::string> words = [] {
    std::mt19937 r(1);
    std::vector<std::string> list;
    for (int i = 0; i < 4096; ++i) {
      std::string w(3 + r() % 7, 'a');
      for (char& c : w) c = static_cast<char>('a' + r() % 26);
      list.push_back(w + " ");
    }
    return list;
  }();
  std::mt19937 r(seed);
  std::string out;
  out.reserve(n + 64);
  while (out.size() < n) {
    if (r() % 100 < 5) {
      for (int i = 0; i < 32; ++i) out.push_back(static_cast<char>(r()));
    } else {
      for (int i = 0; i < 6; ++i) out += words[r() % words.size()];
    }
  }
  out.resize(n);
  return out;
}

struct Release {
  test_support::TempDir www{"bench-install-www"};
  test_support::TempDir work{"bench-install-work"};
  test_support::NginxServer nginx{www.str()};
  std::vector<std::string> urls;       // http://host/path of every packet
  std::vector<fs::path> streams;       // the bzip2 stream of every packet
  size_t largestPaket = 0;
  uint64_t packedBytes = 0;
  uint64_t unpackedBytes = 0;
  std::string error;

  bool make(int pakets, int filesPerPaket, size_t fileSize) {
    if (!nginx.Start(&error)) return false;
    fs::create_directories(work.path() / "bz");
    std::vector<engine_test::BlockSpec> blocks;
    for (int p = 0; p < pakets; ++p) {
      std::vector<engine_test::FileSpec> files;
      for (int f = 0; f < filesPerPaket; ++f) {
        const std::string name =
            "data/p" + std::to_string(p / 100) + "/" + std::to_string(p) + "_" + std::to_string(f) +
            ".dat";
        files.push_back({name, gameData(fileSize, static_cast<uint32_t>(p * 1000 + f + 7))});
        unpackedBytes += fileSize;
      }
      const std::string name = "p" + std::to_string(p) + ".gar";
      const size_t size = engine_test::writePaket(www.path() / "r", "b", name, files);
      if (size == 0) {
        error = "the packet writer failed";
        return false;
      }
      packedBytes += size;
      largestPaket = std::max(largestPaket, size);
      engine_test::BlockSpec block;
      block.url = nginx.hostPort() + "/r/b_" + name;
      block.hash = engine_test::storedHash(files);
      block.size = static_cast<int>(size);
      for (const auto& f : files) block.files.push_back(f.name);
      blocks.push_back(block);
      urls.push_back("http://" + block.url);
      // The same packet as a plain bzip2 stream, for the baselines.
      std::string bytes = engine_test::readBytes(www.path() / "r" / ("b_" + name));
      scramble(bytes.data(), bytes.size(), "b_" + name);
      streams.push_back(work.path() / "bz" / (name + ".bz2"));
      engine_test::writeBytes(streams.back(), bytes.substr(4));
    }
    const std::string text = engine_test::versionFileText(
        engine_test::sha256Hex(kUpdaterBytes), nginx.hostPort() + "/dl/updater.exe", 2, "", blocks);
    if (!engine_test::publishVersionFile(www.path(), kVersionPath, text)) {
      error = "openssl could not sign";
      return false;
    }
    return true;
  }
};

// The install in a child process: wall seconds and peak RSS in KiB.
// `maxRateKib` > 0: with the player's bandwidth cap. With `preload`, the
// child runs with that library preloaded.
bool timedInstall(const Release& release, double* seconds, long* peakKib, int maxRateKib = 0,
                  const char* preload = nullptr) {
  const fs::path dir = release.work.path() / "install";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string port = std::to_string(release.nginx.port());
  const std::string dirText = dir.string();
  const std::string rate = std::to_string(maxRateKib);
  const char* argv[] = {self.c_str(),   "child",      release.nginx.address().c_str(), port.c_str(),
                        dirText.c_str(), rate.c_str(), nullptr};
  std::vector<std::string> env;
  if (preload != nullptr) env.push_back(std::string("LD_PRELOAD=") + preload);
  for (char** e = environ; *e != nullptr; ++e)
    if (preload == nullptr || std::string(*e).rfind("LD_PRELOAD=", 0) != 0) env.push_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, const_cast<char**>(argv), envp.data()) !=
      0) {
    return false;
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  *seconds = secondsSince(start);
  *peakKib = usage.ru_maxrss;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int runChild(const char* address, int port, const char* dir, int maxRateKib) {
  fs::current_path(dir);
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  engine_test::writeBytes("updater.exe", kUpdaterBytes);
  RunContext run;
  run.versionFilePath = kVersionPath;
  setReceiveRateLimit(static_cast<uint64_t>(maxRateKib) * 1024);
  HTTPConnection::startup();
  int32_t state = UPDATER_START;
  {
    Updater updater(run, address, "updater.exe", port);
    if (engine_test::buildWantsManifests()) {
      updater.setManifestKeyForTesting(engine_test::testManifestKeyText());
    }
    const auto start = Clock::now();
    while (secondsSince(start) < 600) {
      const uint64_t seen = updater.wakeSignal().generation();
      if (updater.step()) break;
      state = updater.getState();
      if (state == UPDATER_FINISHED || state == UPDATER_FAILED || state == UPDATER_OFFLINE) break;
      if (updater.isWaiting()) updater.wakeSignal().waitFor(seen, 100);
    }
    state = updater.getState();
    if (state != UPDATER_FINISHED) {
      const std::u16string text = updater.getErrorText();
      std::fprintf(stderr, "install ended in state %d: %s\n", state,
                   std::string(text.begin(), text.end()).c_str());
    }
  }
  HTTPConnection::shutdown();
  return state == UPDATER_FINISHED ? 0 : 1;
}

double timedShell(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return secondsSince(start);
}

// One curl process fetching every packet into `dir`.
double curlAll(const Release& release, const fs::path& dir) {
  fs::create_directories(dir);
  std::string command = "cd '" + dir.string() + "' && curl -s -S";
  for (size_t i = 0; i < release.urls.size(); ++i) {
    command += " -o p" + std::to_string(i) + " '" + release.urls[i] + "'";
  }
  return timedShell(command);
}

// One `bzip2 -dc` after the other (one core), output written beside.
double bzip2OneCore(const Release& release, const fs::path& dir) {
  fs::create_directories(dir);
  std::string command = "cd '" + dir.string() + "' && for f in '" +
                        (release.work.path() / "bz").string() +
                        "'/*.bz2; do bzip2 -dc \"$f\" > \"$(basename \"$f\").out\" || exit 1; done";
  return timedShell(command);
}

// The packets' streams decompressed by `threads` threads, output dropped.
double decompressAlone(const Release& release, int threads) {
  std::vector<std::string> inputs;
  for (const fs::path& p : release.streams) inputs.push_back(engine_test::readBytes(p));
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::vector<char> out(256 << 10);
      for (size_t i = next++; i < inputs.size(); i = next++) {
        bz_stream s{};
        if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) {
          failed = true;
          return;
        }
        s.next_in = inputs[i].data();
        s.avail_in = static_cast<unsigned>(inputs[i].size());
        int rc = BZ_OK;
        while (rc == BZ_OK) {
          s.next_out = out.data();
          s.avail_out = static_cast<unsigned>(out.size());
          rc = BZ2_bzDecompress(&s);
        }
        if (rc != BZ_STREAM_END) failed = true;
        BZ2_bzDecompressEnd(&s);
      }
    });
  }
  for (std::thread& t : pool) t.join();
  return failed ? -1 : secondsSince(start);
}

void printMachine() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = -1;
  std::printf("machine: %u hardware threads, load average %.1f at the start\n",
              std::thread::hardware_concurrency(), load[0]);
}

// Makes the release, prints the machine and the release, and installs it
// once, timed; false (with the reason on stderr) when any step failed.
bool makeAndInstall(Release* release, int pakets, int files, size_t fileSize, double* install,
                    long* peak) {
  if (!release->make(pakets, files, fileSize)) {
    std::fprintf(stderr, "cannot make the release: %s\n", release->error.c_str());
    return false;
  }
  printMachine();
  std::printf("release: %zu packets, %.1f MiB packed, %.1f MiB unpacked\n", release->urls.size(),
              release->packedBytes / 1048576.0, release->unpackedBytes / 1048576.0);
  return timedInstall(*release, install, peak);
}

int runFresh() {
  Release release;
  double install = 0;
  long peak = 0;
  // 40 packets of 4 files of 800 KiB: ~3.2 MiB unpacked, ~1 MiB packed each.
  if (!makeAndInstall(&release, 40, 4, 800 << 10, &install, &peak)) return 1;
  const double curl = curlAll(release, release.work.path() / "curl");
  const double bzip = bzip2OneCore(release, release.work.path() / "bzip2");
  if (curl < 0 || bzip < 0) return 1;
  std::printf("fresh install: %.3f s, peak RSS %.1f MiB\n", install, peak / 1024.0);
  std::printf("curl of the packets: %.3f s, one-core bzip2 -dc: %.3f s, together %.3f s\n", curl,
              bzip, curl + bzip);
  std::printf("ratio install / (curl + bzip2): %.2fx\n", install / (curl + bzip));
  bench::row("fresh install, 40 packets, 125 MiB", "curl of the packets + one-core bzip2 -dc",
             install / (curl + bzip), "<= 1.0x");
  return 0;
}

int runBig() {
  Release release;
  double install = 0;
  long peak = 0;
  // 1000 packets of 4 files of 256 KiB: 1 GiB unpacked.
  if (!makeAndInstall(&release, 1000, 4, 256 << 10, &install, &peak)) return 1;
  const double alone = decompressAlone(release, 16);
  if (alone < 0) return 1;
  const int workers = PaketInstallQueue::defaultWorkers();
  const double bound = (workers + 2) * (release.largestPaket / 1048576.0) + 64;
  std::printf("install: %.3f s, peak RSS %.1f MiB (packets in flight at most %d of up to %.2f MiB, "
              "bound %.1f MiB)\n",
              install, peak / 1024.0, workers + 2, release.largestPaket / 1048576.0, bound);
  std::printf("16-thread decompression alone: %.3f s\n", alone);
  std::printf("ratio install / decompression alone: %.2fx\n", install / alone);
  bench::row("fresh install, 1000 packets, 1 GiB", "16-thread decompression alone",
             install / alone, "<= 1.5x");
  return 0;
}

// The fresh install with its flushes against the same binary whose fsync
// returns at once, in alternating rounds on the installation's own disk
// (the work directory's file system, printed).
int runFlush(int rounds) {
  Release release;
  if (!release.make(40, 4, 800 << 10)) {
    std::fprintf(stderr, "cannot make the release: %s\n", release.error.c_str());
    return 1;
  }
  printMachine();
  std::fflush(stdout);
  std::system(("df -T " + release.work.str() + " | tail -n 1").c_str());
  std::vector<double> flushed, unflushed;
  for (int r = 0; r < rounds; ++r) {
    double seconds = 0;
    long peak = 0;
    if (!timedInstall(release, &seconds, &peak)) return 1;
    flushed.push_back(seconds);
    if (!timedInstall(release, &seconds, &peak, 0, NORVANE_NO_FLUSH_SHIM)) return 1;
    unflushed.push_back(seconds);
    std::printf("round %d: with flushes %.3f s, fsync a no-op %.3f s\n", r + 1, flushed.back(),
                unflushed.back());
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double with = median(flushed), without = median(unflushed);
  std::printf("median: with flushes %.3f s, without %.3f s, ratio %.2fx\n", with, without,
              with / without);
  bench::row("fresh install, 40 packets, with its flushes", "the same install, fsync a no-op",
             with / without, "-");
  return 0;
}

// 200 packets of one 64-byte file: what a packet costs beyond its
// decompression and writing (download round trip, hand-over, commit).
int runOverhead() {
  Release release;
  if (!release.make(200, 1, 64)) {
    std::fprintf(stderr, "cannot make the release: %s\n", release.error.c_str());
    return 1;
  }
  printMachine();
  double install = 0;
  long peak = 0;
  if (!timedInstall(release, &install, &peak)) return 1;
  const double curl = curlAll(release, release.work.path() / "curl");
  if (curl < 0) return 1;
  std::printf("install of %zu tiny packets: %.3f s, %.2f ms per packet\n", release.urls.size(),
              install, install * 1000 / release.urls.size());
  std::printf("one curl process fetching them: %.3f s, %.2f ms per packet\n", curl,
              curl * 1000 / release.urls.size());
  char what[96];
  std::snprintf(what, sizeof what, "install of 200 tiny packets, %.2f ms a packet",
                install * 1000 / release.urls.size());
  bench::row(what, "one curl process fetching them", install / curl, "under 5 ms a packet");
  return 0;
}

// The bandwidth cap: the capped install against the time the cap allows for
// its packets (the version file and manifest, a few KiB, come on top), next
// to the same install uncapped.
int runMaxRate() {
  constexpr int kRateKib = 1024;
  Release release;
  double uncapped = 0;
  long peak = 0;
  // 6 packets of 4 files of 850 KiB: about 1 MiB packed each.
  if (!makeAndInstall(&release, 6, 4, 850 << 10, &uncapped, &peak)) return 1;
  double capped = 0;
  if (!timedInstall(release, &capped, &peak, kRateKib)) return 1;
  const double allowed = static_cast<double>(release.packedBytes) / (kRateKib * 1024.0);
  std::printf("uncapped install: %.3f s\n", uncapped);
  std::printf("install at -maxrate %d: %.3f s for %.2f MiB of packets, which the cap allows in "
              "%.3f s\n",
              kRateKib, capped, release.packedBytes / 1048576.0, allowed);
  std::printf("ratio capped install / allowed time: %.2fx (goal 0.9x-1.5x)\n", capped / allowed);
  bench::row("install of 6 MiB at -maxrate 1024", "the time the cap allows", capped / allowed,
             "0.9x-1.5x");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "fresh";
  if (mode == "child" && argc == 6) {
    return runChild(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]));
  }
  if (mode == "fresh") return runFresh();
  if (mode == "big") return runBig();
  if (mode == "overhead") return runOverhead();
  if (mode == "maxrate") return runMaxRate();
  if (mode == "flush") return runFlush(argc > 2 ? std::max(1, std::atoi(argv[2])) : 5);
  std::fprintf(stderr, "usage: %s fresh|big|overhead|maxrate|flush [rounds]\n", argv[0]);
  return 2;
}
