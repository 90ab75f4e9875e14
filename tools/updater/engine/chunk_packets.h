// Packets built from the chunk store instead of downloaded: for a packet
// whose files the run's verified chunk list all vouches for, each file is
// built (chunk_assembly.h) into the staging file the install queue would have
// unpacked it to, from the installed file of the same name, the files built
// before it in this run, the stash of chunks fetched earlier and the store.
// What comes out is a PreparedPaket that the pipeline commits like an
// unpacked one; a packet that cannot be built is downloaded instead.
//
// Ownership: the packet pipeline owns one ChunkPackets for a run that has a
// verified list; it owns the list, the store source and one worker thread,
// and borrows the wake signal, which must outlive it. Destroying it cancels
// the source and joins the worker: a build in progress stops at its next
// fetch, unit of 4 MiB written or piece of a seed read, and removes its
// staging files; the chunks fetched stay in the stash, as after a kill.
//
// Threads: every call on the engine's thread; the builds and every call of
// the source run on the worker, except ChunkStoreAccess::cancel(), which the
// engine's thread calls. fetchedBytes() may be read from any thread.
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_CHUNK_PACKETS_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_CHUNK_PACKETS_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/core/thread_checker.h"
#include "tools/updater/engine/chunk_assembly.h"
#include "tools/updater/engine/chunk_cut_cache.h"
#include "tools/updater/engine/chunk_formats.h"
#include "tools/updater/engine/paket_install.h"
#include "tools/updater/formats/version_file.h"

class WakeSignal;

// Where the chunk store's files come from: the update server in a run, a
// directory in tests. Called on the ChunkPackets worker, one call at a time,
// and destroyed there once the worker has started; cancel() on the engine's
// thread.
class ChunkStoreAccess {
 public:
  using Deliver = std::function<void(size_t, std::string_view)>;
  virtual ~ChunkStoreAccess() = default;
  // Whole files of the store by their path relative to its address
  // ("index/<hh>/<hex>"), each at most `maxBytes`: deliver(i, bytes) for each
  // one got, in any order. False when it gave up (what was delivered counts).
  virtual bool getFiles(const std::vector<std::string>& paths, size_t maxBytes,
                        const Deliver& deliver) = 0;
  // What a ChunkFetch does (chunk_assembly.h).
  virtual bool getChunks(const std::vector<ChunkRequest>& requests, const Deliver& deliver) = 0;
  // Announces the requests that the next getChunks calls will make, in
  // their order, so that a source may fetch them ahead; it must still serve
  // any other request. Nothing to do for a source that reads no network.
  virtual void expect(const std::vector<ChunkRequest>& requests) { static_cast<void>(requests); }
  // Ends the calls in progress soon and makes later ones give up. Any thread.
  virtual void cancel() = 0;
  // What made the last call that returned false give up, for the log; empty
  // when there is nothing to add.
  virtual std::string lastFailure() const { return std::string(); }
};

// The stash of fetched chunks in the installation directory: kept when a run
// is killed, removed when a run finishes.
inline constexpr char kChunkStashDirectory[] = ".~nvchunks";

class ChunkPackets {
 public:
  // `stashDir` with a trailing separator. `wake` is raised when a build ends.
  ChunkPackets(ChunkList list, std::unique_ptr<ChunkStoreAccess> source, std::string stashDir,
               WakeSignal* wake);
  ~ChunkPackets();
  ChunkPackets(const ChunkPackets&) = delete;
  ChunkPackets& operator=(const ChunkPackets&) = delete;

  // Whether `paket` is built from chunks: the list names each of its files,
  // the listed stored-form digests combine to the packet's hash (so the list
  // vouches for exactly the files the packet holds), and at least one of its
  // files is installed. A packet with nothing installed to build from (a
  // fresh install) is downloaded: its chunks would cost more bytes than the
  // packet (docs/formats.md, "Chunk store").
  bool covers(const Paket& paket) const;

  // Builds `paket` (which covers() accepted), whose file name is
  // `currentFile`, on the worker. One build at a time: the previous one has
  // been taken by poll().
  void start(const Paket& paket, std::string currentFile);
  // The build started last has ended: true, and *out is the prepared packet
  // (its status ok) or, when it could not be built, a status whose text says
  // why (nothing of it is left on the disk then).
  bool poll(PreparedPaket* out);
  bool building() const { return started_; }

  // `paket` was committed as `prepared` (whether built or fetched): its
  // files are at their installed names. The files of a packet built here
  // offer their chunks to every later build of the run, by the cut their
  // index gives, without being read again; a file that a later packet
  // replaced keeps offering them only when its stored-form digest (from
  // `prepared`) is still the one built.
  void committed(const Paket& paket, const PreparedPaket& prepared);

  // Cuts of seeds are taken from and given to `memory` (which must outlive
  // this: the destructor hands it the cuts of a build it cancels); without,
  // every seed is cut anew.
  void setCutMemory(SeedCutMemory* memory) { cuts_ = memory; }

  // Stored bytes fetched from the store (indexes and chunks) so far.
  uint64_t fetchedBytes() const { return fetched_.load(std::memory_order_relaxed); }
  // Plain bytes taken from installed and earlier built files so far.
  uint64_t reusedBytes() const { return reused_.load(std::memory_order_relaxed); }

 private:
  // The cut of an installed file of the run, and the stored-form digest of
  // the file it is the cut of.
  struct Cut {
    std::shared_ptr<const std::vector<CutChunk>> chunks;
    ChunkDigest stored{};
  };
  // Installed files of the run whose cut is known: name -> cut.
  using KnownCuts = std::unordered_map<std::string, Cut>;
  struct Job {
    Paket paket;
    std::string currentFile;
    SeedPlan seeds;   // of its own files
    KnownCuts known;  // of the run's earlier files, a copy for the worker
  };
  struct Built {
    std::string url;  // of the packet
    KnownCuts cuts;   // of its files
  };
  void work();
  PreparedPaket build(Job& job, KnownCuts* cuts);
  // The checked index of each file of the packet, fetched in one call.
  // `reason` and what the source says made it give up.
  std::string withFailure(const std::string& reason) const;
  bool fetchIndexes(const std::vector<const ChunkListEntry*>& entries,
                    std::vector<ChunkIndex>* indexes, std::string* reason);

  Du3::ThreadChecker thread_{"ChunkPackets"};
  const ChunkList list_;
  std::unordered_map<std::string, const ChunkListEntry*> byName_;
  // Used and ended on the worker once it runs; cancelled under lock_.
  std::unique_ptr<ChunkStoreAccess> source_;
  WakeSignal* wake_;
  const std::string stashDir_;

  std::atomic<uint64_t> fetched_{0}, reused_{0};
  std::atomic<bool> cancelled_{false};  // the next file of a build is not begun
  bool started_ = false;  // the engine's: a build is out
  std::mutex lock_;
  std::condition_variable changed_;
  std::optional<Job> job_;                // waiting for the worker
  std::optional<PreparedPaket> result_;   // waiting for poll()
  KnownCuts resultCuts_;                  // of result_'s files
  // The engine's: the packet built last, until its commit, and the files of
  // the run's committed packets built here.
  std::optional<Built> built_;
  KnownCuts known_;
  std::string startedUrl_;  // of the build out
  SeedPlan seedsDone_;                    // the build's, with result_
  SeedCutMemory* cuts_ = nullptr;         // the engine's
  bool stopping_ = false;
  std::thread worker_;
};

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_CHUNK_PACKETS_H_
