#include "tools/updater/formats/scramble.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> keystream(std::string_view key, size_t n) {
  std::vector<uint8_t> zeros(n, 0);
  scramble(zeros.data(), zeros.size(), key);
  return zeros;
}

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Values from scramble_vector.py, which computes djb2 and the Mother-of-All
// generator from their published definitions, independently of this code.
TEST(Scramble, KeystreamMatchesIndependentComputation) {
  struct Case {
    const char* key;
    uint32_t seed;
    const char* stream;
  } cases[] = {
      {"r7_patch.gar", 0x97036e45, "78c8e46606c175227a3c2022"},
      {"", 0x00001505, "ea25e2766569d3bb"},
      // A byte above 0x7F counts negative in the seed; capitals and the
      // backslash fold onto the lower-case slash form.
      {"Data\\\xC4.txt", 0x8f1acac0, "f3330a5a5643e1e3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(scrambleSeed(c.key), c.seed);
    EXPECT_EQ(hex(keystream(c.key, std::strlen(c.stream) / 2)), c.stream);
  }
}

TEST(Scramble, TwiceRestoresAndZeroLengthIsNoOp) {
  std::vector<uint8_t> data(1031);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  const std::vector<uint8_t> original = data;
  scramble(data.data(), data.size(), "install_1.gar");
  EXPECT_NE(data, original);
  scramble(data.data(), data.size(), "install_1.gar");
  EXPECT_EQ(data, original);

  uint8_t untouched = 0x5A;
  scramble(&untouched, 0, "key");
  EXPECT_EQ(untouched, 0x5A);
}

TEST(Scramble, CaseAndBackslashGiveTheSameKeystream) {
  EXPECT_EQ(keystream("Bin\\Data\\Level.DAT", 64), keystream("bin/data/level.dat", 64));
  EXPECT_NE(keystream("bin/data/level.dat", 64), keystream("bin/data/level.da", 64));
}

// Five bytes take four from the first output and the lowest byte of the
// second; a longer buffer continues the same stream, so each prefix agrees.
TEST(Scramble, ShortLastGroupUsesLowBytesOfNextOutput) {
  const std::vector<uint8_t> eight = keystream("r7_patch.gar", 8);
  EXPECT_EQ(keystream("r7_patch.gar", 5), std::vector<uint8_t>(eight.begin(), eight.begin() + 5));
  EXPECT_EQ(hex(keystream("r7_patch.gar", 5)), "78c8e46606");
}

TEST(Scramble, StreamPiecesEqualOneCall) {
  const std::vector<uint8_t> whole = keystream("a/b.txt", 41);
  for (size_t piece : {1u, 2u, 3u, 5u, 7u, 40u}) {
    SCOPED_TRACE(piece);
    std::vector<uint8_t> data(41, 0);
    ScrambleStream stream("A\\B.TXT");
    for (size_t at = 0; at < data.size(); at += piece) {
      stream.apply(data.data() + at, std::min(piece, data.size() - at));
    }
    EXPECT_EQ(data, whole);
  }
}

// skip() is the stream moved on as apply() would: short distances step, long
// ones jump (past 16384 outputs), from any byte within a group.
TEST(Scramble, SkipEqualsApplyingTheSameLength) {
  struct Case {
    uint64_t before, skipped;
  } cases[] = {{0, 0}, {0, 3}, {1, 6}, {3, 65536}, {2, 65537},
               {0, 16383 * 4}, {5, 16388 * 4 + 1}, {7, uint64_t{9} << 20}, {0, uint64_t{33} << 20}};
  for (const char* key : {"data/big.pak", "", "R7_PATCH.GAR"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(key) + " " + std::to_string(c.before) + "+" +
                   std::to_string(c.skipped));
      ScrambleStream walked(key), jumped(key);
      std::vector<uint8_t> head(c.before, 0);
      walked.apply(head.data(), head.size());
      jumped.apply(head.data(), head.size());
      std::vector<uint8_t> over(1 << 20);
      for (uint64_t left = c.skipped; left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, over.size()));
        walked.apply(over.data(), n);
        left -= n;
      }
      jumped.skip(c.skipped);
      std::vector<uint8_t> a(23, 0), b(23, 0);
      walked.apply(a.data(), a.size());
      jumped.apply(b.data(), b.size());
      EXPECT_EQ(hex(a), hex(b));
    }
  }
}

}  // namespace
