#include "tools/updater/formats/scramble.h"

namespace {

// djb2 in its additive form. Each byte counts as a signed char and the key is
// folded to lower case with backslashes as slashes before it is hashed.
constexpr uint32_t kDjb2Start = 5381;

// The Mother-of-All multiply-with-carry generator: multipliers of the lagged
// values from the newest to the oldest, and the multiplier of its seeding.
constexpr uint64_t kMultNewest = 5115;
constexpr uint64_t kMultSecond = 1776;
constexpr uint64_t kMultThird = 1492;
constexpr uint64_t kMultOldest = 2111111111;
constexpr uint32_t kInitMultiplier = 29943829;
constexpr int kWarmUpOutputs = 19;

unsigned char foldKeyByte(unsigned char c) {
  if (c == '\\') return '/';
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c - 'A' + 'a');
  return c;
}

}  // namespace

uint32_t scrambleSeed(std::string_view key) {
  uint32_t hash = kDjb2Start;
  for (char raw : key) {
    const auto folded = static_cast<signed char>(foldKeyByte(static_cast<unsigned char>(raw)));
    // A negative byte adds its two's complement, as the signed sum wraps.
    hash = hash * 33u + static_cast<uint32_t>(static_cast<int32_t>(folded));
  }
  return hash;
}

ScrambleStream::ScrambleStream(std::string_view key) {
  uint32_t s = scrambleSeed(key);
  for (uint32_t& v : x_) {
    s = s * kInitMultiplier - 1u;
    v = s;
  }
  for (int i = 0; i < kWarmUpOutputs; ++i) next();
}

uint32_t ScrambleStream::next() {
  const uint64_t sum = kMultOldest * x_[3] + kMultThird * x_[2] + kMultSecond * x_[1] +
                       kMultNewest * x_[0] + static_cast<uint64_t>(x_[4]);
  x_[3] = x_[2];
  x_[2] = x_[1];
  x_[1] = x_[0];
  x_[4] = static_cast<uint32_t>(sum >> 32);
  x_[0] = static_cast<uint32_t>(sum);
  return x_[0];
}

void ScrambleStream::apply(uint8_t* data, size_t length) {
  size_t i = 0;
  // Finish a group that an earlier piece left open.
  while (i < length && used_ < 4) {
    data[i++] ^= static_cast<uint8_t>(word_ >> (8 * used_++));
  }
  // Whole groups: one output per four bytes, lowest byte first.
  while (length - i >= 4) {
    const uint32_t r = next();
    data[i] ^= static_cast<uint8_t>(r);
    data[i + 1] ^= static_cast<uint8_t>(r >> 8);
    data[i + 2] ^= static_cast<uint8_t>(r >> 16);
    data[i + 3] ^= static_cast<uint8_t>(r >> 24);
    i += 4;
  }
  if (i < length) {
    word_ = next();
    used_ = 0;
    while (i < length) data[i++] ^= static_cast<uint8_t>(word_ >> (8 * used_++));
  }
}

void scramble(uint8_t* data, size_t length, std::string_view key) {
  if (length == 0) return;
  ScrambleStream stream(key);
  stream.apply(data, length);
}
