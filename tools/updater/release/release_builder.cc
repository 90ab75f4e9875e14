#include "tools/updater/release/release_builder.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "lib/core/text.h"
#include "lib/core/worker_pool.h"
#include "lib/platform/atomic_replace.h"
#include "lib/platform/dir_scan.h"
#include "lib/platform/system.h"
#include "tools/updater/engine/paket_install.h"
#include "tools/updater/formats/digest.h"
#include "tools/updater/formats/paket_names.h"
#include "tools/updater/formats/scramble.h"
#include "tools/updater/release/archive_writer.h"
#include "tools/updater/release/chunk_store.h"
#include "tools/updater/release/hash_list.h"
#include "tools/updater/release/packet_reuse.h"
#include "tools/updater/release/release_progress.h"
#include "tools/updater/release/version_writer.h"
#include "tools/updater/run/run_state.h"

using Du3::Status;
using Du3::StatusCode;

namespace {

constexpr uint64_t kSizeLimit = uint64_t{1} << 32;
// An install packet holds at most this many file bytes (a larger file gets
// a packet of its own), so every packet stays well under the format's 4 GiB
// whatever its files compress to.
constexpr uint64_t kInstallPacketRawLimit = uint64_t{1} << 30;
// Room in the launcher's table limit for the table's end marker.
constexpr uint64_t kInstallPacketTableLimit = kMaxPacketTableBytes - 16;

// Files are hashed in pieces of this size, so that hashing needs no memory of a file's size.
constexpr size_t kHashPiece = 256 * 1024;

// How often the progress line may be redrawn.
constexpr auto kRedrawPeriod = std::chrono::milliseconds(250);

constexpr size_t kNone = std::numeric_limits<size_t>::max();

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Puts a written file in place and reports whether every byte reached it.
bool commitWritten(platform::AtomicReplace* file) {
  if (std::ferror(file->stream())) {
    file->abandon();
    return false;
  }
  return file->commit();
}

bool readWhole(const std::string& path, std::string* out) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return false;
  char block[4096];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, f.get())) > 0) out->append(block, got);
  return !std::ferror(f.get());
}

// A separator alone is what an empty -source or -target value turns into: the
// root directory, which a release must never scan or write into.
bool namesNoDirectory(const std::string& value) {
  return value.empty() || value == "/" || value == "\\";
}

bool hasControlByte(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

// Whether a file can travel in a release: its name must fit the hash list (no
// blanks), the packet table (at most 122 bytes) and the client's rules for
// names it installs; its size must fit the 32-bit sizes of every format.
Status checkCarriable(const std::string& name, const std::string& path, uint64_t size) {
  const auto refused = [](const char16_t* what, const std::string& shown) {
    return Status(StatusCode::kRefused, what + Du3::Latin1ToWide(shown) + u"'");
  };
  if (name.find(' ') != std::string::npos)
    return refused(u"File Error: file name with a blank cannot be listed in a hash list '", path);
  if (name.size() > kMaxReleaseNameLength)
    return refused(u"File Error: file name longer than 122 bytes '", name);
  if (!isSafeInstallName(name))
    return refused(u"File Error: file name that no client would install '", name);
  if (size >= kSizeLimit) {
    return Status(StatusCode::kRefused,
                  u"File Error: file of 4 GiB or more '" + Du3::Latin1ToWide(path) +
                      u"' (packets carry files under 4 GiB; larger ones need the chunk store of "
                      u"delta updates)");
  }
  return Status();
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Whether the link at `path` leads to a place outside the tree whose resolved
// root is `root`. A link that leads nowhere is no danger: nothing is read
// through it.
bool linkLeadsOut(const std::string& root, const std::string& path) {
  std::string target;
  if (!platform::ResolvePath(path, &target)) return false;
  return target.compare(0, root.size(), root) != 0 ||
         (target.size() > root.size() && !isSeparator(target[root.size()]) &&
          !isSeparator(root.back()));
}

// A file reached through a link to somewhere outside the tree would publish
// whatever the link points to (a private key beside the game, say).
Status refuseOutsideLink(const std::string& path) {
  return Status(StatusCode::kRefused, u"File Error: file link leading out of the source tree '" +
                                          Du3::Latin1ToWide(path) + u"'");
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The stored form's hash as hashReleaseFile makes it, read in pieces.
std::string hashStoredForm(const std::string& name, const std::string& path,
                           ByteCounter* progress) {
  const uint32_t size = fileSize(path);
  if (size == 0) return "0";
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return "0";
  const bool scrambled = !isPlainInstallName(name);
  ScrambleStream key(scrambled ? name : std::string());
  Sha256 sha;
  std::vector<uint8_t> piece(std::min<size_t>(size, kHashPiece));
  for (uint32_t left = size; left > 0;) {
    const size_t want = std::min<size_t>(left, piece.size());
    if (std::fread(piece.data(), 1, want, f.get()) != want) return "0";
    if (scrambled) key.apply(piece.data(), want);
    sha.Update(piece.data(), want);
    left -= static_cast<uint32_t>(want);
    if (progress != nullptr) progress->fetch_add(want, std::memory_order_relaxed);
  }
  uint8_t digest[32];
  sha.Final(digest);
  return digestToHex(digest);
}

uint64_t elapsedMs(std::chrono::steady_clock::time_point since) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - since)
                                   .count());
}

// The progress of one run: its counters, and the line they are shown on.
struct RunProgress {
  ReleaseCounters counters;
  ProgressLine line;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  RecentRate rate;

  explicit RunProgress(bool shown) : line(shown) {}
  void draw() {
    ProgressFigures figures = snapshot(counters, elapsedMs(start));
    figures.bytesPerSecond = rate.add(figures.elapsedMs, figures.bytesDone);
    line.draw(progressText(figures));
  }
};

// Runs `work` on `threads` threads and returns when each has returned; the
// calling thread redraws the progress line meanwhile. When no thread can be
// started the calling thread does the work itself.
void runOnThreads(unsigned threads, const std::function<void()>& work, RunProgress* progress) {
  std::mutex mutex;
  std::condition_variable ended;
  unsigned running = 0;
  Du3::WorkerPool pool(threads);
  for (unsigned i = 0; i < threads; ++i) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!pool.add([&] {
          work();
          std::lock_guard<std::mutex> done(mutex);
          --running;
          ended.notify_all();
        }))
      break;  // as many threads as the system gives
    ++running;
  }
  if (pool.size() == 0) work();
  if (progress != nullptr && progress->line.enabled()) {
    std::unique_lock<std::mutex> lock(mutex);
    while (!ended.wait_for(lock, kRedrawPeriod, [&] { return running == 0; })) {
      lock.unlock();
      progress->draw();
      lock.lock();
    }
  }
  pool.join();
  if (progress != nullptr && progress->line.enabled()) progress->draw();
}

struct HashJob {
  std::string name, path;
};

// The stored-form hashes of `jobs`, in their order.
std::vector<std::string> hashAll(const std::vector<HashJob>& jobs, unsigned threads,
                                 RunProgress* progress) {
  std::vector<std::string> hashes(jobs.size());
  std::atomic<size_t> next{0};
  ReleaseCounters& c = progress->counters;
  runOnThreads(static_cast<unsigned>(std::min<size_t>(threads, jobs.size())), [&] {
    for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
      hashes[i] = hashStoredForm(jobs[i].name, jobs[i].path, &c.bytesDone);
      c.hashed.fetch_add(1, std::memory_order_relaxed);
    }
  }, progress);
  return hashes;
}

// A file found by the walk, to be hashed and added.
struct Found {
  std::string relative, path;
  uint32_t size = 0;
};

// The walk of scanSourceTree: collects files not in the list yet, checking
// each as it is met; a file the release cannot carry stops it. A directory
// that could not be read to its end clears *complete and the walk goes on.
Status walkTree(const std::string& base, const std::string& root, const std::string& directory,
                const ReleaseList& list, std::vector<Found>* found, bool* complete) {
  std::vector<platform::DirEntry> entries;
  if (!platform::ListDirectory(base + directory + (directory.empty() ? "" : "/"), &entries))
    *complete = false;
  if (entries.empty()) {
    *complete = false;
    return Status();
  }
  for (const platform::DirEntry& entry : entries) {
    if (entry.hidden || entry.system || entry.is_special) continue;
    const std::string relative = directory.empty() ? entry.name : directory + "/" + entry.name;
    if (entry.is_directory) {
      // Covers "." and ".." too. A linked directory may point back up the tree.
      if (entry.name[0] == '.' || entry.is_link) continue;
      Status walked = walkTree(base, root, relative, list, found, complete);
      if (!walked.ok()) return walked;
      continue;
    }
    if (list.names.count(relative) != 0) continue;  // listed by the previous hash list
    const std::string path = base + relative;
    Status carriable = checkCarriable(relative, path, entry.size);
    if (!carriable.ok()) return carriable;
    if (entry.is_link && linkLeadsOut(root, path)) return refuseOutsideLink(path);
    found->push_back(Found{relative, path, static_cast<uint32_t>(entry.size)});
  }
  return Status();
}

std::string resolvedRoot(const std::string& base) {
  std::string root;
  // A tree that cannot be resolved cannot be walked either; no link then leads out of it.
  if (!platform::ResolvePath(base.empty() ? "." : base, &root)) return std::string(1, '\0');
  return root;
}

Status scanWithProgress(const std::string& base, const std::string& directory, ReleaseList* list,
                        unsigned threads, RunProgress* progress, bool* complete) {
  std::vector<Found> found;
  bool read = true;
  Status walked = walkTree(base, resolvedRoot(base), directory, *list, &found, &read);
  if (!walked.ok()) return walked;
  if (complete != nullptr) *complete = read;
  std::vector<HashJob> jobs;
  jobs.reserve(found.size());
  for (const Found& f : found) {
    jobs.push_back(HashJob{f.relative, f.path});
    progress->counters.bytesTotal += f.size;
  }
  progress->counters.toHash += static_cast<uint32_t>(jobs.size());
  const std::vector<std::string> hashes = hashAll(jobs, threads, progress);
  for (size_t i = 0; i < found.size(); ++i)
    addReleaseEntry(list, hashes[i], found[i].relative, true, found[i].size);
  return Status();
}

// Compressed sizes that stand for measured ones, by file name.
using SizeEstimates = std::unordered_map<std::string, uint32_t>;

// A packet's or a measure's size, or its failure; empty while it is not made
// (a packet after one that failed, a file the cut took whole with a copied
// packet).
using Outcome = std::optional<Du3::StatusOr<uint32_t>>;

// The size that the cut and the version file take: 0 for a failure and for
// an outcome not made, as for a file with nothing to measure.
uint32_t sizeOf(const Outcome& outcome) { return outcome && outcome->ok() ? **outcome : 0; }

// Puts the failure of `outcome`, if it holds one, into `failure`.
void takeFailure(const Outcome& outcome, Status* failure) {
  if (outcome && !outcome->ok()) *failure = outcome->status();
}

// One packet of the run: the patch packet first, then the install packets by
// number.
struct PacketJob {
  std::string name;             // "patch.gar", "install_N.gar"
  std::vector<size_t> entries;  // into the release list, in packet order
  Outcome outcome;              // empty until packed
  bool started = false;
  const PreviousPacket* previous = nullptr;  // copied from this packet of the previous release
};

// Measures the unchanged files and packs every packet on a pool of threads.
// The cut into install packets follows the measured sizes in list order, as a
// single thread makes it; a packet is packed as soon as it is cut, before more
// files are measured. Where a packet of the previous release starts at the
// same file with the same files, the cut takes it whole without measuring and
// the packet is copied; files that no such packet holds are measured ahead,
// the others only when the cut reaches them. A file with a size estimate (see
// estimateSizes) is not measured: the cut takes the estimate. Nothing of a
// file is kept between its measurement and its packing; the compressors are
// the block pool's (threads + 2 blocks at most), so memory stays at about one
// compressor and its buffers per thread.
class PacketWork {
 public:
  PacketWork(const ReleaseList& list, std::string source, std::string target, std::string tag,
             const std::vector<PreviousPacket>* previous, unsigned threads,
             ReleaseCounters* counters, const KeptPackets* kept, Bzip2Pool* blocks,
             const SizeEstimates* estimates = nullptr)
      : list_(list),
        source_(std::move(source)),
        target_(std::move(target)),
        tag_(std::move(tag)),
        counters_(counters),
        window_(2 * static_cast<size_t>(threads)),
        kept_(kept),
        blocks_(blocks) {
    PacketJob patch{"patch.gar", {}, {}, false, nullptr};
    for (size_t i = 0; i < list.entries.size(); ++i) {
      if (list.entries[i].changed)
        patch.entries.push_back(i);
      else if (kept == nullptr || kept->held.empty() || !kept->held[i])
        install_.push_back(i);
    }
    packets_.push_back(std::move(patch));
    measures_.resize(install_.size());
    taken_.assign(install_.size(), false);
    copyAt_.assign(install_.size(), nullptr);
    std::vector<bool> covered(install_.size(), false);
    if (previous != nullptr) {
      std::unordered_map<std::string, const PreviousPacket*> byFirst;
      for (const PreviousPacket& p : *previous) byFirst.emplace(p.names.front(), &p);
      for (size_t i = 0; i < install_.size(); ++i) {
        const auto found = byFirst.find(list.entries[install_[i]].name);
        if (found == byFirst.end() || !sameFiles(i, *found->second)) continue;
        copyAt_[i] = found->second;
        for (size_t k = 0; k < found->second->names.size(); ++k) covered[i + k] = true;
      }
    }
    for (size_t i = 0; i < install_.size(); ++i)
      if (!covered[i]) ahead_.push_back(i);
    if (estimates != nullptr) takeEstimates(*estimates);
    cut();
  }

  // The loop of each thread; returns when no work is left for it.
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      size_t i = kNone;
      if (failedAt_ == kNone && nextPack_ < packets_.size()) {
        pack(nextPack_++, lock);
      } else if (failedAt_ == kNone && (i = nextMeasure()) != kNone) {
        taken_[i] = true;
        const std::string path = source_ + list_.entries[install_[i]].name;
        lock.unlock();
        Du3::StatusOr<uint32_t> outcome = measureCompressed(path, &counters_->bytesDone, blocks_);
        counters_->measured.fetch_add(1, std::memory_order_relaxed);
        lock.lock();
        measures_[i] = std::move(outcome);
        cut();
        changed_.notify_all();
      } else if (failedAt_ != kNone ||
                 (frontier_ == install_.size() && nextPack_ == packets_.size())) {
        return;  // what other threads still run makes no new work
      } else {
        changed_.wait(lock);
      }
    }
  }

  // A copied packet whose previous packet turned out not to hold these files
  // stops the work; the caller builds the packets again without copies.
  bool copyRefused() const { return copyRefused_; }
  size_t packetCount() const { return packets_.size(); }

  // After every thread returned: the version file's blocks and the report, and
  // the run's failure, which is the last one a single thread would have met.
  // A single thread makes no install packet after one that failed; any such
  // packet written here meanwhile is removed.
  Status finish(std::FILE* version, ReleaseReport* report, const Options& options) {
    Status failure;
    size_t measured = 0;  // install packets take the measured files in order
    for (size_t j = 0; j < packets_.size(); ++j) {
      PacketJob& p = packets_[j];
      if (j > 0) {
        for (size_t k = 0; k < p.entries.size(); ++k, ++measured)
          takeFailure(measures_[measured], &failure);
      }
      takeFailure(p.outcome, &failure);
      const uint32_t size = sizeOf(p.outcome);
      uint8_t accumulator[kPaketAccumulatorSize] = {};
      std::vector<std::string> names;
      for (size_t e : p.entries) {
        xorDigestText(accumulator, list_.entries[e].hash);
        names.push_back(list_.entries[e].name);
      }
      writePacketBlock(options, version, accumulator, p.name, size, names);
      report->packets.push_back(PacketReport{tag_ + "_" + p.name, size, names.size(),
                                             p.previous != nullptr ? p.previous->file : ""});
      if (size == 0) {
        removeFrom(j + 1);
        break;
      }
      // Kept packets follow the patch packet, before the install packets cut now.
      if (j == 0 && kept_ != nullptr) {
        for (const KeptPacket& k : kept_->packets) {
          writeKeptBlock(version, k, list_);
          report->packets.push_back(keptReport(k));
        }
      }
    }
    return failure;
  }

  // Removes the packet files from number `first` on that this work wrote.
  void removeFrom(size_t first) {
    for (size_t later = first; later < packets_.size(); ++later) {
      std::error_code ec;
      if (packets_[later].started)
        std::filesystem::remove(target_ + tag_ + "_" + packets_[later].name, ec);
    }
  }

 private:
  // Whether the previous packet `p` holds exactly the unchanged files from
  // install_[i] on. The last one of its release was cut by the end of the
  // files, so it fits only at the end.
  bool sameFiles(size_t i, const PreviousPacket& p) const {
    if (i + p.names.size() > install_.size()) return false;
    if (p.last && i + p.names.size() != install_.size()) return false;
    for (size_t k = 0; k < p.names.size(); ++k)
      if (list_.entries[install_[i + k]].name != p.names[k]) return false;
    return true;
  }

  // Files whose compressed size is estimated are not measured: the cut takes
  // the estimate as it would take the measurement.
  void takeEstimates(const SizeEstimates& estimates) {
    for (size_t i = 0; i < install_.size(); ++i) {
      const ReleaseEntry& e = list_.entries[install_[i]];
      const auto found = estimates.find(e.name);
      if (found == estimates.end()) continue;
      measures_[i] = Du3::StatusOr<uint32_t>(found->second);
      taken_[i] = true;
      counters_->toMeasure.fetch_sub(1, std::memory_order_relaxed);
      counters_->bytesTotal.fetch_sub(e.size, std::memory_order_relaxed);
    }
  }

  // Packs packet j with the lock held on entry and on return.
  void pack(size_t j, std::unique_lock<std::mutex>& lock) {
    packets_[j].started = true;
    std::vector<ArchiveFile> files;
    for (size_t e : packets_[j].entries)
      files.push_back(ArchiveFile{list_.entries[e].name, list_.entries[e].size});
    const std::string key = tag_ + "_" + packets_[j].name;
    const PreviousPacket* previous = packets_[j].previous;
    lock.unlock();
    Du3::StatusOr<uint32_t> outcome =
        previous != nullptr
            ? copyPreviousPacket(*previous, target_ + previous->file, source_, files, target_ + key,
                                 key, &counters_->bytesDone)
            : packArchive(source_, target_ + key, key, files, &counters_->bytesDone, blocks_);
    counters_->packed.fetch_add(static_cast<uint32_t>(files.size()), std::memory_order_relaxed);
    lock.lock();
    packets_[j].outcome = std::move(outcome);
    if (sizeOf(packets_[j].outcome) == 0) {
      failedAt_ = std::min(failedAt_, j);
      if (previous != nullptr) copyRefused_ = true;
    }
    changed_.notify_all();
  }

  // The next file to measure: first those the cut waits for (where a packet
  // being cut meets the start of a previous one, that one cannot be copied
  // and its files are measured too), then the ones no previous packet holds,
  // in list order.
  size_t nextMeasure() {
    for (size_t j = frontier_; j < install_.size() && j < frontier_ + window_; ++j)
      if (!taken_[j]) return j;
    while (nextAhead_ < ahead_.size() && taken_[ahead_[nextAhead_]]) ++nextAhead_;
    return nextAhead_ < ahead_.size() ? ahead_[nextAhead_] : kNone;
  }

  // Carries measured sizes into the cut, in list order, while they are known.
  void cut() {
    for (;;) {
      if (open_.empty() && frontier_ < install_.size() && copyAt_[frontier_] != nullptr) {
        const PreviousPacket* previous = copyAt_[frontier_];
        for (size_t k = 0; k < previous->names.size(); ++k) {
          open_.push_back(install_[frontier_ + k]);
          if (!taken_[frontier_ + k]) {
            taken_[frontier_ + k] = true;
            const ReleaseEntry& e = list_.entries[install_[frontier_ + k]];
            counters_->toMeasure.fetch_sub(1, std::memory_order_relaxed);
            counters_->bytesTotal.fetch_sub(e.size, std::memory_order_relaxed);
          }
        }
        frontier_ += previous->names.size();
        close(previous);
        continue;
      }
      if (frontier_ == install_.size() || !measures_[frontier_]) break;
      // Highly compressible files would make a packet larger than any
      // launcher unpacks, or a table larger than it reads: such a packet is
      // closed before the file that would take it there.
      const ReleaseEntry& next = list_.entries[install_[frontier_]];
      const uint64_t tableBytes = 4 + next.name.size() + 1;
      if (!open_.empty() && (raw_ + next.size > kInstallPacketRawLimit ||
                             table_ + tableBytes > kInstallPacketTableLimit)) {
        close(nullptr);
      }
      open_.push_back(install_[frontier_]);
      raw_ += next.size;
      table_ += tableBytes;
      sum_ += sizeOf(measures_[frontier_]);
      ++frontier_;
      if (sum_ >= INSTALL_PACKET_LIMIT) close(nullptr);
    }
    if (frontier_ == install_.size() && !open_.empty()) close(nullptr);
  }

  void close(const PreviousPacket* previous) {
    packets_.push_back(PacketJob{"install_" + std::to_string(packets_.size()) + ".gar",
                                 std::move(open_), {}, false, previous});
    open_.clear();
    sum_ = 0;
    raw_ = 0;
    table_ = 0;
  }

  const ReleaseList& list_;
  const std::string source_, target_, tag_;
  ReleaseCounters* counters_;
  const size_t window_;  // how far ahead of the cut files are measured on its behalf
  const KeptPackets* kept_;  // packets of earlier releases named again, or null
  Bzip2Pool* const blocks_;  // compresses the blocks of every measure and packet

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<size_t> install_;  // unchanged entries, in list order
  std::vector<Outcome> measures_;  // by install_ index; empty until measured or estimated
  std::vector<bool> taken_;                     // measured, being measured, or copied
  std::vector<const PreviousPacket*> copyAt_;   // a previous packet that starts here
  std::vector<size_t> ahead_;                   // files no previous packet holds
  size_t nextAhead_ = 0;
  size_t frontier_ = 0;       // measures up to here are in the cut
  std::vector<size_t> open_;  // entries of the install packet being cut
  uint64_t sum_ = 0;
  uint64_t raw_ = 0;    // the open packet's file bytes
  uint64_t table_ = 0;  // and its table entries' bytes
  std::vector<PacketJob> packets_;
  size_t nextPack_ = 0;
  size_t failedAt_ = kNone;  // first packet known to have failed
  bool copyRefused_ = false;
};

// The packets of the previous release that this one keeps, taken out of the
// work left to do. They point into `previous`, which no longer changes: the
// ones that may be copied are taken from a copy.
void keepPacketsOfRelease(const std::vector<PreviousPacket>& previous, const ReleaseList& list,
                          const std::string& target, const std::string& tag, KeptPackets* kept,
                          std::vector<PreviousPacket>* keptFrom, RunProgress* progress) {
  *keptFrom = previous;
  *kept = keepPreviousPackets(*keptFrom, list, target, tag);
  ReleaseCounters& c = progress->counters;
  for (size_t i = 0; i < list.entries.size(); ++i) {
    if (!kept->held[i]) continue;
    --c.toMeasure;
    --c.toPack;
    c.bytesTotal -= 2 * uint64_t{list.entries[i].size};
  }
}

// The thread count of -threads: a decimal number from 1 to kMaxReleaseThreads,
// the processor count without the option.
bool threadCount(const std::optional<std::string>& value, unsigned* count) {
  if (!value) {
    const unsigned processors = std::thread::hardware_concurrency();
    *count = std::clamp(processors, 1u, kMaxReleaseThreads);
    return true;
  }
  if (value->empty() || value->size() > 3) return false;
  unsigned n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n < 1 || n > kMaxReleaseThreads) return false;
  *count = n;
  return true;
}

// The phases of buildRelease, in their order.

Status optionError(std::u16string text) { return Status(StatusCode::kInvalidOption, std::move(text)); }

Status fileError(const char16_t* what, const std::string& path) {
  return Status(StatusCode::kIoError, what + Du3::Latin1ToWide(path) + u"'");
}

// The options that no release could be built with, and the thread count.
Status checkReleaseOptions(const Options& options, unsigned* threads) {
  if (namesNoDirectory(options.source.value_or("")))
    return optionError(
        u"Option Error: -source names no directory (an empty value would be the root)");
  if (namesNoDirectory(options.target.value_or("")))
    return optionError(
        u"Option Error: -target names no directory (an empty value would be the root)");

  // The client splits a packet's header line at blanks and takes the text
  // after the URL's last "/" as the packet's key; a tag or URL that breaks
  // either would give packets that no client can fetch or open.
  const std::string tag = options.tag.value_or("");
  const std::string url = options.url.value_or("");
  if (tag.find_first_of(" /\\") != std::string::npos || hasControlByte(tag)) {
    return optionError(u"Option Error: -tag must not contain a blank, a slash or a backslash '" +
                       Du3::Latin1ToWide(tag) + u"'");
  }
  if (url.find(' ') != std::string::npos || hasControlByte(url))
    return optionError(u"Option Error: -url must not contain a blank '" + Du3::Latin1ToWide(url) +
                       u"'");
  if (!threadCount(options.threads, threads)) {
    return optionError(u"Option Error: -threads must be a number from 1 to " +
                       Du3::Latin1ToWide(std::to_string(kMaxReleaseThreads)) + u" '" +
                       Du3::Latin1ToWide(options.threads.value_or("")) + u"'");
  }
  return Status();
}

// The previous hash list: files whose installed form still has the listed
// hash are unchanged; a list that cannot be read makes every file new.
// Every line is checked before any file is hashed, so that no name leads
// outside the tree and a syntax error stops the run as early as it did.
// The names it lists go to *previousNames.
Status hashListedFiles(const Options& options, unsigned threads, ReleaseList* list,
                       std::unordered_set<std::string>* previousNames, RunProgress* progress) {
  const std::string oldHashes = options.old_hashes.value_or("");
  const std::string source = options.source.value_or("");
  std::string previous;
  if (list->firstRelease || !readWhole(oldHashes, &previous)) return Status();
  const std::string root = resolvedRoot(source);
  struct Listed {
    std::string name, oldHash;
  };
  std::vector<Listed> listed;
  size_t position = 0;
  std::string_view line;
  for (uint32_t lineNumber = 1; nextHashListLine(previous, &position, &line); ++lineNumber) {
    std::string_view oldHash, nameView;
    const int tokens = splitHashListLine(line, &oldHash, &nameView);
    if (tokens < 2) {
      return Status(StatusCode::kBadInput,
                    (tokens == 0 ? u"Syntax Error: no hash found in old_hashes '"
                                 : u"Syntax Error: no filename found in old_hashes '") +
                        Du3::Latin1ToWide(oldHashes) + u"' at line " +
                        Du3::Latin1ToWide(std::to_string(lineNumber)));
    }
    const std::string name(nameView);
    Status carriable = checkCarriable(name, source + name, 0);
    if (!carriable.ok()) return carriable;
    // Any part of a listed name may be a link; the resolved path tells where it leads.
    if (linkLeadsOut(root, source + name)) return refuseOutsideLink(source + name);
    previousNames->insert(name);
    listed.push_back(Listed{name, std::string(oldHash)});
  }
  std::vector<HashJob> jobs;
  jobs.reserve(listed.size());
  for (const Listed& l : listed) {
    jobs.push_back(HashJob{l.name, source + l.name});
    progress->counters.bytesTotal += fileSize(source + l.name);
  }
  progress->counters.toHash = static_cast<uint32_t>(jobs.size());
  const std::vector<std::string> hashes = hashAll(jobs, threads, progress);
  for (size_t i = 0; i < listed.size(); ++i) {
    // Gone, empty or unreadable: the scan decides.
    if (hashes[i].size() < 2) continue;
    addReleaseEntry(list, hashes[i], listed[i].name, hashes[i] != listed[i].oldHash,
                    fileSize(jobs[i].path));
  }
  return Status();
}

Status writeHashList(const std::string& path, const ReleaseList& list) {
  platform::AtomicReplace hashes;
  bool written = hashes.begin(path);
  if (written) {
    for (const ReleaseEntry& entry : list.entries) {
      const std::string line = hashListLine(entry.hash, entry.name);
      std::fwrite(line.data(), 1, line.size(), hashes.stream());
    }
    written = commitWritten(&hashes);
  }
  if (!written) return fileError(u"File Error: Could not write to new_hashes '", path);
  return Status();
}

// Opens the new version file and writes its header from the old one.
Status beginVersionFile(const Options& options, bool firstRelease,
                        platform::AtomicReplace* version) {
  const std::string oldVersion = options.old_version.value_or("");
  const std::string newVersion = options.new_version.value_or("");
  if (!version->begin(newVersion))
    return fileError(u"File Error: Could not write to new_version '", newVersion);
  File old(std::fopen(oldVersion.c_str(), "rb"));
  // A directory opens on POSIX but cannot be read; find out before writing.
  if (old) {
    const int first = std::getc(old.get());
    if (first != EOF) std::ungetc(first, old.get());
  }
  if (!old || std::ferror(old.get())) {
    version->abandon();
    return fileError(u"File Error: Could not read old_version '", oldVersion);
  }
  writeVersionHeader(version->stream(), old.get(), firstRelease, oldVersion);
  return Status();
}

// The file counts of the summary, and the work the progress line counts down.
ReleaseReport countFiles(const ReleaseList& list,
                         const std::unordered_set<std::string>& previousNames, unsigned threads,
                         ReleaseCounters* counters) {
  ReleaseReport report;
  report.threads = threads;
  for (const ReleaseEntry& entry : list.entries) {
    if (previousNames.count(entry.name) == 0)
      ++report.added;
    else if (entry.changed)
      ++report.changed;
    else
      ++report.unchanged;
    if (!entry.changed) {
      ++counters->toMeasure;
      counters->bytesTotal += entry.size;
    }
    ++counters->toPack;
    counters->bytesTotal += entry.size;
  }
  for (const std::string& name : previousNames)
    if (list.names.count(name) == 0) ++report.removed;
  return report;
}

// What the run takes over from the previous release: the packets it keeps
// (without -recut) and the ones it may copy (with -recut), the install packets
// its version file lists, found in -target under their published names.
struct Takeover {
  std::vector<PreviousPacket> copyable, keptFrom;
  KeptPackets kept;
  SizeEstimates estimates;  // without -recut: sizes of unchanged files in earlier packets
};

// The compressed size of each unchanged file that an install packet of the
// previous release held, estimated as its share of that packet by size: a
// release that keeps packets cuts its new ones by these, so that it compresses
// the files it packs again once, not twice. A file of no such packet (one of
// the previous patch packet, say) is measured.
SizeEstimates estimateSizes(const std::vector<PreviousPacket>& previous, const ReleaseList& list) {
  std::unordered_map<std::string_view, const ReleaseEntry*> byName;
  for (const ReleaseEntry& e : list.entries) byName.emplace(e.name, &e);
  SizeEstimates estimates;
  for (const PreviousPacket& p : previous) {
    uint64_t raw = 0;
    for (const std::string& name : p.names) {
      const auto found = byName.find(name);
      if (found != byName.end()) raw += found->second->size;
    }
    if (raw == 0) continue;
    for (const std::string& name : p.names) {
      const auto found = byName.find(name);
      if (found == byName.end() || found->second->changed) continue;
      const uint64_t size = found->second->size;
      // Rounded up, so that a file of a packet never counts as nothing.
      estimates.emplace(name, static_cast<uint32_t>((size * p.size + raw - 1) / raw));
    }
  }
  return estimates;
}

void takeOverPackets(const Options& options, const ReleaseList& list, Takeover* takeover,
                     RunProgress* progress) {
  if (list.firstRelease) return;
  const std::string target = options.target.value_or("");
  const std::string tag = options.tag.value_or("");
  std::vector<PreviousPacket>& previous = takeover->copyable;
  std::string previousVersion;
  if (readWhole(options.old_version.value_or(""), &previousVersion))
    previous = previousInstallPackets(previousVersion);
  // Without -recut the packets whose files are all unchanged are kept, and
  // no other can be copied. Only the packets a release cut follow its cut.
  if (!options.recut) {
    keepPacketsOfRelease(previous, list, target, tag, &takeover->kept, &takeover->keptFrom,
                         progress);
    takeover->estimates = estimateSizes(previous, list);
  }
  // One that is gone or has another size is simply not a candidate, nor is
  // one of this run's own names (a tag used twice), which this run
  // overwrites while others may still be read.
  std::erase_if(previous, [&](const PreviousPacket& p) {
    std::error_code ec;
    return !options.recut || !p.cutByRelease || p.file.rfind(tag + "_", 0) == 0 ||
           std::filesystem::file_size(target + p.file, ec) != p.size || ec;
  });
}

// Measures, cuts and packs every packet on `threads` threads. When a packet
// to copy turns out not to hold what its block says, every packet is made
// afresh and what the first attempt wrote beyond the second is removed.
std::unique_ptr<PacketWork> packPackets(const Options& options, const ReleaseList& list,
                                        const Takeover& takeover, unsigned threads,
                                        RunProgress* progress) {
  const std::string source = options.source.value_or("");
  const std::string target = options.target.value_or("");
  const std::string tag = options.tag.value_or("");
  // Every bzip2 stream of the run compresses its blocks on one set of workers, so that a few
  // large packets use every core as well as many small ones do.
  Bzip2Pool blocks(threads);
  auto work = std::make_unique<PacketWork>(list, source, target, tag, &takeover.copyable, threads,
                                           &progress->counters, &takeover.kept, &blocks,
                                           &takeover.estimates);
  runOnThreads(threads, [&] { work->work(); }, progress);
  if (work->copyRefused()) {
    const size_t made = work->packetCount();
    auto again = std::make_unique<PacketWork>(list, source, target, tag, nullptr, threads,
                                              &progress->counters, &takeover.kept, &blocks);
    runOnThreads(threads, [&] { again->work(); }, progress);
    if (again->packetCount() < made) work->removeFrom(again->packetCount());
    work = std::move(again);
  }
  return work;
}

}  // namespace

uint64_t releaseFileSize(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return 0;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

uint32_t fileSize(const std::string& path) {
  const uint64_t size = releaseFileSize(path);
  return size >= kSizeLimit ? 0 : static_cast<uint32_t>(size);
}

std::string hashReleaseFile(const std::string& name, const std::string& path) {
  return hashStoredForm(name, path, nullptr);
}

void addReleaseEntry(ReleaseList* list, const std::string& hash, const std::string& name,
                     bool changed, uint32_t size) {
  if (!list->names.insert(name).second) return;
  list->entries.push_back(ReleaseEntry{hash, name, changed && !list->firstRelease, size});
}

Status scanSourceTree(const std::string& base, const std::string& directory, ReleaseList* list,
                      unsigned threads, bool* complete) {
  RunProgress progress(false);
  return scanWithProgress(base, directory, list, threads, &progress, complete);
}

void xorDigestText(uint8_t accumulator[kPaketAccumulatorSize], const std::string& hashText) {
  for (size_t pair = 0; pair < kPaketAccumulatorSize && 2 * pair + 1 < hashText.size(); ++pair) {
    const int high = hexValue(hashText[2 * pair]);
    const int low = hexValue(hashText[2 * pair + 1]);
    if (high >= 0 && low >= 0) accumulator[pair] ^= static_cast<uint8_t>(high << 4 | low);
  }
}

Status buildRelease(const RunContext& run, const ReleaseReporting& reporting) {
  const Options& options = run.options;
  unsigned threads = 1;
  Status status = checkReleaseOptions(options, &threads);
  if (!status.ok()) return status;

  RunProgress progress(reporting.progress && platform::StandardErrorIsTerminal());
  ReleaseList list;
  list.firstRelease = options.old_hashes.value_or("").empty();
  std::unordered_set<std::string> previousNames;
  status = hashListedFiles(options, threads, &list, &previousNames, &progress);
  if (status.ok())
    status = scanWithProgress(options.source.value_or(""), "", &list, threads, &progress, nullptr);
  if (status.ok()) status = writeHashList(options.new_hashes.value_or(""), list);
  platform::AtomicReplace version;
  if (status.ok()) status = beginVersionFile(options, list.firstRelease, &version);
  if (!status.ok()) return status;

  // The chunk store needs only the list: it is made beside the packets.
  std::unique_ptr<ChunkStorePublisher> chunks;
  if (options.chunks) chunks = std::make_unique<ChunkStorePublisher>(options, list, threads);
  ReleaseReport report = countFiles(list, previousNames, threads, &progress.counters);
  Takeover takeover;
  takeOverPackets(options, list, &takeover, &progress);
  const std::unique_ptr<PacketWork> work =
      packPackets(options, list, takeover, threads, &progress);
  progress.line.clear();
  report.notes = takeover.kept.notes;
  Status packed = work->finish(version.stream(), &report, options);

  if (!commitWritten(&version))  // the chunk store's thread ends, and no list is written
    return fileError(u"File Error: Could not write to new_version '",
                     options.new_version.value_or(""));
  report.wallMs = elapsedMs(progress.start);
  if (reporting.summary != nullptr) {
    std::fputs(reportText(report).c_str(), reporting.summary);
    std::fflush(reporting.summary);
  }
  if (chunks) {
    const Status stored = chunks->finish(packed.ok(), reporting.summary);
    if (packed.ok()) return stored;
  }
  return packed;
}
