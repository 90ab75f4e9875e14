#include "tools/updater/release/release_builder.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

#include "lib/platform/dir_scan.h"
#include "tools/updater/app/run_state.h"
#include "tools/updater/engine/digest.h"
#include "tools/updater/engine/paket_names.h"
#include "tools/updater/engine/scramble.h"
#include "tools/updater/release/archive_writer.h"
#include "tools/updater/release/hash_list.h"
#include "tools/updater/release/version_writer.h"

namespace {

constexpr uint64_t kSizeLimit = uint64_t{1} << 32;

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::u16string wide(std::string_view text) { return widen(text); }

void setError(std::u16string text) { toolErrorText = std::move(text); }

// Closes a written file and reports whether every byte reached it.
bool closeWritten(File file) {
  const bool ok = !std::ferror(file.get());
  return std::fclose(file.release()) == 0 && ok;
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
bool checkCarriable(const std::string& name, const std::string& path, uint64_t size) {
  if (name.find(' ') != std::string::npos) {
    setError(u"File Error: file name with a blank cannot be listed in a hash list '" + wide(path) +
             u"'");
    return false;
  }
  if (name.size() > kMaxReleaseNameLength) {
    setError(u"File Error: file name longer than 122 bytes '" + wide(name) + u"'");
    return false;
  }
  if (!isSafeInstallName(name)) {
    setError(u"File Error: file name that no client would install '" + wide(name) + u"'");
    return false;
  }
  if (size >= kSizeLimit) {
    setError(u"File Error: file of 4 GiB or more '" + wide(path) + u"'");
    return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes one packet and its block; returns the packet's size (0: it failed).
uint32_t writePaket(std::FILE* versionFile, const std::string& paketName,
                    const std::vector<ArchiveFile>& files,
                    const uint8_t accumulator[kPaketAccumulatorSize]) {
  const uint32_t size = writeArchive(paketName, files);
  std::vector<std::string> names;
  names.reserve(files.size());
  for (const ArchiveFile& f : files) names.push_back(f.name);
  writePacketBlock(versionFile, accumulator, paketName, size, names);
  return size;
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
  const uint32_t size = fileSize(path);
  if (size == 0) return "0";
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return "0";
  std::vector<uint8_t> content(size);
  if (std::fread(content.data(), 1, size, f.get()) != size) return "0";
  if (!isPlainInstallName(name)) scramble(content.data(), content.size(), name);
  uint8_t digest[32];
  sha256Buffer(content.data(), content.size(), digest);
  return digestToHex(digest);
}

void addReleaseEntry(ReleaseList* list, const std::string& hash, const std::string& name,
                     bool changed, uint32_t size) {
  if (!list->names.insert(name).second) return;
  list->entries.push_back(ReleaseEntry{hash, name, changed && !list->firstRelease, size});
}

int scanSourceTree(const std::string& base, const std::string& directory, ReleaseList* list) {
  std::vector<platform::DirEntry> entries;
  const bool complete =
      platform::ListDirectory(base + directory + (directory.empty() ? "" : "/"), &entries);
  if (entries.empty()) return -1;
  int result = complete ? 0 : -1;
  for (const platform::DirEntry& entry : entries) {
    if (entry.hidden || entry.system || entry.is_special) continue;
    const std::string relative = directory.empty() ? entry.name : directory + "/" + entry.name;
    if (entry.is_directory) {
      // Covers "." and ".." too. A linked directory may point back up the tree.
      if (entry.name[0] == '.' || entry.is_link) continue;
      if (scanSourceTree(base, relative, list) != 0) {
        result = -1;
        if (!toolErrorText.empty()) return -1;
      }
      continue;
    }
    if (list->names.count(relative) != 0) continue;  // listed by the previous hash list
    const std::string path = base + relative;
    if (!checkCarriable(relative, path, entry.size)) return -1;
    addReleaseEntry(list, hashReleaseFile(relative, path), relative, true,
                    static_cast<uint32_t>(entry.size));
  }
  return result;
}

void xorDigestText(uint8_t accumulator[kPaketAccumulatorSize], const std::string& hashText) {
  for (size_t pair = 0; pair < kPaketAccumulatorSize && 2 * pair + 1 < hashText.size(); ++pair) {
    const int high = hexValue(hashText[2 * pair]);
    const int low = hexValue(hashText[2 * pair + 1]);
    if (high >= 0 && low >= 0) accumulator[pair] ^= static_cast<uint8_t>(high << 4 | low);
  }
}

bool buildRelease() {
  toolErrorText.clear();
  const std::string oldVersion = options.old_version.value_or("");
  const std::string oldHashes = options.old_hashes.value_or("");
  const std::string newVersion = options.new_version.value_or("");
  const std::string newHashes = options.new_hashes.value_or("");
  const std::string source = options.source.value_or("");
  const std::string target = options.target.value_or("");
  if (namesNoDirectory(source)) {
    setError(u"Option Error: -source names no directory (an empty value would be the root)");
    return false;
  }
  if (namesNoDirectory(target)) {
    setError(u"Option Error: -target names no directory (an empty value would be the root)");
    return false;
  }

  // The client splits a packet's header line at blanks and takes the text
  // after the URL's last "/" as the packet's key; a tag or URL that breaks
  // either would give packets that no client can fetch or open.
  const std::string tag = options.tag.value_or("");
  const std::string url = options.url.value_or("");
  if (tag.find_first_of(" /\\") != std::string::npos || hasControlByte(tag)) {
    setError(u"Option Error: -tag must not contain a blank, a slash or a backslash '" + wide(tag) +
             u"'");
    return false;
  }
  if (url.find(' ') != std::string::npos || hasControlByte(url)) {
    setError(u"Option Error: -url must not contain a blank '" + wide(url) + u"'");
    return false;
  }

  ReleaseList list;
  list.firstRelease = oldHashes.empty();

  // The previous hash list: files whose installed form still has the listed
  // hash are unchanged; a list that cannot be read makes every file new.
  std::string previous;
  if (!list.firstRelease && readWhole(oldHashes, &previous)) {
    size_t position = 0;
    std::string_view line;
    for (uint32_t lineNumber = 1; nextHashListLine(previous, &position, &line); ++lineNumber) {
      std::string_view oldHash, nameView;
      const int tokens = splitHashListLine(line, &oldHash, &nameView);
      if (tokens == 0) {
        setError(u"Syntax Error: no hash found in old_hashes '" + wide(oldHashes) + u"' at line " +
                 wide(std::to_string(lineNumber)));
        return false;
      }
      if (tokens == 1) {
        setError(u"Syntax Error: no filename found in old_hashes '" + wide(oldHashes) +
                 u"' at line " + wide(std::to_string(lineNumber)));
        break;
      }
      const std::string name(nameView);
      const std::string path = source + name;
      // Refused before anything is read, so that no name leads outside the tree.
      if (!checkCarriable(name, path, 0)) return false;
      const std::string hash = hashReleaseFile(name, path);
      if (hash.size() < 2) continue;  // gone, empty or unreadable: the scan decides
      addReleaseEntry(&list, hash, name, hash != oldHash, fileSize(path));
    }
  }
  if (!toolErrorText.empty()) return false;

  scanSourceTree(source, "", &list);
  if (!toolErrorText.empty()) return false;

  {
    File hashes(std::fopen(newHashes.c_str(), "wb"));
    bool written = hashes != nullptr;
    if (written) {
      for (const ReleaseEntry& entry : list.entries) {
        const std::string line = hashListLine(entry.hash, entry.name);
        std::fwrite(line.data(), 1, line.size(), hashes.get());
      }
      written = closeWritten(std::move(hashes));
    }
    if (!written) {
      setError(u"File Error: Could not write to new_hashes '" + wide(newHashes) + u"'");
      return false;
    }
  }

  File version(std::fopen(newVersion.c_str(), "wb"));
  if (!version) {
    setError(u"File Error: Could not write to new_version '" + wide(newVersion) + u"'");
    return false;
  }
  {
    File old(std::fopen(oldVersion.c_str(), "rb"));
    // A directory opens on POSIX but cannot be read; find out before writing.
    if (old) {
      const int first = std::getc(old.get());
      if (first != EOF) std::ungetc(first, old.get());
    }
    if (!old || std::ferror(old.get())) {
      version.reset();
      setError(u"File Error: Could not read old_version '" + wide(oldVersion) + u"'");
      return false;
    }
    writeVersionHeader(version.get(), old.get(), list.firstRelease, oldVersion);
  }

  uint8_t accumulator[kPaketAccumulatorSize] = {};
  std::vector<ArchiveFile> files;
  for (const ReleaseEntry& entry : list.entries) {
    if (!entry.changed) continue;
    files.push_back(ArchiveFile{entry.name, entry.size});
    xorDigestText(accumulator, entry.hash);
  }
  uint32_t lastSize = writePaket(version.get(), "patch.gar", files, accumulator);

  // Install packets: cut once the files compress to the limit; the file that
  // crosses it closes the packet. A failed packet ends the series.
  int number = 1;
  uint64_t sum = 0;
  files.clear();
  std::fill(std::begin(accumulator), std::end(accumulator), 0);
  for (const ReleaseEntry& entry : list.entries) {
    if (lastSize == 0) break;
    if (entry.changed) continue;
    files.push_back(ArchiveFile{entry.name, entry.size});
    xorDigestText(accumulator, entry.hash);
    sum += compressedSize(entry.name);
    if (sum >= INSTALL_PACKET_LIMIT) {
      lastSize = writePaket(version.get(), "install_" + std::to_string(number) + ".gar", files,
                            accumulator);
      files.clear();
      std::fill(std::begin(accumulator), std::end(accumulator), 0);
      sum = 0;
      ++number;
    }
  }
  if (!files.empty())
    writePaket(version.get(), "install_" + std::to_string(number) + ".gar", files, accumulator);

  if (!closeWritten(std::move(version))) {
    setError(u"File Error: Could not write to new_version '" + wide(newVersion) + u"'");
    return false;
  }
  return toolErrorText.empty();
}
