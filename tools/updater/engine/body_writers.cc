#include "tools/updater/engine/body_writers.h"

#include "tools/updater/engine/partial_download.h"

bool SizeLimitWriter::begin(int64_t offset, int64_t total) {
  if (limit_ != kUnlimited && (offset > limit_ || total > limit_)) return false;
  // A range that continues kept bytes must be of the very file signed; a
  // whole body announced shorter is taken and judged by its manifest line.
  if (limit_ != kUnlimited && exact_ && offset > 0 && total != limit_) return false;
  written_ = offset;
  return next_->begin(offset, total);
}

bool SizeLimitWriter::write(const char* data, size_t length) {
  written_ += static_cast<int64_t>(length);
  if (limit_ != kUnlimited && written_ > limit_) return false;
  return next_->write(data, length);
}

bool Sha256Writer::begin(int64_t offset, int64_t total) {
  if (!next_->begin(offset, total)) return false;
  hash_.Reset();
  // A resumed body: the kept bytes are the file's first `offset` bytes.
  if (offset > 0 && !kept_->hashKept(offset, &hash_)) return false;
  begun_ = true;
  return true;
}

bool Sha256Writer::write(const char* data, size_t length) {
  hash_.Update(data, length);
  return next_->write(data, length);
}

bool Sha256Writer::digest(uint8_t out[32]) const {
  if (!begun_) return false;
  Sha256 copy = hash_;
  copy.Final(out);
  return true;
}

PacketBodyChain::PacketBodyChain(PartialDownload* keep, bool hash)
    : hashed_(hash),
      keep_(keep),
      hash_(keep, keep),
      limit_(hash ? static_cast<BodySink*>(&hash_) : static_cast<BodySink*>(keep)) {}

const std::vector<uint8_t>& PacketBodyChain::kept() const { return keep_->head(); }

bool PacketBodyChain::digest(uint8_t out[32]) const { return hashed_ && hash_.digest(out); }
