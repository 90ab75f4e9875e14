#include "tools/updater/engine/spilling_body.h"

#include <algorithm>

#include "lib/platform/safe_file.h"

SpillingBody::~SpillingBody() { reset(); }

void SpillingBody::reset() {
  std::vector<char>().swap(bytes_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  size_ = 0;
  begun_ = false;
  joined_ = false;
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
    head_.insert(head_.end(), data, data + std::min(length, kHeadBytes - head_.size()));
  }
  if (file_ == nullptr && bytes_.size() + length > kInMemoryBytes && !spill()) return false;
  size_ += length;
  if (file_ == nullptr) {
    bytes_.insert(bytes_.end(), data, data + length);
    return true;
  }
  return std::fwrite(data, 1, length, file_) == length;
}

bool SpillingBody::spill() {
  file_ = platform::CreateUnnamedFile(".", kFileSuffix);
  if (file_ == nullptr) return false;
  const bool written =
      bytes_.empty() || std::fwrite(bytes_.data(), 1, bytes_.size(), file_) == bytes_.size();
  std::vector<char>().swap(bytes_);
  return written;
}

bool SpillingBody::join() {
  if (joined_) return true;
  if (file_ != nullptr) {
    // One buffer of the body's size and its NUL, filled from the file.
    std::vector<char> whole(static_cast<size_t>(size_) + 1, '\0');
    const bool read = platform::SeekOpenFile(file_, 0) &&
                      std::fread(whole.data(), 1, static_cast<size_t>(size_), file_) ==
                          static_cast<size_t>(size_);
    std::fclose(file_);
    file_ = nullptr;
    if (!read) {
      size_ = 0;
      return false;
    }
    bytes_ = std::move(whole);
  } else {
    bytes_.push_back('\0');
  }
  joined_ = true;
  return true;
}

std::string_view SpillingBody::bytes() const {
  return joined_ ? std::string_view(bytes_.data(), static_cast<size_t>(size_)) : std::string_view();
}
