// Whether a window-mode run fits on the file system of the installation
// directory (the current directory), decided before the first packet byte,
// and checked again before each packet is staged.
//
// What a run holds at most beyond what the disk holds now: the packets are
// installed in list order, and while packet k is being committed, the
// packets from k on that the engine downloads and unpacks ahead
// (`inFlight` of them, k included) may each hold their partial file and
// their staged files at once. Every committed packet leaves its files' new
// sizes less the installed ones its renames replace. Each figure is rounded
// up to the file system's blocks.
//
// The sizes come from what is signed or cheap to read: a packet's body size
// from its manifest line (else the version file, else the server's answer to
// the head request), its staged size from the archive size its first four
// bytes declare (the installer refuses an archive that expands past it, so a
// server cannot make a packet take more than it declared) less its table,
// whose size follows from the signed file names. The first four bytes come
// from the packet's partial file when one is held, else from a request for
// exactly those bytes. No head is fetched once the decision is clear: a run
// that fits even with every unknown packet at the installer's largest
// archive fits; one that does not fit even with every unknown packet at
// nothing does not.
//
// Ownership: the Updater holds one DiskSpaceCheck for its run. Threads: the
// thread that steps the Updater; the network worker only raises the wake
// signal and fills the head sink of the transfer that the check owns.
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_DISK_SPACE_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_DISK_SPACE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/status.h"

class Download;
class LocalizedTexts;
class ReleaseTrust;
class Transfer;
class WakeSignal;
struct Paket;

// One packet of the install list, in bytes as the file system counts them.
struct PacketSpace {
  uint64_t bodyBytes = 0;     // what its partial file still takes beyond what it holds
  int64_t stagedBytes = -1;   // its staged files; -1 while unknown
  uint64_t unknownBound = 0;  // what an unknown packet may take at most
  uint64_t freedBytes = 0;    // the installed files its renames replace
};

// The most the run holds at once beyond the disk's present use, unknown
// staged sizes taken at `unknownAtMost` (their bound) or at nothing.
uint64_t peakBytes(const std::vector<PacketSpace>& pakets, size_t inFlight, bool unknownAtMost);

// The archive size declared by a packet's first four bytes, as served
// (scrambled with its file name). False with fewer than four bytes.
bool declaredArchiveSize(const uint8_t* head, size_t length, std::string_view fileName,
                         uint32_t* archiveSize);

// What a packet with these files takes once staged when its archive
// declares `archiveSize`: the bytes after the table, plus one block for each
// file's last, partly used block.
uint64_t stagedBytesOf(uint32_t archiveSize, const std::vector<std::string>& files,
                       uint64_t blockBytes);

// The refusal of a run that does not fit: the "disk space" text with what is
// needed (%1), what is free (%2) and the directory (%3).
Du3::Status diskSpaceRefusal(const LocalizedTexts& texts, uint64_t needed, uint64_t freeBytes,
                             const std::string& directory);

// Room kept free beyond the plan: the logs, the hash cache, the installed
// release record and what a file system keeps for its own.
inline constexpr uint64_t kDiskSpaceReserve = uint64_t{1} << 20;

class DiskSpaceCheck {
 public:
  enum Progress {
    kIdle,     // nothing to decide (not started, or decided)
    kWaiting,  // a head is on its way: wait for the wake signal
    kWorking,  // more to do at once
    kFits,     // decided: the run fits (once; then kIdle)
    kRefused,  // decided: the run does not fit; the refusal is set (once; then kIdle)
  };

  // `wake` is raised by the head transfers; `texts` give the refusal. Both
  // must outlive the check.
  DiskSpaceCheck(WakeSignal* wake, const LocalizedTexts* texts);
  ~DiskSpaceCheck();
  DiskSpaceCheck(const DiskSpaceCheck&) = delete;
  DiskSpaceCheck& operator=(const DiskSpaceCheck&) = delete;

  // The install list is settled: the sizes that need no request are read
  // (manifest lines, partial files, installed files). `download` gives the
  // proxy for the head requests, `inFlight` how many packets the engine
  // keeps ahead.
  void start(const std::vector<Paket>& list, const ReleaseTrust& trust, const Download& download,
             size_t inFlight);
  // Started and not yet decided: the engine fetches no packet meanwhile.
  bool pending() const { return pending_; }
  // One bounded piece of the decision.
  Progress step(Du3::Status* refusal);

  // Before a downloaded packet is staged: its files, as its archive declares
  // them, still fit in what is free now. Ok, or the refusal.
  Du3::Status beforeStaging(const Paket& paket, const uint8_t* body, size_t length) const;

 private:
  struct Entry;
  bool decide(Du3::Status* refusal);
  void startHead();
  void finishHead();
  void setStaged(size_t index, uint32_t archiveSize);

  WakeSignal* wake_;
  const LocalizedTexts* texts_;
  bool pending_ = false;
  size_t inFlight_ = 1;
  uint64_t blockBytes_ = 4096;
  std::vector<Entry> entries_;
  std::vector<PacketSpace> space_;
  size_t nextHead_ = 0;  // the first entry whose head may still be fetched
  std::string proxyHost_;
  int32_t proxyPort_ = 0;
  class HeadSink;
  std::unique_ptr<HeadSink> sink_;
  std::unique_ptr<Transfer> head_;  // the running head request
  size_t headIndex_ = 0;
};

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_DISK_SPACE_H_
