// Building one file of a release from chunks, into a staging file: each chunk
// of the file's index comes from
//   (a) a seed: an installed file (the old version of the same name, say),
//       cut with the store's parameters, whose chunks are read back from it;
//   (b) a file built earlier in the same run, read back the same way;
//   (c) the stash: stored chunks fetched earlier, in a directory of their own
//       (kept when a run is killed, so the next one need not fetch them again);
//   (d) the fetch callback, which gets every chunk found nowhere else, several
//       at a time; what it delivers is checked and put into the stash first.
// Every chunk fetched or taken from the stash is checked against its SHA-256
// before it is used. Chunks of local files are read back by their cut: one
// that lies at the same offset of a local file whose stored form uses the same
// keystream (the old version of the same name, or any file that is not
// scrambled) has the same stored bytes there and is copied as it is; any
// other is descrambled and scrambled anew at its new offset, in one go. The
// finished file is checked against the list's size and stored-form SHA-256
// (of the very bytes written), which covers every byte taken from a local
// file: a seed changed since its cut, or a wrong remembered cut, fails it. A
// file that fails any check is removed and the build reports why, so that
// the caller can fall back to the packet. The new file is made in units of
// 4 MiB: several threads each read a unit's recoded chunks and bring them
// into form, while the calling thread takes the units in order, reads the
// chunks copied as they are straight into its write buffers and writes them,
// and one more thread hashes the written buffers (1 MiB each, still in the
// cache), so reading, recoding, writing and the hash overlap. Memory: a unit
// buffer for each reading thread and four more, and four write buffers.
//
// A ChunkAssembly belongs to one thread at a time (it starts threads of its
// own and joins them before a call returns); it keeps the paths it was given
// and reads those files again when a chunk of them is wanted (a file changed
// or moved since it was cut fails the checks, so a built file should stay at
// its staging path while later files are built). No file stays open between
// calls. The fetch callback runs on the calling thread.
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_CHUNK_ASSEMBLY_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_CHUNK_ASSEMBLY_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/updater/engine/chunk_cut.h"
#include "tools/updater/engine/chunk_formats.h"
#include "tools/updater/formats/scramble.h"

// One stored chunk to fetch: `storedLength` bytes at `offset` of `pack`.
struct ChunkRequest {
  ChunkDigest pack{};
  uint64_t offset = 0;
  uint32_t storedLength = 0;
};

// Fetches the requests (sorted by pack and offset, so that neighbours can go
// in one range) and hands each one's bytes to `deliver(i, bytes)`, in any
// order; false when it gave up (what was delivered counts). The bytes are
// checked after delivery; a callback needs to check nothing.
using ChunkFetch = std::function<bool(const std::vector<ChunkRequest>& requests,
                                      const std::function<void(size_t, std::string_view)>& deliver)>;

// How many stored bytes one call of the fetch callback asks for at most.
inline constexpr uint64_t kChunkFetchBatch = uint64_t{16} << 20;

class ChunkAssembly {
 public:
  // `stashDir` (with a trailing separator) holds fetched stored chunks,
  // named by the hex digest of their plain bytes; it is made when needed.
  explicit ChunkAssembly(std::string stashDir);

  // Cuts the installed file at `path` (its stored form, installed as
  // `name`) on several threads and offers its chunks. False when it cannot
  // be read. With `cut`, the chunks are also stored there, in file order, to
  // be remembered (see the overload below).
  bool addSeed(const std::string& name, const std::string& path);
  bool addSeed(const std::string& name, const std::string& path, std::vector<CutChunk>* cut);

  // Offers the chunks of an installed file from a cut remembered earlier
  // (chunks in file order, as addSeed or cutOfIndex gave them), without
  // reading the file. A file that changed since then fails the checks of
  // build(), never gives a wrong file; the caller should remember a cut only
  // with the file identity it was taken under, like a stored digest. False
  // (nothing offered) when the chunks do not follow each other from offset 0.
  bool addSeed(const std::string& name, const std::string& path,
               const std::vector<CutChunk>& remembered);

  // The cut of a file built from `index`, in file order.
  static std::vector<CutChunk> cutOfIndex(const ChunkIndex& index);

  // Threads a seed is cut on (default: the cores, at most 8).
  void setThreads(unsigned threads) { threads_ = threads == 0 ? 1 : threads; }

  // Asked before each fetch and each 4 MiB unit that build() writes, and
  // while a seed is cut (from the cutting threads too, so it must be safe to
  // call from any): true ends the call soon, as a failure whose reason is
  // "cancelled" (a build leaves no staging file). Empty: never.
  void setCancel(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }

  // Builds the file of `entry` from `index` (already checked against the
  // list's digest) into `stagingPath`, created anew. True when the file is
  // there and matches the entry; else the staging file is gone and *reason
  // says what failed. A built file offers its chunks to later builds.
  bool build(const ChunkListEntry& entry, const ChunkIndex& index, const std::string& stagingPath,
             const ChunkFetch& fetch, std::string* reason);

  // The requests that build() of `indexes`, in this order, would hand the
  // fetch callback, in the order it would: each file's chunks found neither
  // here nor in the stash nor in a file before it, sorted as fetchMissing
  // sorts them. For announcing them to a fetcher that reads ahead.
  std::vector<ChunkRequest> missing(const std::vector<const ChunkIndex*>& indexes) const;

  // Stored bytes the fetch callback delivered that passed their check, and
  // plain bytes taken from seeds and built files, over the object's life.
  uint64_t fetchedBytes() const { return fetched_; }
  uint64_t reusedBytes() const { return reused_; }

  struct FileCloser {
    void operator()(std::FILE* f) const;
  };

 private:
  // Where the plain bytes of a chunk lie on this machine.
  struct Local {
    size_t file = 0;  // into files_
    uint64_t offset = 0;
    uint32_t length = 0;
  };
  struct LocalFile {
    std::string name, path;
    bool scrambled = false;
    uint32_t keySeed = 0;        // of the keystream, when scrambled
    std::vector<CutChunk> cut;   // in file order
  };
  struct DigestHash {
    size_t operator()(const ChunkDigest& d) const;
  };
  // One stretch of the new file and where its bytes come from: copied as
  // they are from a local file (neighbouring chunks in one piece), read back
  // from a local file in another form, or taken from the stash.
  struct Piece {
    enum class From : uint8_t { kCopy, kLocal, kStash };
    From from = From::kCopy;
    size_t file = SIZE_MAX;  // kCopy, kLocal: into files_
    uint64_t source = 0;     // kCopy, kLocal: offset in that file
    uint64_t to = 0;         // offset in the new file
    uint32_t length = 0;
    const IndexChunk* chunk = nullptr;  // kCopy: the first one
  };
  // A run of pieces that one thread brings into one buffer.
  struct Unit {
    size_t first = 0, end = 0;  // into the pieces
    size_t bytes = 0;
  };
  class Reader;
  class StoredWriter;
  class Pipeline;

  void offer(const std::string& name, const std::string& path, std::vector<CutChunk> chunks);
  // Whether chunk `digest` lies at `offset` of a file whose stored bytes
  // there are those of the file being built; which file, if so.
  bool sameStoredBytes(const std::vector<size_t>& candidates, const ChunkDigest& digest,
                       uint64_t offset, uint32_t length, size_t* file) const;
  // Where each chunk of `index` comes from, in units of at most kUnitBytes.
  void plan(const ChunkListEntry& entry, const ChunkIndex& index, std::vector<Piece>* pieces,
            std::vector<Unit>* units) const;
  // Brings `unit` into the new file's form at `into`; any thread, on its own
  // reader. False (and *reason) when a chunk is nowhere at hand.
  bool fill(const Unit& unit, const std::vector<Piece>& pieces, const std::string& name,
            Reader* reader, uint8_t* into, uint64_t* reused, std::string* reason) const;
  // A chunk of a unit to bring into the new file's form: its stored bytes
  // as read from `source` (SIZE_MAX: plain bytes already), at `at` of the
  // buffer.
  struct Recode {
    const IndexChunk* chunk = nullptr;
    size_t at = 0;
    size_t source = SIZE_MAX;
    uint64_t from = 0, to = 0;  // its offsets in the source and the new file
  };
  // Descrambles and scrambles anew `tasks` (in file order) of a buffer; any
  // thread, on tasks and bytes no other thread touches.
  void recode(Recode* tasks, size_t count, uint8_t* batch, const std::string& name) const;
  bool readStash(const IndexChunk& chunk, std::vector<uint8_t>* plain) const;
  bool fetchMissing(const ChunkIndex& index, const ChunkFetch& fetch, std::string* reason);
  bool storeInStash(const IndexChunk& chunk, std::string_view stored);
  std::string stashPath(const ChunkDigest& digest) const;

  bool isCancelled() const { return cancelled_ && cancelled_(); }

  std::string stashDir_;
  std::function<bool()> cancelled_;
  std::vector<LocalFile> files_;
  std::unordered_map<ChunkDigest, Local, DigestHash> local_;
  uint64_t fetched_ = 0, reused_ = 0;
  unsigned threads_;
};

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_CHUNK_ASSEMBLY_H_
