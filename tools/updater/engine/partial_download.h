// Packet downloads that survive a dropped connection and a killed launcher.
// A packet's body is kept, as it arrives, in a partial file in the
// installation directory, so that a retry in the same run, and the next run
// after a crash or kill -9, asks the server only for the rest
// ("Range: bytes=N-"). The file is tied to the packet's address and expected
// size by its first line; a file that names anything else is not resumed.
//
// The partial file of the packet ".../<name>" is "<name>.~nvpart" in the
// installation directory (the current directory):
//
//   NVPART1 <expected size> <packet address>\n
//   <the body's first bytes, in order>
//
// A resumed packet is verified exactly like a fresh one, from its whole body.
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

// One packet's body: held in memory for the installer and mirrored into its
// partial file. Without a usable file name (an address whose last part is not
// a safe name) or once the file cannot be written (a full disk), it goes on in
// memory only.
class PartialDownload final : public BodySink {
 public:
  PartialDownload(std::string url, int64_t expectedSize);
  ~PartialDownload() override;
  PartialDownload(const PartialDownload&) = delete;
  PartialDownload& operator=(const PartialDownload&) = delete;

  // The byte a new transfer should ask from: what is held (read from the
  // partial file the first time), but for a body held whole the last byte,
  // so that the transfer still ends in a complete body. 0 asks for all.
  int64_t resumeOffset();
  // Held bytes came from an earlier transfer (of this run or an earlier one).
  bool resumed() const { return resumed_; }
  // Moves the body out; the file stays until remove().
  std::vector<uint8_t> takeBody();
  // Drops the held bytes and the file.
  void remove();

  // BodySink, on the network worker: keeps the first `offset` held bytes
  // (none for a 200) and appends what follows.
  bool begin(int64_t offset, int64_t total) override;
  bool write(const char* data, size_t length) override;

  const std::string& fileName() const { return fileName_; }
  // The bytes held so far, in order (read by the writer before this one).
  const std::vector<uint8_t>& held() const { return bytes_; }

 private:
  void closeFile();
  void loadKept();

  std::string url_;
  int64_t expected_;
  std::string fileName_;  // empty: memory only
  std::FILE* file_ = nullptr;
  bool loaded_ = false;
  bool resumed_ = false;
  bool fileFailed_ = false;
  std::vector<uint8_t> bytes_;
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
  // The finished download's body of `paket`, moved out; false when none was
  // made for it.
  bool takeBody(const Paket& paket, std::vector<uint8_t>* out);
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
  // no packet of `list` (by address and expected size).
  void keepOnly(const std::vector<Paket>& list);

 private:
  PartialDownload* of(const Paket& paket);
  void forget(const Paket& paket);

  std::map<std::string, std::unique_ptr<PartialDownload>> downloads_;
  PartialDownload* current_ = nullptr;  // of the latest sinkFor
  int64_t currentFrom_ = 0;
  std::set<std::string> fetchedWhole_;
};

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_PARTIAL_DOWNLOAD_H_
