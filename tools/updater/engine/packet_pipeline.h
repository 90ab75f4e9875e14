// The packets of one run, from the install list to their rename into place.
// Every entry of the install list is a PacketRecord that moves through named
// stages, and this file is where it moves:
//
//   queued -> fetching -> verifying -> staging -> staged -> committed
//     |          |                        ^         |
//     |          '--> failed              |         '--> failed (its commit)
//     '--> building ----------------------'
//            '--> queued (it could not be built; fetched instead)
//
//   queued     in the install list, not asked for yet
//   building   made from the chunk store on the chunk worker (chunk_packets.h)
//              into its staging files; a packet is built only at the head,
//              so that its seeds are the files the packets before it left
//   fetching   its transfer runs; the body goes through the record's writer
//              chain (size limit -> SHA-256 -> partial file, body_writers.h)
//   verifying  fetched whole; checked against its manifest line
//   staging    handed to the install queue, whose workers unpack it
//   staged     unpacked into staging files and taken back for its commit
//   committed  renamed into place; the record leaves the list
//   failed     its fetch ended the run; for a packet behind the head that end
//              waits in the record until the packets before it are
//              committed, and then ends the run as if its turn had come
//
// Packets are fetched one after the other on the one connection, up to the
// install queue's worker count + 2 from the head on, and committed in
// install-list order. Where a packet's bytes come from: a fetch, or, with a
// verified chunk list that vouches for its files, a build from chunks, which
// joins the others at staging (already checked file by file). The head's
// build and the fetches of the packets after it run side by side, and
// fetches skip the packets that wait to be built; a packet to be built keeps
// its place in the install queue from the moment a later one may be fetched
// (PaketInstallQueue::reserve), so that a later packet that shares a file
// with it is unpacked only after its commit. A packet that could not be
// built is fetched as soon as the connection is free.
//
// The pipeline never changes the run's state or error text itself: each call
// returns a Turn that says what the run makes of it, and the Updater applies
// it (setState, fail), so a packet behind the head never touches the run
// before its turn.
//
// Ownership: the Updater owns one pipeline for its run; the pipeline owns the
// records, their writer chains, the partial downloads and the install queue,
// and borrows the run, the Download (whose transfer it starts and deletes)
// and the wake signal, which must outlive it. Threads: the engine's thread
// only; the writer chains run on the network worker while their transfer
// runs, the install queue's workers unpack.
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_PACKET_PIPELINE_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_PACKET_PIPELINE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "lib/core/status.h"
#include "lib/core/thread_checker.h"
#include "tools/updater/engine/body_writers.h"
#include "tools/updater/engine/download.h"
#include "tools/updater/formats/version_file.h"

class ChunkPackets;
class DiskSpaceCheck;
class HeldBody;
class PaketInstallQueue;
class PartialDownloads;
class ReleaseTrust;
class WakeSignal;
struct RunContext;

// Whether later packets are fetched while the head is built (the default);
// false makes the pipeline wait for the build as it once did, for the
// benchmark's baseline. Set before a run starts.
void setBuildOverlapForTesting(bool overlap);

enum class PacketStage {
  kQueued, kFetching, kBuilding, kVerifying, kStaging, kStaged, kCommitted, kFailed
};

// How a packet's fetch ended the run.
struct PacketEnd {
  bool offline = false;  // the retry budget ran out; else a failure
  Du3::Status reason;    // joined into the run's error text
  // It ended while its fetch ran (not when the fetch was started): the step
  // that applies it returns true.
  bool whileFetching = false;
};

struct PacketRecord {
  Paket paket;
  PacketStage stage = PacketStage::kQueued;
  // Its number in the install queue, from staging on.
  uint64_t sequence = 0;
  // Fetching: where its body goes.
  std::unique_ptr<PacketBodyChain> writers;
  // Failed: how it ends the run.
  PacketEnd end;
  // Whether it is built from chunks: unknown until it comes up; a failed
  // build makes it false.
  std::optional<bool> buildable;
  // Its place is kept in the install queue (it is built, or was to be).
  bool reserved = false;
};

class PacketPipeline {
 public:
  // What a call asks of the run, applied by the Updater in this order.
  struct Turn {
    // Nothing moved: the driver may wait on the wake signal.
    bool waiting = false;
    // A retried fetch's reason, joined into the error text now, so that an
    // offline end still names the last attempt's.
    Du3::Status note;
    // Body bytes of the packets handed to the install queue.
    int64_t fetchedBytes = 0;
    // The head was committed (the run enters UPDATER_PAKET_SAVED), and why
    // it failed when it did.
    bool committed = false;
    Du3::Status commitFailure;
    // The run ends.
    std::optional<PacketEnd> end;
  };

  PacketPipeline(RunContext& run, Download& download, WakeSignal* wake);
  ~PacketPipeline();
  PacketPipeline(const PacketPipeline&) = delete;
  PacketPipeline& operator=(const PacketPipeline&) = delete;

  // The install list, while the version files are read.
  void queueFront(const Paket& paket);
  void queueBack(const std::vector<Paket>& pakets);
  bool empty() const { return records_.empty(); }
  size_t size() const { return records_.size(); }
  // The head, or null.
  const Paket* head() const;
  std::vector<Paket> packets() const;

  // The install list is settled. `trust` (null: nothing to check) judges the
  // fetched packets and must outlive the pipeline; the partial files of
  // packets no longer listed go when `dropStrayPartials`.
  void settle(const ReleaseTrust* trust, bool dropStrayPartials);
  // The head has become the current packet: applies a failed head's end
  // that was found when its fetch was started, else starts the next fetch.
  Turn next();
  // The step of UPDATER_PAKET_DOWNLOAD: a failed head's end, the running
  // fetch, the next fetch, the head's commit.
  Turn step();

  // Asked before each fetched packet is staged (null: nothing to ask); a
  // packet it refuses fails like one its manifest refuses. Must outlive the
  // pipeline.
  void setStagingCheck(const DiskSpaceCheck* check) { stagingCheck_ = check; }

  // The bytes the running fetch continues (its kept bytes).
  int64_t heldOfFetch() const;

  // Packets the verified chunk list vouches for are built from chunks (null:
  // every packet is fetched; a build in progress is cancelled and its packet
  // queued again).
  void setChunkPackets(std::unique_ptr<ChunkPackets> chunks);
  // Bytes the running build fetched, at most its packet's size.
  int64_t heldOfBuild() const;

 private:
  // The records at the front that the install queue holds.
  size_t handedOver() const;
  // The record being fetched (records_.size() for none), and whether the
  // head is being built.
  size_t fetchingAt() const;
  bool building() const;
  // Packets between the head and the last one fetched, the head included.
  static size_t maxInFlight();
  PaketInstallQueue& queue();
  // The head's end when it failed behind the head and its turn has come.
  bool headEndDue(bool whileFetching, Turn* turn) const;

  // Starts the head's build and the next fetch where they may start; true
  // when one did.
  bool pump(Turn* turn);
  // queued -> fetching (or failed).
  void startFetch(size_t at, Turn* turn);
  // Whether the record is built from chunks (asked once).
  bool buildable(PacketRecord& record);
  // Its place in the install queue for a packet staged outside it.
  void reserve(size_t at);
  // queued -> building (the head only); one look at the build: staging, or
  // queued to be fetched when it could not be built. True when it ended.
  void startBuild();
  bool pollBuild(Turn* turn);
  // One look at the running fetch; true unless nothing moved.
  bool pollFetch(size_t at, Turn* turn);
  void finishFetch(PacketRecord& record, size_t at, const Download::Poll& poll, Turn* turn);
  // fetching -> verifying -> staging.
  void handOver(PacketRecord& record, size_t at, Turn* turn);
  // Against its manifest line: by the digest its chain took as the bytes
  // arrived when `kept` (the body is the one the chain kept).
  Du3::Status verify(const PacketRecord& record, HeldBody& body, bool kept) const;
  // staged -> committed (or failed); a resumed packet that fails is fetched
  // whole once more first.
  void commitHead(Turn* turn);
  // The head failed and ends the run: the packets fetched ahead of their
  // turn leave no partial file (the run does not reach them; a packet not
  // fetched in this run keeps what an earlier one left).
  void dropFetchedAhead();
  // Every record back to queued and the install queue emptied.
  void refetchAll(Turn* turn);
  // The fetch of `at` ended the run: at the head now, behind it later.
  void endFetch(size_t at, PacketEnd end, Turn* turn);

  Du3::ThreadChecker thread_{"PacketPipeline"};
  RunContext& run_;
  Download& download_;
  WakeSignal* wake_;
  const ReleaseTrust* trust_ = nullptr;
  const DiskSpaceCheck* stagingCheck_ = nullptr;
  std::deque<PacketRecord> records_;
  std::unique_ptr<PartialDownloads> partials_;
  std::unique_ptr<PaketInstallQueue> queue_;
  std::unique_ptr<ChunkPackets> chunks_;
  uint64_t buildFetchedFrom_ = 0;  // the chunk fetch count when the build began
  uint64_t headSequence_ = 0;  // the head's number in the install queue
};

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_PACKET_PIPELINE_H_
