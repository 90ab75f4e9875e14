/*
 * Appends to a chunk list's body the signature line made over it, so the size limit counts both.
 */
#include "tools/signer/chunk_list_writer.h"

#include "tools/signer/manifest_writer.h"

bool signChunkList(const ChunkList& list, const ManifestSecretKey& secret, std::string* out) {
  std::string text = signedChunkListBody(list);
  if (text.empty()) return false;
  text += signatureLineOf(text, secret);
  if (text.size() > kMaxChunkListBytes) return false;
  *out = std::move(text);
  return true;
}
