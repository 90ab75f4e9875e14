// The up-to-date check of a current installation against the time of looking at its files, all in
// one run on the same tree:
//   stat        lstat of every listed file (in this process), and `find -printf '%s %T@'`
//   warm cache  parseVersionFile with the hash cache of a previous run
//   no cache    parseVersionFile reading every file: one thread (the former check) and the pool,
//               against `sha256sum` spread over all cores with `xargs -P`
//   cold        the same with the files' pages dropped from the page cache (posix_fadvise
//               DONTNEED on each file, so other programs' caches stay as they are)
// and the memory the cache holds per file.
//
// With --launcher, the launcher itself is timed as a user starts it: `-check -local version.txt`
// with the hash cache of its previous run, and with -verify.
//
//   bench_check [--files=6000] [--mib=300] [--rounds=3] [--dir=PATH] [--keep] [--launcher=PATH]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_row.h"
#include "lib/platform/file_identity.h"
#include "tools/signer/manifest_writer.h"
#include "tools/updater/engine/file_digests.h"
#include "tools/updater/engine/hash_cache.h"
#include "tools/updater/engine/pending_packets.h"
#include "tools/updater/formats/digest.h"
#include "tools/updater/formats/manifest.h"

namespace fs = std::filesystem;

namespace {

// Writes `path`.manifest for the local version file `text`, signed with the
// test manifest key, which a strict launcher asks for beside a -local file.
// A check fetches no packet, so it lists none.
void writeLocalManifest(const std::string& path, const std::string& text) {
  std::FILE* key = std::fopen(NORVANE_TEST_MANIFEST_SEED_FILE, "rb");
  char seedText[128] = {};
  const bool read = key != nullptr && std::fgets(seedText, sizeof seedText, key) != nullptr;
  if (key != nullptr) std::fclose(key);
  std::string line = read ? seedText : "";
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  ManifestPublicKey seed{}, publicKey{};
  ManifestSecretKey secret{};
  Manifest manifest;
  manifest.versionSha256 = sha256HexOf(text.data(), text.size());
  std::string out;
  if (!parseManifestKeyText(line, &seed) ||
      !manifestKeyPairFromSeed(std::string(seed.begin(), seed.end()), &publicKey, &secret) ||
      !writeManifest(manifest, secret, &out)) {
    std::fprintf(stderr, "no manifest for %s: the launcher's -local runs will fail\n", path.c_str());
    return;
  }
  if (std::FILE* f = std::fopen((path + ".manifest").c_str(), "wb")) {
    std::fwrite(out.data(), 1, out.size(), f);
    std::fclose(f);
  }
}

using Clock = std::chrono::steady_clock;

double secondsOf(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best of `rounds`: the least disturbed run on a shared machine.
double best(int rounds, const std::function<void()>& work) {
  double b = 1e30;
  for (int r = 0; r < rounds; ++r) b = std::min(b, secondsOf(work));
  return b;
}

struct Tree {
  std::vector<std::string> names;
  std::string versionText;
  uint64_t bytes = 0;
};

// Files of random sizes (mean `mib` MiB / `files`, a few large ones among them) in directories of
// 100, listed in packets of 50 whose hashes are the files' combined hash: everything current.
Tree makeTree(size_t files, size_t mib) {
  Tree tree;
  std::mt19937_64 random(42);
  const double mean = double(mib) * 1048576.0 / double(files);
  std::exponential_distribution<double> sizes(1.0 / mean);
  std::vector<uint8_t> block(1 << 20);
  for (auto& b : block) b = static_cast<uint8_t>(random());
  tree.versionText = "MagicVersionFile\r\n0 host/updater.exe\r\n1\r\n\r\nx\r\n\r\n";
  uint8_t sum[32] = {};
  std::string packet;
  for (size_t i = 0; i < files; ++i) {
    const std::string dir = "data/d" + std::to_string(i / 100);
    if (i % 100 == 0) fs::create_directories(dir);
    const std::string name = dir + "/file" + std::to_string(i) + ".bin";
    const size_t size = std::min<size_t>(static_cast<size_t>(sizes(random)), 64u << 20);
    Sha256 sha;
    std::FILE* f = std::fopen(name.c_str(), "wb");
    for (size_t done = 0; done < size;) {
      const size_t n = std::min(block.size(), size - done);
      block[0] = static_cast<uint8_t>(i);  // no two files alike
      block[1] = static_cast<uint8_t>(i >> 8);
      std::fwrite(block.data(), 1, n, f);
      sha.Update(block.data(), n);
      done += n;
    }
    std::fclose(f);
    uint8_t d[32];
    sha.Final(d);
    if (size > 0) {
      for (int k = 0; k < 32; ++k) sum[k] ^= d[k];
    }
    tree.bytes += size;
    tree.names.push_back(name);
    packet += name + "\r\n";
    if (i % 50 == 49 || i + 1 == files) {
      tree.versionText += digestToHex(sum) + " host/p" + std::to_string(i / 50) + ".gar 1\r\n" +
                          packet + "\r\n";
      std::memset(sum, 0, sizeof sum);
      packet.clear();
    }
  }
  return tree;
}

// Parses the version file as the launcher's check does; all packets must come out current.
void check(const Tree& tree, FileDigests* digests) {
  std::string text = tree.versionText;
  const VersionFile f = parseVersionFile(text.data(), digests);
  if (f.bad || !f.pendingPakets.empty()) {
    std::fprintf(stderr, "the tree is not current: %zu pending\n", f.pendingPakets.size());
    std::exit(1);
  }
}

void dropFromPageCache(const Tree& tree) {
  for (const std::string& name : tree.names) {
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }
}

int run(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  size_t files = 6000, mib = 300;
  int rounds = 3;
  bool keep = false;
  fs::path dir;
  std::string launcher;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--files=", 0) == 0) files = std::stoul(a.substr(8));
    if (a.rfind("--mib=", 0) == 0) mib = std::stoul(a.substr(6));
    if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::stoi(a.substr(9)));
    if (a.rfind("--dir=", 0) == 0) dir = a.substr(6);
    if (a == "--keep") keep = true;
    if (a.rfind("--launcher=", 0) == 0) launcher = fs::absolute(a.substr(11)).string();
  }
  if (dir.empty()) dir = fs::temp_directory_path() / ("norvane_bench_check_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::current_path(dir);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

  std::printf("tree: %zu files, %zu MiB at %s; %u cores; load ", files, mib, dir.c_str(), cores);
  std::fflush(stdout);
  run("cut -d' ' -f1-3 /proc/loadavg");
  const Tree tree = makeTree(files, mib);
  // Every file older than the settle time, as in an installation that was not just written.
  std::this_thread::sleep_for(std::chrono::nanoseconds(FileDigests::kSettleNs) +
                              std::chrono::milliseconds(100));

  const double statTime = best(rounds, [&] {
    platform::FileIdentity id;
    for (const std::string& name : tree.names) platform::QueryFileIdentity(name, &id);
  });
  const double findTime = best(rounds, [&] { run("find data -type f -printf '%s %T@\\n' >/dev/null"); });

  // No cache, files in the page cache.
  const double oneThread = best(rounds, [&] {
    FileDigests digests(FileDigests::CacheUse::kNone);
    digests.setThreadsForTesting(1);
    check(tree, &digests);
  });
  const double pool = best(rounds, [&] {
    FileDigests digests(FileDigests::CacheUse::kNone);
    check(tree, &digests);
  });
  const std::string sumCommand = "find data -type f -print0 | xargs -0 -P " +
                                 std::to_string(cores) + " -n 64 sha256sum >/dev/null";
  const double sha256sum = best(rounds, [&] { run(sumCommand); });

  // The run that builds the cache, then runs that use it.
  fs::remove(HashCache::kFileName);
  const double building = secondsOf([&] {
    FileDigests digests(FileDigests::CacheUse::kUse);
    check(tree, &digests);
    digests.save();
  });
  size_t fromCache = 0;
  const double warm = best(rounds, [&] {
    FileDigests digests(FileDigests::CacheUse::kUse);
    check(tree, &digests);
    fromCache = digests.counts().fromCache;
  });
  HashCache cache;
  cache.load(HashCache::kFileName);
  size_t nameBytes = 0;
  for (const std::string& n : tree.names) nameBytes += n.size();
  const double perFile = (double(cache.memoryBytes()) - double(nameBytes)) / double(cache.size());

  // Files not in the page cache.
  dropFromPageCache(tree);
  const double coldOneThread = secondsOf([&] {
    FileDigests digests(FileDigests::CacheUse::kNone);
    digests.setThreadsForTesting(1);
    check(tree, &digests);
  });
  dropFromPageCache(tree);
  const double coldPool = secondsOf([&] {
    FileDigests digests(FileDigests::CacheUse::kNone);
    check(tree, &digests);
  });
  dropFromPageCache(tree);
  const double coldWarmCache = secondsOf([&] {
    FileDigests digests(FileDigests::CacheUse::kUse);
    check(tree, &digests);
  });

  std::printf("bytes: %.1f MiB; cache: %zu entries, %zu from the cache in a warm run\n",
              tree.bytes / 1048576.0, cache.size(), fromCache);
  std::printf("stat of every file (lstat loop):         %8.1f ms\n", statTime * 1e3);
  std::printf("find -printf '%%s %%T@':                   %8.1f ms\n", findTime * 1e3);
  std::printf("check, warm hash cache:                  %8.1f ms   %.2fx stat, %.2fx find\n",
              warm * 1e3, warm / statTime, warm / findTime);
  std::printf("check, no cache, one thread:             %8.1f ms   %.1fx stat\n", oneThread * 1e3,
              oneThread / statTime);
  std::printf("check, no cache, pool:                   %8.1f ms   %.2fx sha256sum -P%u (%.1f ms)\n",
              pool * 1e3, pool / sha256sum, cores, sha256sum * 1e3);
  std::printf("check that builds the cache:             %8.1f ms\n", building * 1e3);
  std::printf("cold pages, no cache, one thread:        %8.1f ms\n", coldOneThread * 1e3);
  std::printf("cold pages, no cache, pool:              %8.1f ms   %.1fx faster\n", coldPool * 1e3,
              coldOneThread / coldPool);
  std::printf("cold pages, warm hash cache:             %8.1f ms\n", coldWarmCache * 1e3);
  std::printf("cache memory: %.1f bytes per file beside its name (%zu bytes of names)\n", perFile,
              nameBytes);
  const std::string treeText = std::to_string(files) + " files / " + std::to_string(mib) + " MiB";
  bench::row(("up-to-date check, warm hash cache, " + treeText).c_str(), "lstat of the same files",
             warm / statTime, "<= 1.3x");
  bench::row(("check without cache, all cores, " + treeText).c_str(),
             "sha256sum on every core", pool / sha256sum, "-");

  if (!launcher.empty()) {
    if (std::FILE* f = std::fopen("version.txt", "wb")) {
      std::fwrite(tree.versionText.data(), 1, tree.versionText.size(), f);
      std::fclose(f);
    }
    writeLocalManifest("version.txt", tree.versionText);
    const std::string command = "'" + launcher +
                                "' -language en -edition E -endowment X -check -local version.txt"
                                " -nohash";
    int status = 0;
    auto start = [&](const std::string& extra) {
      status = run(command + extra + " >/dev/null 2>&1");
    };
    // The launcher's own start and end, with a version file that lists nothing.
    if (std::FILE* f = std::fopen("empty.txt", "wb")) {
      std::fputs("MagicVersionFile\r\n0 host/updater.exe\r\n1\r\n\r\nx\r\n\r\n", f);
      std::fclose(f);
    }
    writeLocalManifest("empty.txt", "MagicVersionFile\r\n0 host/updater.exe\r\n1\r\n\r\nx\r\n\r\n");
    const double empty = best(rounds, [&] {
      run("'" + launcher + "' -language en -edition E -endowment X -check -local empty.txt -nohash"
          " >/dev/null 2>&1");
    });
    fs::remove(HashCache::kFileName);
    const double first = secondsOf([&] { start(""); });
    const int firstStatus = status;
    const double warmRun = best(rounds, [&] { start(""); });
    const double verify = best(rounds, [&] { start(" -verify"); });
    std::printf("launcher -check -local, building the cache: %8.1f ms (status %d)\n", first * 1e3,
                firstStatus);
    std::printf("launcher -check -local, nothing listed:     %8.1f ms (its start and end)\n",
                empty * 1e3);
    std::printf("launcher -check -local, warm hash cache:    %8.1f ms (status %d), %.1f ms above"
                " nothing listed: %.2fx stat, %.2fx find\n",
                warmRun * 1e3, status, (warmRun - empty) * 1e3, (warmRun - empty) / statTime,
                (warmRun - empty) / findTime);
    std::printf("launcher -check -local -verify:             %8.1f ms\n", verify * 1e3);
    bench::row(("launcher -check -local, warm cache, " + treeText).c_str(),
               "lstat of the same files", warmRun / statTime, "<= 1.3x");
  }
  fs::current_path(fs::temp_directory_path());
  if (!keep) fs::remove_all(dir);
  return 0;
}
