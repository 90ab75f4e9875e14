/*
 * Gathers a body piece by piece in bytes_ and moves it to file_ once it outgrows memory; between
 * calls the body lies in only one of them. size_ counts it wherever it lies and tells takeFile()
 * how much to read back. bytes() shows nothing until join() has succeeded.
 */
#include "tools/updater/engine/spilling_body.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "lib/platform/safe_file.h"

SpillingBody::~SpillingBody() { reset(); }

void SpillingBody::reset() {
  // The swap gives the memory back; clear() would keep the capacity.
  std::vector<char>().swap(bytes_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  size_ = 0;
  begun_ = false;
  joined_ = false;
  unspillable_ = false;
  head_.clear();
}

bool SpillingBody::begin(int64_t offset, int64_t total) {
  reset();
  if (offset != 0) return false;
  begun_ = true;
  // Room for what is announced, or for all that stays in memory: pages
  // reserved but not yet written cost no memory.
  const uint64_t expected = total >= 0 ? static_cast<uint64_t>(total) : kInMemoryBytes;
  bytes_.reserve(static_cast<size_t>(std::min<uint64_t>(expected, kInMemoryBytes)) + 1);
  return true;
}

bool SpillingBody::write(const char* data, size_t length) {
  if (head_.size() < kHeadBytes) {
    // Small pieces add up: two of 10 bytes give 10, then 6.
    head_.insert(head_.end(), data, data + std::min(length, kHeadBytes - head_.size()));
  }
  if (file_ == nullptr && !unspillable_ && bytes_.size() + length > kInMemoryBytes) spill();
  if (file_ != nullptr && std::fwrite(data, 1, length, file_) != length) {
    // The file failed part-way (a full disk): what it holds comes back, and
    // the rest stays in memory.
    unspillable_ = true;
    // size_ does not count this piece yet, so only the earlier ones are read back; the insert
    // below then adds this one whole, whatever part of it reached the file.
    if (!takeFile(&bytes_)) return false;
  }
  if (file_ == nullptr) bytes_.insert(bytes_.end(), data, data + length);
  size_ += length;
  return true;
}

void SpillingBody::spill() {
  std::error_code ec;
  const std::string temporary = std::filesystem::temp_directory_path(ec).string();
  for (const std::string& directory : {std::string("."), temporary}) {
    if (directory.empty()) continue;
    file_ = platform::CreateUnnamedFile(directory, kFileSuffix);
    if (file_ == nullptr) continue;
    // Flushing makes a full disk show here, while bytes_ still holds the only other copy.
    if (bytes_.empty() || (std::fwrite(bytes_.data(), 1, bytes_.size(), file_) == bytes_.size() &&
                           std::fflush(file_) == 0)) {
      std::vector<char>().swap(bytes_);
      return;
    }
    std::fclose(file_);
    file_ = nullptr;
  }
  unspillable_ = true;
}

bool SpillingBody::takeFile(std::vector<char>* out) {
  std::vector<char> whole;
  // Room for the NUL that join() adds.
  whole.reserve(static_cast<size_t>(size_) + 1);
  whole.resize(static_cast<size_t>(size_));
  // Writing left the position at the end, hence the seek; a short read counts as failure.
  const bool read = platform::SeekOpenFile(file_, 0) &&
                    std::fread(whole.data(), 1, whole.size(), file_) == whole.size();
  std::fclose(file_);
  file_ = nullptr;
  if (read) *out = std::move(whole);
  return read;
}

bool SpillingBody::join() {
  if (joined_) return true;
  if (file_ != nullptr && !takeFile(&bytes_)) {
    size_ = 0;
    return false;
  }
  // size_ leaves this NUL out, so bytes() does too.
  bytes_.push_back('\0');
  joined_ = true;
  return true;
}

std::string_view SpillingBody::bytes() const {
  return joined_ ? std::string_view(bytes_.data(), static_cast<size_t>(size_)) : std::string_view();
}
