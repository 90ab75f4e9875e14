// The publisher's side of the release manifests: the Ed25519 key pair and the
// manifest of a version file, made from the version file as it is served and
// the packet files of its release.
//
// The private key file is one line, the standard Base64 of the key's 32-byte
// seed. All functions are self-contained and may be called from any thread;
// they report failures through `error` and return false.
#ifndef NORVANE_TOOLS_SIGNER_MANIFEST_SIGNER_H_
#define NORVANE_TOOLS_SIGNER_MANIFEST_SIGNER_H_

#include <filesystem>
#include <string>
#include <vector>

#include "tools/updater/formats/manifest.h"

namespace signer {

// Makes a key pair and writes the private key file (created new, owner only;
// an existing file is never overwritten). *public_text is the 44-character
// text for NORVANE_MANIFEST_KEY.
bool generateManifestKey(const std::string& path, std::string* public_text, std::string* error);

// The public text of an existing private key file.
bool manifestPublicText(const std::string& path, std::string* public_text, std::string* error);

// The signed manifest of `served` (the version file's bytes as the server
// hands them out) whose plain text is `plain`: one line for every block
// whose packet file (the address's last segment) is in `paket_dir`. Blocks
// without a file are named in *skipped.
bool makeManifest(const std::string& key_path, const std::string& served, const std::string& plain,
                  const std::filesystem::path& paket_dir, std::string* manifest,
                  std::vector<std::string>* skipped, std::string* error);

// What would make the release of the plain version file `plain` broken on
// the server: each listed packet without a file in `paket_dir`, with an
// empty one, or listed with size 0 (how the release mode lists a packet it
// failed to write), one line each naming the packet and why. Nothing when
// `paket_dir` is no directory: makeManifest refuses that by itself.
std::vector<std::string> brokenPakets(const std::string& plain,
                                      const std::filesystem::path& paket_dir);

// The key pair of a private key file.
bool readManifestKeyFile(const std::string& path, ManifestPublicKey* key, ManifestSecretKey* secret,
                         std::string* error);

}  // namespace signer

#endif  // NORVANE_TOOLS_SIGNER_MANIFEST_SIGNER_H_
