/*
 * Tests the version-file decryption from single Base64 groups up to whole cipher texts. Key texts
 * come from fixture files or from blobs put together field by field and encoded with
 * signer::base64. An RsaKey only points at its text, so each test keeps the string alive in the
 * same scope as the key. The decryption tests also follow the key's state: zero lengths mean not
 * loaded, and the first successful decryptBlocks call leaves digit counts behind.
 */
#include "tools/updater/formats/rsa.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/signer/key_text.h"

namespace {

std::string fixturePath(const std::string& name) {
  const char* root = std::getenv("NORVANE_SOURCE_DIR");
  return std::string(root ? root : ".") + "/tests/fixtures/keys/" + name;
}

// A file that cannot be opened gives an empty string, not an error; the tests then fail at the
// size check or when the key does not load.
std::string readLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The declared length is written as four big-endian bytes without regard to bytes.size(), so a
// case can announce more than it holds: 200 becomes 00 00 00 C8 in front of the seven type bytes.
void appendField(std::vector<uint8_t>* blob, uint32_t declared, const std::vector<uint8_t>& bytes) {
  for (int s = 24; s >= 0; s -= 8) blob->push_back(static_cast<uint8_t>(declared >> s));
  blob->insert(blob->end(), bytes.begin(), bytes.end());
}

// Takes the blob by value and returns it extended, so nested calls read inside out: type, then
// exponent, then modulus. The valid key below has 11 + 5 + 132 = 148 bytes, which encode to 200
// characters, the most loadPublicKey reads.
std::vector<uint8_t> field(const std::vector<uint8_t>& bytes, std::vector<uint8_t> blob = {}) {
  appendField(&blob, static_cast<uint32_t>(bytes.size()), bytes);
  return blob;
}

const std::vector<uint8_t> kType = {'s', 's', 'h', '-', 'r', 's', 'a'};

TEST(Base64QuadTest, Groups) {
  // For "TWE=" the values 19, 22 and 4 combine to 0x4D6100; with one pad only the upper two bytes,
  // 0x4D and 0x61, are written.
  struct Case {
    const char* quad;
    int count;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"TWFu", 3, {'M', 'a', 'n'}},
      {"TWE=", 2, {'M', 'a'}},
      {"TQ==", 1, {'M'}},
      {"////", 3, {0xff, 0xff, 0xff}},
      {"+++A", 3, {0xfb, 0xef, 0x80}},
      {"AAAA", 3, {0, 0, 0}},
      {"=AAA", 0, {}},  // padding first
      {"A===", 0, {}},  // padding second
      {"AA=A", 0, {}},  // third padded, fourth not
      {"AA*A", 0, {}},  // outside the alphabet
      {"AA\nA", 0, {}},
      {"AA-_", 0, {}},  // no URL-safe alphabet either
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quad);
    uint8_t out[3] = {0xEE, 0xEE, 0xEE};
    ASSERT_EQ(decodeBase64Quad(c.quad, out), c.count);
    // Bytes past the count are not compared, because the decoder leaves them unwritten.
    for (int i = 0; i < c.count; ++i) EXPECT_EQ(out[i], c.bytes[i]);
  }
}

TEST(LoadPublicKeyTest, FixtureKeys) {
  for (const char* name : {"test_public_key.txt", "test_leading_zero_public_key.txt"}) {
    SCOPED_TRACE(name);
    std::string text = readLine(fixturePath(name));
    ASSERT_EQ(text.size(), 200u);
    RsaKey key;
    key.keyText = text.c_str();
    ASSERT_EQ(loadPublicKey(&key), 0);
    EXPECT_EQ(key.exponent, 17u);
    EXPECT_EQ(key.exponentLength, 8);
    const bool leading_zero = std::string(name).find("leading") != std::string::npos;
    // The leading zero byte makes the modulus field 129 bytes long, so the length is 8 * 129 =
    // 1032 bits, although the byte itself is dropped as surplus and the digits still fill 32
    // places.
    EXPECT_EQ(key.modulusLength, leading_zero ? 1032 : 1024);
    EXPECT_TRUE(key.modulus[31] & 0x80000000u);  // a full 1024-bit modulus either way
    EXPECT_TRUE(key.modulus[0] & 1u);
  }
}

// Every way the three fields can fail to fit, and the refusals of a key that no arithmetic can use.
TEST(LoadPublicKeyTest, InconsistentBlobs) {
  const std::vector<uint8_t> modulus(128, 0xC5);
  // The result names the first field that fails. Lengths with the top bit set, such as 0x80000007,
  // read as negative; 129 declared over 128 bytes is an overrun by a single byte.
  struct Case {
    const char* what;
    std::vector<uint8_t> blob;
    int result;
  } cases[] = {
      {"valid", field(modulus, field({17}, field(kType))), 0},
      {"empty", {}, 1},
      {"type length negative",
       [] {
         std::vector<uint8_t> b;
         appendField(&b, 0x80000007u, kType);
         return b;
       }(),
       1},
      {"type runs past the end",
       [] {
         std::vector<uint8_t> b;
         appendField(&b, 200, kType);
         return b;
       }(),
       1},
      {"no exponent field", field(kType), 2},
      {"exponent length negative",
       [&] {
         std::vector<uint8_t> b = field(kType);
         appendField(&b, 0xFFFFFFFFu, {17});
         return b;
       }(),
       2},
      {"exponent runs past the end",
       [&] {
         std::vector<uint8_t> b = field(kType);
         appendField(&b, 9, {17});
         return b;
       }(),
       2},
      {"exponent empty", field(modulus, field({}, field(kType))), 2},
      {"no modulus field", field({17}, field(kType)), 3},
      {"modulus runs past the end",
       [&] {
         std::vector<uint8_t> b = field({17}, field(kType));
         appendField(&b, 129, modulus);
         return b;
       }(),
       3},
      {"modulus length negative",
       [&] {
         std::vector<uint8_t> b = field({17}, field(kType));
         appendField(&b, 0x80000000u, modulus);
         return b;
       }(),
       3},
      {"modulus zero", field(std::vector<uint8_t>(128, 0), field({17}, field(kType))), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = signer::base64(c.blob);
    RsaKey key;
    key.keyText = text.c_str();
    EXPECT_EQ(loadPublicKey(&key), c.result);
    // Zero lengths are what decryptBlocks takes as "not loaded", so a failed load must not leave
    // either one set.
    if (c.result != 0) {
      EXPECT_EQ(key.modulusLength, 0);
      EXPECT_EQ(key.exponentLength, 0);
    }
  }
}

// Against values computed with Python's pow (tests/fixtures/keys/make_decrypt_vectors.py): zero,
// one, a short block, residues at and above the modulus, short last blocks, several blocks, for
// the default key and the key whose modulus field has a leading zero byte.
TEST(DecryptBlocksTest, MatchesIndependentVectors) {
  std::ifstream in(fixturePath("decrypt_vectors.txt"));
  ASSERT_TRUE(in) << "missing decrypt_vectors.txt";
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    // Each line holds a key file name, the cipher text in hex and the expected plain text in hex,
    // separated by blanks.
    std::istringstream fields(line);
    std::string key_name, cipher_hex, plain_hex;
    fields >> key_name >> cipher_hex >> plain_hex;
    SCOPED_TRACE(key_name + " " + cipher_hex.substr(0, 16));
    std::string text = readLine(fixturePath(key_name));
    RsaKey key;
    key.keyText = text.c_str();
    std::vector<uint8_t> cipher = fromHex(cipher_hex);
    std::vector<uint8_t> expected = fromHex(plain_hex);
    std::u16string error;
    size_t plain_length = 0;
    std::unique_ptr<char[]> plain =
        decryptBlocks(cipher.size(), cipher.data(), &key, &error, &plain_length);
    ASSERT_TRUE(plain);
    EXPECT_EQ(error, u"");
    // The expected text includes the extra final byte: one block gives 128 bytes, two give 255.
    ASSERT_EQ(plain_length, expected.size());
    EXPECT_EQ(0, std::memcmp(plain.get(), expected.data(), expected.size()));
    ++count;
  }
  // Without this count, a shortened or empty vector file would pass unnoticed.
  EXPECT_EQ(count, 18);
}

TEST(DecryptBlocksTest, ZeroAndOneDecryptToThemselves) {
  std::string text = readLine(fixturePath("test_public_key.txt"));
  RsaKey key;
  key.keyText = text.c_str();
  std::u16string error;
  uint8_t cipher[256] = {};
  // Blocks are little-endian, so byte 128 is the lowest byte of block 1. Its result is stored from
  // position 127, over the zero top byte of block 0, which is why the 1 is expected at index 127.
  cipher[128] = 1;  // block 0 is zero, block 1 is one
  size_t n = 0;
  std::unique_ptr<char[]> plain = decryptBlocks(sizeof cipher, cipher, &key, &error, &n);
  ASSERT_TRUE(plain);
  ASSERT_EQ(n, 255u);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(plain[i], i == 127 ? 1 : 0) << i;
}

TEST(DecryptBlocksTest, NoDataLeavesTheKeyAlone) {
  RsaKey key;
  // This text cannot load, so a call that tried the key before checking the data would report "bad
  // key to decrypt data" instead.
  key.keyText = "not a key";
  std::u16string error;
  uint8_t byte = 1;
  EXPECT_FALSE(decryptBlocks(0, &byte, &key, &error));
  EXPECT_EQ(error, u"no data to decrypt");
  error.clear();
  EXPECT_FALSE(decryptBlocks(5, nullptr, &key, &error));
  EXPECT_EQ(error, u"no data to decrypt");
  EXPECT_EQ(key.modulusLength, 0);
  EXPECT_EQ(key.exponentLength, 0);
}

// A key that fails to load is tried again on the next call; one that loaded is never decoded again.
TEST(DecryptBlocksTest, KeyIsLoadedOnceAndRetriedAfterFailure) {
  std::string good = readLine(fixturePath("test_public_key.txt"));
  // Twenty characters are five groups, at most 15 bytes, too few to hold the modulus field, so the
  // load fails.
  std::string bad = good.substr(0, 20);
  // One raised to any power stays one, so the first plain byte is 1 once the key works.
  uint8_t cipher[128] = {1};
  RsaKey key;
  key.keyText = bad.c_str();
  std::u16string error;
  EXPECT_FALSE(decryptBlocks(sizeof cipher, cipher, &key, &error));
  EXPECT_EQ(error, u"bad key to decrypt data");
  EXPECT_EQ(key.modulusLength, 0);

  key.keyText = good.c_str();
  error.clear();
  ASSERT_TRUE(decryptBlocks(sizeof cipher, cipher, &key, &error));
  // Rounded up to whole digits: (1024 + 31) / 32 = 32 and (8 + 31) / 32 = 1.
  EXPECT_EQ(key.modulusLength, 32);  // now digit counts
  EXPECT_EQ(key.exponentLength, 1);

  // The nonzero lengths make decryptBlocks skip loading; decoding this text again would return
  // null.
  key.keyText = bad.c_str();  // not looked at again
  std::unique_ptr<char[]> plain = decryptBlocks(sizeof cipher, cipher, &key, &error);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain[0], 1);
}

// The built-in key (the build setting) loads; with the default build it is the test key.
TEST(DecryptBlocksTest, BuiltInKeyLoads) {
  // keyText stays null, which selects the built-in text. The size of the modulus is not checked,
  // only that the key loads.
  RsaKey key;
  EXPECT_EQ(loadPublicKey(&key), 0);
  EXPECT_GT(key.modulusLength, 0);
}

}  // namespace
