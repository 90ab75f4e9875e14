// The chunk store of the release mode's -chunks: every file of the new tree
// is cut into content-defined chunks of its plain content, each chunk not yet
// in the store is compressed with zstd and appended to a new pack file, each
// file gets an index of its chunks, and the release gets its plain chunk list
// beside the plain version file. docs/formats.md describes what is written,
// docs/publisher.md how it is published.
//
// Layout under <target>/chunks/ (served from -url + "/chunks"):
//   packs/<sha256>.pack   stored chunks back to back, named by the pack's SHA-256
//   index/<hh>/<sha256>   one file's index, named by its SHA-256
//   catalog               the publisher's record of every stored chunk (not served)
//
// writeChunkStore: main thread only; worker threads are started and joined
// inside the call. ChunkStorePublisher: see there. What is written does not
// depend on the thread count.
#ifndef NORVANE_TOOLS_UPDATER_RELEASE_CHUNK_STORE_H_
#define NORVANE_TOOLS_UPDATER_RELEASE_CHUNK_STORE_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "lib/core/status.h"
#include "tools/updater/release/release_builder.h"

struct Options;

// New packs are closed once they hold this many stored bytes.
inline constexpr uint64_t kChunkPackLimit = uint64_t{64} << 20;

// The zstd level of stored chunks (docs/formats.md has the measurements).
inline constexpr int kChunkCompressionLevel = 3;

// What one run put into the store.
struct ChunkStoreReport {
  uint64_t files = 0, chunks = 0;         // of the release
  uint64_t newChunks = 0, newPlain = 0;   // compressed in this run
  uint64_t newStored = 0, packs = 0;      // bytes and packs written
  uint64_t newIndexes = 0;
  uint64_t wallMs = 0;
};

// One file of the release: its name in the tree and where to read it.
struct ChunkSource {
  std::string name, path;
  std::string hash;  // the release's stored-form hash text ("0" for an empty file)
};

// Brings the store under `storeDir` (with a trailing separator) up to date for
// `files` and writes the plain chunk list to `listPath`, bound to the plain
// version file at `plainVersion` and naming `storeUrl` as the store's address.
// New packs close at `packLimit` stored bytes. Failures come back as "File Error: ..." texts; what was written before a
// failure is never named by a catalog or list.
Du3::Status writeChunkStore(const std::vector<ChunkSource>& files, const std::string& storeDir,
                            const std::string& storeUrl, const std::string& plainVersion,
                            const std::string& listPath, unsigned threads,
                            ChunkStoreReport* report, uint64_t packLimit = kChunkPackLimit);

// The release mode's step: the store of `list` under <-target>chunks/, the
// list at <-new_version>.chunks, one summary line. The store is brought up to
// date on a thread of its own (and `threads` workers) from construction on,
// beside the packets; the list, bound to the finished version file, is
// written by finish(). Made, finished and destroyed on one thread; `options`
// and `list` must not change until finish() returns.
class ChunkStorePublisher {
 public:
  ChunkStorePublisher(const Options& options, const ReleaseList& list, unsigned threads);
  ~ChunkStorePublisher();  // waits for the store's thread
  ChunkStorePublisher(const ChunkStorePublisher&) = delete;
  ChunkStorePublisher& operator=(const ChunkStorePublisher&) = delete;

  // Waits for the store; then, when `publish` (the packets and the version
  // file were written), writes the list and the summary line to `summary`
  // (null: none). The store's failure, or the list's.
  Du3::Status finish(bool publish, std::FILE* summary);

 private:
  struct Work;
  std::unique_ptr<Work> work_;
};

#endif  // NORVANE_TOOLS_UPDATER_RELEASE_CHUNK_STORE_H_
