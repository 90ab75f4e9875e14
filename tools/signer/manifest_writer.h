// The writing half of the release manifest (tools/updater/formats/manifest.h
// holds the format and the reader): keys, signature lines and signed
// manifest texts, for the signing tool and for tests that publish releases.
// Needs libsodium only.
//
// The functions keep no state; any thread may call them.
#ifndef NORVANE_TOOLS_SIGNER_MANIFEST_WRITER_H_
#define NORVANE_TOOLS_SIGNER_MANIFEST_WRITER_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "tools/updater/formats/manifest.h"

// The text of a manifest, signed with `secret`. Addresses must be unique
// and hold no blank or control character, and the text must fit in
// kMaxManifestBytes; false (nothing written) else.
bool writeManifest(const Manifest& manifest, const ManifestSecretKey& secret, std::string* out);
// The length of the signed text of `manifest`, to tell a manifest too large
// from one with a bad address.
size_t manifestLength(const Manifest& manifest);

// The signature line (see parseSignatureLine) for `signedPart`, LF included.
std::string signatureLineOf(std::string_view signedPart, const ManifestSecretKey& secret);

// Standard Base64 with padding of a 32-byte public key (parseManifestKeyText
// reads it back).
std::string manifestKeyText(const ManifestPublicKey& key);

// A fresh key pair, and the pair made again from the secret key's 32-byte seed.
void makeManifestKeyPair(ManifestPublicKey* key, ManifestSecretKey* secret);
bool manifestKeyPairFromSeed(std::string_view seed, ManifestPublicKey* key,
                             ManifestSecretKey* secret);

#endif  // NORVANE_TOOLS_SIGNER_MANIFEST_WRITER_H_
