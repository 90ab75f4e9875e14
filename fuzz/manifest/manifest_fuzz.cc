// Feeds any bytes to the manifest reader and its signature check. What is
// read must be what the writer would write again: a manifest that parses
// has exactly the form writeManifest gives for its fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "tools/signer/manifest_writer.h"
#include "tools/updater/formats/manifest.h"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Manifest manifest;
  size_t signedLength = 0;
  std::array<uint8_t, 64> signature{};
  const ManifestVerdict verdict = parseManifest(bytes, &manifest, &signedLength, &signature);
  static const ManifestPublicKey key = [] {
    ManifestPublicKey k{};
    ManifestSecretKey s{};
    check(manifestKeyPairFromSeed(std::string(32, 'k'), &k, &s));
    return k;
  }();
  Manifest verified;
  const ManifestVerdict full = verifyManifest(bytes, key, &verified);
  if (verdict != ManifestVerdict::kValid) {
    check(full == ManifestVerdict::kFormat);
    return 0;
  }
  check(full != ManifestVerdict::kFormat);
  check(signedLength < size && bytes.substr(signedLength).starts_with("signature "));
  // The fields give back the signed part byte for byte.
  std::string text = "NorvaneManifest 1\nversion " + manifest.versionSha256 + "\n";
  for (const ManifestPacket& p : manifest.packets) {
    check(p.sha256.size() == 64 && !p.url.empty());
    text += "packet " + p.sha256 + " " + std::to_string(p.size) + " " + p.url + "\n";
  }
  check(bytes.substr(0, signedLength) == text);
  return 0;
}
