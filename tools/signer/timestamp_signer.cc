/*
 * Turns a served version file and its predecessor into a signed, expiring statement of their
 * SHA-256 digests, with helpers that check the day count beforehand and put the result on disk.
 */
#include "tools/signer/timestamp_signer.h"

#include "lib/platform/atomic_replace.h"
#include "tools/signer/manifest_signer.h"
#include "tools/signer/timestamp_writer.h"
#include "tools/updater/formats/timestamp.h"

namespace signer {

bool parseExpiryDays(const std::string& text, int* days) {
  // At most four digits keeps the value within 9999, so the sum below cannot overflow; refusing a
  // leading zero rules out both "0" and "030".
  if (text.empty() || text.size() > 4 || text[0] == '0') return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > kMaxExpiryDays) return false;
  *days = value;
  return true;
}

bool makeTimestamp(const std::string& key_path, const std::string& served,
                   const std::string* previous, int days, int64_t now, std::string* timestamp,
                   std::string* error) {
  ManifestPublicKey key{};
  ManifestSecretKey secret{};
  if (!readManifestKeyFile(key_path, &key, &secret, error)) return false;
  Timestamp t;
  t.versionSha256 = sha256HexOf(served.data(), served.size());
  // Without a previous file the digest stays empty, which writeTimestamp accepts.
  if (previous != nullptr) t.previousSha256 = sha256HexOf(previous->data(), previous->size());
  t.expires = now + int64_t{days} * 86400;
  if (!writeTimestamp(t, secret, timestamp)) {
    if (error) *error = "the expiry lies outside the years 1970 to 9999";
    return false;
  }
  return true;
}

bool replaceFile(const std::string& path, const std::string& bytes, std::string* error) {
  if (platform::ReplaceFileWith(path, bytes)) return true;
  if (error) *error = "cannot write " + path;
  return false;
}

}  // namespace signer
