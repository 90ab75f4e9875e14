#include "tools/updater/engine/partial_download.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "lib/core/logger.h"
#include "lib/platform/safe_file.h"
#include "tools/updater/engine/spilling_body.h"
#include "tools/updater/formats/paket_names.h"
#include "tools/updater/formats/version_file.h"

namespace fs = std::filesystem;

namespace {

constexpr char kTag[] = "NVPART1 ";
constexpr size_t kMaxHeaderBytes = 4096;

// The partial file's name for a packet address; empty when the address's
// last part could not be a file of the installation directory.
std::string partialNameOf(const std::string& url) {
  const std::string name = fileNameOf(url);
  if (name.empty() || name.find('/') != std::string::npos || !isSafeInstallName(name)) return "";
  return name + kPartialSuffix;
}

// The file's first `prefix` bytes (all of a shorter file), or empty when it
// is not a regular file (a link is never read through) or larger than
// `limit`.
std::string readRegularFile(const std::string& name, uintmax_t limit, uintmax_t prefix) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(name, ec))) return "";
  const uintmax_t size = fs::file_size(name, ec);
  if (ec || size > limit) return "";
  // Opened without blocking and checked again on the open file: the name
  // may have been swapped for a FIFO or a link since the look above.
  std::FILE* f = platform::OpenOwnFile(name, platform::OwnFileAccess::kRead);
  if (f == nullptr) return "";
  std::string bytes;
  const bool whole = platform::ReadBounded(f, static_cast<size_t>(std::min(limit, prefix)), &bytes);
  std::fclose(f);
  if (!whole && prefix > limit) return "";
  return bytes;
}

bool endsWith(const std::string& name, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return name.size() > n && name.compare(name.size() - n, n, suffix) == 0;
}

}  // namespace

bool parsePartialHeader(std::string_view bytes, PartialHeader* out) {
  const size_t end = bytes.substr(0, kMaxHeaderBytes).find('\n');
  if (end == std::string_view::npos) return false;
  std::string_view line = bytes.substr(0, end);
  const size_t tag = std::strlen(kTag);
  if (line.substr(0, tag) != kTag) return false;
  line.remove_prefix(tag);
  const size_t space = line.find(' ');
  if (space == 0 || space == std::string_view::npos || space > 18) return false;
  if (space > 1 && line[0] == '0') return false;  // the writer's form only
  int64_t size = 0;
  for (char c : line.substr(0, space)) {
    if (c < '0' || c > '9') return false;
    size = size * 10 + (c - '0');
  }
  const std::string_view url = line.substr(space + 1);
  if (url.empty()) return false;
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  out->size = size;
  out->url = std::string(url);
  out->length = end + 1;
  return true;
}

std::string partialHeaderText(int64_t size, const std::string& url) {
  return kTag + std::to_string(size) + " " + url + "\n";
}

// --- PartialDownload ---------------------------------------------------------

PartialDownload::PartialDownload(std::string url, int64_t expectedSize, std::string fileName)
    : url_(std::move(url)), expected_(std::max<int64_t>(0, expectedSize)) {
  fileName_ = fileName.empty() ? partialNameOf(url_) : std::move(fileName);
  inMemory_ = fileName_.empty();
}

PartialDownload::~PartialDownload() { closeFile(); }

void PartialDownload::closeFile() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

// What an earlier run left: its bytes are taken only when the file names
// this very packet and holds no more than its expected size. Only its first
// line and first body bytes are read now; the rest stays in the file.
void PartialDownload::loadKept() {
  loaded_ = true;
  if (inMemory_) return;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(fileName_, ec))) return;
  const uintmax_t size = fs::file_size(fileName_, ec);
  if (ec) return;
  const std::string start = readRegularFile(fileName_, UINTMAX_MAX, kMaxHeaderBytes + kHeadBytes);
  PartialHeader header;
  if (start.empty() || !parsePartialHeader(start, &header) || header.url != url_ ||
      header.size != expected_ || size < header.length ||
      size - header.length > static_cast<uintmax_t>(expected_)) {
    return;
  }
  headerLength_ = header.length;
  held_ = static_cast<int64_t>(size - header.length);
  head_.assign(start.begin() + static_cast<std::ptrdiff_t>(header.length), start.end());
  head_.resize(std::min(head_.size(), kHeadBytes));
  if (held_ > 0) WriteUpdaterLog("resume " + fileName_ + " " + std::to_string(held_));
}

int64_t PartialDownload::resumeOffset() {
  closeFile();
  if (!loaded_) loadKept();
  const int64_t held = inMemory_ ? static_cast<int64_t>(bytes_.size()) : held_;
  if (expected_ > 0 && held >= expected_) return expected_ - 1;
  return held;
}

std::FILE* PartialDownload::reopen(platform::OwnFileAccess access) {
  // Only a file of this user's or of the directory's owner: another user's
  // file under the name since is not read.
  std::FILE* f = platform::OpenOwnFile(fileName_, access, ".", true);
  if (f == nullptr) return nullptr;
  std::string start;
  platform::ReadBounded(f, kMaxHeaderBytes, &start);
  PartialHeader header;
  if (!parsePartialHeader(start, &header) || header.url != url_ || header.size != expected_ ||
      !platform::SeekOpenFile(f, header.length)) {
    std::fclose(f);
    return nullptr;
  }
  headerLength_ = header.length;
  return f;
}

HeldBody PartialDownload::takeBody() {
  closeFile();
  if (inMemory_) return HeldBody(std::move(bytes_));
  if (lost_) return HeldBody::lost(fileName_);
  std::FILE* f = held_ > 0 ? reopen(platform::OwnFileAccess::kRead) : nullptr;
  if (f == nullptr) return held_ > 0 ? HeldBody::lost(fileName_) : HeldBody();
  return HeldBody(f, static_cast<uint64_t>(held_));
}

void PartialDownload::remove() {
  closeFile();
  std::vector<uint8_t>().swap(bytes_);
  head_.clear();
  held_ = 0;
  lost_ = false;
  if (fileName_.empty()) return;
  std::error_code ec;
  fs::remove(fileName_, ec);
}

bool PartialDownload::fileFailed() {
  const int64_t had = held_;
  closeFile();
  if (expected_ <= kMaxBodyInMemory && had <= kMaxBodyInMemory) {
    // Small enough to go on in memory: the bytes written so far come back
    // from the file first.
    std::FILE* f = had > 0 ? reopen(platform::OwnFileAccess::kRead) : nullptr;
    std::vector<uint8_t> kept(static_cast<size_t>(had));
    const bool back = had == 0 || (f != nullptr && std::fread(kept.data(), 1, kept.size(), f) == kept.size());
    if (f != nullptr) std::fclose(f);
    if (back) {
      bytes_ = std::move(kept);
      inMemory_ = true;
    }
  }
  if (!inMemory_) {
    lost_ = true;
    WriteUpdaterLog("partial file failed: " + fileName_);
  }
  held_ = 0;
  std::error_code ec;
  fs::remove(fileName_, ec);
  return inMemory_;
}

bool PartialDownload::begin(int64_t offset, int64_t /*total*/) {
  closeFile();
  loaded_ = true;
  lost_ = false;
  const int64_t held = inMemory_ ? static_cast<int64_t>(bytes_.size()) : held_;
  if (offset < 0 || offset > held) return false;
  resumed_ = offset > 0;
  head_.resize(std::min(head_.size(), static_cast<size_t>(offset)));
  if (inMemory_) {
    bytes_.resize(static_cast<size_t>(offset));
    return true;
  }
  if (offset > 0) {
    // The kept bytes stay where they are: the file is opened again (never
    // through another user's link, never another user's file), checked to
    // still name this packet and cut after them.
    file_ = reopen(platform::OwnFileAccess::kUpdate);
    if (file_ == nullptr ||
        !platform::CutOpenFile(file_, headerLength_ + static_cast<uint64_t>(offset))) {
      return dropKept();
    }
    held_ = offset;
    return true;
  }
  held_ = 0;
  // Made anew: whatever stands under the name is replaced, never written
  // through; readable by this user only.
  file_ = platform::CreateFileExclusively(fileName_, 0600);
  const std::string header = partialHeaderText(expected_, url_);
  headerLength_ = header.size();
  if (file_ == nullptr || std::fwrite(header.data(), 1, header.size(), file_) != header.size() ||
      std::fflush(file_) != 0) {
    return fileFailed();
  }
  return true;
}

bool PartialDownload::write(const char* data, size_t length) {
  if (head_.size() < kHeadBytes) {
    head_.insert(head_.end(), data, data + std::min(length, kHeadBytes - head_.size()));
  }
  if (inMemory_) {
    bytes_.insert(bytes_.end(), data, data + length);
    return true;
  }
  if (file_ == nullptr) return false;
  if (std::fwrite(data, 1, length, file_) != length || std::fflush(file_) != 0) {
    // A full disk ends the file. A small body goes on in memory (the packet
    // may still fit once unpacked elsewhere, and the install says so if it
    // does not); a large one ends here, lost.
    if (!fileFailed()) return false;
    bytes_.insert(bytes_.end(), data, data + length);
    return true;
  }
  held_ += static_cast<int64_t>(length);
  return true;
}

bool PartialDownload::hashKept(int64_t length, Sha256* hash) {
  if (length <= 0) return true;
  if (inMemory_) {
    if (length > static_cast<int64_t>(bytes_.size())) return false;
    hash->Update(bytes_.data(), static_cast<size_t>(length));
    return true;
  }
  bool read = file_ != nullptr && length <= held_ && platform::SeekOpenFile(file_, headerLength_);
  std::vector<uint8_t> piece(size_t{256} << 10);
  for (int64_t left = length; read && left > 0;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, piece.size()));
    read = std::fread(piece.data(), 1, want, file_) == want;
    if (read) hash->Update(piece.data(), want);
    left -= static_cast<int64_t>(want);
  }
  // The stream goes back to writing at the end of the kept bytes.
  if (read && platform::SeekOpenFile(file_, headerLength_ + static_cast<uint64_t>(length))) {
    return true;
  }
  return dropKept();
}

bool PartialDownload::dropKept() {
  closeFile();
  held_ = 0;
  head_.clear();
  std::error_code ec;
  fs::remove(fileName_, ec);
  return false;
}

// --- PartialDownloads --------------------------------------------------------

PartialDownloads::PartialDownloads() = default;
PartialDownloads::~PartialDownloads() = default;

PartialDownload* PartialDownloads::of(const Paket& paket) {
  auto it = downloads_.find(paket.url);
  return it == downloads_.end() ? nullptr : it->second.get();
}

PartialDownload* PartialDownloads::sinkFor(const Paket& paket, int64_t* from) {
  std::unique_ptr<PartialDownload>& slot = downloads_[paket.url];
  if (!slot) {
    // Packets of one name in different places: each body has a file of its
    // own while it is held (the first's is still being read when the next
    // one arrives).
    const std::string own = partialNameOf(paket.url);
    std::string name = own;
    for (int n = 2; !name.empty() && nameInUse(name, paket.url); ++n) {
      name = own.substr(0, own.size() - std::strlen(kPartialSuffix)) + "." + std::to_string(n) +
             kPartialSuffix;
    }
    slot = std::make_unique<PartialDownload>(paket.url, paket.size, name);
  }
  *from = slot->resumeOffset();
  current_ = slot.get();
  currentFrom_ = *from;
  return slot.get();
}

bool PartialDownloads::nameInUse(const std::string& name, const std::string& url) const {
  for (const auto& [held, download] : downloads_) {
    if (held != url && download && download->fileName() == name) return true;
  }
  return false;
}

void PartialDownloads::dropCurrent() {
  if (current_ != nullptr) current_->remove();
  currentFrom_ = 0;
}

bool PartialDownloads::takeBody(const Paket& paket, HeldBody* out) {
  PartialDownload* download = of(paket);
  if (download == nullptr) return false;
  if (download == current_) currentFrom_ = 0;
  *out = download->takeBody();
  return true;
}

void PartialDownloads::installed(const Paket& paket) {
  if (PartialDownload* download = of(paket)) download->remove();
  forget(paket);
}

void PartialDownloads::forget(const Paket& paket) {
  if (current_ == of(paket)) {
    current_ = nullptr;
    currentFrom_ = 0;
  }
  downloads_.erase(paket.url);
}

bool PartialDownloads::failed(const Paket& paket) {
  PartialDownload* download = of(paket);
  const bool again =
      download != nullptr && download->resumed() && fetchedWhole_.insert(paket.url).second;
  if (download != nullptr) download->remove();
  forget(paket);
  if (again) WriteUpdaterLog("fetch whole " + fileNameOf(paket.url));
  return again;
}

void PartialDownloads::keepOnly(const std::vector<Paket>& list) {
  std::error_code ec;
  std::vector<std::string> doomed;
  for (auto it = fs::directory_iterator(".", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (endsWith(name, SpillingBody::kFileSuffix)) {
      // A received body's file that a crash left with its name.
      doomed.push_back(name);
      continue;
    }
    if (!endsWith(name, kPartialSuffix)) continue;
    PartialHeader header;
    const std::string head = readRegularFile(name, UINTMAX_MAX, kMaxHeaderBytes);
    bool listed = false;
    if (parsePartialHeader(head, &header)) {
      for (const Paket& p : list) {
        listed = listed ||
                 (p.url == header.url && p.size == header.size && partialNameOf(p.url) == name);
      }
    }
    if (!listed) doomed.push_back(name);
  }
  for (const std::string& name : doomed) {
    std::error_code ignored;
    fs::remove(name, ignored);
  }
}
