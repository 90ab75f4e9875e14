// The writers a fetched packet body passes through on its way to its partial
// file, each a small BodySink that hands the bytes on to the next:
//
//   SizeLimitWriter -> Sha256Writer -> PartialDownload
//
// The size limit ends a body that grows past its bound (a failed attempt,
// E410); the SHA-256 writer hashes the bytes as they arrive, so a packet is
// checked against its manifest line without a second pass over it; the
// partial download keeps the bytes (see partial_download.h).
//
// Ownership: PacketBodyChain owns the first two links and borrows the last,
// which must outlive it. Threads: the links' BodySink functions run on the
// network worker while their transfer runs; everything else on the engine's
// thread, before the transfer starts or after it has finished.
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_BODY_WRITERS_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_BODY_WRITERS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/updater/formats/digest.h"
#include "tools/updater/net/transfer.h"

class PartialDownload;

// Refuses a body whose bytes (from the start of the whole file, a resumed
// body's kept bytes included) would pass the limit, or whose announced size
// does; with an exact limit (the signed size of the file) also a range
// whose total is any other. Unlimited until setLimit.
class SizeLimitWriter final : public BodySink {
 public:
  static constexpr int64_t kUnlimited = -1;

  explicit SizeLimitWriter(BodySink* next) : next_(next) {}

  // The bound for the next transfer; kUnlimited for none. Before it starts.
  void setLimit(int64_t bytes, bool exact = false) {
    limit_ = bytes;
    exact_ = exact;
  }
  int64_t limit() const { return limit_; }

  bool begin(int64_t offset, int64_t total) override;
  bool write(const char* data, size_t length) override;

 private:
  BodySink* const next_;
  int64_t limit_ = kUnlimited;
  bool exact_ = false;
  int64_t written_ = 0;  // of the whole file, as far as it came
};

// The SHA-256 of the whole body. A body that continues kept bytes is hashed
// from those first: `kept` is the partial download that keeps them (the
// next writer, or one after it), read back right after the next writer's
// begin().
class Sha256Writer final : public BodySink {
 public:
  Sha256Writer(BodySink* next, PartialDownload* kept) : next_(next), kept_(kept) {}

  bool begin(int64_t offset, int64_t total) override;
  bool write(const char* data, size_t length) override;

  // The digest of the bytes so far; true once begin() was called. Once the
  // transfer has finished.
  bool digest(uint8_t out[32]) const;

 private:
  BodySink* const next_;
  PartialDownload* const kept_;
  Sha256 hash_;
  bool begun_ = false;
};

// One fetch's chain into `keep`; the SHA-256 link only when `hash` (the
// packet is checked against a manifest).
class PacketBodyChain {
 public:
  PacketBodyChain(PartialDownload* keep, bool hash);
  PacketBodyChain(const PacketBodyChain&) = delete;
  PacketBodyChain& operator=(const PacketBodyChain&) = delete;

  // What the transfer is given as its body sink.
  BodySink* head() { return &limit_; }
  SizeLimitWriter& sizeLimit() { return limit_; }
  // The body's first bytes so far, as the last link holds them.
  const std::vector<uint8_t>& kept() const;
  // The SHA-256 of the whole body once the transfer has finished; false
  // when the chain does not hash or no body came.
  bool digest(uint8_t out[32]) const;

 private:
  const bool hashed_;
  PartialDownload* const keep_;
  Sha256Writer hash_;
  SizeLimitWriter limit_;
};

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_BODY_WRITERS_H_
