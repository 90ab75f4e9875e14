// The judgement of a chain walk's timestamps: the newest file's expiry and
// the clock skew, the link binding, what a missing timestamp means before and
// after one was seen, and the refusals.
#include "tools/updater/engine/freshness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/signer/manifest_writer.h"
#include "tools/signer/timestamp_writer.h"
#include "tools/updater/formats/timestamp.h"

namespace {

constexpr int64_t kNow = 1800000000;
constexpr int64_t kHour = 3600;

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }
std::string sha(const std::string& text) { return sha256HexOf(text.data(), text.size()); }

class FreshnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeManifestKeyPair(&key_, &secret_);
    keyText_ = manifestKeyText(key_);
  }

  // The timestamp of `version` bound to `previous` ("" for none).
  std::string stamp(const std::string& version, const std::string& previous, int64_t expires) {
    std::string text;
    EXPECT_TRUE(writeTimestamp(Timestamp{sha(version), previous.empty() ? "" : sha(previous),
                                         expires},
                               secret_, &text));
    return text;
  }

  // One version file of the walk: held, then judged with `body` (nullopt:
  // missing). The verdict, or kRefused when the hold refused it already.
  ChainFreshness::Verdict step(ChainFreshness& chain, const std::string& version,
                               std::optional<std::string> body, bool seenBefore = false,
                               int64_t now = kNow) {
    std::vector<uint8_t> held = bytes(version);
    std::string url;
    refusal_ = chain.holdVersionFile(&held, "h/v/" + version, &url);
    if (!refusal_.ok()) return ChainFreshness::Verdict::kRefused;
    if (url.empty()) {
      released_ = std::string(held.begin(), held.end());
      asked_ = false;
      return ChainFreshness::Verdict::kAccepted;
    }
    asked_ = true;
    EXPECT_EQ(url, "h/v/" + version + ".timestamp");
    EXPECT_TRUE(held.empty());
    std::vector<uint8_t> out;
    const auto verdict = chain.judge(body ? std::optional<std::string_view>(*body) : std::nullopt,
                                     seenBefore, now, &out, &refusal_);
    EXPECT_FALSE(chain.holding());
    released_ = std::string(out.begin(), out.end());
    return verdict;
  }
  std::string refusalText() const {
    const std::u16string& t = refusal_.text();
    return std::string(t.begin(), t.end());
  }

  ManifestPublicKey key_{};
  ManifestSecretKey secret_{};
  std::string keyText_;
  Du3::Status refusal_;
  std::string released_;
  bool asked_ = false;
};

using Verdict = ChainFreshness::Verdict;

// The newest file's expiry, with one day of skew, and what a missing
// timestamp means with and without an earlier one.
TEST_F(FreshnessTest, NewestFileExpiresAfterADayOfSkew) {
  const struct {
    const char* what;
    bool present;
    int64_t expires;
    bool seenBefore;
    Verdict verdict;
  } kCases[] = {
      {"valid for a week", true, kNow + 7 * 24 * kHour, true, Verdict::kAccepted},
      {"expired an hour ago, within the skew", true, kNow - kHour, true, Verdict::kAccepted},
      {"expired 23 hours ago", true, kNow - 23 * kHour, false, Verdict::kAccepted},
      {"expired a day ago to the second", true, kNow - 24 * kHour, true, Verdict::kStale},
      {"expired a month ago", true, kNow - 30 * 24 * kHour, false, Verdict::kStale},
      {"missing, never seen", false, 0, false, Verdict::kAccepted},
      {"missing after one was seen", false, 0, true, Verdict::kStale},
  };
  for (const auto& c : kCases) {
    ChainFreshness chain(keyText_);
    const std::string version = "release 2";
    const auto body = c.present ? std::optional(stamp(version, "release 1", c.expires)) : std::nullopt;
    EXPECT_EQ(step(chain, version, body, c.seenBefore), c.verdict) << c.what;
    EXPECT_EQ(released_, c.verdict == Verdict::kAccepted ? version : "") << c.what;
    EXPECT_EQ(chain.newestStamped(), c.present && c.verdict == Verdict::kAccepted) << c.what;
    if (c.verdict == Verdict::kStale) {
      EXPECT_NE(chain.staleReason().find("h/v/release 2"), std::string::npos) << c.what;
    }
  }
}

// Every chain length the walk opens, each link bound by the newer file's
// timestamp; older links' expiry does not count.
TEST_F(FreshnessTest, EveryLinkMustBeTheFileItsNewerTimestampNames) {
  const std::vector<std::string> releases = {"r1", "r2", "r3", "r4"};
  for (size_t length = 1; length <= releases.size(); ++length) {
    ChainFreshness chain(keyText_);
    for (size_t i = 0; i < length; ++i) {
      const size_t r = releases.size() - 1 - i;  // newest first
      const std::string previous = r == 0 ? "" : releases[r - 1];
      const int64_t expires = i == 0 ? kNow + kHour : kNow - 400 * 24 * kHour;
      EXPECT_EQ(step(chain, releases[r], stamp(releases[r], previous, expires)), Verdict::kAccepted)
          << "length " << length << ", link " << i << ": " << refusalText();
      EXPECT_EQ(released_, releases[r]);
    }
  }
}

TEST_F(FreshnessTest, MismatchedOrForgedTimestampsAreRefused) {
  ManifestPublicKey otherKey{};
  ManifestSecretKey otherSecret{};
  makeManifestKeyPair(&otherKey, &otherSecret);
  std::string foreign;
  ASSERT_TRUE(writeTimestamp(Timestamp{sha("r3"), sha("r2"), kNow + kHour}, otherSecret, &foreign));
  const std::string good = stamp("r3", "r2", kNow + kHour);
  std::string oversized = good;
  oversized.insert(0, kMaxTimestampBytes, 'x');
  const struct {
    const char* what;
    std::string body;
    const char* refusal;
  } kCases[] = {
      {"names another version file", stamp("r2", "r1", kNow + kHour),
       "Bad VersionFile! (timestamp mismatch)"},
      {"signed with another key", foreign, "Bad VersionFile! (timestamp signature)"},
      {"one byte changed", [&] {
         std::string s = good;
         s[s.find("expires ") + 9] ^= 1;
         return s;
       }(),
       "Bad VersionFile! (timestamp signature)"},
      {"oversized", oversized, "Bad VersionFile! (timestamp format)"},
      {"an error page", "<!DOCTYPE html><p>not here</p>\n", "Bad VersionFile! (timestamp format)"},
  };
  for (const auto& c : kCases) {
    ChainFreshness chain(keyText_);
    // Refusals hold whether or not a timestamp was seen before, and expired or not.
    EXPECT_EQ(step(chain, "r3", c.body, false), Verdict::kRefused) << c.what;
    EXPECT_EQ(refusalText(), c.refusal) << c.what;
    EXPECT_TRUE(released_.empty()) << c.what;
  }
}

// A player at release 1, release 3 published: the link of release 3 is
// answered with release 1's genuine file and timestamp.
TEST_F(FreshnessTest, ALinkAnsweredWithAnotherReleaseIsRefusedBeforeItsTimestamp) {
  ChainFreshness chain(keyText_);
  ASSERT_EQ(step(chain, "r3", stamp("r3", "r2", kNow + kHour)), Verdict::kAccepted);
  EXPECT_EQ(step(chain, "r1", stamp("r1", "", kNow + kHour)), Verdict::kRefused);
  EXPECT_EQ(refusalText(), "Bad VersionFile! (timestamp mismatch)");

  // A first release's timestamp names no previous file: no link may follow.
  ChainFreshness first(keyText_);
  ASSERT_EQ(step(first, "r1", stamp("r1", "", kNow + kHour)), Verdict::kAccepted);
  EXPECT_EQ(step(first, "r0", stamp("r0", "", kNow + kHour)), Verdict::kRefused);
  EXPECT_EQ(refusalText(), "Bad VersionFile! (timestamp mismatch)");
}

TEST_F(FreshnessTest, MissingTimestampOfALinkIsStaleAndANewestWithoutOneAsksNoMore) {
  ChainFreshness chain(keyText_);
  ASSERT_EQ(step(chain, "r3", stamp("r3", "r2", kNow + kHour)), Verdict::kAccepted);
  EXPECT_EQ(step(chain, "r2", std::nullopt), Verdict::kStale);
  EXPECT_NE(chain.staleReason().find("missing"), std::string::npos);

  // A publisher who has not adopted timestamps: one missing one, then none
  // asked for, whatever the links are.
  ChainFreshness unstamped(keyText_);
  ASSERT_EQ(step(unstamped, "r3", std::nullopt), Verdict::kAccepted);
  EXPECT_TRUE(asked_);
  EXPECT_EQ(step(unstamped, "r1", std::nullopt), Verdict::kAccepted);
  EXPECT_FALSE(asked_);
  EXPECT_EQ(released_, "r1");
  EXPECT_FALSE(unstamped.newestStamped());
}

TEST_F(FreshnessTest, LegacyClientsAskForNoneAndABadKeyTakesNone) {
  ChainFreshness legacy("legacy");
  EXPECT_EQ(step(legacy, "r3", std::nullopt, true), Verdict::kAccepted);
  EXPECT_FALSE(asked_);
  EXPECT_EQ(released_, "r3");

  ChainFreshness broken("not a key");
  EXPECT_EQ(step(broken, "r3", stamp("r3", "r2", kNow + kHour)), Verdict::kRefused);
  EXPECT_EQ(refusalText(), "Bad VersionFile! (timestamp signature)");
}

}  // namespace
