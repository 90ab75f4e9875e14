// The packets of a run between their download and their commit: each
// downloaded body is handed over here, prepared (descrambled, decompressed
// into its staging files, checked) by a small pool of worker threads, and
// taken back by the engine in install order to be committed. Packets of
// different bodies are prepared side by side on several cores; a packet that
// stages a file under the same staging name as an earlier packet not yet
// committed waits until that one is, so that the two never share a file.
//
// Ownership: the Updater owns the queue; the queue owns the bodies and the
// prepared packets it holds. Destroying it waits for the workers' current
// packets and removes the staging files of every packet not taken.
//
// Threads: submit(), take(), done() and the destructor on the engine's thread; the
// workers raise `wake` (which must outlive the queue) whenever a packet is
// ready.
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_PAKET_INSTALL_QUEUE_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_PAKET_INSTALL_QUEUE_H_

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "lib/core/thread_checker.h"
#include "lib/core/worker_pool.h"
#include "tools/updater/engine/held_body.h"
#include "tools/updater/engine/paket_install.h"
#include "tools/updater/formats/version_file.h"

class WakeSignal;
class LocalizedTexts;

class PaketInstallQueue {
 public:
  // Up to `workers` threads, started with the first packet. The workers read
  // the user texts of the failures from `texts`, which must outlive the queue
  // (null: the slots' defaults, their keys).
  PaketInstallQueue(WakeSignal* wake, int workers, const LocalizedTexts* texts = nullptr);
  ~PaketInstallQueue();
  PaketInstallQueue(const PaketInstallQueue&) = delete;
  PaketInstallQueue& operator=(const PaketInstallQueue&) = delete;

  // Hands over the downloaded body of `paket`, number `sequence` in install
  // order (numbers rise by one from packet to packet), whose descrambling key
  // is `currentFile`. A body in its partial file is read from there by the
  // worker that unpacks it, and closed once it has.
  void submit(uint64_t sequence, const Paket& paket, std::string currentFile, HeldBody body);
  // Hands over a packet that is refused before it is unpacked, with its
  // failure, or one prepared elsewhere (built from chunks); it is taken like
  // the others.
  void submitPrepared(uint64_t sequence, PreparedPaket prepared);
  // Keeps the place of packet `sequence` in install order before its body
  // or prepared form comes (submit or submitPrepared with the same number
  // fill it): the packets handed over after it that share a file with it
  // wait for it as for any packet before them. For a packet staged outside
  // the queue (built from chunks) while later ones are unpacked.
  void reserve(uint64_t sequence, const Paket& paket);
  // The prepared packet `sequence`, once its preparation has finished: true
  // with *out filled. Its staging files are the caller's now; packets that
  // share a file with it wait until the caller reports it done.
  bool take(uint64_t sequence, PreparedPaket* out);
  // The taken packet `sequence` is committed (or discarded): its staging
  // names are free for the packets after it.
  void done(uint64_t sequence);

  // Packets handed over and not yet taken.
  size_t size() const;

  // Workers for a machine: about one per core, but few enough that their
  // decompression state stays within a few tens of MiB.
  static int defaultWorkers();

 private:
  struct Job {
    uint64_t sequence = 0;
    Paket paket;
    std::string currentFile;
    HeldBody body;
    std::vector<std::string> stagingKeys;  // what its staging names collide on
    bool started = false;
    bool done = false;
    bool taken = false;  // by the engine, which has not reported it committed
    bool reserved = false;  // its place only: not started until submitted
    PreparedPaket prepared;
  };
  void work();
  // When no worker thread could be started: the engine's thread prepares the
  // packets that may start, one after the other.
  void prepareWithoutWorkers();
  // The first job that may start now, or null. Called with lock_ held.
  Job* nextJob();
  // The reserved job `sequence` (its place in install order), else a new one
  // at the end. Called with lock_ held.
  Job& placeFor(uint64_t sequence);

  Du3::ThreadChecker thread_{"PaketInstallQueue"};  // the engine's calls
  WakeSignal* wake_;
  const LocalizedTexts* texts_;
  const int maxWorkers_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::list<Job> jobs_;  // in install order; a Job never moves while it runs
  Du3::WorkerPool workers_;  // started and read on the engine's thread, under lock_
  size_t running_ = 0;  // workers inside a preparation
  bool stopping_ = false;
};

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_PAKET_INSTALL_QUEUE_H_
