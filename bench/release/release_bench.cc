// How long the release command takes for a tree of 300 files and about 5 MB,
// half of it text that compresses well and half bytes that do not: a first
// release (every file hashed, measured by compression and packed into install
// packets) and the next release with ten changed files (every file hashed
// again, the unchanged ones measured and packed again).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "tools/updater/app/run_state.h"
#include "tools/updater/release/release_builder.h"

namespace fs = std::filesystem;

namespace {

// Text and number joined without `"literal" + std::string`, which GCC 12
// flags with a false -Wrestrict at -O2.
std::string join(const char* text, int number) {
  std::string out(text);
  out += std::to_string(number);
  return out;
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
};

void BM_FirstRelease(benchmark::State& state) {
  Tree tree;
  for (auto _ : state) {
    tree.setOptions(1);
    if (!buildRelease()) state.SkipWithError("release failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.bytes));
}
BENCHMARK(BM_FirstRelease)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PatchRelease(benchmark::State& state) {
  Tree tree;
  tree.setOptions(1);
  if (!buildRelease()) state.SkipWithError("release failed");
  for (int i = 0; i < 10; ++i)
    std::ofstream(tree.dir / "src" / join("d", i % 10) / join("f", i), std::ios::app) << "changed";
  for (auto _ : state) {
    tree.setOptions(2);
    if (!buildRelease()) state.SkipWithError("release failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.bytes));
}
BENCHMARK(BM_PatchRelease)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
