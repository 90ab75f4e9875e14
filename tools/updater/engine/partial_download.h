// Packet downloads that survive a dropped connection and a killed launcher.
// A packet's body is kept, as it arrives, in a partial file in the
// installation directory, so that a retry in the same run, and the next run
// after a crash or kill -9, asks the server only for the rest
// ("Range: bytes=N-"). The file is tied to the packet's address and expected
// size by its first line; a file that names anything else is not resumed.
//
// The partial file of the packet ".../<name>" is "<name>.~nvpart" in the
// installation directory (the current directory); a second packet of the
// same name in the run while the first's body is still held gets
// "<name>.<n>.~nvpart", which only that run resumes:
//
//   NVPART1 <expected size> <packet address>\n
//   <the body's first bytes, in order>
//
// A resumed packet is verified exactly like a fresh one, from its whole body
// (its kept bytes are read back from the file to be hashed).
// Its partial file is removed when the packet is installed, when it fails
// (a kept tail may be damaged: a resumed packet that fails is fetched whole
// once more), when a packet before it fails and ends the run, and at the start
// of the installs when its packet is no longer listed. The file is always made anew, exclusively and without following a
// link; kept bytes are read back first.
//
// Threads: the engine's thread owns PartialDownloads and calls all of it; the
// network worker calls a PartialDownload's BodySink functions while its
// transfer runs, and the engine reads the body only after that transfer has
// finished.
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_PARTIAL_DOWNLOAD_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_PARTIAL_DOWNLOAD_H_

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/safe_file.h"
#include "tools/updater/formats/digest.h"
#include "tools/updater/engine/held_body.h"
#include "tools/updater/net/transfer.h"

struct Paket;

inline constexpr char kPartialSuffix[] = ".~nvpart";

// The first line of a partial file: the expected size and address of its
// packet, and where the body bytes start. False for anything else (no line
// end within the first 4 KiB, another tag, a size that is not a decimal
// number as the writer makes it, an empty address, control characters).
struct PartialHeader {
  int64_t size = 0;
  std::string url;
  size_t length = 0;  // bytes of the line, its "\n" included
};
bool parsePartialHeader(std::string_view bytes, PartialHeader* out);
std::string partialHeaderText(int64_t size, const std::string& url);

// One packet's body, written into its partial file as it arrives and read
// back from there by the installer, so that memory stays bounded whatever
// the packet's size: only the body's first bytes are held (the error-page
// and disk-space looks need them). Without a usable file name (an address
// whose last part is not a safe name) the body is held in memory instead;
// so is one whose file cannot be written (a full disk) when the whole body
// fits kMaxBodyInMemory, else that body is lost (held_body.h) and its
// transfer ends at once.
class PartialDownload final : public BodySink {
 public:
  // A body held in memory when its partial file fails is at most this.
  static constexpr int64_t kMaxBodyInMemory = int64_t{16} << 20;
  // The first body bytes held in every case.
  static constexpr size_t kHeadBytes = 16;

  // `fileName` (non-empty) in place of the address's own partial file name.
  PartialDownload(std::string url, int64_t expectedSize, std::string fileName = "");
  ~PartialDownload() override;
  PartialDownload(const PartialDownload&) = delete;
  PartialDownload& operator=(const PartialDownload&) = delete;

  // The byte a new transfer should ask from: what is held (looked up in the
  // partial file the first time), but for a body held whole the last byte,
  // so that the transfer still ends in a complete body. 0 asks for all.
  int64_t resumeOffset();
  // Held bytes came from an earlier transfer (of this run or an earlier one).
  bool resumed() const { return resumed_; }
  // The finished body: its partial file opened anew for reading (the file
  // stays until remove()), its bytes in memory, or lost.
  HeldBody takeBody();
  // Drops the held bytes and the file.
  void remove();
  // The body could not be kept (see above).
  bool lost() const { return lost_; }

  // BodySink, on the network worker: keeps the first `offset` held bytes
  // (none for a 200) and appends what follows.
  bool begin(int64_t offset, int64_t total) override;
  bool write(const char* data, size_t length) override;
  // Adds the first `length` held bytes to `hash`, read back from the file;
  // right after begin() on the same thread. False when they cannot be read.
  bool hashKept(int64_t length, Sha256* hash);

  const std::string& fileName() const { return fileName_; }
  // The body's first bytes so far, up to kHeadBytes. The reference may be
  // taken while the transfer runs; the bytes are read once it has finished.
  const std::vector<uint8_t>& head() const { return head_; }

 private:
  void closeFile();
  void loadKept();
  // Kept bytes that cannot be continued (reopened, cut or read back) go
  // with their file: the next attempt asks for the whole body. False.
  bool dropKept();
  // The file failed: the body goes on in memory or is lost.
  bool fileFailed();
  // Opens the file anew for reading at the first body byte, checking that
  // it still names this packet; null when it cannot.
  std::FILE* reopen(platform::OwnFileAccess access);

  std::string url_;
  int64_t expected_;
  std::string fileName_;  // empty: memory only
  std::FILE* file_ = nullptr;
  size_t headerLength_ = 0;  // of the partial file's first line
  int64_t held_ = 0;          // body bytes in the file
  bool loaded_ = false;
  bool resumed_ = false;
  bool inMemory_ = false;
  bool lost_ = false;
  std::vector<uint8_t> head_;
  std::vector<uint8_t> bytes_;  // a body in memory
};

// The partial downloads of one run, by packet address.
class PartialDownloads {
 public:
  PartialDownloads();
  ~PartialDownloads();

  // The sink of the next download of `paket` (the last writer of its
  // chain), and in *from the byte to ask from (0: the whole body). Before
  // the transfer's first step.
  PartialDownload* sinkFor(const Paket& paket, int64_t* from);
  // The finished download's body of `paket` (see PartialDownload::takeBody);
  // false when none was made for it.
  bool takeBody(const Paket& paket, HeldBody* out);
  // The latest download's body was lost: its transfer ended for that.
  bool currentLost() const { return current_ != nullptr && current_->lost(); }
  // `paket` is installed: its partial file goes.
  void installed(const Paket& paket);
  // `paket` was fetched ahead of a packet that ended the run by failing: its
  // partial file goes, as its staging files do.
  void abandoned(const Paket& paket) { installed(paket); }
  // `paket` failed: its partial file goes. True when its body was resumed and
  // it has not been fetched whole in this run yet: the caller fetches it once
  // more, from the start.
  bool failed(const Paket& paket);
  // The held bytes the latest download (of sinkFor) continues (0 once its body
  // was taken or dropped): with its received bytes, how far that packet is.
  int64_t currentFrom() const { return currentFrom_; }
  // The latest download's range was refused (a wrong Content-Range,
  // a 416): its packet's held bytes are dropped, so the next attempt asks
  // for the whole body.
  void dropCurrent();
  // Removes the partial files in the installation directory that belong to
  // no packet of `list` (by address and expected size), and any named file
  // of a SpillingBody left there.
  void keepOnly(const std::vector<Paket>& list);

 private:
  PartialDownload* of(const Paket& paket);
  void forget(const Paket& paket);
  // Another download of this run has the file `name`.
  bool nameInUse(const std::string& name, const std::string& url) const;

  std::map<std::string, std::unique_ptr<PartialDownload>> downloads_;
  PartialDownload* current_ = nullptr;  // of the latest sinkFor
  int64_t currentFrom_ = 0;
  std::set<std::string> fetchedWhole_;
};

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_PARTIAL_DOWNLOAD_H_
