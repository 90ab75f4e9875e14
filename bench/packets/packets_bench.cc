// Throughput of installing packets, in bytes of decompressed archive per
// second: the bzip2 stream alone, the scrambler, and whole installs into a
// scratch directory (descramble, decompress, scramble data files, write), with
// and without the check against a signed version-file block.
#include <benchmark/benchmark.h>
#include <bzlib.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tools/updater/engine/paket_install.h"
#include "tools/updater/formats/digest.h"
#include "tools/updater/formats/paket_names.h"
#include "tools/updater/formats/scramble.h"
#include "tools/updater/run/run_state.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kFiles = 16;
constexpr size_t kFileSize = 1 << 20;  // 16 MiB archive in all

// Game-like content: runs of words from a small vocabulary mixed with noise,
// which bzip2 packs to roughly a third.
std::string content(uint32_t seed) {
  // A fixed seed gives the same bytes in every run, so figures stay comparable, while a different
  // seed per file keeps the files distinct.
  std::mt19937 rng(seed);
  static const std::string words[] = {"vertex ",
                                      "texture ",
                                      "0.125 ",
                                      "mesh ",
                                      std::string("\x01\x02\x03\x04", 4),
                                      "level ",
                                      "npc_",
                                      std::string(6, '\0'),
                                      "sound ",
                                      "42 "};
  std::string out;
  while (out.size() < kFileSize) {
    // A quarter of the draws add one random byte and the rest a word of 5.5 bytes on average, so
    // noise is about 6% of the output.
    if (rng() % 4 == 0) {
      out += static_cast<char>(rng());
    } else {
      out += words[rng() % 10];
    }
  }
  // The last word may run past the end; the cut makes each file exactly kFileSize.
  out.resize(kFileSize);
  return out;
}

struct Packet {
  std::vector<uint8_t> payload;  // plain archive
  std::vector<uint8_t> body;     // as downloaded (scrambled)
  Paket paket;
};

// Built once, on the first call, and shared read-only by the benchmarks. They call it before their
// timed loops, so building it is not measured; whoever changes the body in place must copy it
// first.
const Packet& packet() {
  static const Packet p = [] {
    Packet p;
    std::vector<std::string> names, data;
    for (size_t i = 0; i < kFiles; ++i) {
      names.push_back("data/part" + std::to_string(i) + (i % 4 == 0 ? ".dll" : ".pak"));
      data.push_back(content(static_cast<uint32_t>(i)));
    }
    // Offsets count from the start of the archive, so the first file begins after the whole name
    // table. Each entry takes 4 offset bytes, the name and a NUL; the closing entry takes 5. Here
    // that is 10 names of 14 characters and 6 of 15: 5 + 10*19 + 6*20 = 315.
    uint32_t offset = 5;
    for (const auto& n : names) offset += static_cast<uint32_t>(n.size() + 5);
    uint8_t sum[32] = {};
    for (size_t i = 0; i < kFiles; ++i) {
      for (int b = 0; b < 4; ++b) p.payload.push_back(static_cast<uint8_t>(offset >> (8 * b)));
      p.payload.insert(p.payload.end(), names[i].begin(), names[i].end());
      p.payload.push_back(0);
      offset += static_cast<uint32_t>(data[i].size());
      // The hash covers the files as installed, the archive holds them plain, so the scrambling
      // works on a copy.
      std::string stored = data[i];
      if (!isPlainInstallName(names[i])) scramble(stored.data(), stored.size(), names[i]);
      uint8_t d[32];
      sha256Buffer(stored.data(), stored.size(), d);
      // XOR folds the digests into one value that does not depend on the order of the files.
      for (int b = 0; b < 32; ++b) sum[b] ^= d[b];
      p.paket.files.push_back(names[i]);
    }
    // A zero offset and an empty name end the table; these are the 5 bytes that offset started
    // from.
    p.payload.insert(p.payload.end(), 5, 0);
    for (const auto& d : data) p.payload.insert(p.payload.end(), d.begin(), d.end());
    p.paket.hash = digestToHex(sum);
    p.paket.url = "host/r7_patch.gar";

    // bzip2's worst case is 1% growth plus 600 bytes. len goes in as the capacity and comes back
    // as the compressed size, which the second resize trims to.
    unsigned int len = static_cast<unsigned int>(p.payload.size() + p.payload.size() / 100 + 600);
    p.body.resize(4 + len);
    const uint32_t n = static_cast<uint32_t>(p.payload.size());
    std::memcpy(p.body.data(), &n, 4);  // little-endian hosts only, as here
    BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(p.body.data() + 4), &len,
                             reinterpret_cast<char*>(const_cast<uint8_t*>(p.payload.data())), n, 9,
                             0, 30);
    p.body.resize(4 + len);
    // The scramble covers the length prefix too and is keyed by the packet's name, so readers must
    // pass the same name.
    scramble(p.body.data(), p.body.size(), "r7_patch.gar");
    return p;
  }();
  return p;
}

// Makes a fresh directory the process's current one, so that the relative names in the packet land
// there.
class Scratch {
 public:
  Scratch() {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("norvane_bench_" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  ~Scratch() {
    // Leave the directory before deleting it.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }

 private:
  fs::path old_, dir_;
};

void BM_Bzip2Decompress(benchmark::State& state) {
  const Packet& p = packet();
  std::vector<uint8_t> body = p.body;
  // Scrambling again with the same name undoes it; the stream then starts after the 4-byte length.
  scramble(body.data(), body.size(), "r7_patch.gar");
  std::vector<char> out(p.payload.size());
  for (auto _ : state) {
    // Reset on each pass, because the call overwrites len with the size it produced.
    unsigned int len = static_cast<unsigned int>(out.size());
    BZ2_bzBuffToBuffDecompress(out.data(), &len, reinterpret_cast<char*>(body.data() + 4),
                               static_cast<unsigned int>(body.size() - 4), 0, 0);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * p.payload.size());
  state.counters["ratio"] = static_cast<double>(p.payload.size()) / p.body.size();
}
BENCHMARK(BM_Bzip2Decompress)->Unit(benchmark::kMillisecond);

void BM_Scramble(benchmark::State& state) {
  std::vector<uint8_t> data(16 << 20, 7);
  for (auto _ : state) {
    scramble(data.data(), data.size(), "data/part1.pak");
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_Scramble)->Unit(benchmark::kMillisecond);

// A whole downloaded packet: descramble, decompress, check names and signed
// hash (state.range(0) = 1) or names only (0, the local install), write.
void BM_InstallPaket(benchmark::State& state) {
  const Packet& p = packet();
  Scratch scratch;
  std::vector<uint8_t> body;
  const RunContext run;
  for (auto _ : state) {
    state.PauseTiming();
    // The install works on the buffer in place, so each iteration needs a fresh scrambled copy,
    // made off the clock.
    body = p.body;
    state.ResumeTiming();
    Du3::Status status;
    if (state.range(0) == 1) {
      PaketBody b{body.data(), body.size()};
      status = savePaket(run, &b, "r7_patch.gar", p.paket);
    } else {
      // unpackPaket takes a descrambled body, so that step is done here, inside the timing.
      scramble(body.data(), body.size(), "r7_patch.gar");
      status = unpackPaket(run, body.data(), body.size(), nullptr);
    }
    if (!status.ok()) state.SkipWithError("install failed");
  }
  state.SetBytesProcessed(state.iterations() * p.payload.size());
}
BENCHMARK(BM_InstallPaket)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
