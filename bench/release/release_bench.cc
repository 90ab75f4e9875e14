// Release mode speed.
//
// The ratios, each against a baseline run in the same process on the same
// bytes, through the launcher binary as a publisher runs it:
//   first release: 240 files / about 117 MiB of game-like data that bzip2
//     packs to about a third, against one `bzip2 -9` over the same bytes;
//   patch release: a tree of NORVANE_BENCH_PATCH_MIB MiB (default 2048) in
//     files of 256 KiB on average with 1% of them changed, against `sha256sum`
//     over every core (and the same release with -recut, for comparison).
// Each line gives the peak RSS of the release process. Set
// NORVANE_BENCH_NO_RATIOS to skip them, NORVANE_BENCH_RATIO=first or =patch to
// run one of them, NORVANE_BENCH_KEEP to leave the patch release's tree (its
// path is printed) for profiling runs by hand.
//
// Then the benchmarks of the release command on a tree of 300 files and about
// 5 MB, half of it text that compresses well and half bytes that do not: a
// first release and the next release with ten changed files.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_row.h"
#include "bench/release/release_child.h"
#include "tools/updater/release/release_builder.h"
#include "tools/updater/run/run_state.h"

namespace fs = std::filesystem;

namespace {

const ReleaseReporting kQuiet{nullptr, false};

// Text and number joined without `"literal" + std::string`, which GCC 12
// flags with a false -Wrestrict at -O2.
std::string join(const char* text, int number) {
  std::string out(text);
  out += std::to_string(number);
  return out;
}

// Game-like bytes: the shared pool cut at seeded offsets, with the file's
// number written in every 4 KiB, so that no two files are alike.
using release_bench::ReleaseRun;
using release_bench::seconds;

void writeGameFile(const fs::path& file, size_t size, uint32_t seed) {
  fs::create_directories(file.parent_path());
  std::mt19937 rng(seed);
  const std::string& p = release_bench::gamePool();
  std::string content;
  content.reserve(size);
  const std::string mark = std::to_string(seed);
  while (content.size() < size) {
    const size_t start = content.size();
    content.append(p, rng() % (p.size() - 4096), std::min<size_t>(4096, size - start));
    if (content.size() - start > mark.size()) content.replace(start, mark.size(), mark);
  }
  std::ofstream(file, std::ios::binary) << content;
}

// Runs a shell command; its wall time in seconds.
double timed(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return seconds(start);
}

ReleaseRun runRelease(const fs::path& dir, int n, const char* threads, bool recut = false) {
  std::vector<std::string> extra;
  if (threads != nullptr) extra = {"-threads", threads};
  if (recut) extra.push_back("-recut");
  return release_bench::runRelease(dir, n, extra);
}

fs::path scratch(const char* name) {
  const fs::path dir = fs::temp_directory_path() / (std::string(name) + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "out");
  std::ofstream(dir / "version.r0.txt", std::ios::binary)
      << "MagicVersionFile\r\n" + std::string(64, 'e') + " h/updater.exe\r\n0\r\n\r\n\r\n";
  return dir;
}

void firstReleaseRatio() {
  const fs::path dir = scratch("norvane_release_first_");
  // Mostly files of 100 KiB to 700 KiB, every twentieth of a few MiB: 240 files, about 117 MiB.
  std::mt19937 rng(11);
  uint64_t bytes = 0;
  for (int i = 0; i < 240; ++i) {
    const size_t size = i % 20 == 7 ? (2u << 20) + rng() % (2u << 20) : 100000 + rng() % 530000;
    writeGameFile(dir / "src" / join("d", i % 12) / join("f", i), size, 1000 + i);
    bytes += size;
  }
  const double bzip2 = timed("cd '" + dir.string() +
                             "' && find src -type f -print0 | sort -z | xargs -0 cat | bzip2 -9 "
                             "> /dev/null");
  const ReleaseRun one = runRelease(dir, 1, "1");
  const ReleaseRun all = runRelease(dir, 1, nullptr);
  std::printf("first release, %.1f MiB in 240 files, %u threads: %.2f s; one-core bzip2 -9 %.2f s; "
              "ratio %.2fx (goal <= 0.3x); peak RSS %.1f MiB\n",
              bytes / 1048576.0, std::thread::hardware_concurrency(), all.wall, bzip2,
              all.wall / bzip2, all.peakKib / 1024.0);
  std::printf("first release with -threads 1: %.2f s, ratio %.2fx; peak RSS %.1f MiB\n", one.wall,
              one.wall / bzip2, one.peakKib / 1024.0);
  bench::row("first release, 117 MiB in 240 files, every core", "one-core bzip2 -9 of the bytes",
             all.wall / bzip2, "<= 0.3x");
  std::fflush(stdout);
  fs::remove_all(dir);
}

void patchReleaseRatio() {
  const char* mibText = std::getenv("NORVANE_BENCH_PATCH_MIB");
  const uint64_t mib = mibText != nullptr ? std::strtoull(mibText, nullptr, 10) : 2048;
  const fs::path dir = scratch("norvane_release_patch_");
  // Files of 64 KiB to 448 KiB (256 KiB on average: 1,000 files in 250 MiB)
  // until the tree holds `mib` MiB.
  std::mt19937 rng(12);
  uint64_t bytes = 0;
  std::vector<fs::path> files;
  for (int i = 0; bytes < (mib << 20); ++i) {
    const size_t size = (64u << 10) + rng() % (384u << 10);
    files.push_back(dir / "src" / join("d", i % 40) / join("f", i));
    writeGameFile(files.back(), size, 5000 + i);
    bytes += size;
  }
  const ReleaseRun first = runRelease(dir, 1, nullptr);
  // 1% of the files change.
  for (size_t i = 0; i < files.size(); i += 100)
    std::ofstream(files[i], std::ios::binary | std::ios::app) << "patched";
  const double sha = timed("cd '" + dir.string() +
                           "' && find src -type f -print0 | xargs -0 -n 32 -P $(nproc) sha256sum "
                           "> /dev/null");
  const ReleaseRun patch = runRelease(dir, 2, nullptr);
  size_t packets = 0, copied = 0, kept = 0;
  {
    std::ifstream summary(dir / "summary.r2.txt");
    for (std::string line; std::getline(summary, line);) {
      if (line.rfind("packet ", 0) != 0 || line.find(" not kept: ") != std::string::npos) continue;
      ++packets;
      if (line.find(", copied from ") != std::string::npos) ++copied;
      if (line.ends_with(", kept")) ++kept;
    }
  }
  std::printf("patch release, %.1f MiB in %zu files, 1%% changed: %.2f s (first release %.2f s), "
              "%zu of %zu packets kept, %zu copied; sha256sum on every core %.2f s; ratio %.2fx "
              "(goal <= 2.0x); peak RSS %.1f MiB\n",
              bytes / 1048576.0, files.size(), patch.wall, first.wall, kept, packets, copied, sha,
              patch.wall / sha, patch.peakKib / 1024.0);
  std::fflush(stdout);  // before the child's stdout is reopened, which would write it again
  // The same release with every install packet made afresh, for comparison.
  const ReleaseRun recut = runRelease(dir, 2, nullptr, true);
  std::printf("the same patch release with -recut: %.2f s, ratio %.2fx\n", recut.wall,
              recut.wall / sha);
  const std::string what = "patch release, " + std::to_string(mib) + " MiB, 1% of the files changed";
  bench::row(what.c_str(), "sha256sum on every core", patch.wall / sha, "<= 2.0x");
  std::fflush(stdout);
  if (std::getenv("NORVANE_BENCH_KEEP") != nullptr)
    std::printf("tree left in %s\n", dir.c_str());
  else
    fs::remove_all(dir);
}

struct Tree {
  fs::path dir;
  uint64_t bytes = 0;

  Tree() {
    dir = fs::temp_directory_path() / join("norvane_release_bench_", ::getpid());
    fs::remove_all(dir);
    std::mt19937 gen(1);
    for (int i = 0; i < 300; ++i) {
      const fs::path file = dir / "src" / join("d", i % 10) / join("f", i);
      fs::create_directories(file.parent_path());
      std::string content(gen() % 34000, '\0');
      if (i % 2 == 0) {
        for (char& c : content) c = static_cast<char>(gen());
      } else {
        for (size_t k = 0; k < content.size(); ++k) content[k] = "level data of norvane\n"[k % 22];
      }
      std::ofstream(file, std::ios::binary) << content;
      bytes += content.size();
    }
    fs::create_directories(dir / "out");
    std::ofstream(dir / "version.r0.txt", std::ios::binary)
        << "MagicVersionFile\r\n" + std::string(64, 'e') + " h/updater.exe\r\n0\r\n\r\n\r\n";
  }
  ~Tree() { fs::remove_all(dir); }

  void setOptions(int n) {
    Options& options = run.options;
    const std::string prev = std::to_string(n - 1), next = std::to_string(n);
    options.old_version = (dir / ("version.r" + prev + ".txt")).string();
    options.old_hashes = n == 1 ? std::string() : (dir / ("hashes.r" + prev + ".txt")).string();
    options.new_version = (dir / ("version.r" + next + ".txt")).string();
    options.new_hashes = (dir / ("hashes.r" + next + ".txt")).string();
    options.source = (dir / "src").string() + "/";
    options.target = (dir / "out").string() + "/";
    options.tag = "r" + next;
    options.url = "h/dl";
  }

  RunContext run;
};

void BM_FirstRelease(benchmark::State& state) {
  Tree tree;
  for (auto _ : state) {
    tree.setOptions(1);
    if (!buildRelease(tree.run, kQuiet).ok()) state.SkipWithError("release failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.bytes));
}
BENCHMARK(BM_FirstRelease)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PatchRelease(benchmark::State& state) {
  Tree tree;
  tree.setOptions(1);
  if (!buildRelease(tree.run, kQuiet).ok()) state.SkipWithError("release failed");
  for (int i = 0; i < 10; ++i)
    std::ofstream(tree.dir / "src" / join("d", i % 10) / join("f", i), std::ios::app) << "changed";
  for (auto _ : state) {
    tree.setOptions(2);
    if (!buildRelease(tree.run, kQuiet).ok()) state.SkipWithError("release failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.bytes));
}
BENCHMARK(BM_PatchRelease)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (std::getenv("NORVANE_BENCH_NO_RATIOS") == nullptr) {
    const char* only = std::getenv("NORVANE_BENCH_RATIO");
    if (only == nullptr || std::string(only) == "first") firstReleaseRatio();
    if (only == nullptr || std::string(only) == "patch") patchReleaseRatio();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
