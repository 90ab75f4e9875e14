// The message buffering and length padding that both digests of digest.h are built on: 64-byte
// blocks, the message length in bits counted modulo 2^64, and the padding of one 0x80 byte, zeros
// up to 56 bytes into a block, then the length as 8 bytes (little-endian for Digest128,
// big-endian for SHA-256). Only the block transform and the byte order differ between the two.
//
// Internal to the digest code. A BlockBuffer belongs to the context object that holds it and so to
// one thread at a time. The transform is a template argument so that it is inlined into the loop.
#ifndef NORVANE_TOOLS_UPDATER_FORMATS_DIGEST_BLOCKS_H_
#define NORVANE_TOOLS_UPDATER_FORMATS_DIGEST_BLOCKS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace digest_blocks {

inline constexpr size_t kBlockBytes = 64;

enum class LengthOrder { kLittleEndian, kBigEndian };

struct BlockBuffer {
  uint8_t bytes[kBlockBytes];
  size_t used;    // bytes at the start of `bytes` that wait for the rest of their block
  uint64_t bits;  // message length so far, in bits, modulo 2^64

  void reset() {
    used = 0;
    bits = 0;
  }

  // `compress(data, count)` runs `count` consecutive 64-byte blocks at data through the transform.
  // Completes a waiting block first, hands whole blocks over in place, keeps the rest.
  template <typename Compress>
  void absorb(const uint8_t* p, size_t length, Compress&& compress) {
    bits += uint64_t{length} << 3;
    feed(p, length, compress);
  }

  // Appends the padding and the length, so that the last block has gone through `compress`; the
  // caller then reads its chaining state and resets.
  template <typename Compress>
  void finish(LengthOrder order, Compress&& compress) {
    uint8_t tail[kBlockBytes + 8] = {0x80};
    const size_t pad = used < 56 ? 56 - used : 120 - used;
    for (int i = 0; i < 8; ++i) {
      const int shift = order == LengthOrder::kLittleEndian ? 8 * i : 56 - 8 * i;
      tail[pad + i] = static_cast<uint8_t>(bits >> shift);
    }
    feed(tail, pad + 8, compress);
  }

 private:
  template <typename Compress>
  void feed(const uint8_t* p, size_t length, Compress& compress) {
    if (length == 0) return;
    if (used > 0) {
      size_t take = kBlockBytes - used;
      if (take > length) take = length;
      std::memcpy(bytes + used, p, take);
      used += take;
      p += take;
      length -= take;
      if (used < kBlockBytes) return;
      compress(bytes, 1);
      used = 0;
    }
    if (length >= kBlockBytes) {
      const size_t blocks = length / kBlockBytes;
      compress(p, blocks);
      p += blocks * kBlockBytes;
      length -= blocks * kBlockBytes;
    }
    if (length > 0) {
      std::memcpy(bytes, p, length);
      used = length;
    }
  }
};

}  // namespace digest_blocks

#endif  // NORVANE_TOOLS_UPDATER_FORMATS_DIGEST_BLOCKS_H_
