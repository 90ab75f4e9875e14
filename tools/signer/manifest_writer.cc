/*
 * Checks a manifest's fields, renders its signed part and appends a signature line over exactly
 * those bytes, with key pairs made fresh or from a seed.
 */
#include "tools/signer/manifest_writer.h"

#include <sodium.h>

#include <cstdlib>
#include <set>

// A 64-byte signature makes 22 groups of three bytes, the last one padded, hence 22 * 4 = 88
// characters.
size_t manifestLength(const Manifest& manifest) {
  // The signature line: its word, 88 Base64 characters and the line end.
  return manifestSignedPart(manifest).size() + kManifestSignatureWord.size() + 88 + 1;
}

bool writeManifest(const Manifest& manifest, const ManifestSecretKey& secret, std::string* out) {
  if (!isLowerHex64(manifest.versionSha256)) return false;
  std::set<std::string_view> addresses;
  for (const ManifestPacket& paket : manifest.packets) {
    // The insert runs only for a well-formed address; its second is false for a duplicate.
    if (!isLowerHex64(paket.sha256) || !isManifestAddress(paket.url) ||
        !addresses.insert(paket.url).second || paket.size >= (uint64_t{1} << 59)) {
      return false;
    }
  }
  std::string text = manifestSignedPart(manifest);
  text += signatureLineOf(text, secret);
  // The limit counts the signature line too, and out is untouched whenever false is returned.
  if (text.size() > kMaxManifestBytes) return false;
  *out = std::move(text);
  return true;
}

std::string signatureLineOf(std::string_view signedPart, const ManifestSecretKey& secret) {
  initialiseManifestLibrary();
  std::array<uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size(),
                       secret.data());
  return std::string(kManifestSignatureWord) + manifestBase64(signature.data(), signature.size()) + "\n";
}

std::string manifestKeyText(const ManifestPublicKey& key) {
  return manifestBase64(key.data(), key.size());
}

void makeManifestKeyPair(ManifestPublicKey* key, ManifestSecretKey* secret) {
  // sodium_init gives 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) std::abort();  // no randomness: never make a key from nothing
  crypto_sign_keypair(key->data(), secret->data());
}

bool manifestKeyPairFromSeed(std::string_view seed, ManifestPublicKey* key,
                             ManifestSecretKey* secret) {
  // A seed of another length is refused with both keys untouched.
  if (seed.size() != crypto_sign_SEEDBYTES) return false;
  initialiseManifestLibrary();
  return crypto_sign_seed_keypair(key->data(), secret->data(),
                                  reinterpret_cast<const unsigned char*>(seed.data())) == 0;
}
