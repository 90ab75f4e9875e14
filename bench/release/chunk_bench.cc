// The chunk store's figures, each against a baseline run in the same process:
//   cut parameters: for a few min/average/max triples, the cut's speed on one
//     core, the average chunk, and what a player fetches after 1 MiB of a
//     64 MiB incompressible archive is overwritten and 1 KiB is inserted at
//     the start of a 32 MiB one (the chosen triple is the one in chunker.h);
//   zstd levels: speed and size on game-like data against one-core bzip2 -9;
//   release: a first release with -chunks through the launcher binary against
//     one `bzip2 -9` over the same bytes (goal at most 0.3x), and a patch
//     release with -chunks (what it compresses anew), with peak RSS;
//   delta: a big installed file (256 MiB; --full: 2 GiB) brought to the next
//     release by the chunk assembly, against `cp` of the old file, with its
//     peak RSS (NORVANE_BENCH_APPLY_ONLY=MIB runs only this, at that size).
// The release tree holds 128 MiB (--full: 512 MiB; NORVANE_BENCH_CHUNK_MIB sets
// another size); NORVANE_BENCH_RATIO=release runs the release figures alone,
// NORVANE_BENCH_KEEP leaves their tree for runs by hand. Every ratio is also printed as a row for scripts/bench.sh.
#include <bzlib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_row.h"
#include "bench/release/release_child.h"
#include "tools/updater/engine/chunk_assembly.h"
#include "tools/updater/engine/chunk_cut.h"
#include "tools/updater/engine/chunker.h"
#include "tools/updater/formats/digest.h"
#include "tools/updater/formats/scramble.h"
#include "tools/updater/release/chunk_store.h"

namespace fs = std::filesystem;

namespace {

using release_bench::seconds;

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// Game-like content: the shared pool cut at seeded offsets in pieces of 4 to
// 68 KiB, so that files differ.
std::string gameBytes(size_t n, uint32_t seed) {
  const std::string& pool = release_bench::gamePool();
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    const size_t piece = std::min<size_t>(n - out.size(), 4096 + rng() % 65536);
    out.append(pool, rng() % (pool.size() - piece), piece);
  }
  return out;
}

std::vector<std::string> chunksOf(const std::string& data, const ChunkParameters& p) {
  std::vector<std::string> out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t at = 0; at < data.size();) {
    const size_t length = chunkLength(bytes + at, data.size() - at, p);
    out.push_back(data.substr(at, length));
    at += length;
  }
  return out;
}

void cutParameters() {
  const std::string big = randomBytes(64u << 20, 1), small = randomBytes(32u << 20, 2);
  std::string bigNew = big, smallNew = randomBytes(1024, 3) + small;
  bigNew.replace(20u << 20, 1u << 20, randomBytes(1u << 20, 4));
  // One core hashing the same bytes: the baseline of the cut's speed.
  uint8_t digest[32];
  auto start = std::chrono::steady_clock::now();
  sha256Buffer(big.data(), big.size(), digest);
  const double sha = seconds(start);
  std::printf("cut parameters (64 MiB + 32 MiB incompressible; 1 MiB overwritten, 1 KiB inserted)\n");
  std::printf("  min/avg/max KiB   cut MB/s   vs SHA-256   avg chunk KiB   new bytes to fetch\n");
  const ChunkParameters sets[] = {{8u << 10, 32u << 10, 128u << 10},
                                  {16u << 10, 64u << 10, 256u << 10},
                                  {32u << 10, 128u << 10, 512u << 10},
                                  {64u << 10, 256u << 10, 1024u << 10}};
  for (const ChunkParameters& p : sets) {
    start = std::chrono::steady_clock::now();
    const std::vector<std::string> a = chunksOf(big, p);
    const double cut = seconds(start);
    const std::vector<std::string> b = chunksOf(small, p);
    std::set<std::string> old(a.begin(), a.end());
    old.insert(b.begin(), b.end());
    uint64_t fetch = 0;
    for (const std::string* data : {&bigNew, &smallNew})
      for (const std::string& c : chunksOf(*data, p)) fetch += old.count(c) == 0 ? c.size() : 0;
    std::printf("  %3u/%3u/%4u      %7.0f     %5.2fx       %6.1f        %.2f MiB%s\n", p.min >> 10,
                p.average >> 10, p.max >> 10, big.size() / cut / 1e6, cut / sha,
                (big.size() + small.size()) / 1024.0 / (a.size() + b.size()), fetch / 1048576.0,
                p.max == kChunkParameters.max && p.min == kChunkParameters.min ? "  (chosen)" : "");
    if (p.max == kChunkParameters.max && p.min == kChunkParameters.min)
      bench::row("content-defined cut, one core", "SHA-256 of the same bytes, one core", cut / sha,
                 "-");
  }
  std::fflush(stdout);
}

void zstdLevels() {
  const std::string data = gameBytes(64u << 20, 7);
  std::vector<char> out(ZSTD_compressBound(data.size()));
  auto start = std::chrono::steady_clock::now();
  unsigned int bzSize = static_cast<unsigned int>(out.size());
  BZ2_bzBuffToBuffCompress(out.data(), &bzSize, const_cast<char*>(data.data()),
                           static_cast<unsigned int>(data.size()), 9, 0, 30);
  const double bz = seconds(start);
  std::printf("zstd levels on 64 MiB of game-like data, 64 KiB chunks, one core; bzip2 -9: %.2f s, "
              "%.1f%% of the size\n", bz, 100.0 * bzSize / data.size());
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  const std::vector<std::string> chunks = chunksOf(data, kChunkParameters);
  for (int level : {1, 3, 6, 9, 12}) {
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    size_t total = 0;
    start = std::chrono::steady_clock::now();
    for (const std::string& c : chunks)
      total += ZSTD_compress2(cctx, out.data(), out.size(), c.data(), c.size());
    const double t = seconds(start);
    std::printf("  level %2d: %.2f s (%.3fx bzip2), %.1f%% of the size%s\n", level, t, t / bz,
                100.0 * total / data.size(), level == kChunkCompressionLevel ? "  (chosen)" : "");
    if (level == kChunkCompressionLevel)
      bench::row("zstd of 64 KiB chunks, one core", "bzip2 -9 of the bytes, one core", t / bz, "-");
  }
  ZSTD_freeCCtx(cctx);
  std::fflush(stdout);
}

struct Run : release_bench::ReleaseRun {
  std::string chunkLine;
};

Run release(const fs::path& dir, int n, bool chunks) {
  Run run;
  static_cast<release_bench::ReleaseRun&>(run) =
      release_bench::runRelease(dir, n, chunks ? std::vector<std::string>{"-chunks"}
                                               : std::vector<std::string>{});
  std::ifstream summary(dir / ("summary.r" + std::to_string(n) + ".txt"));
  for (std::string line; std::getline(summary, line);)
    if (line.rfind("chunks:", 0) == 0) run.chunkLine = line;
  return run;
}

void releaseRatio(uint64_t mib) {
  const fs::path dir = fs::temp_directory_path() / ("norvane_chunk_bench_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "out");
  std::ofstream(dir / "version.r0.txt", std::ios::binary)
      << "MagicVersionFile\r\n" + std::string(64, 'e') + " h/updater.exe\r\n0\r\n\r\n\r\n";
  // Files of 100 KiB to 4 MiB, and two archives of an eighth of the tree each.
  std::mt19937 rng(11);
  uint64_t bytes = 0;
  std::vector<fs::path> files;
  for (int i = 0; bytes < (mib << 20); ++i) {
    const size_t size = i < 2 ? (mib << 17) : 100000 + rng() % (4u << 20);
    files.push_back(dir / "src" / ("d" + std::to_string(i % 8)) / ("f" + std::to_string(i) + ".pak"));
    fs::create_directories(files.back().parent_path());
    std::ofstream(files.back(), std::ios::binary) << gameBytes(size, 100 + i);
    bytes += size;
  }
  const auto start = std::chrono::steady_clock::now();
  if (std::system(("cd '" + dir.string() +
                   "' && find src -type f -print0 | sort -z | xargs -0 cat | bzip2 -9 > /dev/null")
                      .c_str()) != 0)
    std::fprintf(stderr, "bzip2 failed\n");
  const double bzip2 = seconds(start);
  const Run plain = release(dir, 1, false);
  fs::remove_all(dir / "out");
  fs::create_directories(dir / "out");
  const Run first = release(dir, 1, true);
  std::printf("first release, %.1f MiB in %zu files, %u threads: without -chunks %.2f s (peak RSS "
              "%.1f MiB), with -chunks %.2f s (peak RSS %.1f MiB); one-core bzip2 -9 %.2f s; "
              "ratio %.3fx (goal <= 0.3x), the chunk store alone %.3fx\n  %s\n",
              bytes / 1048576.0, files.size(), std::thread::hardware_concurrency(), plain.wall,
              plain.peakKib / 1024.0, first.wall, first.peakKib / 1024.0, bzip2,
              first.wall / bzip2, (first.wall - plain.wall) / bzip2, first.chunkLine.c_str());
  const std::string what = "first release with -chunks, " + std::to_string(mib) + " MiB, every core";
  bench::row(what.c_str(), "one-core bzip2 -9 of the bytes", first.wall / bzip2, "<= 0.3x");
  bench::row("the chunk store's share of it", "one-core bzip2 -9 of the bytes",
             (first.wall - plain.wall) / bzip2, "-");
  // 1 MiB overwritten in the first archive, 1 KiB inserted at the start of the second.
  {
    std::fstream f(files[0], std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(mib << 16));
    const std::string patch = randomBytes(1u << 20, 9);
    f.write(patch.data(), static_cast<std::streamsize>(patch.size()));
    std::ifstream in(files[1], std::ios::binary);
    const std::string rest(std::istreambuf_iterator<char>(in), {});
    std::ofstream(files[1], std::ios::binary) << randomBytes(1024, 10) << rest;
  }
  const Run patch = release(dir, 2, true);
  std::printf("patch release, 1 MiB overwritten and 1 KiB inserted in two archives: %.2f s, peak "
              "RSS %.1f MiB\n  %s\n",
              patch.wall, patch.peakKib / 1024.0, patch.chunkLine.c_str());
  std::fflush(stdout);
  if (std::getenv("NORVANE_BENCH_KEEP") != nullptr)
    std::printf("tree left in %s\n", dir.c_str());
  else
    fs::remove_all(dir);
}

// A delta applied to one big file with the chunk assembly: the installed file
// (stored form) as seed, 1 MiB of it overwritten in the new release (or 1 KiB
// inserted at its start, which shifts every chunk), the new chunks fetched
// from a pack on disk. Against `cp` of the old file, which reads the old file
// and writes the new one, run just before on the same files. Once with the
// seed cut by the assembly, once from its cut remembered (as the hash cache
// would give it). Each apply runs in a child so that its peak RSS is its own.
// The apply itself, in a process of its own: the seed at `dir`/installed
// (cut anew, or from the cut at `dir`/cut), the index at `dir`/index, the new
// chunks in `dir`/pack.
int applyChild(const fs::path& dir, const std::string& name, bool fromMemory) {
  ChunkIndex index;
  std::vector<CutChunk> remembered;
  {
    std::ifstream in(dir / "index", std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    if (!parseChunkIndex(text, &index)) {
      std::fprintf(stderr, "the index is refused\n");
      return 1;
    }
    std::ifstream cut(dir / "cut", std::ios::binary);
    for (CutChunk c; cut.read(reinterpret_cast<char*>(&c), sizeof c);) remembered.push_back(c);
  }
  const ChunkListEntry entry{name, index.stored, index.size, {}};
  const auto start = std::chrono::steady_clock::now();
  std::ifstream packFile(dir / "pack", std::ios::binary);
  ChunkAssembly assembly((dir / "stash").string() + "/");
  const bool seeded = fromMemory ? assembly.addSeed(name, (dir / "installed").string(), remembered)
                                 : assembly.addSeed(name, (dir / "installed").string());
  if (!seeded) return 1;
  const double cut = seconds(start);
  std::string reason;
  const bool built = assembly.build(
      entry, index, (dir / "staged").string(),
      [&](const std::vector<ChunkRequest>& requests,
          const std::function<void(size_t, std::string_view)>& deliver) {
        std::string bytes;
        for (size_t i = 0; i < requests.size(); ++i) {
          bytes.resize(requests[i].storedLength);
          packFile.seekg(static_cast<std::streamoff>(requests[i].offset));
          packFile.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
          deliver(i, bytes);
        }
        return true;
      },
      &reason);
  if (!built) std::fprintf(stderr, "build failed: %s\n", reason.c_str());
  std::printf("  seed %s in %.2f s, built in %.2f s; fetched %.2f MiB, reused %.1f MiB\n",
              fromMemory ? "from its remembered cut" : "cut", cut, seconds(start) - cut,
              assembly.fetchedBytes() / 1048576.0, assembly.reusedBytes() / 1048576.0);
  std::fflush(stdout);
  return built ? 0 : 1;
}

void applyDelta(uint64_t mib, bool insert) {
  const fs::path dir = fs::temp_directory_path() / ("norvane_chunk_apply_" + std::to_string(getpid()) +
                                                    (insert ? "_insert" : "_overwrite"));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string name = "data/big.pak";
  const uint64_t size = mib << 20, editAt = insert ? 0 : size / 2;
  // The old file installed (stored form) and the new one in plain, written
  // piece by piece: the benchmark holds no file whole either.
  {
    std::ofstream installed(dir / "installed", std::ios::binary), next(dir / "next", std::ios::binary);
    ScrambleStream key(name);
    for (uint64_t at = 0, n = 0; at < size; at += 16u << 20, ++n) {
      if (at == editAt) next << (insert ? randomBytes(1024, 23) : randomBytes(1u << 20, 22));
      std::string piece = randomBytes(std::min<uint64_t>(size - at, 16u << 20), 21 + 97 * n);
      next.write(piece.data() + (at == editAt && !insert ? 1u << 20 : 0),
                 static_cast<std::streamsize>(piece.size() - (at == editAt && !insert ? 1u << 20 : 0)));
      key.apply(reinterpret_cast<uint8_t*>(piece.data()), piece.size());
      installed.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
  }
  std::vector<CutChunk> remembered;
  if (!ChunkAssembly(dir.string() + "/").addSeed(name, (dir / "installed").string(), &remembered))
    std::fprintf(stderr, "cutting the old file failed\n");
  // The new release: its index, and a pack of the chunks the old file lacks.
  ChunkIndex index;
  {
    std::set<ChunkDigest> old;
    for (const CutChunk& c : remembered) old.insert(c.digest);
    std::ifstream next(dir / "next", std::ios::binary);
    std::ofstream pack(dir / "pack", std::ios::binary);
    std::vector<char> plain(kMaxChunkBytes), stored(ZSTD_compressBound(kMaxChunkBytes));
    uint64_t packed = 0;
    const CutResult cut = cutFile((dir / "next").string(), name, OnDisk::kPlain,
                                  [&](const CutChunk& c, const ScrambleStream&) {
      IndexChunk ic{c.digest, c.length, 0, 0, 1};  // old chunks are never fetched
      if (old.count(c.digest) == 0) {
        next.seekg(static_cast<std::streamoff>(c.offset));
        next.read(plain.data(), c.length);
        ic.storedLength = static_cast<uint32_t>(
            ZSTD_compress(stored.data(), stored.size(), plain.data(), c.length, 1));
        ic.offset = packed;
        pack.write(stored.data(), ic.storedLength);
        packed += ic.storedLength;
      }
      index.chunks.push_back(ic);
    });
    index.packs.push_back(ChunkDigest{});
    index.size = cut.size;
    index.stored = cut.stored;
  }
  fs::remove(dir / "next");
  std::ofstream(dir / "index", std::ios::binary) << chunkIndexText(index);
  std::ofstream(dir / "cut", std::ios::binary)
      .write(reinterpret_cast<const char*>(remembered.data()),
             static_cast<std::streamsize>(remembered.size() * sizeof(CutChunk)));
  const std::string edit = insert ? "1 KiB inserted at the start" : "1 MiB overwritten";
  // One cp of the installed file, the baseline of the figures below: its seconds.
  const auto timedCopy = [&dir] {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(("cp '" + (dir / "installed").string() + "' '" + (dir / "copy").string() +
                     "'")
                        .c_str()) != 0)
      std::fprintf(stderr, "cp failed\n");
    const double took = seconds(start);
    fs::remove(dir / "copy");
    return took;
  };
  for (const bool fromMemory : {false, true}) {
    // Best of three, cp and the apply taking turns: on a shared machine a
    // single write of gigabytes may meet anybody's writeback.
    double cp = 1e9, apply = 1e9;
    long peakKib = 0;
    for (int round = 0; round < 3; ++round) {
      cp = std::min(cp, timedCopy());
      const auto applyStart = std::chrono::steady_clock::now();
      // Spawned without a copy of this process (its peak RSS is its own).
      std::vector<std::string> args = {"/proc/self/exe", "--apply-child", dir.string(), name,
                                       fromMemory ? "1" : "0"};
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      pid_t pid = -1;
      int status = 0;
      struct rusage usage {};
      if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
          wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "applying the delta failed\n");
      apply = std::min(apply, seconds(applyStart));
      peakKib = std::max(peakKib, usage.ru_maxrss);
      fs::remove_all(dir / "staged");
      fs::remove_all(dir / "stash");
    }
    std::printf("delta applied to a %llu MiB file (%s), seed %s: %.2f s; cp of the old file "
                "%.2f s (best of 3 each); ratio %.2fx (goal <= 1.5x); peak RSS %.1f MiB\n",
                static_cast<unsigned long long>(mib), edit.c_str(),
                fromMemory ? "cut remembered" : "cut anew", apply, cp, apply / cp,
                peakKib / 1024.0);
    const std::string what = "delta applied to a " + std::to_string(mib) + " MiB file, " + edit +
                             (fromMemory ? ", cut remembered" : ", seed cut anew") + " (peak RSS " +
                             std::to_string(peakKib / 1024) + " MiB)";
    bench::row(what.c_str(), "cp of the old file", apply / cp, insert ? "-" : "<= 1.5x");
    std::fflush(stdout);
  }
  if (!insert) {
    // The floor under every apply: the built file's stored-form SHA-256, one
    // core over every byte, which no copying saves.
    double cp = 1e9, sha = 1e9;
    for (int round = 0; round < 3; ++round) {
      cp = std::min(cp, timedCopy());
      const auto start = std::chrono::steady_clock::now();
      uint8_t digest[32];
      sha256File((dir / "installed").string(), digest);
      sha = std::min(sha, seconds(start));
    }
    std::printf("SHA-256 of the %llu MiB file, one core: %.2f s; cp %.2f s (best of 3 each); "
                "ratio %.2fx\n",
                static_cast<unsigned long long>(mib), sha, cp, sha / cp);
    const std::string what =
        "SHA-256 of a " + std::to_string(mib) + " MiB file (the built file's check), one core";
    bench::row(what.c_str(), "cp of the file", sha / cp, "-");
  }
  // NORVANE_BENCH_APPLY_KEEP=1 keeps the files for profiling one apply:
  //   chunks_rows --apply-child <dir> data/big.pak 1
  if (const char* keep = std::getenv("NORVANE_BENCH_APPLY_KEEP"); keep == nullptr || *keep != '1')
    fs::remove_all(dir);
  else
    std::printf("kept %s\n", dir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--apply-child")
    return applyChild(argv[2], argv[3], std::string(argv[4]) == "1");
  uint64_t mib = argc > 1 && std::string(argv[1]) == "--full" ? 512 : 128;
  if (const char* text = std::getenv("NORVANE_BENCH_CHUNK_MIB")) mib = std::strtoull(text, nullptr, 10);
  const uint64_t big = mib >= 512 ? 2048 : 256;
  if (const char* only = std::getenv("NORVANE_BENCH_APPLY_ONLY"); only != nullptr && *only != '\0') {
    applyDelta(std::strtoull(only, nullptr, 10), false);
    applyDelta(std::strtoull(only, nullptr, 10), true);
    return 0;
  }
  // The releases first: a child's peak RSS counts what it shared with this
  // process before its exec, which the other figures make large.
  releaseRatio(mib);
  if (const char* only = std::getenv("NORVANE_BENCH_RATIO"); only != nullptr && *only != '\0')
    return 0;  // the release figures alone
  applyDelta(big, false);
  applyDelta(big, true);
  cutParameters();
  zstdLevels();
  return 0;
}
