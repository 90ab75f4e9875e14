// The engine's trust decisions without a server: which manifest is taken for
// a held version file, which packet bytes pass, and the installed-release
// record that only ever rises.
#include "tools/updater/engine/release_trust.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "tests/support/scratch_dir.h"
#include "tools/signer/manifest_writer.h"
#include "tools/updater/run/localized_texts.h"
#include "tools/updater/run/run_state.h"

namespace {

namespace fs = std::filesystem;

class ReleaseTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeManifestKeyPair(&key_, &secret_);
    keyText_ = manifestKeyText(key_);
    Options german;
    german.language = "de";
    texts_.load(german);
  }

  // A manifest of this key for `version` with one packet line.
  std::string manifestOf(const std::string& version, const std::string& paket,
                         const std::string& url = "h/dl/r1_patch.gar") {
    Manifest m;
    m.versionSha256 = sha256HexOf(version.data(), version.size());
    m.packets.push_back({sha256HexOf(paket.data(), paket.size()), paket.size(), url});
    std::string text;
    EXPECT_TRUE(writeManifest(m, secret_, &text));
    return text;
  }

  // Holds `version`, hands `manifest` in; the error text, empty on success.
  std::u16string judge(ReleaseTrust* trust, const std::string& version,
                       const std::string& manifest) {
    EXPECT_EQ(trust->holdVersionFile(version.data(), version.size(), "h/v.bin?1"),
              "h/v.bin.manifest?1");
    EXPECT_TRUE(trust->holdingVersionFile());
    std::vector<uint8_t> taken;
    const Du3::Status accepted = trust->acceptManifest(manifest.data(), manifest.size(), &taken);
    if (accepted.ok()) {
      EXPECT_EQ(std::string(taken.begin(), taken.end()), version);
    } else {
      EXPECT_TRUE(taken.empty());
    }
    EXPECT_FALSE(trust->holdingVersionFile());
    return accepted.text();
  }

  ManifestPublicKey key_{};
  ManifestSecretKey secret_{};
  std::string keyText_;
  LocalizedTexts texts_;  // a German run's
};

TEST_F(ReleaseTrustTest, ManifestVerdictsForAHeldVersionFile) {
  const std::string version = "signed version file bytes";
  const std::string good = manifestOf(version, "packet");
  ManifestPublicKey otherKey{};
  ManifestSecretKey otherSecret{};
  makeManifestKeyPair(&otherKey, &otherSecret);
  std::string flipped = good;
  flipped[30] = flipped[30] == '0' ? '1' : '0';  // a digit of the version digest

  const struct {
    const char* what;
    std::string keyText, version, manifest;
    std::u16string error;
  } kCases[] = {
      {"genuine", keyText_, version, good, u""},
      {"version file cut short", keyText_, version.substr(0, 10), good,
       u"Bad VersionFile! (manifest mismatch)"},
      {"another key", manifestKeyText(otherKey), version, good,
       u"Bad VersionFile! (manifest signature)"},
      {"a key text that does not decode", "not a key", version, good,
       u"Bad VersionFile! (manifest signature)"},
      {"one byte changed", keyText_, version, flipped, u"Bad VersionFile! (manifest signature)"},
      {"not a manifest", keyText_, version, "<html>", u"Bad VersionFile! (manifest format)"},
  };
  for (const auto& c : kCases) {
    ReleaseTrust trust(c.keyText);
    EXPECT_TRUE(trust.manifestsRequired());
    EXPECT_EQ(judge(&trust, c.version, c.manifest), c.error) << c.what;
  }
  ReleaseTrust trust(keyText_);
  trust.holdVersionFile(version.data(), version.size(), "h/v.bin");
  EXPECT_EQ(trust.manifestMissing().text(), u"Bad VersionFile! (no manifest)");
  EXPECT_FALSE(trust.holdingVersionFile());
}

TEST_F(ReleaseTrustTest, PacketsPassOnlyAsTheirAcceptedLineSaysAndLegacyPassesAll) {
  const std::string paket = "the packet's bytes";
  const auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
  ReleaseTrust trust(keyText_);
  // Nothing accepted yet: no line vouches for it.
  const Du3::Status unvouched = trust.checkPaket("h/dl/r1_patch.gar", bytes(paket), paket.size(), texts_);
  EXPECT_EQ(unvouched.code(), Du3::StatusCode::kRefused);
  // What the user reads comes from the run's texts, as the installer's do.
  EXPECT_EQ(unvouched.text(),
            u"Die Datei konnte nicht erneuert werden.\npacket differs from the manifest");

  ASSERT_EQ(judge(&trust, "v2", manifestOf("v2", paket)), u"");
  EXPECT_TRUE(trust.checkPaket("h/dl/r1_patch.gar", bytes(paket), paket.size(), texts_).ok());
  std::string swapped = paket;
  swapped[0] ^= 1;
  EXPECT_FALSE(trust.checkPaket("h/dl/r1_patch.gar", bytes(swapped), swapped.size(), texts_).ok());
  EXPECT_FALSE(trust.checkPaket("h/dl/r1_patch.gar", bytes(paket), paket.size() - 1, texts_).ok());
  EXPECT_FALSE(trust.checkPaket("h/dl/other.gar", bytes(paket), paket.size(), texts_).ok());

  // An older release's manifest that names the same address otherwise:
  // neither line is trusted any more.
  ASSERT_EQ(judge(&trust, "v1", manifestOf("v1", swapped)), u"");
  EXPECT_FALSE(trust.checkPaket("h/dl/r1_patch.gar", bytes(paket), paket.size(), texts_).ok());
  EXPECT_FALSE(trust.checkPaket("h/dl/r1_patch.gar", bytes(swapped), swapped.size(), texts_).ok());

  ReleaseTrust legacy("legacy");
  EXPECT_FALSE(legacy.manifestsRequired());
  EXPECT_TRUE(legacy.checkPaket("h/any.gar", bytes(swapped), swapped.size(), texts_).ok());
}

class InstalledReleaseTest : public ::testing::Test {
 protected:
  test_support::ScratchDir scratch_{"norvane_release_"};
  const fs::path& dir_ = scratch_.path();
};

TEST_F(InstalledReleaseTest, RecordOnlyRisesAndLeavesNoStagingFile) {
  EXPECT_EQ(readInstalledRelease(), 0);
  EXPECT_TRUE(raiseInstalledRelease(3));
  EXPECT_EQ(readInstalledRelease(), 3);
  EXPECT_TRUE(raiseInstalledRelease(1));  // never lowered
  EXPECT_EQ(readInstalledRelease(), 3);
  std::ofstream(std::string(kInstalledReleaseFile) + ".~nv") << "left by a killed run";
  EXPECT_TRUE(raiseInstalledRelease(7));
  EXPECT_EQ(readInstalledRelease(), 7);
  std::ifstream in(kInstalledReleaseFile, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
            "7\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{kInstalledReleaseFile});
}

TEST_F(InstalledReleaseTest, UnreadableRecordsCountAsNone) {
  for (const char* text : {"", "x12\n", "\n"}) {
    std::ofstream(kInstalledReleaseFile, std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(readInstalledRelease(), 0) << text;
  }
  std::ofstream(kInstalledReleaseFile, std::ios::binary | std::ios::trunc) << "99999999999\n";
  EXPECT_EQ(readInstalledRelease(), INT32_MAX);
}

// The timestamp mark stands on its own line after the number, so that every
// launcher that reads the first line still reads the number; neither the
// number nor the mark ever goes back.
TEST_F(InstalledReleaseTest, TimestampMarkIsKeptBesideTheNumber) {
  const auto fileText = [] {
    std::ifstream in(kInstalledReleaseFile, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  EXPECT_FALSE(readInstalledRecord().timestampSeen);
  EXPECT_TRUE(raiseInstalledRelease(0, true));  // the mark alone
  EXPECT_EQ(fileText(), "0\ntimestamp\n");
  EXPECT_TRUE(raiseInstalledRelease(2147483647));
  EXPECT_EQ(fileText(), "2147483647\ntimestamp\n");
  EXPECT_LE(fileText().size(), 32u);  // what bounded readers take
  EXPECT_EQ(readInstalledRelease(), INT32_MAX);
  EXPECT_TRUE(readInstalledRecord().timestampSeen);

  std::ofstream(kInstalledReleaseFile, std::ios::binary | std::ios::trunc) << "5\n";
  EXPECT_TRUE(raiseInstalledRelease(2, true));  // the number stays, the mark comes
  EXPECT_TRUE(raiseInstalledRelease(2, true));
  EXPECT_EQ(fileText(), "5\ntimestamp\n");
  EXPECT_TRUE(raiseInstalledRelease(3));  // neither lowered nor forgotten
  EXPECT_EQ(fileText(), "5\ntimestamp\n");
  EXPECT_TRUE(raiseInstalledRelease(6));
  EXPECT_EQ(fileText(), "6\ntimestamp\n");

  // Only the exact second line is the mark.
  for (const char* text : {"6\ntimestamps\n", "6 timestamp\n", "6\n\ntimestamp\n", "6\nTimestamp\n"}) {
    std::ofstream(kInstalledReleaseFile, std::ios::binary | std::ios::trunc) << text;
    EXPECT_FALSE(readInstalledRecord().timestampSeen) << text;
    EXPECT_EQ(readInstalledRelease(), 6) << text;
  }
  std::ofstream(kInstalledReleaseFile, std::ios::binary | std::ios::trunc) << "6\ntimestamp";
  EXPECT_TRUE(readInstalledRecord().timestampSeen);  // a last line without its LF
}

}  // namespace
