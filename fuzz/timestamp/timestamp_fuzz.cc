// Feeds any bytes to the timestamp reader and its signature check. What is
// read must be what the writer would write again: a timestamp that parses
// has exactly the form writeTimestamp gives for its fields.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "tools/signer/manifest_writer.h"
#include "tools/updater/formats/timestamp.h"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Timestamp timestamp;
  size_t signedLength = 0;
  std::array<uint8_t, 64> signature{};
  const TimestampVerdict verdict = parseTimestamp(bytes, &timestamp, &signedLength, &signature);
  static const ManifestPublicKey key = [] {
    ManifestPublicKey k{};
    ManifestSecretKey s{};
    check(manifestKeyPairFromSeed(std::string(32, 'k'), &k, &s));
    return k;
  }();
  Timestamp verified;
  const TimestampVerdict full = verifyTimestamp(bytes, key, &verified);
  if (verdict != TimestampVerdict::kValid) {
    check(full == TimestampVerdict::kFormat);
    return 0;
  }
  check(full != TimestampVerdict::kFormat);
  check(size <= kMaxTimestampBytes);
  check(signedLength < size && bytes.substr(signedLength).starts_with("signature "));
  // The fields give back the signed part byte for byte.
  const std::string previous =
      timestamp.previousSha256.empty() ? std::string("-") : timestamp.previousSha256;
  const std::string text = "NorvaneTimestamp 1\nversion " + timestamp.versionSha256 +
                           "\nprevious " + previous + "\nexpires " +
                           utcTimeText(timestamp.expires) + "\n";
  check(bytes.substr(0, signedLength) == text);
  return 0;
}
