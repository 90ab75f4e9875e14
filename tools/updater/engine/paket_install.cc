#include "tools/updater/engine/paket_install.h"

#include <bzlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "lib/core/logger.h"
#include "lib/core/text.h"
#include "lib/platform/atomic_replace.h"
#include "lib/platform/safe_file.h"
#include "lib/platform/system.h"
#include "tools/updater/engine/file_digests.h"
#include "tools/updater/engine/install_path.h"
#include "tools/updater/formats/digest.h"
#include "tools/updater/formats/paket_names.h"
#include "tools/updater/formats/scramble.h"
#include "tools/updater/run/localized_texts.h"
#include "tools/updater/run/run_state.h"

namespace fs = std::filesystem;
using Du3::Status;
using Du3::StatusCode;

namespace {

size_t archiveLimit = kMaxArchiveSize;
void (*stagingHook)(const std::string& name) = nullptr;

// The directories on the way to every file a packet is staging or has
// staged and not yet committed, each counted once per file. Packets are
// prepared side by side: a failing one removes a directory it made only
// while no other packet counts on it (one may have found it made and be
// about to create its staging file there).
std::mutex claimsLock;
std::map<std::string, size_t>& directoryClaims() {
  static std::map<std::string, size_t> claims;
  return claims;
}

void releaseClaims(PreparedPaket* prepared) {
  std::map<std::string, size_t>& claims = directoryClaims();
  for (const std::string& directory : prepared->claimedDirectories) {
    auto it = claims.find(directory);
    if (it != claims.end() && --it->second == 0) claims.erase(it);
  }
  prepared->claimedDirectories.clear();
}

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

constexpr int kTooLarge = 1;

// The packet's bytes as they come to the decompressor: in pieces, each
// valid until the next call.
class ArchiveInput {
 public:
  virtual ~ArchiveInput() = default;
  // The next piece into *data; 0 at the end.
  virtual size_t next(const uint8_t** data) = 0;
};

// Bytes in memory, already descrambled: one piece.
class MemoryInput final : public ArchiveInput {
 public:
  MemoryInput(const uint8_t* bytes, size_t length) : bytes_(bytes), length_(length) {}
  size_t next(const uint8_t** data) override {
    *data = bytes_;
    return std::exchange(length_, 0);
  }

 private:
  const uint8_t* bytes_;
  size_t length_;
};

// A body in a file, read and descrambled piece by piece with the key of its
// packet's file name: what the install holds of it is one piece.
class FileInput final : public ArchiveInput {
 public:
  FileInput(HeldBody* body, std::string_view key, size_t piece)
      : body_(body), scrambler_(key), piece_(piece) {}
  size_t next(const uint8_t** data) override {
    const size_t got = body_->read(piece_.data(), piece_.size());
    scrambler_.apply(piece_.data(), got);
    *data = piece_.data();
    return got;
  }

 private:
  HeldBody* body_;
  ScrambleStream scrambler_;
  std::vector<uint8_t> piece_;
};

// The packet's bzip2 stream read front to back in pieces, so that an archive
// of any size passes through a small buffer. Gives the codes the one-call
// buffer decompression gives for a buffer of `declared` bytes (BZ_OUTBUFF_FULL
// when the stream holds more); kTooLarge when the output would pass the
// archive limit. The stream starts with the `firstLength` bytes at `first`
// and goes on with what `input` gives.
class ArchiveStream {
 public:
  ArchiveStream(ArchiveInput* input, const uint8_t* first, size_t firstLength, size_t declared)
      : input_(input),
        pending_(first),
        pendingLength_(firstLength),
        declared_(declared),
        limit_(std::min(declared, archiveLimit)) {
    std::memset(&s_, 0, sizeof s_);
    rc_ = BZ2_bzDecompressInit(&s_, 0, 0);
    open_ = rc_ == BZ_OK;
    if (!open_) ended_ = true;
  }
  ~ArchiveStream() {
    if (open_) BZ2_bzDecompressEnd(&s_);
  }
  ArchiveStream(const ArchiveStream&) = delete;
  ArchiveStream& operator=(const ArchiveStream&) = delete;

  // Up to `n` bytes of the archive into `out`; fewer only at its end (or on
  // an error, see rc()).
  size_t read(uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n && !ended_) {
      if (produced_ == limit_) {
        rc_ = produced_ == declared_ ? BZ_OUTBUFF_FULL : kTooLarge;
        ended_ = true;
        break;
      }
      // Feed and drain in pieces that fit bzip2's 32-bit counters.
      constexpr size_t kPiece = size_t{1} << 30;
      if (s_.avail_in == 0 && pendingLength_ == 0 && !inputEnded_) {
        pendingLength_ = input_->next(&pending_);
        inputEnded_ = pendingLength_ == 0;
      }
      if (s_.avail_in == 0 && pendingLength_ > 0) {
        s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(pending_));
        s_.avail_in = static_cast<unsigned int>(std::min(pendingLength_, kPiece));
        pending_ += s_.avail_in;
        pendingLength_ -= s_.avail_in;
      }
      const size_t room = std::min({n - got, limit_ - produced_, kPiece});
      s_.next_out = reinterpret_cast<char*>(out + got);
      s_.avail_out = static_cast<unsigned int>(room);
      int rc = BZ2_bzDecompress(&s_);
      const size_t made = room - s_.avail_out;
      got += made;
      produced_ += made;
      if (rc == BZ_STREAM_END) {
        ended_ = true;
        break;
      }
      if (rc == BZ_OK && s_.avail_in == 0 && pendingLength_ == 0 && inputEnded_ &&
          s_.avail_out > 0) {
        rc = BZ_UNEXPECTED_EOF;
      }
      if (rc != BZ_OK) {
        rc_ = rc;
        ended_ = true;
      }
    }
    return got;
  }
  // Once the table is known: the archive ends where its last entry does,
  // so a stream that goes on (a bomb that declares 4 GiB) is refused there.
  void limitTo(size_t extent) { limit_ = std::min(limit_, std::max(extent, produced_)); }
  size_t limit() const { return limit_; }
  // Reads and drops the rest of the archive.
  void drain(uint8_t* scratch, size_t n) {
    while (!ended_) read(scratch, n);
  }
  bool ended() const { return ended_; }
  int rc() const { return rc_; }
  size_t produced() const { return produced_; }

 private:
  bz_stream s_;
  ArchiveInput* input_;
  const uint8_t* pending_;
  size_t pendingLength_;
  bool inputEnded_ = false;
  const size_t declared_;
  size_t limit_;
  size_t produced_ = 0;
  int rc_ = BZ_OK;
  bool open_ = false;
  bool ended_ = false;
};

struct Entry {
  std::string name;
  size_t begin;
  size_t end;
};

// The end of the last entry: the end of the archive, known once the stream
// has ended.
constexpr size_t kToTheEnd = SIZE_MAX;

// Walks the entry table in the first `available` bytes of the archive (all
// of it, or at least up to the first entry's data: a table that needs bytes
// beyond that is bad anyway). False for a table outside them, or for data
// that overlaps the table or an earlier entry's data; whether the data lie
// inside the archive is rangesFit()'s question.
bool readTable(const uint8_t* a, size_t available, std::vector<Entry>* entries) {
  if (available < 4) return false;
  const size_t tableEnd = le32(a);
  size_t pos = 0;
  size_t previousEnd = tableEnd;
  while (pos < tableEnd) {
    if (available - pos < 4) return false;
    const size_t offset = le32(a + pos);
    if (offset == 0) break;
    const uint8_t* name = a + pos + 4;
    const void* nul = std::memchr(name, 0, available - pos - 4);
    if (nul == nullptr) return false;
    const size_t next = static_cast<const uint8_t*>(nul) - a + 1;
    if (available - next < 4) return false;
    const size_t nextOffset = le32(a + next);
    const size_t end = nextOffset == 0 ? kToTheEnd : nextOffset;
    if (offset > end || offset < previousEnd) return false;
    entries->push_back(
        Entry{std::string(reinterpret_cast<const char*>(name), next - 1 - (pos + 4)), offset, end});
    previousEnd = end;
    pos = next;
  }
  // The table runs to its 5-byte terminator, not to the first offset: data
  // starting before that end would install the table's own bytes.
  if (!entries->empty() && entries->front().begin < pos + 5) return false;
  return true;
}

bool rangesFit(const std::vector<Entry>& entries, size_t size) {
  for (const Entry& e : entries) {
    const size_t end = e.end == kToTheEnd ? size : e.end;
    if (e.begin > end || end > size) return false;
  }
  return true;
}

// Temporary name beside the target; the index keeps two staged copies of a
// name listed twice apart.
std::string stagingName(const std::string& name, size_t index) {
  return name + ".~nv" + std::to_string(index);
}

// Mode 0755 for executables and 0644 for every other file, with the umask
// applied: a new file is created 0666 less the umask, so its bits show which
// of the wanted ones the umask lets through.
void setInstallMode(const std::string& path, bool executable) {
  std::error_code ec;
  const fs::perms created = fs::status(path, ec).permissions();
  if (ec) return;
  constexpr fs::perms rw_r__r__ = fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::others_read;
  fs::perms mode = created & rw_r__r__;
  if (executable) {
    if ((created & fs::perms::owner_read) != fs::perms::none) mode |= fs::perms::owner_exec;
    if ((created & fs::perms::group_read) != fs::perms::none) mode |= fs::perms::group_exec;
    if ((created & fs::perms::others_read) != fs::perms::none) mode |= fs::perms::others_exec;
  }
  fs::permissions(path, mode, fs::perm_options::replace, ec);
}

// Writes the stored form of one file under its staging name. False when the
// file could not be created or written whole; nothing is left behind then.
bool stage(const RunContext& run, const std::string& name, const std::string& temp,
           const uint8_t* data, size_t length) {
  WriteUpdaterLog("patch file: " + name);
  if (!linksOnTheWayAreTrusted(name)) return false;
  createDirectories(run, name);
  std::error_code ec;
  // Replaces a leftover of an interrupted run, never writing through a link.
  std::FILE* f = platform::CreateFileExclusively(temp);
  if (f == nullptr) return false;
  const size_t written = length > 0 ? std::fwrite(data, 1, length, f) : 0;
  setInstallMode(temp, isExecutableInstallName(name));
  const bool flushed = written == length && platform::FlushToDisk(f);
  const bool closed = std::fclose(f) == 0;
  if (!flushed || !closed) {
    fs::remove(temp, ec);
    return false;
  }
  return true;
}

void removeStaged(const std::vector<std::string>& temps) {
  std::error_code ec;
  for (const std::string& t : temps) fs::remove(t, ec);
}

bool commit(const std::string& temp, const std::string& name) {
  std::error_code ec;
  if (linksOnTheWayAreTrusted(name) && platform::MoveReplacing(temp, name)) return true;
  fs::remove(temp, ec);
  return false;
}

// The user reads the slot's text in the box and the update log; the reason
// after it stays in English for the support team.
Status updateFailure(const LocalizedTexts& texts, StatusCode code, std::u16string_view reason) {
  std::u16string text = texts.text("fail file update");
  text += u"\n";
  text += reason;
  return Status(code, std::move(text), Status::Join::kAppend);
}
Status updateFailure(const LocalizedTexts& texts, StatusCode code, const std::string& name) {
  return updateFailure(texts, code, std::u16string_view(Du3::Latin1ToWide(name)));
}

// The archive's own faults, which follow the caller's text.
Status archiveFailure(StatusCode code, std::u16string text) {
  return Status(code, std::move(text), Status::Join::kAppend);
}

PreparedPaket::Event logEvent(std::string line) {
  PreparedPaket::Event event;
  event.logLine = std::move(line);
  return event;
}

// Makes the directories on the way to `path` for a packet being prepared:
// a failure becomes an event (its box comes from the committing thread), and
// the directories made are noted so that a packet that fails takes them away.
// Each one is claimed for the packet until it is committed or discarded.
void makeDirectoriesFor(const std::string& path, PreparedPaket* out) {
  std::lock_guard<std::mutex> hold(claimsLock);
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (prefix.empty()) continue;
    ++directoryClaims()[prefix];
    out->claimedDirectories.push_back(prefix);
    std::error_code ec;
    if (fs::create_directory(prefix, ec)) {
      out->createdDirectories.push_back(prefix);
      continue;
    }
    std::error_code ignored;
    if (ec && !fs::is_directory(prefix, ignored)) {
      PreparedPaket::Event event;
      event.directory = prefix;
      event.error = ec.value();
      out->events.push_back(std::move(event));
    }
  }
}

// One staging file written piece by piece as its entry leaves the stream.
// Removed again unless finish() succeeded.
class StagedFile {
 public:
  StagedFile() = default;
  ~StagedFile() { abandon(); }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  bool open(const std::string& name, const std::string& temp, PreparedPaket* out) {
    out->events.push_back(logEvent("patch file: " + name));
    std::string refused;
    if (!linksOnTheWayAreTrusted(name, &refused)) {
      out->events.push_back(logEvent("link of another user refused: " + refused));
      return false;
    }
    makeDirectoriesFor(name, out);
    if (stagingHook != nullptr) stagingHook(name);
    // Replaces a leftover of an interrupted run, never writing through a link.
    file_ = platform::CreateFileExclusively(temp);
    if (file_ == nullptr) return false;
    name_ = name;
    temp_ = temp;
    return true;
  }
  bool isOpen() const { return file_ != nullptr; }
  bool write(const uint8_t* data, size_t length) {
    if (std::fwrite(data, 1, length, file_) == length) return true;
    abandon();
    return false;
  }
  // On the disk before the file is closed, on the worker that wrote it: the
  // committing thread then only renames.
  bool finish() {
    setInstallMode(temp_, isExecutableInstallName(name_));
    const bool flushed = platform::FlushToDisk(file_);
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!flushed || !closed) {
      std::error_code ec;
      fs::remove(temp_, ec);
      return false;
    }
    return true;
  }
  void abandon() {
    if (file_ == nullptr) return;
    std::fclose(file_);
    file_ = nullptr;
    std::error_code ec;
    fs::remove(temp_, ec);
  }

 private:
  std::FILE* file_ = nullptr;
  std::string name_;
  std::string temp_;
};

// The piece in which entry data move from the stream into their files.
constexpr size_t kStreamPiece = size_t{256} << 10;

// The table at the archive's start: read in growing pieces until it walks
// (or cannot: then the table is bad, unless the stream itself fails).
bool readTableFromStream(ArchiveStream* stream, std::vector<uint8_t>* head,
                         std::vector<Entry>* entries) {
  head->resize(4);
  head->resize(stream->read(head->data(), 4));
  if (head->size() < 4) return false;
  const size_t tableEnd = std::min<size_t>(le32(head->data()), kMaxPacketTableBytes);
  size_t want = std::min<size_t>(tableEnd, 64 << 10);
  while (true) {
    if (want > head->size()) {
      const size_t had = head->size();
      head->resize(want);
      head->resize(had + stream->read(head->data() + had, want - had));
    }
    entries->clear();
    if (readTable(head->data(), head->size(), entries)) return true;
    if (head->size() < want || head->size() >= tableEnd) return false;
    want = std::min(tableEnd, head->size() * 2);
  }
}

// Each directory whose entries the first `count` renames changed, and the
// parent of each directory made, flushed once.
void flushDirectoriesOf(const std::vector<std::string>& names, size_t count,
                        const std::vector<std::string>& createdDirectories) {
  std::set<std::string> directories;
  for (size_t i = 0; i < count && i < names.size(); ++i)
    directories.insert(platform::DirectoryOf(names[i]));
  for (const std::string& made : createdDirectories)
    directories.insert(platform::DirectoryOf(made));
  for (const std::string& directory : directories) platform::FlushDirectory(directory);
}

// A committed packet's directories hold its files now.
void releaseAfterCommit(PreparedPaket* prepared) {
  std::lock_guard<std::mutex> hold(claimsLock);
  releaseClaims(prepared);
}

}  // namespace

void setStagingHookForTesting(void (*hook)(const std::string& name)) { stagingHook = hook; }

void setArchiveLimitForTesting(size_t bytes) {
  archiveLimit = bytes == 0 ? kMaxArchiveSize : bytes;
}

bool createDirectories(const RunContext& run, const std::string& path) {
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (prefix.empty()) continue;
    std::error_code ec;
    fs::create_directory(prefix, ec);
    if (ec && !fs::is_directory(prefix)) {
      platform::SetLastError(ec.value());
      showSystemError(run, u"CreateDirectory " + Du3::Latin1ToWide(prefix));
    }
  }
  return true;
}

Status saveFile(const RunContext& run, const std::string& name, uint8_t* data, size_t length) {
  const auto failure = [&](StatusCode code) {
    return Status(code, run.texts.text("fail file update") + Du3::Latin1ToWide(name),
                  Status::Join::kAppend);
  };
  if (!isSafeInstallName(name)) {
    WriteUpdaterLog("patch file: " + name);
    return failure(StatusCode::kRefused);
  }
  if (!isPlainInstallName(name)) scramble(data, length, name);
  const std::string temp = stagingName(name, 0);
  if (!stage(run, name, temp, data, length) || !commit(temp, name)) {
    return failure(StatusCode::kIoError);
  }
  platform::FlushDirectory(platform::DirectoryOf(name));
  // hash cache: forget what was there
  if (run.fileDigests != nullptr) run.fileDigests->noteWritten(name, nullptr);
  return Status();
}

namespace {

// prepareArchive() over the `length` bytes `input` gives.
PreparedPaket prepareFrom(const LocalizedTexts& texts, ArchiveInput* input, uint64_t length,
                          const Paket* expected) {
  PreparedPaket out;
  out.events.push_back(logEvent("save"));
  const uint8_t* first = nullptr;
  const size_t firstLength = length >= 7 ? input->next(&first) : 0;
  if (firstLength < 7 || std::memcmp(first + 4, "BZh", 3) != 0) {
    out.status = archiveFailure(StatusCode::kBadInput, u"Bad Magic Bytes");
    return out;
  }
  ArchiveStream stream(input, first + 4, firstLength - 4, le32(first));
  std::vector<uint8_t> head;
  std::vector<Entry> entries;
  const bool tableOk = readTableFromStream(&stream, &head, &entries);
  if (tableOk) {
    size_t extent = head.size();
    for (const Entry& e : entries) extent = std::max(extent, e.end);
    stream.limitTo(extent);
  }
  std::u16string nameError;
  for (size_t i = 0; tableOk && i < entries.size() && nameError.empty(); ++i) {
    if (!isSafeInstallName(entries[i].name))
      nameError = u"unsafe file name\n" + Du3::Latin1ToWide(entries[i].name);
  }
  bool sameFiles = true;
  if (tableOk && nameError.empty() && expected != nullptr) {
    sameFiles = entries.size() == expected->files.size();
    for (size_t i = 0; sameFiles && i < entries.size(); ++i)
      sameFiles = entries[i].name == expected->files[i];
  }

  // The entries' stored forms go to their staging files as they leave the
  // stream; the combined hash is taken over exactly the bytes written. A
  // file that cannot be staged stops the staging, not the reading: a fault
  // of the archive further on still decides the message.
  const size_t beforeStaging = out.events.size();
  uint8_t sum[32] = {};
  std::string unstaged;
  std::vector<uint8_t> piece(kStreamPiece);
  if (tableOk && nameError.empty() && sameFiles) {
    size_t position = head.size();
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      while (position < e.begin) {
        const size_t got = stream.read(piece.data(), std::min(piece.size(), e.begin - position));
        if (got == 0) break;
        position += got;
      }
      StagedFile file;
      const std::string temp = stagingName(e.name, i);
      if (unstaged.empty() && !file.open(e.name, temp, &out)) unstaged = e.name;
      const bool plain = isPlainInstallName(e.name);
      ScrambleStream scrambler(e.name);
      Sha256 digest;
      size_t n = 0;
      while (position < e.end) {
        const size_t got = stream.read(piece.data(), std::min(piece.size(), e.end - position));
        if (got == 0) break;
        position += got;
        n += got;
        if (!plain) scrambler.apply(piece.data(), got);
        if (expected != nullptr) digest.Update(piece.data(), got);
        if (file.isOpen() && !file.write(piece.data(), got)) unstaged = e.name;
      }
      if (file.isOpen()) {
        if (file.finish()) {
          out.names.push_back(e.name);
          out.temps.push_back(temp);
        } else {
          unstaged = e.name;
        }
      }
      uint8_t d[32] = {};
      if (expected != nullptr && n > 0) {
        digest.Final(d);
        for (int k = 0; k < 32; ++k) sum[k] ^= d[k];
      }
      // Hash cache: one digest for each staged name.
      if (out.storedDigests.size() < 32 * out.names.size()) {
        out.storedDigests.insert(out.storedDigests.end(), d, d + 32);
      }
    }
  }
  stream.drain(piece.data(), piece.size());

  bool staged = false;
  if (stream.rc() == kTooLarge) {
    out.status = archiveFailure(StatusCode::kBadInput,
                                u"Decompression Error (archive larger than " +
                                    Du3::Latin1ToWide(std::to_string(stream.limit())) + u" bytes)");
  } else if (stream.rc() != BZ_OK) {
    out.status =
        archiveFailure(StatusCode::kBadInput,
                       u"Decompression Error " + Du3::Latin1ToWide(std::to_string(stream.rc())));
  } else if (!tableOk || !rangesFit(entries, stream.produced())) {
    out.status = archiveFailure(StatusCode::kBadInput, u"Bad Archive Header");
  } else if (!nameError.empty()) {
    out.status = archiveFailure(StatusCode::kRefused, nameError);
  } else if (!sameFiles) {
    out.status = updateFailure(texts, StatusCode::kRefused, u"files differ from the version file");
  } else if (expected != nullptr && digestToHex(sum) != expected->hash) {
    out.status = updateFailure(texts, StatusCode::kRefused, u"hash differs from the version file");
  } else if (!unstaged.empty()) {
    staged = true;
    out.status = updateFailure(texts, StatusCode::kIoError, unstaged);
  } else {
    return out;
  }
  // Refused before anything was staged, as far as the update log can tell.
  if (!staged) out.events.resize(beforeStaging);
  discardPaket(&out);
  return out;
}

}  // namespace

PreparedPaket prepareArchive(const LocalizedTexts& texts, uint8_t* bytes, size_t length,
                             const Paket* expected) {
  MemoryInput input(bytes, length);
  return prepareFrom(texts, &input, length, expected);
}

Status commitPaket(const RunContext& run, PreparedPaket* prepared) {
  for (const PreparedPaket::Event& event : prepared->events) {
    if (!event.logLine.empty()) {
      WriteUpdaterLog(event.logLine);
    } else {
      platform::SetLastError(event.error);
      showSystemError(run, u"CreateDirectory " + Du3::Latin1ToWide(event.directory));
    }
  }
  prepared->events.clear();
  if (!prepared->status.ok()) return prepared->status;
  const std::vector<std::string>& names = prepared->names;
  std::vector<std::string>& temps = prepared->temps;
  // A directory in a file's place would stop the renames half-way; find it
  // while nothing is installed yet.
  for (size_t i = 0; i < names.size(); ++i) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(names[i], ec))) {
      removeStaged(temps);
      temps.clear();
      releaseAfterCommit(prepared);
      return updateFailure(run.texts, StatusCode::kIoError, names[i])
          .append(prepared->failureSuffix);
    }
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (!commit(temps[i], names[i])) {
      removeStaged(std::vector<std::string>(temps.begin() + i + 1, temps.end()));
      temps.clear();
      flushDirectoriesOf(names, i, prepared->createdDirectories);
      releaseAfterCommit(prepared);
      return updateFailure(run.texts, StatusCode::kIoError, names[i])
          .append(prepared->failureSuffix);
    }
    // Hash cache: the entry comes from the bytes written, or goes.
    const bool known = prepared->storedDigests.size() >= 32 * (i + 1);
    const uint8_t* d = known ? &prepared->storedDigests[32 * i] : nullptr;
    if (d != nullptr && std::all_of(d, d + 32, [](uint8_t b) { return b == 0; })) d = nullptr;
    if (run.fileDigests != nullptr) run.fileDigests->noteWritten(names[i], d);
  }
  temps.clear();
  // Once for each directory the renames changed, after them all.
  flushDirectoriesOf(names, names.size(), prepared->createdDirectories);
  releaseAfterCommit(prepared);
  return Status();
}

void discardPaket(PreparedPaket* prepared) {
  removeStaged(prepared->temps);
  prepared->temps.clear();
  prepared->names.clear();
  prepared->storedDigests.clear();
  std::error_code ec;
  std::lock_guard<std::mutex> hold(claimsLock);
  releaseClaims(prepared);
  // Newest first: a directory made inside another goes before it. Only empty
  // ones go, and only those no other packet counts on: another packet's files
  // keep theirs.
  for (auto it = prepared->createdDirectories.rbegin(); it != prepared->createdDirectories.rend();
       ++it) {
    if (directoryClaims().count(*it) == 0) fs::remove(*it, ec);
  }
  prepared->createdDirectories.clear();
}

PreparedPaket prepareBuiltPaket(const std::string& currentFile, const Paket& paket,
                                const std::vector<uint8_t>& storedDigests,
                                const BuildStagingFile& build) {
  PreparedPaket out;
  out.events.push_back(logEvent("paket " + currentFile));
  out.events.push_back(logEvent("save"));
  out.failureSuffix = u"\nArchive: " + Du3::Latin1ToWide(currentFile);
  std::string failed;
  for (size_t i = 0; i < paket.files.size() && failed.empty(); ++i) {
    const std::string& name = paket.files[i];
    if (!isSafeInstallName(name)) {
      failed = "unsafe file name " + name;
      break;
    }
    out.events.push_back(logEvent("patch file: " + name));
    std::string refused;
    if (!linksOnTheWayAreTrusted(name, &refused)) {
      failed = "link of another user refused: " + refused;
      break;
    }
    makeDirectoriesFor(name, &out);
    if (stagingHook != nullptr) stagingHook(name);
    const std::string temp = stagingName(name, i);
    std::string reason;
    if (!build(i, temp, &reason)) {
      failed = name + ": " + reason;
      break;
    }
    out.names.push_back(name);
    out.temps.push_back(temp);
    // On the disk before it counts as staged, as an unpacked file is.
    setInstallMode(temp, isExecutableInstallName(name));
    std::FILE* f = std::fopen(temp.c_str(), "r+b");
    const bool flushed = f != nullptr && platform::FlushToDisk(f);
    if (f != nullptr && std::fclose(f) != 0) failed = name + ": cannot write " + temp;
    if (!flushed && failed.empty()) failed = name + ": cannot write " + temp;
  }
  if (failed.empty()) {
    out.storedDigests = storedDigests;
    return out;
  }
  discardPaket(&out);
  out.events.clear();
  out.status = Status(StatusCode::kIoError, Du3::Latin1ToWide(failed));
  return out;
}

Status unpackPaket(const RunContext& run, uint8_t* bytes, size_t length, const Paket* expected) {
  PreparedPaket prepared = prepareArchive(run.texts, bytes, length, expected);
  prepared.failureSuffix.clear();
  return commitPaket(run, &prepared);
}

namespace {

// preparePaket() with `prepare` unpacking the body.
template <typename Prepare>
PreparedPaket prepareDownloaded(bool empty, const std::string& currentFile, Prepare prepare) {
  PreparedPaket out;
  if (empty) {
    out.events.push_back(logEvent("paket " + currentFile));
    out.status =
        Status(StatusCode::kNoData, u"no data to save.\n" + Du3::Latin1ToWide(currentFile));
    return out;
  }
  out = prepare();
  out.events.insert(out.events.begin(), logEvent("paket " + currentFile));
  out.failureSuffix = u"\nArchive: " + Du3::Latin1ToWide(currentFile);
  out.status.append(out.failureSuffix);
  return out;
}

}  // namespace

PreparedPaket preparePaket(const LocalizedTexts& texts, uint8_t* body, size_t length,
                           const std::string& currentFile, const Paket& paket) {
  return prepareDownloaded(body == nullptr || length == 0, currentFile, [&] {
    scramble(body, length, currentFile);
    return prepareArchive(texts, body, length, &paket);
  });
}

PreparedPaket preparePaket(const LocalizedTexts& texts, HeldBody* body,
                           const std::string& currentFile, const Paket& paket) {
  if (body->inMemory()) {
    std::vector<uint8_t>& bytes = body->bytes();
    return preparePaket(texts, bytes.data(), bytes.size(), currentFile, paket);
  }
  return prepareDownloaded(body->size() == 0, currentFile, [&] {
    FileInput input(body, currentFile, kStreamPiece);
    return prepareFrom(texts, &input, body->size(), &paket);
  });
}

Status savePaket(const RunContext& run, const PaketBody* body, const std::string& currentFile,
                 const Paket& paket) {
  if (body == nullptr) {
    WriteUpdaterLog("paket " + currentFile);
    return Status(StatusCode::kNoData, u"Nothing to save.\n");
  }
  PreparedPaket prepared = preparePaket(run.texts, body->data, body->length, currentFile, paket);
  return commitPaket(run, &prepared);
}

Status installLocalPaket(const RunContext& run, const std::string& archivePath) {
  const std::u16string suffix = u"\nArchive: " + Du3::Latin1ToWide(archivePath);
  bool ok = false;
  std::error_code ec;
  const uintmax_t size = fs::file_size(archivePath, ec);
  if (!ec && size > 0 && size <= SIZE_MAX) {
    std::vector<uint8_t> bytes;
    std::FILE* f = std::fopen(archivePath.c_str(), "rb");
    if (f != nullptr) {
      try {
        bytes.resize(static_cast<size_t>(size));
        ok = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
      } catch (const std::bad_alloc&) {
        ok = false;
      }
      std::fclose(f);
    }
    if (ok) {
      scramble(bytes.data(), bytes.size(), archivePath);
      return unpackPaket(run, bytes.data(), bytes.size(), nullptr).append(suffix);
    }
  }
  return Status(StatusCode::kIoError, suffix, Status::Join::kAppend);
}
