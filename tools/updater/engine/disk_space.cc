/*
 * Estimates whether the volume of the installation directory can hold a list of packets, and words
 * the refusal when it cannot. start() builds two parallel lists, entries_ and space_, in which one
 * index means one packet; step() is then called until it returns kFits or kRefused. Between
 * verdicts it fetches the first bytes of one packet at a time, because the archive size declared
 * there turns a wide estimate into a close one. peakBytes() turns the per-packet figures into one
 * requirement, and decide() compares that with the free space. beforeStaging() stands apart from
 * this sequence: it measures a single packet whose body is already in memory.
 */
#include "tools/updater/engine/disk_space.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "lib/core/logger.h"
#include "lib/platform/disk_space.h"
#include "tools/updater/engine/download.h"
#include "tools/updater/engine/paket_install.h"
#include "tools/updater/engine/partial_download.h"
#include "tools/updater/engine/release_trust.h"
#include "tools/updater/formats/scramble.h"
#include "tools/updater/formats/version_file.h"
#include "tools/updater/net/http_response.h"
#include "tools/updater/net/net_settings.h"
#include "tools/updater/net/transfer.h"
#include "tools/updater/run/localized_texts.h"
#include "tools/updater/run/run_state.h"

namespace fs = std::filesystem;

namespace {

// The descrambled start of a packet body holds its archive size as a little-endian 32-bit number,
// so four bytes are all a head request needs.
constexpr size_t kHeadBytes = 4;
// The table record of a file: its 4-byte offset, its name and a zero byte;
// the table ends in a 5-byte terminator.
constexpr uint64_t kTableRecordBytes = 5;
constexpr uint64_t kTableEndBytes = 5;

// With 4096-byte blocks, 5000 bytes count as 8192. A block size of 0 or 1 leaves the figure as it
// is, which also keeps the division from being by zero.
uint64_t roundUp(uint64_t bytes, uint64_t block) {
  if (block <= 1) return bytes;
  return (bytes + block - 1) / block * block;
}

// Space the installed file gives back once it is replaced. Missing files, links and anything whose
// size cannot be read count as 0, so a failure makes the estimate more cautious.
uint64_t installedBytes(const std::string& name, uint64_t block) {
  std::error_code ec;
  // A link is replaced by the rename, not what it leads to.
  if (!fs::is_regular_file(fs::symlink_status(name, ec))) return 0;
  const uintmax_t size = fs::file_size(name, ec);
  return ec ? 0 : roundUp(size, block);
}

// Names as the install queue compares them: ASCII case and "\" folded.
std::string foldedName(std::string_view name) {
  // "Data\A.TXT" and "data/a.txt" both become "data/a.txt". Bytes outside A-Z and the backslash
  // stay as they are.
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '\\') c = '/';
  }
  return folded;
}

std::u16string sizeText(uint64_t bytes) {
  char text[32];
  // Switches unit at 1024 MiB: 512 KiB reads "0.5 MiB" and 1536 MiB reads "1.50 GiB".
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  if (mib < 1024) {
    std::snprintf(text, sizeof text, "%.1f MiB", mib);
  } else {
    std::snprintf(text, sizeof text, "%.2f GiB", mib / 1024.0);
  }
  return widen(text);
}

std::string currentDirectory() {
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  return ec ? std::string(".") : here.string();
}

}  // namespace

// Walks the commits in list order and keeps the highest sum of what earlier packets left behind
// and what the window of inFlight packets holds. Take two packets, each with a body of 10, 30
// staged and 20 freed. One at a time, the first needs 40 and leaves 10 behind, so the second
// brings the peak to 50; with both in flight the peak is 80 at once.
uint64_t peakBytes(const std::vector<PacketSpace>& pakets, size_t inFlight, bool unknownAtMost) {
  inFlight = std::max<size_t>(1, inFlight);
  const size_t n = pakets.size();
  auto staged = [&](size_t i) -> uint64_t {
    const PacketSpace& p = pakets[i];
    // A negative stagedBytes means the head has not been read. Such a packet counts as nothing for
    // the lower estimate and as its bound for the upper one.
    if (p.stagedBytes >= 0) return static_cast<uint64_t>(p.stagedBytes);
    return unknownAtMost ? p.unknownBound : 0;
  };
  auto held = [&](size_t i) { return pakets[i].bodyBytes + staged(i); };
  // While packet k is committed: what the packets before it left behind,
  // plus the partial files and staged files of the packets in flight.
  int64_t committed = 0;
  uint64_t window = 0;
  for (size_t i = 0; i < std::min(n, inFlight); ++i) window += held(i);
  // Signed and starting at 0: packets that free more than they stage drive `committed` below zero,
  // and the result must still convert to an unsigned number.
  int64_t peak = 0;
  for (size_t k = 0; k < n; ++k) {
    peak = std::max(peak, committed + static_cast<int64_t>(window));
    committed += static_cast<int64_t>(staged(k)) - static_cast<int64_t>(pakets[k].freedBytes);
    window -= held(k);
    // Packet k has left the window, so the next one in the list may start; near the end of the
    // list the window just shrinks.
    if (k + inFlight < n) window += held(k + inFlight);
  }
  peak = std::max(peak, committed);
  return static_cast<uint64_t>(peak);
}

// Returns false and leaves *archiveSize alone when fewer than four bytes are there. The file name
// takes part in the descrambling, so it must be that of the packet the bytes came from.
bool declaredArchiveSize(const uint8_t* head, size_t length, std::string_view fileName,
                         uint32_t* archiveSize) {
  if (head == nullptr || length < kHeadBytes) return false;
  // scramble() changes its buffer in place, and the caller's body must stay as it is.
  uint8_t plain[kHeadBytes];
  std::memcpy(plain, head, kHeadBytes);
  scramble(plain, kHeadBytes, fileName);
  *archiveSize = uint32_t{plain[0]} | uint32_t{plain[1]} << 8 | uint32_t{plain[2]} << 16 |
                 uint32_t{plain[3]} << 24;
  return true;
}

// Upper estimate of the blocks the unpacked files take. One file with a 10-byte name gives a table
// of 5 + 5 + 10 = 20 bytes; an archive of 10000 bytes, if within the limit, then holds 9980 bytes
// of data, and one 4096-byte block on top makes 14076.
uint64_t stagedBytesOf(uint32_t archiveSize, const std::vector<std::string>& files,
                       uint64_t blockBytes) {
  uint64_t table = kTableEndBytes;
  for (const std::string& name : files) table += kTableRecordBytes + name.size();
  // The installer refuses an archive that expands past what it declares, or
  // past its own limit.
  const uint64_t archive = std::min<uint64_t>(archiveSize, kMaxArchiveSize);
  const uint64_t data = archive > table ? archive - table : 0;
  // Only the sum of the file sizes is known. Rounding a file up to whole blocks adds less than one
  // block, so a full block per file covers it.
  return data + static_cast<uint64_t>(files.size()) * std::max<uint64_t>(1, blockBytes);
}

Du3::Status diskSpaceRefusal(const LocalizedTexts& texts, uint64_t needed, uint64_t freeBytes,
                             const std::string& directory) {
  // In the localized text %1 stands for the bytes needed, %2 for the bytes free and %3 for the
  // directory. Other percent signs are copied through.
  std::u16string text = texts.text("disk space");
  const std::u16string values[] = {sizeText(needed), sizeText(freeBytes), widen(directory)};
  // One pass, so that a directory name holding "%1" stays as it is.
  std::u16string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'%' && i + 1 < text.size() && text[i + 1] >= u'1' && text[i + 1] <= u'3') {
      out += values[text[i + 1] - u'1'];
      ++i;
    } else {
      out += text[i];
    }
  }
  return Du3::Status(Du3::StatusCode::kIoError, std::move(out));
}

// --- the check ---------------------------------------------------------------

struct DiskSpaceCheck::Entry {
  std::string url;
  std::string fileName;
  std::vector<std::string> files;
  int64_t bodySize = -1;  // -1 while unknown
  // Blocks already taken by a matching partial file; they are missing from the free space, so
  // bodyBytes must not ask for them again.
  uint64_t partialOnDisk = 0;
  bool headKnown = false;
};

// Takes the first bytes of a body that came whole (a server that ignored the
// range) and then ends the transfer: nothing more of the packet is fetched.
class DiskSpaceCheck::HeadSink final : public BodySink {
 public:
  bool begin(int64_t, int64_t total) override {
    total_ = total;
    return true;
  }
  bool write(const char* data, size_t length) override {
    // Never takes more than is still missing, so pieces of any size fit: after 3 bytes, a piece of
    // 5 adds just 1. Returning false once four are held is what stops the transfer.
    const size_t take = std::min(length, kHeadBytes - size_);
    std::memcpy(bytes_ + size_, data, take);
    size_ += take;
    return size_ < kHeadBytes;
  }
  const uint8_t* bytes() const { return bytes_; }
  size_t size() const { return size_; }
  int64_t total() const { return total_; }

 private:
  uint8_t bytes_[kHeadBytes] = {};
  size_t size_ = 0;
  int64_t total_ = -1;
};

DiskSpaceCheck::DiskSpaceCheck(WakeSignal* wake, const LocalizedTexts* texts)
    : wake_(wake), texts_(texts) {}

// Defined here because Entry and HeadSink are complete types only in this file, and destroying the
// members needs them complete.
DiskSpaceCheck::~DiskSpaceCheck() = default;

// Starts a new check and drops the state of an earlier one. No request is sent yet; the first
// step() may already decide from signed sizes and partial files.
void DiskSpaceCheck::start(const std::vector<Paket>& list, const ReleaseTrust& trust,
                           const Download& download, size_t inFlight) {
  // A transfer still running points at sink_, so it has to go before startHead() replaces the
  // sink.
  head_.reset();
  entries_.clear();
  space_.clear();
  inFlight_ = std::max<size_t>(1, inFlight);
  nextHead_ = 0;
  proxyHost_ = download.useProxy() ? download.proxyHost() : std::string();
  proxyPort_ = download.useProxy() ? download.proxyPort() : 0;
  platform::DiskSpace disk;
  if (platform::QueryDiskSpace(".", &disk)) blockBytes_ = disk.blockBytes;
  std::set<std::string> written;
  for (const Paket& paket : list) {
    Entry entry;
    entry.url = paket.url;
    entry.fileName = fileNameOf(paket.url);
    entry.files = paket.files;
    // The signed size wins over the one in the list; if neither is known, bodySize stays -1 until
    // a head response tells the total.
    entry.bodySize = trust.signedSize(paket.url);
    if (entry.bodySize < 0 && paket.size > 0) entry.bodySize = paket.size;
    PacketSpace space;
    // The largest declarable size, which stagedBytesOf() cuts to the installer's limit, serves as
    // the worst case while the head is unknown.
    space.unknownBound = stagedBytesOf(UINT32_MAX, paket.files, blockBytes_);
    for (const std::string& name : paket.files) {
      // A name an earlier packet writes frees what that packet staged, which
      // is not known per file: nothing is counted for it.
      if (written.insert(foldedName(name)).second) {
        space.freedBytes += installedBytes(name, blockBytes_);
      }
    }
    // A partial file held from an earlier run already takes its bytes, and
    // its first ones are the head.
    std::ifstream partial(entry.fileName + kPartialSuffix, std::ios::binary);
    if (partial) {
      // Room for the partial file's own header and the four body bytes behind it. A shorter file
      // is cut to what was read, and the head then counts as unknown if fewer than four body bytes
      // follow.
      std::string start(4096 + kHeadBytes, '\0');
      partial.read(start.data(), static_cast<std::streamsize>(start.size()));
      start.resize(static_cast<size_t>(partial.gcount()));
      PartialHeader header;
      // A partial file of another address or size says nothing about this packet, so neither its
      // blocks nor its head are used.
      if (parsePartialHeader(start, &header) && header.url == paket.url &&
          header.size == paket.size) {
        entry.partialOnDisk = installedBytes(entry.fileName + kPartialSuffix, blockBytes_);
        uint32_t archiveSize = 0;
        if (declaredArchiveSize(reinterpret_cast<const uint8_t*>(start.data()) + header.length,
                                start.size() - header.length, entry.fileName, &archiveSize)) {
          entry.headKnown = true;
          space.stagedBytes = static_cast<int64_t>(stagedBytesOf(archiveSize, paket.files,
                                                                 blockBytes_));
        }
      }
    }
    entries_.push_back(std::move(entry));
    space_.push_back(space);
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& entry = entries_[i];
    // The partial file holds a header as well as the body. With a 100-byte header, a 10000-byte
    // body and 4096-byte blocks it takes 12288 bytes; if 4096 are on disk already, 8192 are still
    // needed. An unknown body size counts as 0.
    const uint64_t file = roundUp(partialHeaderText(std::max<int64_t>(0, entry.bodySize), entry.url)
                                          .size() +
                                      static_cast<uint64_t>(std::max<int64_t>(0, entry.bodySize)),
                                  blockBytes_);
    space_[i].bodyBytes = file > entry.partialOnDisk ? file - entry.partialOnDisk : 0;
  }
  pending_ = !entries_.empty();
}

// Returns false when another head is worth fetching. True means a verdict, with *refusal set only
// if the space is too small. Unknown free space passes, since nothing can be compared.
bool DiskSpaceCheck::decide(Du3::Status* refusal) {
  platform::DiskSpace disk;
  if (!platform::QueryDiskSpace(".", &disk)) {
    WriteUpdaterLog("disk space: the free space of the installation directory is not known");
    return true;
  }
  const uint64_t least = peakBytes(space_, inFlight_, false) + kDiskSpaceReserve;
  const uint64_t most = peakBytes(space_, inFlight_, true) + kDiskSpaceReserve;
  while (nextHead_ < entries_.size() && entries_[nextHead_].headKnown) ++nextHead_;
  // Settled when even the lower estimate does not fit, when the upper one does, or when no head is
  // left to ask for. In that last case a lower estimate that fits is enough.
  const bool decided = least > disk.freeBytes || most <= disk.freeBytes ||
                       nextHead_ >= entries_.size();
  if (!decided) return false;
  WriteUpdaterLog("disk space: " + std::to_string(least) +
                  (most > least ? " to " + std::to_string(most) : std::string()) +
                  " bytes needed, " + std::to_string(disk.freeBytes) + " free");
  if (least > disk.freeBytes) {
    *refusal = diskSpaceRefusal(*texts_, least, disk.freeBytes, currentDirectory());
  }
  return true;
}

// Needs nextHead_ to be a valid index, which a false result of decide() guarantees. An address
// that cannot be split is skipped and leaves head_ null, so step() reports kWorking and not a wait
// that nothing would end.
void DiskSpaceCheck::startHead() {
  headIndex_ = nextHead_;
  const Entry& entry = entries_[headIndex_];
  DownloadAddress address;
  if (!splitDownloadUrl(entry.url, &address)) {
    ++nextHead_;
    return;
  }
  sink_ = std::make_unique<HeadSink>();
  head_ = std::make_unique<Transfer>(address.host.c_str(), address.port, address.path.c_str(), "",
                                     proxyHost_.c_str(), proxyPort_);
  head_->setRangeCount(static_cast<int64_t>(kHeadBytes));
  head_->setBodySink(sink_.get());
  head_->setWakeSignal(wake_);
}

// A 206 answer is read from the transfer's own body and must start at offset 0; a 200 answer is
// read from the sink. In any other case length stays 0 and the head counts as not obtained.
void DiskSpaceCheck::finishHead() {
  Transfer* t = head_.get();
  Entry& entry = entries_[headIndex_];
  const int status = t->getStatusCode();
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  int64_t total = -1;
  if (status == 206 && t->getBody() != nullptr && t->getResponse() != nullptr) {
    bytes = reinterpret_cast<const uint8_t*>(t->getBody());
    length = static_cast<size_t>(std::max(0, t->getBodyLength()));
    ContentRange range;
    const char* header = t->getResponse();
    if (findContentRange(header, static_cast<int32_t>(std::strlen(header)), &range) == 1 &&
        range.first == 0) {
      total = range.total;
    } else {
      length = 0;
    }
  } else if (status == 200) {
    bytes = sink_->bytes();
    length = sink_->size();
    total = sink_->total();
  }
  uint32_t archiveSize = 0;
  if (declaredArchiveSize(bytes, length, entry.fileName, &archiveSize)) {
    // The server's total only fills a gap; a size already known from the signature or the list is
    // kept.
    if (entry.bodySize < 0 && total > 0) {
      entry.bodySize = total;
      const uint64_t file = roundUp(
          partialHeaderText(total, entry.url).size() + static_cast<uint64_t>(total), blockBytes_);
      space_[headIndex_].bodyBytes = file > entry.partialOnDisk ? file - entry.partialOnDisk : 0;
    }
    entry.headKnown = true;
    space_[headIndex_].stagedBytes =
        static_cast<int64_t>(stagedBytesOf(archiveSize, entry.files, blockBytes_));
    nextHead_ = headIndex_ + 1;
    return;
  }
  WriteUpdaterLog("disk space: no head of " + entry.url);
  // A server that does not answer gets no more head requests: the downloads
  // will find out what it does.
  nextHead_ = t->isOffline() || status <= 0 ? entries_.size() : headIndex_ + 1;
}

// Runs at most one head request at a time and decides afresh after each. After kFits or kRefused
// it returns kIdle until the next start().
DiskSpaceCheck::Progress DiskSpaceCheck::step(Du3::Status* refusal) {
  if (!pending_) return kIdle;
  if (head_) {
    if (!head_->step()) return kWaiting;
    finishHead();
    // The transfer holds a plain pointer to the sink, so it is destroyed first.
    head_.reset();
    sink_.reset();
  }
  Du3::Status verdict;
  if (decide(&verdict)) {
    pending_ = false;
    if (verdict.ok()) return kFits;
    // Nothing of the release stays, not even what an earlier run held.
    for (const Entry& entry : entries_) {
      std::error_code ec;
      fs::remove(entry.fileName + kPartialSuffix, ec);
    }
    *refusal = std::move(verdict);
    return kRefused;
  }
  startHead();
  return head_ ? kWaiting : kWorking;
}

// Uses the real head and the free space of this moment. Space of the files to be replaced is not
// subtracted, because they still exist while the new ones are staged beside them. A body too short
// for a head or an unknown free space gives an OK status.
Du3::Status DiskSpaceCheck::beforeStaging(const Paket& paket, const uint8_t* body,
                                          size_t length) const {
  uint32_t archiveSize = 0;
  if (!declaredArchiveSize(body, length, fileNameOf(paket.url), &archiveSize)) return {};
  platform::DiskSpace disk;
  if (!platform::QueryDiskSpace(".", &disk)) return {};
  const uint64_t needed = stagedBytesOf(archiveSize, paket.files, disk.blockBytes) +
                          kDiskSpaceReserve;
  if (needed <= disk.freeBytes) return {};
  WriteUpdaterLog("disk space: " + fileNameOf(paket.url) + " needs " + std::to_string(needed) +
                  " bytes, " + std::to_string(disk.freeBytes) + " free");
  return diskSpaceRefusal(*texts_, needed, disk.freeBytes, currentDirectory());
}
