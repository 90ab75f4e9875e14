/*
 * Decides whether each version file of a chain walk may be used, by its signed timestamp. The
 * calls alternate: holdVersionFile checks the file against the digest left by the previous
 * acceptance and takes its bytes, then judge checks the timestamp and gives them back or drops
 * them. An accepted timestamp supplies the digest for the next link, so the files must come newest
 * first.
 */
#include "tools/updater/engine/freshness.h"

#include <utility>

#include "lib/core/logger.h"
#include "tools/updater/formats/timestamp.h"

namespace {

Du3::Status refused(const char16_t* text) { return Du3::Status(Du3::StatusCode::kRefused, text); }

}  // namespace

ChainFreshness::ChainFreshness(std::string_view keyText) : required_(keyText != "legacy") {
  // For "legacy" the result does not matter, since holdVersionFile returns before anything is
  // held.
  keyValid_ = parseManifestKeyText(keyText, &key_);
}

Du3::Status ChainFreshness::holdVersionFile(std::vector<uint8_t>* version, const std::string& url,
                                            std::string* timestampUrl) {
  timestampUrl->clear();
  if (!required_ || stopped_) return Du3::Status();
  // Hashed before the bytes are moved away; judge later compares this same digest with the one the
  // timestamp names.
  const std::string digest = sha256HexOf(version->data(), version->size());
  // A link must be the very file the newer timestamp names: any other
  // release's genuine file would mix two releases in one installation.
  if (judged_ > 0 && digest != expectedNext_) {
    WriteUpdaterLog("link is not the previous version file of its timestamp: " + url);
    return refused(u"Bad VersionFile! (timestamp mismatch)");
  }
  held_ = std::move(*version);
  version->clear();
  heldDigest_ = digest;
  heldUrl_ = url;
  holding_ = true;
  *timestampUrl = timestampUrlOf(url);
  return Du3::Status();
}

ChainFreshness::Verdict ChainFreshness::judge(std::optional<std::string_view> body,
                                              bool seenBefore, int64_t now,
                                              std::vector<uint8_t>* version,
                                              Du3::Status* refusal) {
  holding_ = false;
  // True for the first judgement only, whatever its outcome, because the count rises before any
  // check.
  const bool newest = judged_++ == 0;
  std::vector<uint8_t> held = std::move(held_);
  held_.clear();
  if (!body) {
    if (newest && !seenBefore) {
      // The publisher has not adopted timestamps (yet): as before them.
      WriteUpdaterLog("no timestamp, none seen before: accepted " + heldUrl_);
      // From here on holdVersionFile leaves the bytes with the caller and compares no digests.
      stopped_ = true;
      *version = std::move(held);
      return Verdict::kAccepted;
    }
    staleReason_ = "timestamp missing after one was seen: " + heldUrl_;
    return Verdict::kStale;
  }
  Timestamp timestamp;
  // With an unusable key the body is not parsed at all, so even a malformed one is reported as a
  // signature failure.
  const TimestampVerdict verdict =
      keyValid_ ? verifyTimestamp(*body, key_, &timestamp) : TimestampVerdict::kSignature;
  if (verdict == TimestampVerdict::kFormat) {
    *refusal = Du3::Status(Du3::StatusCode::kBadInput, u"Bad VersionFile! (timestamp format)");
    return Verdict::kRefused;
  }
  if (verdict == TimestampVerdict::kSignature) {
    *refusal = refused(u"Bad VersionFile! (timestamp signature)");
    return Verdict::kRefused;
  }
  if (timestamp.versionSha256 != heldDigest_) {
    *refusal = refused(u"Bad VersionFile! (timestamp mismatch)");
    return Verdict::kRefused;
  }
  // Only the newest file's expiry counts: older links keep the timestamp of
  // their release, long expired, and are bound by digests alone.
  if (newest && now >= timestamp.expires + kTimestampSkewSeconds) {
    // With expires at 1800000000, a time of 1800086399 is still accepted and 1800086400 is stale.
    staleReason_ = "timestamp expired " + utcTimeText(timestamp.expires) + ": " + heldUrl_;
    return Verdict::kStale;
  }
  if (newest) newestStamped_ = true;
  // Reached only on acceptance, so a stale or refused timestamp never chooses the next link.
  expectedNext_ = timestamp.previousSha256;
  *version = std::move(held);
  return Verdict::kAccepted;
}
