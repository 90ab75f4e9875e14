/*
 * Carries a body as bytes, an open stream or only a lost file's name, passed from owner to owner
 * by move.
 */
#include "tools/updater/engine/held_body.h"

#include <algorithm>
#include <utility>

HeldBody::HeldBody(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

HeldBody::HeldBody(std::FILE* file, uint64_t length) : file_(file), length_(length) {}

HeldBody HeldBody::lost(std::string fileName) {
  HeldBody body;
  // isLost() goes by a non-empty name, so an empty one becomes "?".
  body.lostName_ = fileName.empty() ? std::string("?") : std::move(fileName);
  return body;
}

HeldBody::~HeldBody() { release(); }

HeldBody::HeldBody(HeldBody&& other) noexcept { *this = std::move(other); }

HeldBody& HeldBody::operator=(HeldBody&& other) noexcept {
  if (this == &other) return *this;
  release();
  bytes_ = std::move(other.bytes_);
  // A moved-from vector or string has unspecified contents; clearing both leaves `other` empty and
  // not lost.
  other.bytes_.clear();
  file_ = std::exchange(other.file_, nullptr);
  length_ = std::exchange(other.length_, 0);
  position_ = std::exchange(other.position_, 0);
  failed_ = std::exchange(other.failed_, false);
  lostName_ = std::move(other.lostName_);
  other.lostName_.clear();
  return *this;
}

size_t HeldBody::read(uint8_t* out, size_t n) {
  if (file_ == nullptr || failed_) return 0;
  // With 10 of 100 bytes left, n = 64 reads 10; position_ never passes length_, so the difference
  // cannot wrap.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(n, length_ - position_));
  const size_t got = want > 0 ? std::fread(out, 1, want, file_) : 0;
  position_ += got;
  // A file cut short since it was written reads as a body cut short.
  if (got < want) failed_ = true;
  return got;
}

void HeldBody::release() {
  // Unlike clear(), the swap gives the memory back.
  std::vector<uint8_t>().swap(bytes_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  length_ = position_ = 0;
}
