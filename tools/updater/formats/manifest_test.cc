// The manifest format and its signature: what is accepted, every way a
// manifest is refused, and the round trip through the writer.
#include "tools/updater/formats/manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/signer/manifest_writer.h"

namespace {

// Two texts in valid digest form, 64 lowercase hex digits each. They are not the hash of anything
// in these tests.
const std::string kDigestA(64, 'a');
const std::string kDigestB = std::string(63, '0') + "1";

// Each test gets a new key pair, and the helpers sign with its secret half and verify with its
// public half. Texts from two tests therefore do not verify against each other's keys.
class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override { makeManifestKeyPair(&key_, &secret_); }

  // Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
  // that returns a string.
  std::string write(const Manifest& manifest) {
    std::string text;
    EXPECT_TRUE(writeManifest(manifest, secret_, &text));
    return text;
  }
  // Covers an address with a port, one without, and a size of 0. The second packet has the same
  // digest as the version file, which is allowed: only addresses must be unique.
  Manifest twoPakets() {
    Manifest m;
    m.versionSha256 = kDigestA;
    m.packets = {{kDigestB, 1234, "host:8080/dl/r1_patch.gar"}, {kDigestA, 0, "host/dl/r1_install_1.gar"}};
    return m;
  }
  ManifestVerdict verify(const std::string& text, Manifest* out = nullptr) {
    Manifest ignored;
    return verifyManifest(text, key_, out ? out : &ignored);
  }
  ManifestPublicKey key_{};
  ManifestSecretKey secret_{};
};

TEST_F(ManifestTest, WrittenManifestVerifiesAndReadsBack) {
  const std::string text = write(twoPakets());
  const std::string expectedStart = "NorvaneManifest 1\nversion " + kDigestA + "\npacket " +
                                    kDigestB + " 1234 host:8080/dl/r1_patch.gar\npacket " +
                                    kDigestA + " 0 host/dl/r1_install_1.gar\nsignature ";
  EXPECT_EQ(text.substr(0, expectedStart.size()), expectedStart);
  // The signature line ends with 88 Base64 characters and one LF.
  EXPECT_EQ(text.size(), expectedStart.size() + 88 + 1);
  Manifest read;
  ASSERT_EQ(verify(text, &read), ManifestVerdict::kValid);
  EXPECT_EQ(read.versionSha256, kDigestA);
  ASSERT_EQ(read.packets.size(), 2u);
  EXPECT_EQ(read.packets[0].url, "host:8080/dl/r1_patch.gar");
  EXPECT_EQ(read.packets[0].size, 1234u);
  EXPECT_EQ(read.packets[1].sha256, kDigestA);

  Manifest none;
  none.versionSha256 = kDigestB;
  // A manifest without packets is valid. `read` still holds the two packets from above, so this
  // also shows that the result replaces the old contents instead of adding to them.
  ASSERT_EQ(verify(write(none), &read), ManifestVerdict::kValid);
  EXPECT_TRUE(read.packets.empty());
}

TEST_F(ManifestTest, AnyChangedByteOrForeignKeyIsRefused) {
  const std::string text = write(twoPakets());
  // Every single-byte change anywhere: the signature no longer holds, or the
  // text is no longer the format.
  for (size_t i = 0; i < text.size(); ++i) {
    std::string changed = text;
    // Writes 'a', or 'b' where an 'a' already stands, so the byte really changes at every
    // position, the final LF included.
    changed[i] = changed[i] == 'a' ? 'b' : 'a';
    EXPECT_NE(verify(changed), ManifestVerdict::kValid) << "byte " << i;
  }
  ManifestPublicKey otherKey{};
  ManifestSecretKey otherSecret{};
  makeManifestKeyPair(&otherKey, &otherSecret);
  Manifest ignored;
  // kSignature and not kFormat: the text is well formed, and only the key is wrong.
  EXPECT_EQ(verifyManifest(text, otherKey, &ignored), ManifestVerdict::kSignature);
}

TEST_F(ManifestTest, MalformedManifestsAreRefusedBeforeTheSignature) {
  const std::string good = write(twoPakets());
  const size_t signatureAt = good.find("signature ");
  const std::string signatureLine = good.substr(signatureAt);
  // The first line takes 17 characters and its LF, so in the cases below substr(0, 17) is the bare
  // first line and substr(18) starts at the version line.
  const std::string head = "NorvaneManifest 1\nversion " + kDigestA + "\n";
  const std::string line = "packet " + kDigestB + " 5 h/p\n";
  // Most cases reuse a signature line that parses, so that the named defect is what causes the
  // refusal. The signature would not match these altered texts, but parseManifest does not check
  // that. In "signature unpadded" the final "==" becomes "AA", which keeps the 88 characters but
  // makes them stand for 66 bytes instead of 64.
  const struct {
    const char* what;
    std::string text;
  } kCases[] = {
      {"empty", ""},
      {"no final LF", good.substr(0, good.size() - 1)},
      {"CR LF", head.substr(0, 17) + "\r\n" + head.substr(18) + signatureLine},
      {"other magic", "NorvaneManifest 2\n" + head.substr(18) + signatureLine},
      {"no version line", "NorvaneManifest 1\n" + line + signatureLine},
      {"upper-case digest", "NorvaneManifest 1\nversion " + std::string(64, 'A') + "\n" + signatureLine},
      {"short digest", "NorvaneManifest 1\nversion " + std::string(63, 'a') + "\n" + signatureLine},
      {"no signature", head + line},
      {"line after the signature", head + signatureLine + line},
      {"empty line", head + "\n" + signatureLine},
      {"unknown line", head + "comment x\n" + signatureLine},
      {"repeated address", head + line + "packet " + kDigestA + " 6 h/p\n" + signatureLine},
      {"leading zero size", head + "packet " + kDigestB + " 05 h/p\n" + signatureLine},
      {"negative size", head + "packet " + kDigestB + " -5 h/p\n" + signatureLine},
      {"huge size", head + "packet " + kDigestB + " 99999999999999999999 h/p\n" + signatureLine},
      {"no address", head + "packet " + kDigestB + " 5\n" + signatureLine},
      {"blank in address", head + "packet " + kDigestB + " 5 h/a b\n" + signatureLine},
      {"two blanks", head + "packet " + kDigestB + "  5 h/p\n" + signatureLine},
      {"tab", head + "packet\t" + kDigestB + " 5 h/p\n" + signatureLine},
      {"non-ASCII", head + "packet " + kDigestB + " 5 h/\xc3\xa4\n" + signatureLine},
      {"NUL", head + std::string(1, '\0') + signatureLine},
      {"short signature", head + "signature AAAA\n"},
      {"signature not Base64", head + "signature " + std::string(88, '*') + "\n"},
      {"signature unpadded", head + "signature " + signatureLine.substr(10, 86) + "AA\n"},
      {"too big", head + std::string(kMaxManifestBytes, 'x') + "\n" + signatureLine},
  };
  for (const auto& c : kCases) {
    Manifest m;
    size_t length = 0;
    std::array<uint8_t, 64> signature{};
    EXPECT_EQ(parseManifest(c.text, &m, &length, &signature), ManifestVerdict::kFormat) << c.what;
  }
  Manifest m;
  size_t length = 0;
  std::array<uint8_t, 64> signature{};
  ASSERT_EQ(parseManifest(good, &m, &length, &signature), ManifestVerdict::kValid);
  EXPECT_EQ(length, signatureAt);  // the signature covers everything before its line
}

// Covers a repeated address, a blank in an address and a version digest of the wrong length. The
// text must still be empty after all three, so a refused manifest leaves no partial output.
TEST_F(ManifestTest, WriterRefusesWhatNoReaderWouldAccept) {
  std::string text;
  Manifest m = twoPakets();
  m.packets[1].url = m.packets[0].url;
  EXPECT_FALSE(writeManifest(m, secret_, &text));
  m = twoPakets();
  m.packets[0].url = "host/a b";
  EXPECT_FALSE(writeManifest(m, secret_, &text));
  m = twoPakets();
  m.versionSha256 = "0";
  EXPECT_FALSE(writeManifest(m, secret_, &text));
  EXPECT_TRUE(text.empty());
}

// A game of about 100 GiB in 1 MiB packets: a million packet lines with
// addresses of a real server's length fit, and the writer says when a
// release would not.
TEST_F(ManifestTest, AMillionPacketLinesFitAndMoreIsRefusedBySize) {
  // Builds a million packets whose addresses all have exactly `addressLength` characters. The
  // running number keeps them distinct, as repeated addresses are refused. The fixed part takes 49
  // characters, the number up to 6 and ".gar" 4, so the length must be at least 59; below that the
  // unsigned subtraction would wrap around.
  auto release = [](size_t addressLength) {
    Manifest m;
    m.versionSha256 = kDigestA;
    m.packets.reserve(1000000);
    for (size_t i = 0; i < 1000000; ++i) {
      std::string url = "update.norvane.example:8080/qx58/r12/r12_install_" + std::to_string(i);
      url += std::string(addressLength - url.size() - 4, 'x') + ".gar";
      m.packets.push_back({kDigestB, uint64_t{1} << 20, std::move(url)});
    }
    return m;
  };
  {
    // Each packet line takes 7 + 64 + 1 + 7 + 1 + 117 + 1 = 198 bytes, about 198,000,000 in all,
    // just under the limit of 201,326,592. The inner scope frees these large objects before the
    // next release is built.
    const Manifest m = release(117);
    std::string text;
    ASSERT_TRUE(writeManifest(m, secret_, &text));
    EXPECT_EQ(text.size(), manifestLength(m));
    EXPECT_LE(text.size(), kMaxManifestBytes);
    Manifest back;
    ASSERT_EQ(verify(text, &back), ManifestVerdict::kValid);
    EXPECT_EQ(back.packets.size(), 1000000u);
  }
  const Manifest tooLong = release(130);
  std::string text;
  EXPECT_GT(manifestLength(tooLong), kMaxManifestBytes);
  EXPECT_FALSE(writeManifest(tooLong, secret_, &text));
}

TEST(ManifestKeyTest, KeyTextsAndSeeds) {
  ManifestPublicKey key{};
  ManifestSecretKey secret{};
  // A seed has to be exactly 32 bytes, and the same seed gives the same key pair each time. The
  // 31-byte seed below is refused.
  const std::string seed(32, '\x07');
  ASSERT_TRUE(manifestKeyPairFromSeed(seed, &key, &secret));
  ManifestPublicKey again{};
  ManifestSecretKey secretAgain{};
  ASSERT_TRUE(manifestKeyPairFromSeed(seed, &again, &secretAgain));
  EXPECT_EQ(key, again);
  EXPECT_FALSE(manifestKeyPairFromSeed(seed.substr(1), &again, &secretAgain));

  const std::string text = manifestKeyText(key);
  EXPECT_EQ(text.size(), 44u);
  ManifestPublicKey read{};
  ASSERT_TRUE(parseManifestKeyText(text, &read));
  EXPECT_EQ(read, key);
  // 32 bytes end in a group of two, whose 16 bits fill three characters of 6 bits and leave two
  // bits that must be zero. "B" stands for 000001, so it cannot be the last character before the
  // "=". The other texts have a wrong length or characters outside the alphabet.
  for (const std::string& bad : {std::string("legacy"), std::string(""), text.substr(0, 43),
                                text + "=", text.substr(0, 42) + "B=", std::string(44, '*')}) {
    // "...B=" leaves bits in the padding: not the canonical text of any key.
    if (bad == text) continue;
    EXPECT_FALSE(parseManifestKeyText(bad, &read)) << bad;
  }
}

// Covers an address with a query, one without, and one whose query holds a second '?', which must
// stay in the query.
TEST(ManifestUrlTest, SuffixGoesBeforeTheQuery) {
  EXPECT_EQ(manifestUrlOf("h:80/qx58/versions/v.bin?12ab"), "h:80/qx58/versions/v.bin.manifest?12ab");
  EXPECT_EQ(manifestUrlOf("h/v.enc"), "h/v.enc.manifest");
  EXPECT_EQ(manifestUrlOf("h/v.enc?a?b"), "h/v.enc.manifest?a?b");
}

}  // namespace
