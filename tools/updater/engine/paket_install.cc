#include "tools/updater/engine/paket_install.h"

#include <bzlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string_view>
#include <system_error>
#include <vector>

#include "lib/core/logger.h"
#include "lib/platform/safe_file.h"
#include "lib/platform/system.h"
#include "tools/updater/app/run_state.h"
#include "tools/updater/engine/digest.h"
#include "tools/updater/engine/file_digests.h"
#include "tools/updater/engine/install_path.h"
#include "tools/updater/engine/paket_names.h"
#include "tools/updater/engine/scramble.h"
#include "tools/updater/window/localized_texts.h"

namespace fs = std::filesystem;

namespace {

size_t archiveLimit = kMaxArchiveSize;

std::u16string wide(std::string_view text) { return std::u16string(text.begin(), text.end()); }

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// A growable byte buffer from malloc/realloc, so that growing a large archive
// can remap pages instead of copying and nothing is zero-filled needlessly.
class Buffer {
 public:
  Buffer() = default;
  ~Buffer() { std::free(data_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  bool reserve(size_t capacity) {
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) return false;
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = capacity;
    return true;
  }
  uint8_t* data() const { return data_; }
  size_t capacity() const { return capacity_; }

 private:
  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
};

// Decompresses the bzip2 stream into `out`, growing it as output arrives
// rather than trusting `declared`. Gives the codes the one-call buffer
// decompression gives for a buffer of `declared` bytes (BZ_OUTBUFF_FULL when
// the stream holds more); 1 when the output would pass the archive limit.
constexpr int kTooLarge = 1;

int decompress(const uint8_t* in, size_t inLength, size_t declared, Buffer* out, size_t* produced) {
  *produced = 0;
  const size_t limit = std::min(declared, archiveLimit);
  bz_stream s;
  std::memset(&s, 0, sizeof s);
  int rc = BZ2_bzDecompressInit(&s, 0, 0);
  if (rc != BZ_OK) return rc;
  // Feed and drain in pieces that fit bzip2's 32-bit counters.
  constexpr size_t kPiece = size_t{1} << 30;
  size_t inLeft = inLength;
  s.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
  while (true) {
    if (*produced == out->capacity()) {
      if (*produced == declared) {
        rc = BZ_OUTBUFF_FULL;
        break;
      }
      if (*produced >= limit) {
        rc = kTooLarge;
        break;
      }
      const size_t want = std::max<size_t>({size_t{64} << 10, inLength * 4, *produced * 2});
      if (!out->reserve(std::min(want, limit))) {
        rc = BZ_MEM_ERROR;
        break;
      }
    }
    if (s.avail_in == 0 && inLeft > 0) {
      s.avail_in = static_cast<unsigned int>(std::min(inLeft, kPiece));
      inLeft -= s.avail_in;
    }
    const size_t room = std::min(out->capacity() - *produced, kPiece);
    s.next_out = reinterpret_cast<char*>(out->data() + *produced);
    s.avail_out = static_cast<unsigned int>(room);
    rc = BZ2_bzDecompress(&s);
    *produced += room - s.avail_out;
    if (rc == BZ_STREAM_END) {
      rc = BZ_OK;
      break;
    }
    if (rc != BZ_OK) break;
    if (s.avail_in == 0 && inLeft == 0 && s.avail_out > 0) {
      rc = BZ_UNEXPECTED_EOF;
      break;
    }
  }
  BZ2_bzDecompressEnd(&s);
  return rc;
}

struct Entry {
  std::string name;
  size_t begin;
  size_t end;
};

// Walks the entry table. False for a table or data range outside the archive,
// or for data that overlaps the table or an earlier entry's data.
bool readTable(const uint8_t* a, size_t size, std::vector<Entry>* entries) {
  if (size < 4) return false;
  const size_t tableEnd = le32(a);
  size_t pos = 0;
  size_t previousEnd = tableEnd;
  while (pos < tableEnd) {
    if (size - pos < 4) return false;
    const size_t offset = le32(a + pos);
    if (offset == 0) break;
    const uint8_t* name = a + pos + 4;
    const void* nul = std::memchr(name, 0, size - pos - 4);
    if (nul == nullptr) return false;
    const size_t next = static_cast<const uint8_t*>(nul) - a + 1;
    if (size - next < 4) return false;
    const size_t nextOffset = le32(a + next);
    const size_t end = nextOffset == 0 ? size : nextOffset;
    if (offset > end || end > size || offset < previousEnd) return false;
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
bool stage(const std::string& name, const std::string& temp, const uint8_t* data, size_t length) {
  WriteUpdaterLog("patch file: " + name);
  if (!linksOnTheWayAreTrusted(name)) return false;
  createDirectories(name);
  std::error_code ec;
  // Replaces a leftover of an interrupted run, never writing through a link.
  std::FILE* f = platform::CreateFileExclusively(temp);
  if (f == nullptr) return false;
  const size_t written = length > 0 ? std::fwrite(data, 1, length, f) : 0;
  const bool closed = std::fclose(f) == 0;
  if (written != length || !closed) {
    fs::remove(temp, ec);
    return false;
  }
  setInstallMode(temp, isExecutableInstallName(name));
  return true;
}

void removeStaged(const std::vector<std::string>& temps) {
  std::error_code ec;
  for (const std::string& t : temps) fs::remove(t, ec);
}

bool commit(const std::string& temp, const std::string& name) {
  std::error_code ec;
  if (linksOnTheWayAreTrusted(name)) {
    fs::rename(temp, name, ec);
    if (!ec) return true;
  }
  fs::remove(temp, ec);
  return false;
}

// The user reads the slot's text in the box and the update log; the reason
// after it stays in English for the support team.
void appendFailure(std::u16string* errorText, std::u16string_view reason) {
  *errorText += localizedText("fail file update");
  *errorText += u"\n";
  *errorText += reason;
}
void appendFailure(std::u16string* errorText, const std::string& name) {
  appendFailure(errorText, std::u16string_view(wide(name)));
}

}  // namespace

void setArchiveLimitForTesting(size_t bytes) {
  archiveLimit = bytes == 0 ? kMaxArchiveSize : bytes;
}

bool createDirectories(const std::string& path) {
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (prefix.empty()) continue;
    std::error_code ec;
    fs::create_directory(prefix, ec);
    if (ec && !fs::is_directory(prefix)) {
      platform::SetLastError(ec.value());
      showSystemError(u"CreateDirectory " + wide(prefix));
    }
  }
  return true;
}

bool saveFile(const std::string& name, uint8_t* data, size_t length) {
  if (!isSafeInstallName(name)) {
    WriteUpdaterLog("patch file: " + name);
    return false;
  }
  if (!isPlainInstallName(name)) scramble(data, length, name);
  const std::string temp = stagingName(name, 0);
  if (!stage(name, temp, data, length) || !commit(temp, name)) return false;
  noteInstalledFile(name, nullptr);  // hash cache: forget what was there
  return true;
}

bool unpackPaket(uint8_t* bytes, size_t length, std::u16string* errorText, const Paket* expected) {
  WriteUpdaterLog("save");
  if (length < 7 || std::memcmp(bytes + 4, "BZh", 3) != 0) {
    *errorText += u"Bad Magic Bytes";
    return false;
  }
  Buffer archive;
  size_t size = 0;
  const int rc = decompress(bytes + 4, length - 4, le32(bytes), &archive, &size);
  if (rc == kTooLarge) {
    *errorText += u"Decompression Error (archive larger than " +
                  wide(std::to_string(archiveLimit)) + u" bytes)";
    return false;
  }
  if (rc != BZ_OK) {
    *errorText += u"Decompression Error " + wide(std::to_string(rc));
    return false;
  }

  std::vector<Entry> entries;
  if (!readTable(archive.data(), size, &entries)) {
    *errorText += u"Bad Archive Header";
    return false;
  }
  for (const Entry& e : entries) {
    if (!isSafeInstallName(e.name)) {
      *errorText += u"unsafe file name\n" + wide(e.name);
      return false;
    }
  }
  if (expected != nullptr) {
    bool same = entries.size() == expected->files.size();
    for (size_t i = 0; same && i < entries.size(); ++i)
      same = entries[i].name == expected->files[i];
    if (!same) {
      appendFailure(errorText, u"files differ from the version file");
      return false;
    }
  }

  // The stored forms, made in place: the combined hash is taken over exactly
  // the bytes that will be written.
  uint8_t sum[32] = {};
  std::vector<uint8_t> stored(32 * entries.size());  // hash cache: digests of the bytes written
  for (const Entry& e : entries) {
    uint8_t* data = archive.data() + e.begin;
    const size_t n = e.end - e.begin;
    if (!isPlainInstallName(e.name)) scramble(data, n, e.name);
    if (expected != nullptr && n > 0) {
      uint8_t* digest = &stored[32 * static_cast<size_t>(&e - entries.data())];
      sha256Buffer(data, n, digest);
      for (int i = 0; i < 32; ++i) sum[i] ^= digest[i];
    }
  }
  if (expected != nullptr && digestToHex(sum) != expected->hash) {
    appendFailure(errorText, u"hash differs from the version file");
    return false;
  }

  std::vector<std::string> temps;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    temps.push_back(stagingName(e.name, i));
    if (!stage(e.name, temps.back(), archive.data() + e.begin, e.end - e.begin)) {
      temps.pop_back();
      removeStaged(temps);
      appendFailure(errorText, e.name);
      return false;
    }
  }
  // A directory in a file's place would stop the renames half-way; find it
  // while nothing is installed yet.
  for (size_t i = 0; i < entries.size(); ++i) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(entries[i].name, ec))) {
      removeStaged(temps);
      appendFailure(errorText, entries[i].name);
      return false;
    }
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!commit(temps[i], entries[i].name)) {
      removeStaged(std::vector<std::string>(temps.begin() + i + 1, temps.end()));
      appendFailure(errorText, entries[i].name);
      return false;
    }
    // Hash cache: a checked entry's digest is that of the bytes written.
    const bool known = expected != nullptr && entries[i].end > entries[i].begin;
    noteInstalledFile(entries[i].name, known ? &stored[32 * i] : nullptr);
  }
  return true;
}

bool savePaket(const PaketBody* body, const std::string& currentFile, const Paket& paket,
               std::u16string* errorText) {
  WriteUpdaterLog("paket " + currentFile);
  if (body == nullptr) {
    *errorText = u"Nothing to save.\n";
    return false;
  }
  if (body->data == nullptr || body->length == 0) {
    *errorText = u"no data to save.\n" + wide(currentFile);
    return false;
  }
  scramble(body->data, body->length, currentFile);
  if (!unpackPaket(body->data, body->length, errorText, &paket)) {
    *errorText += u"\nArchive: " + wide(currentFile);
    return false;
  }
  return true;
}

bool saveUpdater(const std::string& name, uint8_t* data, size_t length,
                 const std::string& updaterHash, std::u16string* errorText) {
  uint8_t digest[32];
  sha256Buffer(data, length, digest);
  if (digestToHex(digest) != updaterHash) {
    WriteUpdaterLog("updater hash mismatch: " + name);
    *errorText += u"wrong updater hash\n";
    return false;
  }
  return saveFile(name, data, length);
}

bool installLocalPaket(const std::string& archivePath, std::u16string* errorText) {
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
      ok = unpackPaket(bytes.data(), bytes.size(), errorText, nullptr);
    }
  }
  if (!ok) *errorText += u"\nArchive: " + wide(archivePath);
  return ok;
}
