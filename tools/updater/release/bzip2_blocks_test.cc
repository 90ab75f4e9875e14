#include "tools/updater/release/bzip2_blocks.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// What one libbz2 call makes of `in`.
Bytes libbz2(const Bytes& in) {
  std::vector<char> out(in.size() + in.size() / 100 + 1024);
  unsigned int length = static_cast<unsigned int>(out.size());
  char none = 0;  // libbz2 refuses a null source even of no bytes
  const int rc = BZ2_bzBuffToBuffCompress(
      out.data(), &length,
      in.empty() ? &none : const_cast<char*>(reinterpret_cast<const char*>(in.data())),
      static_cast<unsigned int>(in.size()), kBzipBlockSize, kBzipVerbosity, kBzipWorkFactor);
  EXPECT_EQ(rc, BZ_OK);
  return Bytes(out.begin(), out.begin() + length);
}

Bytes decompressed(const Bytes& packed, size_t expected) {
  std::vector<char> out(expected + 16);
  unsigned int length = static_cast<unsigned int>(out.size());
  const int rc = BZ2_bzBuffToBuffDecompress(
      out.data(), &length, const_cast<char*>(reinterpret_cast<const char*>(packed.data())),
      static_cast<unsigned int>(packed.size()), 0, 0);
  EXPECT_EQ(rc, BZ_OK);
  return Bytes(out.begin(), out.begin() + length);
}

// `in` through a ParallelBzip2 on `pool`, handed over in pieces of up to
// `piece` bytes (random lengths when `piece` is 0).
Bytes parallel(Bzip2Pool* pool, const Bytes& in, size_t piece, uint64_t* reported) {
  Bytes out;
  ParallelBzip2 stream(pool, [&](const uint8_t* data, size_t length) {
    out.insert(out.end(), data, data + length);
    return true;
  });
  std::mt19937 rng(3);
  for (size_t at = 0; at < in.size();) {
    const size_t want = piece != 0 ? piece : 1 + rng() % 70000;
    const size_t take = std::min(want, in.size() - at);
    EXPECT_TRUE(stream.add(in.data() + at, take));
    at += take;
  }
  EXPECT_EQ(stream.finish(), BZ_OK);
  *reported = stream.bytesOut();
  return out;
}

// Bytes in which no byte equals the one before it: libbz2 codes each as one
// byte, so blocks end at exactly kBzipBlockLimit input bytes.
Bytes noRuns(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = static_cast<uint8_t>(rng());
    if (i > 0 && b == out[i - 1]) ++b;
    out[i] = b;
  }
  return out;
}

Bytes random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Runs of 1 to 300 equal bytes: every coded form of a run, and runs longer
// than the 255 that one coded run holds.
Bytes runs(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    const size_t length = 1 + rng() % 300;
    const uint8_t b = static_cast<uint8_t>(out.empty() ? 7 : out.back() + 1 + rng() % 3);
    out.insert(out.end(), std::min(length, n - out.size()), b);
  }
  return out;
}

Bytes append(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  const char* name;
  Bytes input;
};

std::vector<Case> cases() {
  const uint32_t L = kBzipBlockLimit;
  std::vector<Case> out = {
      {"empty", {}},
      {"one byte", {'q'}},
      {"one long run", Bytes(1000, 'a')},
      {"incompressible, 2 MiB", random(2u << 20, 1)},
      {"runs of every length, 4 MiB", runs(4u << 20, 2)},
      {"one text line again and again, 6 MiB", {}},
      // 255 equal bytes take 5 coded bytes: a block holds about 46 MB of them.
      {"zeros, 60 MB", Bytes(60000000, 0)},
  };
  {
    const std::string line = "level data of norvane\n";
    Bytes& text = out[5].input;
    while (text.size() < (6u << 20)) text.insert(text.end(), line.begin(), line.end());
  }
  // Around one and two full blocks: a block that fills with the last byte
  // takes it rather than being followed by a block of one byte.
  for (uint32_t size : {L - 1, L, L + 1, L + 2, 2 * L, 2 * L + 1, 2 * L + 2, 2 * L + 3})
    out.push_back({"no runs, near the block size", noRuns(size, size)});
  // A run that begins just before a block would be full: it goes whole into
  // the next block, or ends this one.
  for (uint32_t before : {L - 3, L - 2, L - 1, L, L + 1}) {
    Bytes in = noRuns(before, before);
    in.insert(in.end(), 700, static_cast<uint8_t>(in.back() + 1));
    out.push_back({"run across the block end", append(in, noRuns(1000, 9))});
  }
  return out;
}

void expectSameBytes(Bzip2Pool* pool, const Case& c, size_t piece) {
  const Bytes expected = libbz2(c.input);
  uint64_t reported = 0;
  const Bytes made = parallel(pool, c.input, piece, &reported);
  ASSERT_EQ(made, expected) << c.name << ", " << c.input.size() << " bytes, pieces of " << piece;
  EXPECT_EQ(reported, made.size()) << c.name;
  EXPECT_EQ(decompressed(made, c.input.size()), c.input) << c.name;
}

// The whole table; some seconds of bzip2 work, so it runs with the long tests.
TEST(ParallelBzip2Test, SameBytesAsOneLibbz2Stream) {
  Bzip2Pool four(4, 3);
  for (const Case& c : cases()) expectSameBytes(&four, c, c.input.size() > (8u << 20) ? 1u << 20 : 0);
}

// Pools without a worker, with one, and with more blocks than workers, on a
// stream of several blocks and on the shortest ones.
TEST(ParallelBzip2Test, EveryPoolShape) {
  Bzip2Pool none(0), one(1), four(4, 3);
  const Case small[] = {{"empty", {}},
                        {"one byte", {'q'}},
                        {"three blocks and runs", append(runs(1u << 20, 11), noRuns(2000000, 12))}};
  for (Bzip2Pool* pool : {&none, &one, &four})
    for (const Case& c : small) expectSameBytes(pool, c, 0);
}

// Where the cutter ends blocks is where libbz2 does: one-byte pieces cross
// each of those places at every offset of a piece.
TEST(ParallelBzip2Test, OneBytePiecesAcrossTheBlockEnd) {
  Bzip2Pool pool(2);
  const Bytes in = append(noRuns(kBzipBlockLimit - 40, 5), runs(300, 6));
  uint64_t reported = 0;
  EXPECT_EQ(parallel(&pool, in, 1, &reported), libbz2(in));
}

TEST(ParallelBzip2Test, SinkFailureStopsTheStream) {
  Bzip2Pool pool(3, 2);
  const Bytes in = random(3u << 20, 4);
  int calls = 0;
  ParallelBzip2 stream(&pool, [&](const uint8_t*, size_t) { return ++calls < 2; });
  bool flowing = true;
  for (size_t at = 0; at < in.size() && flowing; at += 65536)
    flowing = stream.add(in.data() + at, std::min<size_t>(65536, in.size() - at));
  EXPECT_EQ(stream.finish(), BZ_IO_ERROR);
  EXPECT_EQ(calls, 2);
  // A stream given up half way leaves the pool usable for the next one.
  uint64_t reported = 0;
  const Bytes small = random(2000000, 8);
  EXPECT_EQ(parallel(&pool, small, 1 << 16, &reported), libbz2(small));
  {
    ParallelBzip2 abandoned(&pool, [](const uint8_t*, size_t) { return true; });
    abandoned.add(in.data(), in.size());
  }
  EXPECT_EQ(parallel(&pool, small, 1 << 16, &reported), libbz2(small));
}

}  // namespace
