#include "tools/signer/signer.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tools/signer/key_text.h"
#include "tools/signer/manifest_signer.h"
#include "tools/updater/formats/manifest.h"
#include "tools/updater/formats/rsa.h"
#include "tools/updater/formats/timestamp.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> bigEndian(const BIGNUM* v, size_t size) {
  std::vector<uint8_t> out(size);
  BN_bn2binpad(v, out.data(), static_cast<int>(size));
  return out;
}

// OpenSSL's BIGNUM as the independent reference: each 128-byte block, little-endian, to the
// exponent modulo the modulus, written at steps of 127 bytes.
std::vector<uint8_t> referenceDecrypt(const std::vector<uint8_t>& cipher, const BIGNUM* e,
                                      const BIGNUM* n) {
  size_t blocks = (cipher.size() + 127) / 128;
  std::vector<uint8_t> out(blocks * 127 + 1);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* x = BN_new();
  BIGNUM* r = BN_new();
  for (size_t b = 0; b < blocks; ++b) {
    uint8_t block[128] = {0};
    std::memcpy(block, cipher.data() + b * 128, std::min<size_t>(128, cipher.size() - b * 128));
    BN_lebin2bn(block, 128, x);
    BN_mod_exp(r, x, e, n, ctx);
    BN_bn2lebinpad(r, out.data() + b * 127, 128);
  }
  BN_free(r);
  BN_free(x);
  BN_CTX_free(ctx);
  return out;
}

struct RandomKey {
  const char* what;
  int modulus_bits;
  size_t modulus_field;  // bytes, may exceed the modulus size (leading zeros)
  int exponent_bytes;
};

// Random moduli (odd and even, any size the key field can hold) and exponents of one to four bytes,
// random blocks including short last ones, against BIGNUM.
TEST(DecryptCrossCheckTest, RandomKeysAndBlocksMatchBignum) {
  const RandomKey shapes[] = {
      {"1024-bit", 1024, 128, 1},
      {"1024-bit, leading zero", 1024, 129, 1},
      {"1024-bit, two zeros", 1024, 130, 1},
      {"1016-bit, 4-byte exponent", 1016, 127, 4},
      {"1000-bit", 1000, 125, 1},
      {"993-bit", 993, 125, 2},
      {"512-bit", 512, 64, 1},
      {"33-bit", 33, 5, 1},
      {"32-bit", 32, 4, 3},
      {"8-bit", 8, 1, 1},
  };
  std::mt19937 rng(4242);
  BN_CTX* ctx = BN_CTX_new();
  for (const RandomKey& shape : shapes) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(std::string(shape.what) + " round " + std::to_string(round));
      BIGNUM* n = BN_new();
      BIGNUM* e = BN_new();
      ASSERT_TRUE(BN_rand(n, shape.modulus_bits, BN_RAND_TOP_ONE,
                          round % 2 ? BN_RAND_BOTTOM_ODD : BN_RAND_BOTTOM_ANY));
      ASSERT_TRUE(BN_rand(e, 8 * shape.exponent_bytes, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY));
      if (BN_is_zero(e)) BN_set_word(e, 3);
      std::vector<uint8_t> blob;
      signer::appendField(&blob, {'s', 's', 'h', '-', 'r', 's', 'a'});
      signer::appendField(&blob, bigEndian(e, shape.exponent_bytes));
      signer::appendField(&blob, bigEndian(n, shape.modulus_field));
      std::string text = signer::base64(blob);
      ASSERT_LE(text.size(), 200u);

      RsaKey key;
      key.keyText = text.c_str();
      for (size_t length :
           {size_t{1}, size_t{127}, size_t{128}, size_t{129}, size_t{300}, size_t{512}}) {
        std::vector<uint8_t> cipher(length);
        for (auto& b : cipher) b = static_cast<uint8_t>(rng());
        if (length == 300) std::memset(cipher.data() + 128, 0, 128);  // a zero block between
        std::u16string error;
        size_t plain_length = 0;
        std::unique_ptr<char[]> plain =
            decryptBlocks(cipher.size(), cipher.data(), &key, &error, &plain_length);
        ASSERT_TRUE(plain) << std::string(error.begin(), error.end());
        std::vector<uint8_t> expected = referenceDecrypt(cipher, e, n);
        ASSERT_EQ(plain_length, expected.size());
        ASSERT_EQ(0, std::memcmp(plain.get(), expected.data(), expected.size()))
            << "length " << length << ", key " << text;  // the key is random: keep it to replay
      }
      BN_free(e);
      BN_free(n);
    }
  }
  BN_CTX_free(ctx);
}

class SignerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("norvane_signer_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

std::string fixture(const std::string& name) {
  const char* root = std::getenv("NORVANE_SOURCE_DIR");
  return std::string(root ? root : ".") + "/tests/fixtures/keys/" + name;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sign with the tool, open with the launcher's decryptBlocks: the text comes back, followed by
// zeros only, for lengths around the 127-byte pieces and for both fixture keys.
TEST_F(SignerTest, SignThenDecryptRoundTrip) {
  for (const char* name : {"test", "test_leading_zero"}) {
    const std::string pem = fixture(std::string(name) + "_private_key.pem");
    std::string text = readAll(fixture(std::string(name) + "_public_key.txt"));
    text = text.substr(0, text.find('\n'));
    for (size_t length :
         {size_t{0}, size_t{1}, size_t{126}, size_t{127}, size_t{128}, size_t{254}, size_t{1000}}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(length));
      std::string plain;
      for (size_t i = 0; i < length; ++i) plain += static_cast<char>(1 + (i * 37) % 255);
      std::string signed_bytes, error;
      ASSERT_TRUE(signer::signText(pem, plain, &signed_bytes, &error)) << error;
      EXPECT_EQ(signed_bytes.size(), (length + 1 + 126) / 127 * 128);

      // openSigned goes through decryptBlocks and accepts only the text followed by at least one
      // zero and zeros only; plain holds no zero byte, so getting plain back proves that form.
      std::string reopened;
      ASSERT_TRUE(signer::openSigned(text, signed_bytes, &reopened, &error)) << error;
      EXPECT_EQ(reopened, plain);
    }
  }
}

TEST_F(SignerTest, RefusalsOfSignAndOpen) {
  const std::string pem = fixture("test_private_key.pem");
  std::string other = readAll(fixture("test_leading_zero_public_key.txt"));
  other = other.substr(0, other.find('\n'));
  std::string signed_bytes, error, plain;
  EXPECT_FALSE(signer::signText(pem, std::string("a\0b", 3), &signed_bytes, &error));
  EXPECT_NE(error.find("zero byte"), std::string::npos);
  EXPECT_FALSE(signer::signText(path("missing.pem"), "x", &signed_bytes, &error));

  ASSERT_TRUE(signer::signText(pem, "magic line\r\n", &signed_bytes, &error));
  EXPECT_FALSE(signer::openSigned(other, signed_bytes, &plain, &error));  // another key
  EXPECT_EQ(error, "not signed with this key, or damaged");
  EXPECT_FALSE(signer::openSigned(other, signed_bytes.substr(1), &plain, &error));
  std::string damaged = signed_bytes;
  damaged[5] ^= 1;
  std::string own = readAll(fixture("test_public_key.txt"));
  own = own.substr(0, own.find('\n'));
  EXPECT_FALSE(signer::openSigned(own, damaged, &plain, &error));
  EXPECT_FALSE(signer::openSigned("AAAA", signed_bytes, &plain, &error));
  EXPECT_EQ(error, "bad key to decrypt data");
}

// The command-line tool end to end: keygen makes an owner-only PEM and a 200-character text that
// opens what sign makes; an existing key file is never overwritten.
TEST_F(SignerTest, CommandLineKeygenSignOpen) {
  const char* tool = NORVANE_SIGN_TOOL;
  const std::string pem = path("key.pem");
  const std::string out = path("public.txt");
  ASSERT_EQ(std::system((std::string(tool) + " keygen " + pem + " > " + out).c_str()), 0);
  EXPECT_EQ(fs::status(pem).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::string text = readAll(out);
  ASSERT_EQ(text.size(), 201u);
  EXPECT_EQ(text.back(), '\n');
  text.pop_back();
  EXPECT_NE(std::system((std::string(tool) + " keygen " + pem + " > /dev/null 2>&1").c_str()), 0);

  {
    std::ofstream plain(path("plain.txt"), std::ios::binary);
    plain << "version file text\r\nsecond line\r\n";
  }
  ASSERT_EQ(std::system((std::string(tool) + " sign " + pem + " " + path("plain.txt") + " " +
                         path("signed.bin"))
                            .c_str()),
            0);
  ASSERT_EQ(std::system((std::string(tool) + " open " + text + " " + path("signed.bin") + " " +
                         path("opened.txt"))
                            .c_str()),
            0);
  EXPECT_EQ(readAll(path("opened.txt")), readAll(path("plain.txt")));
  // The key may also be given as the file that holds it.
  ASSERT_EQ(std::system((std::string(tool) + " open " + out + " " + path("signed.bin") + " " +
                         path("opened2.txt"))
                            .c_str()),
            0);
  EXPECT_EQ(readAll(path("opened2.txt")), readAll(path("plain.txt")));

  std::string pub;
  ASSERT_EQ(
      std::system(
          (std::string(tool) + " pubkey --leading-zero " + pem + " > " + path("lz.txt")).c_str()),
      0);
  pub = readAll(path("lz.txt"));
  EXPECT_EQ(pub.size(), 201u);
  EXPECT_NE(pub.substr(0, 200), text);
}

// What stops a publication: every listed packet without its file, with an
// empty one, or listed with size 0; a whole one listed with its size, or with
// none, passes.
TEST_F(SignerTest, BrokenPacketsAreNamedWithTheReason) {
  fs::create_directories(dir_ / "out");
  std::ofstream(dir_ / "out/good.gar", std::ios::binary) << "bytes";
  std::ofstream(dir_ / "out/bare.gar", std::ios::binary) << "bytes";
  std::ofstream(dir_ / "out/empty.gar", std::ios::binary);
  std::ofstream(dir_ / "out/zero.gar", std::ios::binary) << "bytes";
  const std::string plain =
      "MagicVersionFile\r\nab h/dl/updater.exe\r\n1\r\nv0.txt.enc\r\n\r\n"
      "0 h/dl/good.gar 5\r\n\r\n0 h/dl/bare.gar\r\n\r\n9 h/dl/gone.gar 7\r\na\r\n\r\n"
      "9 h/dl/empty.gar 3\r\nb\r\n\r\n9 h/dl/zero.gar 0\r\nc\r\n\r\n";
  const std::vector<std::string> broken = signer::brokenPakets(plain, dir_ / "out");
  const struct {
    const char* url;
    const char* why;
  } expected[] = {{"h/dl/gone.gar", "no packet file"},
                  {"h/dl/empty.gar", "is empty"},
                  {"h/dl/zero.gar", "listed with size 0"}};
  ASSERT_EQ(broken.size(), std::size(expected)) << ::testing::PrintToString(broken);
  for (size_t i = 0; i < broken.size(); ++i) {
    EXPECT_EQ(broken[i].rfind(std::string(expected[i].url) + ": ", 0), 0u) << broken[i];
    EXPECT_NE(broken[i].find(expected[i].why), std::string::npos) << broken[i];
  }
  EXPECT_TRUE(signer::brokenPakets(plain, dir_ / "no-such-dir").empty());
}

// The manifest commands end to end: an owner-only key file that is never
// overwritten, one publishing command that writes the signed version file and
// its manifest, and a manifest made later from the served file that is the
// same byte for byte (the signatures are deterministic).
TEST_F(SignerTest, CommandLineManifestKeyPublishAndLateManifest) {
  const std::string tool = NORVANE_SIGN_TOOL;
  const std::string key = path("manifest.key");
  ASSERT_EQ(std::system((tool + " manifest-keygen " + key + " > " + path("mpub.txt")).c_str()), 0);
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::string publicText = readAll(path("mpub.txt"));
  ASSERT_EQ(publicText.size(), 45u);
  publicText.pop_back();
  const std::string keyBytes = readAll(key);
  EXPECT_NE(std::system((tool + " manifest-keygen " + key + " > /dev/null 2>&1").c_str()), 0);
  EXPECT_EQ(readAll(key), keyBytes);
  ASSERT_EQ(std::system((tool + " manifest-pubkey " + key + " > " + path("mpub2.txt")).c_str()), 0);
  EXPECT_EQ(readAll(path("mpub2.txt")), publicText + "\n");

  fs::create_directories(dir_ / "out");
  {
    std::ofstream(dir_ / "out/r1_patch.gar", std::ios::binary) << "patch bytes";
    std::ofstream(dir_ / "out/r1_install_1.gar", std::ios::binary) << "install bytes";
    std::ofstream plain(path("v.txt"), std::ios::binary);
    plain << "MagicVersionFile\r\nab h/dl/updater.exe\r\n1\r\nv0.txt.enc\r\n\r\n"
          << "0 h:81/dl/r1_patch.gar 11\r\n\r\n"
          << "9 h:81/dl/r1_install_1.gar 13\r\na.dat\r\n\r\n"
          << "9 h:81/dl/r1_install_2.gar 0\r\nb.dat\r\n\r\n";  // no file: a failed packet
  }
  std::ofstream(path("v0.txt.enc"), std::ios::binary) << "the previous version file as served";
  const std::string pem = fixture("test_private_key.pem");
  const auto publish = [&](const std::string& option) {
    return std::system((tool + " publish " + option + pem + " " + key + " " + path("v.txt") + " " +
                        path("out") + " " + path("v.txt.enc") + " 2> " + path("notes.txt"))
                           .c_str());
  };
  // The release lists a packet it failed to write: nothing is published,
  // and the publisher reads which one.
  EXPECT_NE(publish(""), 0);
  EXPECT_NE(readAll(path("notes.txt")).find("h:81/dl/r1_install_2.gar"), std::string::npos);
  EXPECT_FALSE(fs::exists(path("v.txt.enc")));
  EXPECT_FALSE(fs::exists(path("v.txt.enc.manifest")));
  ASSERT_EQ(publish("--allow-missing "), 0);
  EXPECT_NE(readAll(path("notes.txt")).find("h:81/dl/r1_install_2.gar"), std::string::npos);
  const std::string served = readAll(path("v.txt.enc"));
  const std::string manifestText = readAll(path("v.txt.enc.manifest"));
  ManifestPublicKey publicKey{};
  ASSERT_TRUE(parseManifestKeyText(publicText, &publicKey));
  Manifest manifest;
  ASSERT_EQ(verifyManifest(manifestText, publicKey, &manifest), ManifestVerdict::kValid);
  EXPECT_EQ(manifest.versionSha256, sha256HexOf(served.data(), served.size()));
  ASSERT_EQ(manifest.packets.size(), 2u);
  EXPECT_EQ(manifest.packets[0].url, "h:81/dl/r1_patch.gar");
  EXPECT_EQ(manifest.packets[0].size, 11u);
  EXPECT_EQ(manifest.packets[1].sha256, sha256HexOf("install bytes", 13));
  std::string opened, error;
  const std::string rsaText = readAll(fixture("test_public_key.txt"));
  ASSERT_TRUE(signer::openSigned(rsaText.substr(0, 200), served, &opened, &error)) << error;
  EXPECT_EQ(opened, readAll(path("v.txt")));

  // A server that already serves the version file gets its manifest later.
  fs::copy_file(path("v.txt.enc"), path("served.bin"));
  ASSERT_EQ(std::system((tool + " manifest " + key + " " + fixture("test_public_key.txt") + " " +
                         path("served.bin") + " " + path("out") + " 2> /dev/null")
                            .c_str()),
            0);
  EXPECT_EQ(readAll(path("served.bin.manifest")), manifestText);
  // One that does not open with the public key gets none.
  std::ofstream(path("noise.bin"), std::ios::binary) << std::string(128, 'x');
  EXPECT_NE(std::system((tool + " manifest " + key + " " + fixture("test_public_key.txt") + " " +
                         path("noise.bin") + " " + path("out") + " 2> /dev/null")
                            .c_str()),
            0);
  EXPECT_FALSE(fs::exists(path("noise.bin.manifest")));
  // Nor one whose packet directory is mistyped.
  EXPECT_NE(std::system((tool + " manifest " + key + " " + fixture("test_public_key.txt") + " " +
                         path("served.bin") + " " + path("no-such-dir") + " 2> /dev/null")
                            .c_str()),
            0);

  // A plain version file given with -local: its manifest names the plain bytes.
  ASSERT_EQ(std::system((tool + " manifest-local " + key + " " + path("v.txt") + " " +
                         path("out") + " 2> /dev/null")
                            .c_str()),
            0);
  Manifest local;
  ASSERT_EQ(verifyManifest(readAll(path("v.txt.manifest")), publicKey, &local),
            ManifestVerdict::kValid);
  const std::string plainText = readAll(path("v.txt"));
  EXPECT_EQ(local.versionSha256, sha256HexOf(plainText.data(), plainText.size()));
  EXPECT_EQ(local.packets.size(), 2u);
}

// An output that is one of the command's inputs is refused with nothing
// written: the private keys above all. A link at the output name that leads
// to an input counts as that input.
TEST_F(SignerTest, AnOutputThatIsAnInputIsRefused) {
  const std::string tool = NORVANE_SIGN_TOOL;
  const std::string pem = path("k.pem");
  const std::string ed = path("ed.key");
  // A key whose name is what a manifest output of "v2" would be called.
  const std::string edAsManifest = path("v2.manifest");
  fs::copy_file(fixture("test_private_key.pem"), pem);
  for (const std::string& key : {ed, edAsManifest}) {
    ASSERT_EQ(std::system((tool + " manifest-keygen " + key + " > /dev/null").c_str()), 0);
  }
  const std::string v = path("v.txt");
  std::ofstream(v, std::ios::binary) << "MagicVersionFile\r\nab h/u.exe\r\n1\r\n\r\n\r\n";
  fs::copy_file(v, path("v2"));
  fs::create_directories(dir_ / "packets");
  fs::create_symlink(pem, path("pem-link"));
  const std::string packets = path("packets");
  const std::string cases[] = {
      "sign " + pem + " " + v + " " + pem,
      "sign " + pem + " " + v + " " + v,
      "sign " + pem + " " + v + " " + path("pem-link"),
      "publish " + pem + " " + ed + " " + v + " " + packets + " " + ed,
      "publish " + pem + " " + ed + " " + v + " " + packets + " " + pem,
      "publish " + pem + " " + edAsManifest + " " + v + " " + packets + " " + path("v2"),
      "manifest-local " + edAsManifest + " " + path("v2") + " " + packets,
  };
  const std::map<std::string, std::string> before = {
      {pem, readAll(pem)}, {ed, readAll(ed)}, {edAsManifest, readAll(edAsManifest)}, {v, readAll(v)}};
  for (const std::string& arguments : cases) {
    SCOPED_TRACE(arguments);
    EXPECT_NE(std::system((tool + " " + arguments + " 2> /dev/null").c_str()), 0);
    for (const auto& [name, bytes] : before) EXPECT_EQ(readAll(name), bytes) << name;
  }

  // An output name that is a link to some other file gets a file of its own.
  std::ofstream(path("elsewhere"), std::ios::binary) << "someone's file";
  fs::create_symlink(path("elsewhere"), path("out.bin"));
  ASSERT_EQ(std::system((tool + " sign " + pem + " " + v + " " + path("out.bin")).c_str()), 0);
  EXPECT_EQ(readAll(path("elsewhere")), "someone's file");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path("out.bin"))));
}

// The timestamp beside the manifest: publish binds it to the file the version
// file links to (beside the output, or --previous), the timestamp command
// signs it afresh; whatever is refused leaves nothing new behind.
TEST_F(SignerTest, CommandLineTimestamps) {
  const std::string tool = NORVANE_SIGN_TOOL;
  const std::string pem = fixture("test_private_key.pem");
  const std::string key = fixture("test_manifest_private_key.txt");
  ManifestPublicKey publicKey{};
  ASSERT_TRUE(parseManifestKeyText(readAll(fixture("test_manifest_public_key.txt")).substr(0, 44),
                                   &publicKey));
  fs::create_directories(dir_ / "out");
  std::ofstream(dir_ / "out/r2_patch.gar", std::ios::binary) << "patch bytes";
  std::ofstream(path("v2.txt"), std::ios::binary)
      << "MagicVersionFile\r\nab h/dl/updater.exe\r\n2\r\nv1.txt.enc\r\n\r\n"
      << "0 h:81/dl/r2_patch.gar 11\r\n\r\n";
  std::ofstream(path("first.txt"), std::ios::binary)
      << "MagicVersionFile\r\nab h/dl/updater.exe\r\n0\r\nseed.txt.enc\r\n\r\n";
  std::ofstream(path("other.enc"), std::ios::binary) << "another previous file";
  const auto sh = [&](const std::string& args) {
    return std::system((tool + " " + args + " > /dev/null 2>&1").c_str());
  };
  const auto publish = [&](const std::string& plain, const std::string& output,
                           const std::string& options) {
    return sh("publish " + pem + " " + key + " " + path(plain) + " " + path("out") + " " +
              path(output) + options);
  };
  const auto readTimestamp = [&](const std::string& file, Timestamp* t) {
    return verifyTimestamp(readAll(path(file) + ".timestamp"), publicKey, t);
  };
  const auto sha = [](const std::string& bytes) { return sha256HexOf(bytes.data(), bytes.size()); };
  const auto expiresIn = [](const Timestamp& t, int days) {
    const int64_t expected = utcNow() + int64_t{days} * 86400;
    return t.expires <= expected && t.expires > expected - 60;
  };

  // The link's file is not beside the output: nothing is written.
  EXPECT_NE(publish("v2.txt", "v2.txt.enc", ""), 0);
  for (const char* name : {"v2.txt.enc", "v2.txt.enc.manifest", "v2.txt.enc.timestamp"}) {
    EXPECT_FALSE(fs::exists(path(name))) << name;
  }
  // Nor with a timestamp that would deny the link.
  EXPECT_NE(publish("v2.txt", "v2.txt.enc", " --previous -"), 0);
  EXPECT_FALSE(fs::exists(path("v2.txt.enc")));

  std::ofstream(path("v1.txt.enc"), std::ios::binary) << "release 1 as served";
  ASSERT_EQ(publish("v2.txt", "v2.txt.enc", ""), 0);
  Timestamp t;
  ASSERT_EQ(readTimestamp("v2.txt.enc", &t), TimestampVerdict::kValid);
  EXPECT_EQ(t.versionSha256, sha(readAll(path("v2.txt.enc"))));
  EXPECT_EQ(t.previousSha256, sha("release 1 as served"));
  EXPECT_TRUE(expiresIn(t, 30)) << utcTimeText(t.expires);

  ASSERT_EQ(publish("v2.txt", "v2b.enc", " --expires 7 --previous " + path("other.enc")), 0);
  ASSERT_EQ(readTimestamp("v2b.enc", &t), TimestampVerdict::kValid);
  EXPECT_EQ(t.previousSha256, sha("another previous file"));
  EXPECT_TRUE(expiresIn(t, 7)) << utcTimeText(t.expires);

  // A first release (update number 0) follows no link.
  ASSERT_EQ(publish("first.txt", "first.enc", ""), 0);
  ASSERT_EQ(readTimestamp("first.enc", &t), TimestampVerdict::kValid);
  EXPECT_TRUE(t.previousSha256.empty());

  // The daily job: the served file's timestamp again, for another span.
  ASSERT_EQ(sh("timestamp " + key + " " + path("v2.txt.enc") + " " + path("v1.txt.enc") +
               " --expires 2"),
            0);
  ASSERT_EQ(readTimestamp("v2.txt.enc", &t), TimestampVerdict::kValid);
  EXPECT_EQ(t.versionSha256, sha(readAll(path("v2.txt.enc"))));
  EXPECT_EQ(t.previousSha256, sha("release 1 as served"));
  EXPECT_TRUE(expiresIn(t, 2)) << utcTimeText(t.expires);
  ASSERT_EQ(sh("timestamp " + key + " " + path("first.enc") + " -"), 0);
  ASSERT_EQ(readTimestamp("first.enc", &t), TimestampVerdict::kValid);
  EXPECT_TRUE(t.previousSha256.empty());
  EXPECT_TRUE(expiresIn(t, 30));

  // Refusals keep the served timestamp as it was, and leave no temporary file.
  const std::string before = readAll(path("v2.txt.enc.timestamp"));
  const struct {
    const char* what;
    std::string args;
    int exitCode;
  } kRefused[] = {
      {"missing previous file", path("no-such.enc"), 1},
      {"no previous argument", "", 2},
      {"zero days", path("v1.txt.enc") + " --expires 0", 2},
      {"negative days", path("v1.txt.enc") + " --expires -3", 2},
      {"days that are no number", path("v1.txt.enc") + " --expires 3d", 2},
      {"more than ten years", path("v1.txt.enc") + " --expires 3661", 2},
      {"days missing", path("v1.txt.enc") + " --expires", 2},
      {"days twice", path("v1.txt.enc") + " --expires 3 --expires 4", 2},
      {"previous is no option here", path("v1.txt.enc") + " --previous " + path("v1.txt.enc"), 2},
  };
  for (const auto& c : kRefused) {
    EXPECT_EQ(WEXITSTATUS(sh("timestamp " + key + " " + path("v2.txt.enc") + " " + c.args)),
              c.exitCode)
        << c.what;
    EXPECT_EQ(readAll(path("v2.txt.enc.timestamp")), before) << c.what;
  }
  EXPECT_NE(sh("timestamp " + fixture("test_private_key.pem") + " " + path("v2.txt.enc") + " -"), 0);
  EXPECT_EQ(readAll(path("v2.txt.enc.timestamp")), before);
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().string().find(".~"), std::string::npos) << e.path();
  }
}

}  // namespace
