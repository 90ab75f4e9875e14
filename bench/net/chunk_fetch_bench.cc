// An update's chunk fetch over a long link, next to one curl process over the
// same link in the same run:
//
//   build/bench/bench/net/chunkfetch_rows [--quick | --full]
//
// A store of 8 files of 8 MiB of incompressible data (every chunk changed:
// 64 MiB of stored chunks in the packs, written as the release mode lays
// them out: each file's chunks together, packs closed at 64 MiB) is served by
// nginx behind the delaying relay of tests/support (25 ms each way: 50 ms
// added round trip, a fresh connection's window of 10 segments doubling per
// round trip up to 4 MiB). The update fetches the 8 indexes with getFiles and
// builds the 8 files with ChunkAssembly, whose fetch callback is the client's
// getChunks (each chunk unpacked, checked and stashed as in a run). The
// baseline is `curl --http1.0` fetching one file of the same size over the
// same relay. Medians of a few rounds; the sweeps show why the client's
// connection count, range cut and gap are what they are. Needs nginx and curl.
#include <spawn.h>
#include <sys/wait.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_row.h"
#include "tests/support/child_process.h"
#include "tests/support/delay_proxy.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tools/updater/engine/chunk_assembly.h"
#include "tools/updater/engine/chunk_formats.h"
#include "tools/updater/engine/chunk_store_client.h"
#include "tools/updater/engine/chunker.h"
#include "tools/updater/formats/digest.h"
#include "tools/updater/formats/scramble.h"
#include "tools/updater/net/http_connection.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 8;
constexpr size_t kFileBytes = size_t{8} << 20;
constexpr uint64_t kPackLimit = uint64_t{64} << 20;
constexpr int kOneWayMs = 25;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

ChunkDigest Sha(const void* data, size_t n) {
  ChunkDigest d{};
  sha256Buffer(data, n, d.data());
  return d;
}

// The published side: entries and indexes of the files, the packs and the
// indexes on disk under <root>/chunks/, and a file of the stored bytes' size
// for curl.
struct Store {
  std::vector<ChunkListEntry> entries;
  std::vector<ChunkIndex> indexes;
  std::vector<std::string> indexPaths;
  uint64_t storedBytes = 0;
};

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    std::fprintf(stderr, "chunkfetch: cannot write %s\n", path.c_str());
    std::exit(1);
  }
  std::fclose(f);
}

Store Publish(const fs::path& root) {
  Store store;
  std::mt19937_64 random(42);
  std::string pack;
  std::vector<std::pair<size_t, size_t>> pending;  // (file, chunk) in the open pack
  auto closePack = [&] {
    if (pack.empty()) return;
    const ChunkDigest name = Sha(pack.data(), pack.size());
    WriteFile(root / "chunks" / chunkPackPath(name), pack);
    for (auto [file, chunk] : pending) {
      ChunkIndex& index = store.indexes[file];
      IndexChunk& c = index.chunks[chunk];
      auto at = std::find(index.packs.begin(), index.packs.end(), name);
      c.pack = static_cast<uint32_t>(at - index.packs.begin());
      if (at == index.packs.end()) index.packs.push_back(name);
    }
    store.storedBytes += pack.size();
    pack.clear();
    pending.clear();
  };
  std::vector<char> stored(ZSTD_compressBound(kMaxChunkBytes));
  for (int f = 0; f < kFiles; ++f) {
    const std::string name = "data/archive" + std::to_string(f) + ".pak";
    std::string plain(kFileBytes, '\0');
    for (size_t i = 0; i + 8 <= plain.size(); i += 8) {
      const uint64_t v = random();
      std::memcpy(plain.data() + i, &v, 8);
    }
    store.indexes.emplace_back();
    ChunkIndex& index = store.indexes.back();
    const auto* bytes = reinterpret_cast<const uint8_t*>(plain.data());
    for (size_t at = 0; at < plain.size();) {
      const size_t length = chunkLength(bytes + at, plain.size() - at);
      const size_t made = ZSTD_compress(stored.data(), stored.size(), bytes + at, length, 3);
      if (pack.size() + made > kPackLimit) closePack();
      index.chunks.push_back(IndexChunk{Sha(bytes + at, length), static_cast<uint32_t>(length), 0,
                                        pack.size(), static_cast<uint32_t>(made)});
      pending.emplace_back(static_cast<size_t>(f), index.chunks.size() - 1);
      pack.append(stored.data(), made);
      at += length;
    }
    index.size = plain.size();
    scramble(plain.data(), plain.size(), name);
    index.stored = Sha(plain.data(), plain.size());
  }
  closePack();
  for (int f = 0; f < kFiles; ++f) {
    const ChunkIndex& index = store.indexes[static_cast<size_t>(f)];
    const std::string text = chunkIndexText(index);
    const ChunkDigest digest = Sha(text.data(), text.size());
    store.indexPaths.push_back(chunkIndexPath(digest));
    WriteFile(root / "chunks" / store.indexPaths.back(), text);
    store.entries.push_back(ChunkListEntry{"data/archive" + std::to_string(f) + ".pak",
                                           index.stored, index.size, digest});
  }
  std::string whole(store.storedBytes, '\0');
  for (size_t i = 0; i + 8 <= whole.size(); i += 8) {
    const uint64_t v = random();
    std::memcpy(whole.data() + i, &v, 8);
  }
  WriteFile(root / "whole.bin", whole);
  return store;
}

bool RunCurl(const std::string& curl, const std::string& url) {
  std::vector<std::string> args = {curl, "--http1.0", "-s", "-f", "-o", "/dev/null", url};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, curl.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct UpdateRun {
  double seconds = 0;
  uint64_t requests = 0, fetched = 0;
  bool ok = false;
};

// The update's fetch: the indexes, then every file built from fetched chunks.
UpdateRun Update(const Store& store, const std::string& address, const fs::path& work,
                 const ChunkStoreClient::Settings& settings, bool announce) {
  fs::remove_all(work);
  fs::create_directories(work);
  UpdateRun run;
  const auto start = Clock::now();
  ChunkStoreClient client(address + "/chunks", "", 0, settings);
  std::vector<std::string> texts(store.indexPaths.size());
  run.ok = client.getFiles(store.indexPaths, kMaxChunkIndexBytes,
                           [&](size_t i, std::string_view b) { texts[i] = std::string(b); });
  std::vector<ChunkIndex> indexes(texts.size());
  for (size_t f = 0; run.ok && f < texts.size(); ++f) run.ok = parseChunkIndex(texts[f], &indexes[f]);
  if (announce) {
    // Every chunk is new here: each file's, sorted as the assembly asks for them.
    std::vector<ChunkRequest> all;
    for (const ChunkIndex& index : indexes) {
      std::vector<ChunkRequest> file;
      for (const IndexChunk& c : index.chunks) {
        file.push_back(ChunkRequest{index.packs[c.pack], c.offset, c.storedLength});
      }
      std::sort(file.begin(), file.end(), [](const ChunkRequest& a, const ChunkRequest& b) {
        return a.pack != b.pack ? a.pack < b.pack : a.offset < b.offset;
      });
      all.insert(all.end(), file.begin(), file.end());
    }
    client.expect(all);
  }
  ChunkAssembly assembly(work.string() + "/stash/");
  for (size_t f = 0; run.ok && f < store.entries.size(); ++f) {
    std::string reason;
    run.ok = assembly.build(store.entries[f], indexes[f],
                            (work / ("staged" + std::to_string(f))).string(), client.fetch(),
                            &reason);
    if (!run.ok) std::fprintf(stderr, "chunkfetch: build failed: %s %s\n", reason.c_str(),
                              client.lastFailure().c_str());
  }
  run.seconds = Since(start);
  run.requests = client.requestsSent();
  run.fetched = client.bytesFetched();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const bool full = argc > 1 && std::string(argv[1]) == "--full";
  const int rounds = full ? 7 : 3;
  const std::string curl = test_support::FindExecutable("curl");
  if (curl.empty()) {
    std::printf("curl not found\n");
    return 77;
  }
  test_support::TempDir root("norvane-chunkfetch");
  const Store store = Publish(root.path() / "www");
  test_support::NginxServer nginx((root.path() / "www").string());
  std::string error;
  if (!nginx.Start(&error)) {
    std::printf("nginx: %s\n", error.c_str());
    return 77;
  }
  test_support::DelayProxy link(nginx.address(), nginx.port(), {kOneWayMs});
  if (!link.Start(&error)) {
    std::printf("relay: %s\n", error.c_str());
    return 77;
  }
  const fs::path work = root.path() / "work";
  fs::create_directories(work);
  fs::current_path(root.path());  // logNet.txt
  HTTPConnection::startup();

  std::printf("%d files, %.1f MiB of stored chunks; link: %d ms added round trip, window 14600 "
              "bytes doubling per round trip up to 4 MiB\n",
              kFiles, store.storedBytes / 1048576.0, 2 * kOneWayMs);
  const std::string url = "http://" + link.hostPort() + "/whole.bin";
  auto curlMedian = [&] {
    std::vector<double> t;
    for (int r = 0; r < rounds; ++r) {
      const auto start = Clock::now();
      if (!RunCurl(curl, url)) std::fprintf(stderr, "chunkfetch: curl failed\n");
      t.push_back(Since(start));
    }
    return Median(t);
  };
  auto updateMedian = [&](const ChunkStoreClient::Settings& s, bool announce, UpdateRun* last) {
    std::vector<double> t;
    for (int r = 0; r < rounds; ++r) {
      *last = Update(store, link.hostPort(), work, s, announce);
      if (!last->ok) return -1.0;
      t.push_back(last->seconds);
    }
    return Median(t);
  };

  // The sweeps: connections, then the range cut, with the other at its default.
  const double curlBefore = curlMedian();
  std::printf("\none curl of %.1f MiB over the link: %.3f s\n", store.storedBytes / 1048576.0,
              curlBefore);
  std::printf("\n%-9s %-12s %-10s %-10s %9s %9s %9s\n", "announced", "connections", "range cut",
              "read-ahead", "seconds", "requests", "x curl");
  auto show = [&](const ChunkStoreClient::Settings& s, bool announce) {
    UpdateRun last;
    const double t = updateMedian(s, announce, &last);
    std::printf("%-9s %-12d %-10s %-10s %9.3f %9llu %9.2f\n", announce ? "yes" : "no",
                s.connections, (std::to_string(s.rangeMax >> 10) + " KiB").c_str(),
                (std::to_string(s.readAhead >> 20) + " MiB").c_str(), t,
                static_cast<unsigned long long>(last.requests), t / curlBefore);
    std::fflush(stdout);
  };
  struct Case {
    bool announce;
    int connections;
    uint64_t cutMiB, aheadMiB;
  };
  const Case cases[] = {
      {false, 16, 4, 64}, {true, 1, 4, 64},  {true, 4, 4, 64},  {true, 8, 4, 64},
      {true, 16, 4, 64},  {true, 32, 4, 64}, {true, 16, 1, 64}, {true, 16, 2, 64},
      {true, 16, 8, 64},  {true, 16, 4, 16}, {true, 16, 4, 32}, {true, 16, 4, 128},
  };
  for (const Case& c : cases) {
    ChunkStoreClient::Settings s;
    s.connections = c.connections;
    s.rangeMax = c.cutMiB << 20;
    s.readAhead = c.aheadMiB << 20;
    show(s, c.announce);
  }

  // Gaps: every other chunk of the first half of the files wanted (the rest
  // at hand), fetched in one announced call with gaps up to 0, 256 KiB or 1 MiB
  // fetched and dropped.
  std::printf("\n%-10s %9s %9s %12s\n", "gap", "seconds", "requests", "MiB fetched");
  for (uint64_t gap : {uint64_t{0}, uint64_t{64} << 10, uint64_t{256} << 10, uint64_t{1} << 20}) {
    std::vector<ChunkRequest> wanted;
    for (size_t f = 0; f < store.indexes.size() / 2; ++f) {
      const ChunkIndex& index = store.indexes[f];
      for (size_t c = 0; c < index.chunks.size(); c += 2) {
        const IndexChunk& chunk = index.chunks[c];
        wanted.push_back(ChunkRequest{index.packs[chunk.pack], chunk.offset, chunk.storedLength});
      }
    }
    std::vector<double> t;
    uint64_t requests = 0, fetched = 0;
    for (int r = 0; r < rounds; ++r) {
      ChunkStoreClient::Settings s;
      s.rangeGap = gap;
      ChunkStoreClient client(link.hostPort() + "/chunks", "", 0, s);
      const auto start = Clock::now();
      client.expect(wanted);
      if (!client.getChunks(wanted, [](size_t, std::string_view) {})) {
        std::fprintf(stderr, "chunkfetch: sparse fetch failed: %s\n", client.lastFailure().c_str());
      }
      t.push_back(Since(start));
      requests = client.requestsSent();
      fetched = client.bytesFetched();
    }
    std::printf("%-10s %9.3f %9llu %12.1f\n", (std::to_string(gap >> 10) + " KiB").c_str(),
                Median(t), static_cast<unsigned long long>(requests), fetched / 1048576.0);
    std::fflush(stdout);
  }

  // The figure: defaults, side by side with curl once more.
  UpdateRun last;
  const double update = updateMedian(ChunkStoreClient::Settings(), true, &last);
  const double curlAfter = curlMedian();
  const double baseline = std::min(curlBefore, curlAfter);
  std::printf("\nupdate (defaults: %d connections, ranges cut at %llu KiB, gaps up to %llu KiB): "
              "%.3f s, %llu requests, %.1f MiB fetched; curl %.3f s / %.3f s\n",
              kChunkStoreConnections, static_cast<unsigned long long>(kChunkRangeMax >> 10),
              static_cast<unsigned long long>(kChunkRangeGap >> 10), update,
              static_cast<unsigned long long>(last.requests), last.fetched / 1048576.0, curlBefore,
              curlAfter);
  if (update < 0) return 1;
  bench::row("update fetching 64 MiB of chunks in 8 files, 50 ms round trip",
             "one curl of the same bytes as one file, same link", update / baseline, "<= 1.5x");
  HTTPConnection::shutdown();
  fs::current_path(fs::temp_directory_path());
  return 0;
}
