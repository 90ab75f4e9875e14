#include "tools/updater/formats/scramble.h"

#include <array>
#include <bit>
#include <cstring>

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

// One step of the generator over its state held in locals.
inline uint32_t step(uint32_t& x0, uint32_t& x1, uint32_t& x2, uint32_t& x3, uint32_t& carry) {
  const uint64_t sum = kMultOldest * x3 + kMultThird * x2 + kMultSecond * x1 + kMultNewest * x0 +
                       static_cast<uint64_t>(carry);
  x3 = x2;
  x2 = x1;
  x1 = x0;
  carry = static_cast<uint32_t>(sum >> 32);
  x0 = static_cast<uint32_t>(sum);
  return x0;
}

// Jumping ahead. A lag-4 multiply-with-carry generator is a multiplicative
// congruential one in disguise: with b = 2^32 and
//   m = kMultOldest*b^4 + kMultThird*b^3 + kMultSecond*b^2 + kMultNewest*b - 1,
// the state (x0 newest .. x3, carry c) stands for the number
//   Z = c + P0 + P1*b + P2*b^2 + P3*b^3, where Pk sums the multipliers times
//   the lagged values that the next outputs but k will still use,
// each output is Z mod b, and the next state's number is (Z + m*(Z mod b)) / b,
// which is Z / b modulo m. So n outputs on, the number is Z * (1/b)^n mod m,
// and 1/b modulo m is (m + 1) / b. From a state whose number is below m
// (every state after the first output that is not 2^32-1 is) the jump is exact.
constexpr int kLimbs = 5;  // m < 2^159 and every Z < 2^160
using Big = std::array<uint32_t, kLimbs>;  // lowest 32 bits first

constexpr Big kModulus = {0xFFFFFFFFu, static_cast<uint32_t>(kMultNewest - 1),
                          static_cast<uint32_t>(kMultSecond), static_cast<uint32_t>(kMultThird),
                          static_cast<uint32_t>(kMultOldest)};
constexpr Big kInverseOfBase = {static_cast<uint32_t>(kMultNewest),
                                static_cast<uint32_t>(kMultSecond),
                                static_cast<uint32_t>(kMultThird),
                                static_cast<uint32_t>(kMultOldest), 0};

bool atLeast(const Big& a, const Big& b) {
  for (int i = kLimbs - 1; i >= 0; --i)
    if (a[i] != b[i]) return a[i] > b[i];
  return true;
}

// a += b (the sum fits), a -= b (a >= b).
void add(Big& a, const Big& b) {
  uint64_t carry = 0;
  for (int i = 0; i < kLimbs; ++i) {
    carry += static_cast<uint64_t>(a[i]) + b[i];
    a[i] = static_cast<uint32_t>(carry);
    carry >>= 32;
  }
}
void subtract(Big& a, const Big& b) {
  uint64_t borrow = 0;
  for (int i = 0; i < kLimbs; ++i) {
    const uint64_t d = static_cast<uint64_t>(a[i]) - b[i] - borrow;
    a[i] = static_cast<uint32_t>(d);
    borrow = (d >> 32) & 1;
  }
}

// a * b mod m for a, b below m, by doubling and adding (a few thousand
// operations: a jump is rare next to the bytes it saves).
Big multiplyMod(const Big& a, const Big& b) {
  Big r{};
  for (int bit = 32 * kLimbs - 1; bit >= 0; --bit) {
    for (int i = kLimbs - 1; i > 0; --i) r[i] = (r[i] << 1) | (r[i - 1] >> 31);
    r[0] <<= 1;
    if (atLeast(r, kModulus)) subtract(r, kModulus);
    if ((b[bit / 32] >> (bit % 32)) & 1) {
      add(r, a);
      if (atLeast(r, kModulus)) subtract(r, kModulus);
    }
  }
  return r;
}

// (1/b)^(2^j) mod m.
const std::array<Big, 64>& inversePowers() {
  static const std::array<Big, 64> table = [] {
    std::array<Big, 64> t{};
    t[0] = kInverseOfBase;
    for (size_t j = 1; j < t.size(); ++j) t[j] = multiplyMod(t[j - 1], t[j - 1]);
    return t;
  }();
  return table;
}

// Adds v * 2^(32*limb) (the sum fits).
void addAt(Big& a, uint64_t v, int limb) {
  for (int i = limb; i < kLimbs && v != 0; ++i) {
    v += a[i];
    a[i] = static_cast<uint32_t>(v);
    v >>= 32;
  }
}

// The number of a state, x[0] newest .. x[3] oldest, x[4] the carry.
Big numberOf(const uint32_t x[5]) {
  Big z{};
  addAt(z, x[4], 0);
  addAt(z, kMultNewest * x[0] + kMultSecond * x[1] + kMultThird * x[2] + kMultOldest * x[3], 0);
  addAt(z, kMultSecond * x[0] + kMultThird * x[1] + kMultOldest * x[2], 1);
  addAt(z, kMultThird * x[0] + kMultOldest * x[1], 2);
  addAt(z, kMultOldest * x[0], 3);
  return z;
}

// One output from a number below m: returns Z mod b and moves z on.
uint32_t outputOf(Big& z) {
  const uint32_t out = z[0];
  uint64_t carry = 0;
  uint32_t sum[kLimbs + 1];
  for (int i = 0; i < kLimbs; ++i) {
    carry += static_cast<uint64_t>(z[i]) + static_cast<uint64_t>(kModulus[i]) * out;
    sum[i] = static_cast<uint32_t>(carry);
    carry >>= 32;
  }
  sum[kLimbs] = static_cast<uint32_t>(carry);
  for (int i = 0; i < kLimbs; ++i) z[i] = sum[i + 1];  // sum[0] is 0: divided by b exactly
  return out;
}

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

uint32_t ScrambleStream::next() { return step(x_[0], x_[1], x_[2], x_[3], x_[4]); }

void ScrambleStream::advance(uint64_t outputs) {
  // Below this a jump costs more than stepping.
  constexpr uint64_t kJumpFrom = 16384;
  // A state whose number is not below m is one step from one that is.
  while (outputs > 0 && (outputs < kJumpFrom || atLeast(numberOf(x_), kModulus))) {
    next();
    --outputs;
  }
  if (outputs == 0) return;
  // The number four outputs before the target, then those four outputs,
  // which are the target's lagged values; its carry is what its number
  // holds beyond them.
  Big z = numberOf(x_);
  const std::array<Big, 64>& powers = inversePowers();
  for (uint64_t rest = outputs - 4, j = 0; rest != 0; rest >>= 1, ++j)
    if (rest & 1) z = multiplyMod(z, powers[j]);
  uint32_t x[5] = {0, 0, 0, 0, 0};
  for (int i = 3; i >= 0; --i) x[i] = outputOf(z);
  const Big lagged = numberOf(x);
  subtract(z, lagged);
  x[4] = z[0];
  std::memcpy(x_, x, sizeof x_);
}

void ScrambleStream::skip(uint64_t length) {
  while (length > 0 && used_ < 4) {
    ++used_;
    --length;
  }
  advance(length / 4);
  if (length % 4 != 0) {
    word_ = next();
    used_ = static_cast<unsigned>(length % 4);
  }
}

void ScrambleStream::apply(uint8_t* data, size_t length) {
  size_t i = 0;
  // Finish a group that an earlier piece left open.
  while (i < length && used_ < 4) {
    data[i++] ^= static_cast<uint8_t>(word_ >> (8 * used_++));
  }
  // Whole groups: one output per four bytes, lowest byte first. The state
  // stays in registers; the output is the chain of the multiply by
  // kMultNewest and the carry's add, about four cycles a group.
  if (length - i >= 4) {
    uint32_t x0 = x_[0], x1 = x_[1], x2 = x_[2], x3 = x_[3], carry = x_[4];
    for (; length - i >= 4; i += 4) {
      const uint32_t r = step(x0, x1, x2, x3, carry);
      if constexpr (std::endian::native == std::endian::little) {
        uint32_t v;
        std::memcpy(&v, data + i, 4);
        v ^= r;
        std::memcpy(data + i, &v, 4);
      } else {
        data[i] ^= static_cast<uint8_t>(r);
        data[i + 1] ^= static_cast<uint8_t>(r >> 8);
        data[i + 2] ^= static_cast<uint8_t>(r >> 16);
        data[i + 3] ^= static_cast<uint8_t>(r >> 24);
      }
    }
    x_[0] = x0;
    x_[1] = x1;
    x_[2] = x2;
    x_[3] = x3;
    x_[4] = carry;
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
