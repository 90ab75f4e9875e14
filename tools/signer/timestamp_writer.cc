/*
 * Checks a timestamp's fields, then renders and signs it.
 */
#include "tools/signer/timestamp_writer.h"

#include "tools/signer/manifest_writer.h"

bool writeTimestamp(const Timestamp& timestamp, const ManifestSecretKey& secret,
                    std::string* out) {
  if (!isLowerHex64(timestamp.versionSha256) ||
      (!timestamp.previousSha256.empty() && !isLowerHex64(timestamp.previousSha256)) ||
      utcTimeText(timestamp.expires).empty()) {
    return false;
  }
  std::string text = timestampSignedPart(timestamp);
  // The signature covers the text as it stands before this line is added; `out` is assigned only
  // afterwards, so a refusal leaves it untouched.
  text += signatureLineOf(text, secret);
  *out = std::move(text);
  return true;
}
