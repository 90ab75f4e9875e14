/*
 * Turns a plain chunk list into a signed one. The list is read and parsed, its version digest is
 * compared with that of the plain version file and then replaced by that of the served file, and
 * the result is signed, optionally compressed and written. The output is touched last, so a
 * failure in an earlier step leaves a previous output as it was.
 */
#include "tools/signer/chunk_list_signer.h"

#include <zstd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "lib/platform/atomic_replace.h"
#include "tools/signer/chunk_list_writer.h"
#include "tools/signer/manifest_signer.h"
#include "tools/updater/engine/chunk_formats.h"
#include "tools/updater/formats/digest.h"

namespace signer {

std::string compressedChunkList(const std::string& text) {
  std::string frame(ZSTD_compressBound(text.size()), '\0');
  const size_t made = ZSTD_compress(frame.data(), frame.size(), text.data(), text.size(), 1);
  // No zstd frame has zero bytes, so the empty string is free to mean failure to the caller.
  if (ZSTD_isError(made)) return std::string();
  frame.resize(made);
  return frame;
}

bool publishChunkList(const std::string& key_path, const std::string& plain_path,
                      const std::string& plain, const std::string& served,
                      const std::string& output, bool compress, bool* written,
                      std::string* error) {
  *written = false;
  const std::string list_path = plain_path + ".chunks";
  std::error_code ec;
  if (!std::filesystem::exists(list_path, ec)) return true;
  std::ifstream in(list_path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A failed open sets failbit without eofbit, which is the case caught here.
  if (!in.good() && !in.eof()) {
    *error = "cannot read " + list_path;
    return false;
  }
  ChunkList list;
  if (!parsePlainChunkList(bytes, &list)) {
    *error = list_path + " is not a chunk list";
    return false;
  }
  ChunkDigest plain_digest{};
  sha256Buffer(plain.data(), plain.size(), plain_digest.data());
  // A list left over from another run of the release mode would vouch for
  // files of another release.
  if (list.version != plain_digest) {
    *error = list_path + " belongs to another version file than " + plain_path;
    return false;
  }
  ManifestPublicKey key{};
  ManifestSecretKey secret{};
  if (!readManifestKeyFile(key_path, &key, &secret, error)) return false;
  // From here on the list names the served file. This must follow the comparison above, which
  // needs the old digest, and precede the signing, so that the signature covers the new one.
  sha256Buffer(served.data(), served.size(), list.version.data());
  std::string text;
  if (!signChunkList(list, secret, &text)) {
    *error = list_path + " is too large to sign";
    return false;
  }
  if (compress) {
    text = compressedChunkList(text);
    if (text.empty()) {
      *error = "cannot compress " + list_path;
      return false;
    }
  }
  const std::string path = output + ".chunks";
  // Beside the other outputs, replaced whole and never written through a link.
  if (!platform::ReplaceFileWith(path, text)) {
    *error = "cannot write " + path;
    return false;
  }
  *written = true;
  return true;
}

}  // namespace signer
