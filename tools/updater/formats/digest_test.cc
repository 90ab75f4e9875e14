/*
 * Checks two message digests, SHA-256 and a 128-bit digest built like MD5, from the outside in.
 * Fixed vectors pin the one-shot functions; the contexts are then fed in pieces and must agree
 * with them. The block transforms are compared with the portable one from equal starting states,
 * and where the processor lacks an instruction set the test skips instead of failing. The file
 * functions are compared with the buffer functions on files in a temporary directory, along with
 * their results for missing paths and failed reads.
 */
#include "tools/updater/formats/digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tools/updater/formats/sha256_impl.h"

namespace {

// Byte i is (7i + 3) mod 256, so pattern(3) is 3, 10, 17. As 7 is odd the bytes repeat only after
// 256, so neighbouring 64-byte blocks differ and a block that is skipped, repeated or swapped with
// its neighbour changes the digest. The expected values in vectors() depend on this formula.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

std::string sha256Hex(const void* data, size_t n) {
  uint8_t out[32];
  sha256Buffer(data, n, out);
  return digestToHex(out);
}

// Writes its own hex because digestToHex works on 32 bytes and this digest has 16. Note the
// argument order: digest128Buffer takes the output first, sha256Buffer takes it last.
std::string digest128Hex(const void* data, size_t n) {
  uint8_t out[16];
  digest128Buffer(out, data, n);
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : out) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// Expected values come from Python's hashlib (SHA-256) and from a separate Python model of the
// MD5 construction that reproduces hashlib's MD5 with MD5's table and is then run with ours.
struct Vector {
  const char* name;
  std::vector<uint8_t> input;
  const char* sha256;
  const char* digest128;
};

// The lengths sit around the padding limits. 55 bytes plus 0x80 plus 8 length bytes fill one block
// exactly; at 56 the padding grows to 120 - 56 = 64 bytes, so with the length the message takes
// two blocks. Other tests use entry 1 as the digests of "abc", so new entries belong at the end.
const std::vector<Vector>& vectors() {
  static const std::vector<Vector> v = {
      {"empty",
       {},
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "335e86fe2ac7c365ab205d9aad50c131"},
      {"abc",
       {'a', 'b', 'c'},
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "8b63743d84898f660eca9e63044f6e8b"},
      {"55", pattern(55), "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b",
       "5cff42c42cfb9aeb561c85bbdecbd901"},
      {"56", pattern(56), "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27",
       "c37627a59fc7c1f23f7f1ff54efabcd6"},
      {"63", pattern(63), "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055",
       "b1d6bbb21bbd0df182e3cf01dc329ba0"},
      {"64", pattern(64), "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241",
       "f06875e701f253fbd89c40e632bf1053"},
      {"65", pattern(65), "aacca6ff74fdbb296d165a45cecfa04e5127bc008770fbbdd48006f2d2fae95e",
       "fd9320f926c3dbcd895dc95df954cd2a"},
      {"4096", pattern(4096), "7486da8f1e13943fae21a0b043f1e99640d7d8ebafb25266478b5cddae1272b5",
       "4484d579f3a15c0b9689e217c7ee715e"},
      {"4097", pattern(4097), "225270fa091dc75bf959a0e3bbcb897fc3ae8e7fa128ae1394cf5614e15505f5",
       "e489b2a50dc96ca050b1d4e1ae3c360b"},
  };
  return v;
}

TEST(DigestTest, KnownVectorsOfBothDigests) {
  for (const Vector& v : vectors()) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(sha256Hex(v.input.data(), v.input.size()), v.sha256);
    EXPECT_EQ(digest128Hex(v.input.data(), v.input.size()), v.digest128);
  }
}

// MD5 takes its 64 constants from the sines of 1 to 64, this digest from the sines of 65 to 128.
// The sine of a non-zero integer is below 1 in magnitude, so the product with 2^32 fits in 32 bits
// after truncation.
TEST(DigestTest, Digest128DiffersFromMd5AndKeepsItsTable) {
  // MD5("abc") and MD5("") for contrast: the same structure must not give MD5's results.
  EXPECT_NE(digest128Hex("abc", 3), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_NE(digest128Hex("", 0), "d41d8cd98f00b204e9800998ecf8427e");
  for (int i = 0; i < 64; ++i) {
    SCOPED_TRACE(i);
    const uint32_t md5 = static_cast<uint32_t>(std::fabs(std::sin(i + 1.0)) * 4294967296.0);
    const uint32_t own = static_cast<uint32_t>(std::fabs(std::sin(i + 65.0)) * 4294967296.0);
    EXPECT_NE(Digest128::kRoundConstants[i], md5);
    EXPECT_EQ(Digest128::kRoundConstants[i], own);
  }
}

// Splitting the input anywhere must not change either digest (buffer carry and bit count).
TEST(DigestTest, IncrementalUpdatesMatchOneShot) {
  // 300 bytes are four whole blocks and 44 bytes more, so both the direct path for whole blocks
  // and the waiting remainder are used.
  const std::vector<uint8_t> data = pattern(300);
  const std::string sha_whole = sha256Hex(data.data(), data.size());
  const std::string d128_whole = digest128Hex(data.data(), data.size());
  for (size_t split = 0; split <= data.size(); split += 7) {
    // The step sizes reach different paths in the buffer. With split 7 and step 64, each full
    // piece gives 57 bytes to complete the waiting block and leaves 7 again; step 100 completes a
    // block and leaves 43 the first time; step 1 fills blocks byte by byte. Split 0 also covers an
    // update of length zero.
    for (size_t step : {size_t{1}, size_t{13}, size_t{64}, size_t{100}}) {
      Sha256 sha;
      Digest128 d128;
      sha.Update(data.data(), split);
      d128.Update(data.data(), split);
      for (size_t i = split; i < data.size(); i += step) {
        // The last piece is cut to what remains: from split 0 with step 64 the pieces are 64, 64,
        // 64, 64 and 44.
        size_t n = std::min(step, data.size() - i);
        sha.Update(data.data() + i, n);
        d128.Update(data.data() + i, n);
      }
      uint8_t a[32], b[16];
      sha.Final(a);
      d128.Final(b);
      ASSERT_EQ(digestToHex(a), sha_whole) << split << "/" << step;
      uint8_t c[16];
      digest128Buffer(c, data.data(), data.size());
      // Compared as raw bytes, since digestToHex is for the 32-byte digest.
      ASSERT_EQ(0, std::memcmp(b, c, 16)) << split << "/" << step;
    }
  }
}

// The context is reusable after Final: a second message digests as if fresh.
TEST(DigestTest, ContextsAreReusableAfterFinal) {
  Sha256 sha;
  uint8_t out[32];
  // Seven bytes leave a partly filled block and a bit count of 56. If Final kept either, the
  // digest of "abc" below would come out different.
  sha.Update("garbage", 7);
  sha.Final(out);
  sha.Update("abc", 3);
  sha.Final(out);
  EXPECT_EQ(digestToHex(out), vectors()[1].sha256);
}

// The single "0" for a null digest is also what printFileHashes shows for a file it cannot open.
TEST(DigestTest, HexOfNullIsZeroAndDigitsAreLowercase) {
  EXPECT_EQ(digestToHex(nullptr), "0");
  uint8_t d[32];
  // The bytes run from 0xA0 to 0xBF, so each low digit from 0 to f appears twice and the letters
  // show the case.
  for (int i = 0; i < 32; ++i) d[i] = static_cast<uint8_t>(0xA0 + i);
  std::string hex = digestToHex(d);
  EXPECT_EQ(hex, "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
}

// Both transforms against each other over many lengths and random contents, and the SHA-extension
// transform against the FIPS values. Where the processor lacks the extensions the test says so.
TEST(Sha256TransformTest, ShaExtensionsMatchPortable) {
  sha256_impl::BlockFunction fast = sha256_impl::shaExtensionsTransform();
  if (!fast) GTEST_SKIP() << "processor or build without SHA extensions";
  // A fixed seed keeps the data the same on each run, so a reported block count can be reproduced.
  std::mt19937 rng(12345);
  std::vector<uint8_t> data(64 * 40);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t blocks = 1; blocks <= 40; ++blocks) {
    uint32_t s1[8], s2[8];
    // Both transforms start from the same random state instead of the SHA-256 initial values,
    // because from the second block on a transform has to continue from whatever state the
    // previous block left.
    for (int i = 0; i < 8; ++i) s1[i] = s2[i] = static_cast<uint32_t>(rng());
    sha256_impl::transformPortable(s1, data.data(), blocks);
    fast(s2, data.data(), blocks);
    ASSERT_EQ(0, std::memcmp(s1, s2, sizeof s1)) << blocks;
  }
}

// The SHA-extension code path with the three instructions emulated: runs on any SSE4.1 machine,
// so the lane order and the schedule interleaving are checked even where the extensions are absent.
TEST(Sha256TransformTest, EmulatedShaExtensionsMatchPortableAndFips) {
  sha256_impl::BlockFunction emulated = sha256_impl::emulatedShaExtensionsTransform();
  if (!emulated || !sha256_impl::processorHasSse41()) GTEST_SKIP() << "no x86 SHA code or SSE4.1";
  std::mt19937 rng(999);
  std::vector<uint8_t> data(64 * 9);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t blocks = 1; blocks <= 9; ++blocks) {
    uint32_t s1[8], s2[8];
    for (int i = 0; i < 8; ++i) s1[i] = s2[i] = static_cast<uint32_t>(rng());
    sha256_impl::transformPortable(s1, data.data(), blocks);
    emulated(s2, data.data(), blocks);
    ASSERT_EQ(0, std::memcmp(s1, s2, sizeof s1)) << blocks;
  }
  // "abc" padded into one block gives the FIPS digest.
  uint8_t block[64] = {'a', 'b', 'c', 0x80};
  // The message length in bits, 3 * 8 = 24, in the last byte of the big-endian length field. The
  // bytes between 0x80 and here are zero from the initialiser.
  block[63] = 24;
  uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  emulated(state, block, 1);
  // The first and last words of the digest of "abc", as in vectors(): it begins ba7816bf and ends
  // f20015ad.
  EXPECT_EQ(state[0], 0xba7816bfu);
  EXPECT_EQ(state[7], 0xf20015adu);
}

// Odd and even block counts: the two-block code also has a lone last block to do. Both builds of
// it (AVX2 and AVX-512VL schedule), each where the processor runs it.
TEST(Sha256TransformTest, TwoBlockTransformsMatchPortable) {
  struct Case {
    const char* name;
    sha256_impl::BlockFunction transform;
  } cases[] = {{"AVX2", sha256_impl::avx2Transform()},
               {"AVX-512VL", sha256_impl::avx512Transform()}};
  // Counts the transforms that were present, so that the test is reported as skipped only if
  // neither could run.
  int ran = 0;
  for (const Case& c : cases) {
    if (!c.transform) continue;
    SCOPED_TRACE(c.name);
    ++ran;
    std::mt19937 rng(777);
    // One byte more than 41 blocks, because the reads below start at offset 1.
    std::vector<uint8_t> data(64 * 41 + 1);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    for (size_t blocks = 1; blocks <= 41; ++blocks) {
      uint32_t s1[8], s2[8];
      for (int i = 0; i < 8; ++i) s1[i] = s2[i] = static_cast<uint32_t>(rng());
      sha256_impl::transformPortable(s1, data.data() + 1, blocks);  // unaligned on purpose
      // For 41 blocks the work is split into a call for 40 and a call for the last one, which
      // shows that the state carries over between calls. Smaller odd counts go through in one
      // call, so there the lone last block is handled inside the transform.
      c.transform(s2, data.data() + 1, blocks - (blocks == 41));
      if (blocks == 41) c.transform(s2, data.data() + 1 + 64 * 40, 1);
      ASSERT_EQ(0, std::memcmp(s1, s2, sizeof s1)) << blocks;
    }
  }
  if (ran == 0) GTEST_SKIP() << "processor or build without AVX2";
}

// The order of preference is SHA extensions, AVX-512VL, AVX2, portable; a null pointer means that
// a transform is not available here. The printed line tells which one this machine exercised.
TEST(Sha256TransformTest, ActiveTransformIsTheFastestPresent) {
  sha256_impl::BlockFunction ext = sha256_impl::shaExtensionsTransform();
  sha256_impl::BlockFunction avx512 = sha256_impl::avx512Transform();
  sha256_impl::BlockFunction avx2 = sha256_impl::avx2Transform();
  sha256_impl::BlockFunction active = sha256_impl::activeTransform();
  EXPECT_EQ(active, ext      ? ext
                    : avx512 ? avx512
                    : avx2   ? avx2
                             : &sha256_impl::transformPortable);
  std::printf("SHA-256 transform in use: %s\n", ext      ? "SHA extensions"
                                                : avx512 ? "AVX-512VL schedule"
                                                : avx2   ? "AVX2"
                                                         : "portable");
}

// Each test works in its own directory with a random number in its name, so that test processes
// running at once do not normally meet. TearDown removes it with everything in it.
class DigestFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("norvane_digest_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Binary mode matters: pattern() has 0x0A as its second byte, which Windows would expand to CR
  // LF in text mode. An empty vector may have a null data pointer, so nothing is written for it.
  // The file is closed, and so flushed, before its path is handed out.
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = (dir_ / name).string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
  }
  std::filesystem::path dir_;
};

// Sizes around the 4096-byte read chunk, so that chunk seams fall inside, at and after blocks.
TEST_F(DigestFileTest, FileFormsEqualBufferForms) {
  // 8192 ends exactly on a chunk, so the end of the file is only found by a further read that
  // returns nothing.
  for (size_t n : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{8192},
                   size_t{10000}}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> data = pattern(n);
    std::string path = write("f" + std::to_string(n), data);
    uint8_t file_digest[32];
    ASSERT_TRUE(sha256File(path, file_digest));
    EXPECT_EQ(digestToHex(file_digest), sha256Hex(data.data(), n));
    EXPECT_EQ(digest128FileHex(path.c_str()), digest128Hex(data.data(), n));
  }
}

TEST_F(DigestFileTest, MissingFileAndNullPath) {
  std::string missing = (dir_ / "nope").string();
  uint8_t out[32];
  // A filler value that shows whether the function wrote to the buffer.
  std::memset(out, 0x55, sizeof out);
  EXPECT_FALSE(sha256File(missing, out));
  EXPECT_EQ(out[0], 0x55);  // untouched
  EXPECT_EQ(digest128FileHex(missing.c_str()), "");
  // A null path gives 32 zeros, while a path that cannot be opened gives an empty string. Callers
  // can tell the two apart, so keep them distinct.
  EXPECT_EQ(digest128FileHex(nullptr), std::string(32, '0'));
}

// A directory opens but every read fails: the "read error part-way" result of both forms.
TEST_F(DigestFileTest, ReadErrorGivesZeros) {
  uint8_t out[32];
  std::memset(out, 0x55, sizeof out);
  // True here means only that the path was opened; the failed read shows as 32 zero bytes that
  // replace the filler.
  ASSERT_TRUE(sha256File(dir_.string(), out));
  EXPECT_EQ(digestToHex(out), std::string(64, '0'));
  EXPECT_EQ(digest128FileHex(dir_.string().c_str()), std::string(32, '0'));
}

TEST_F(DigestFileTest, PrintFileHashesWritesTwoLinesPerFile) {
  std::string abc = write("abc.txt", {'a', 'b', 'c'});
  std::string missing = (dir_ / "missing").string();
  std::string out_path = (dir_ / "out").string();
  // Opened for writing and reading, because the output is read back through the same stream. C
  // requires a repositioning call between the two, which the rewind provides.
  std::FILE* out = std::fopen(out_path.c_str(), "w+b");
  printFileHashes({abc, missing}, out);
  std::rewind(out);
  std::string text;
  char buf[512];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, got);
  std::fclose(out);
  // For each file the SHA-256 line comes first, then the 128-bit one. The missing file gives "0"
  // on the first and nothing after the blank on the second.
  EXPECT_EQ(text, abc + " " + vectors()[1].sha256 + "\n" + abc + " " + vectors()[1].digest128 +
                      "\n" + missing + " 0\n" + missing + " \n");
}

}  // namespace
