// The digests of installed files for one run: every listed file is hashed at
// most once per run (the chain walk parses several version files that list
// the same files), the files of one batch are hashed on a pool of threads,
// and the hash cache lets an unchanged file be judged by its identity alone.
//
// A file's outcome is exactly what reading it gives: usable with its SHA-256,
// or unusable when it is missing, not a regular file (a link is followed, as
// the reader follows it), cannot be opened, or a read fails part-way.
//
// A digest enters the cache only under rules that keep it honest: the file's
// identity was the same before and after reading it, and the file had not
// been changed for kSettleNs before the read began (a change within the same
// timestamp tick during the read would not show in its times). The installer
// may record the digest of the bytes it has just written (noteWritten), which
// is the one way a file written by this run gets a trusted entry.
//
// Ownership and threads: one run owns one FileDigests (the Updater). Every
// call runs on the thread that owns it, the installer's noteWritten too (it
// writes installed files on the engine's thread); debug builds check it.
// hashAll uses its own worker threads, which only read the cache and the
// files, and joins them before it returns.
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_FILE_DIGESTS_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_FILE_DIGESTS_H_

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/core/thread_checker.h"
#include "tools/updater/engine/hash_cache.h"

class FileDigests {
 public:
  enum class CacheUse {
    kNone,     // no cache file at all: everything is read
    kUse,      // read the cache, trust what its rules allow, write it back
    kRebuild,  // full verify: trust nothing, read everything, write a fresh cache
  };
  struct Outcome {
    bool usable = false;
    uint8_t digest[32] = {};
  };

  // Changes younger than this at the start of a read keep the file's digest
  // out of the cache.
  static constexpr int64_t kSettleNs = 2'000'000'000;

  explicit FileDigests(CacheUse use, std::string cachePath = HashCache::kFileName);
  ~FileDigests();
  FileDigests(const FileDigests&) = delete;
  FileDigests& operator=(const FileDigests&) = delete;

  // Finds the outcome of every name not yet known in this run; the names are
  // taken as they are, so callers pass only names that may be read.
  void hashAll(const std::vector<const std::string*>& names);
  // The outcome of a name that hashAll has seen, else null.
  const Outcome* find(const std::string& name) const;

  // The run has just written `name`. With `storedDigest` (the SHA-256 of the
  // exact bytes written) the file is known without reading it and its cache
  // entry is made from those bytes; without, its old outcome and entry go.
  void noteWritten(const std::string& name, const uint8_t* storedDigest);

  // Writes the cache file when something changed; nothing for kNone.
  void save();

  // Counters of the run so far, for benchmarks and tests.
  struct Counts {
    size_t fromCache = 0;
    size_t read = 0;
    size_t unusable = 0;
  };
  Counts counts() const { return counts_; }
  const HashCache& cache() const { return cache_; }
  // Tests and benchmarks shorten the settle time to judge fresh files.
  void setSettleNsForTesting(int64_t ns) { settleNs_ = ns; }
  // Workers of hashAll; 0 (the default) means about the core count.
  void setThreadsForTesting(unsigned threads) { threads_ = threads; }

 private:
  CacheUse use_;
  std::string cachePath_;
  HashCache cache_;
  Du3::ThreadChecker thread_{"FileDigests"};
  std::unordered_map<std::string, Outcome> known_;
  Counts counts_;
  int64_t settleNs_ = kSettleNs;
  unsigned threads_ = 0;
};

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_FILE_DIGESTS_H_
