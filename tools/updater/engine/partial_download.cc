#include "tools/updater/engine/partial_download.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "lib/core/logger.h"
#include "lib/platform/safe_file.h"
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

PartialDownload::PartialDownload(std::string url, int64_t expectedSize)
    : url_(std::move(url)), expected_(std::max<int64_t>(0, expectedSize)) {
  fileName_ = partialNameOf(url_);
}

PartialDownload::~PartialDownload() { closeFile(); }

void PartialDownload::closeFile() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

// What an earlier run left: its bytes are taken only when the file names
// this very packet and holds no more than its expected size.
void PartialDownload::loadKept() {
  loaded_ = true;
  if (fileName_.empty()) return;
  const std::string kept =
      readRegularFile(fileName_, kMaxHeaderBytes + static_cast<uintmax_t>(expected_), UINTMAX_MAX);
  PartialHeader header;
  if (kept.empty() || !parsePartialHeader(kept, &header) || header.url != url_ ||
      header.size != expected_ || kept.size() - header.length > static_cast<size_t>(expected_)) {
    return;
  }
  bytes_.assign(kept.begin() + static_cast<std::ptrdiff_t>(header.length), kept.end());
  if (!bytes_.empty()) WriteUpdaterLog("resume " + fileName_ + " " + std::to_string(bytes_.size()));
}

int64_t PartialDownload::resumeOffset() {
  closeFile();
  if (!loaded_) loadKept();
  const int64_t held = static_cast<int64_t>(bytes_.size());
  if (expected_ > 0 && held >= expected_) return expected_ - 1;
  return held;
}

std::vector<uint8_t> PartialDownload::takeBody() {
  closeFile();
  return std::move(bytes_);
}

void PartialDownload::remove() {
  closeFile();
  bytes_.clear();
  if (fileName_.empty()) return;
  std::error_code ec;
  fs::remove(fileName_, ec);
}

bool PartialDownload::begin(int64_t offset, int64_t /*total*/) {
  if (offset < 0 || offset > static_cast<int64_t>(bytes_.size())) return false;
  bytes_.resize(static_cast<size_t>(offset));
  resumed_ = offset > 0;
  closeFile();
  if (fileName_.empty() || fileFailed_) return true;
  // Made anew each time: whatever stands under the name is replaced, never
  // written through.
  file_ = platform::CreateFileExclusively(fileName_);
  const std::string header = partialHeaderText(expected_, url_);
  if (file_ == nullptr || std::fwrite(header.data(), 1, header.size(), file_) != header.size() ||
      (!bytes_.empty() && std::fwrite(bytes_.data(), 1, bytes_.size(), file_) != bytes_.size()) ||
      std::fflush(file_) != 0) {
    fileFailed_ = true;
    closeFile();
    std::error_code ec;
    fs::remove(fileName_, ec);
  }
  return true;
}

bool PartialDownload::write(const char* data, size_t length) {
  bytes_.insert(bytes_.end(), data, data + length);
  if (file_ != nullptr &&
      (std::fwrite(data, 1, length, file_) != length || std::fflush(file_) != 0)) {
    // A full disk ends the file, not the download: the packet may still fit
    // once unpacked elsewhere, and the install says so if it does not.
    fileFailed_ = true;
    closeFile();
    std::error_code ec;
    fs::remove(fileName_, ec);
  }
  return true;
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
  if (!slot) slot = std::make_unique<PartialDownload>(paket.url, paket.size);
  *from = slot->resumeOffset();
  current_ = slot.get();
  currentFrom_ = *from;
  return slot.get();
}

void PartialDownloads::dropCurrent() {
  if (current_ != nullptr) current_->remove();
  currentFrom_ = 0;
}

bool PartialDownloads::takeBody(const Paket& paket, std::vector<uint8_t>* out) {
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
    const size_t suffix = std::strlen(kPartialSuffix);
    if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, kPartialSuffix) != 0)
      continue;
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
