// The publisher's side of the signed chunk list: the plain list that the
// release mode's -chunks writes beside the plain version file, signed with the
// manifest key and bound to the version file as it is served.
//
// Self-contained; any thread may call it. Failures come back through `error`.
#ifndef NORVANE_TOOLS_SIGNER_CHUNK_LIST_SIGNER_H_
#define NORVANE_TOOLS_SIGNER_CHUNK_LIST_SIGNER_H_

#include <string>

namespace signer {

// When `<plain_path>.chunks` exists: checks that it belongs to `plain` (the
// plain version file's bytes), signs it for `served` (the signed version
// file's bytes) and writes `<output>.chunks`: the signed text, or with
// `compress` one zstd frame of it (chunk_formats.h). Nothing to do (true)
// when there is no plain list; *written says whether a list was written.
bool publishChunkList(const std::string& key_path, const std::string& plain_path,
                      const std::string& plain, const std::string& served,
                      const std::string& output, bool compress, bool* written,
                      std::string* error);

// One zstd frame of a signed list's text, declaring its size, as launchers
// take it. Level 1: the list is mostly hex digests, which no level packs
// tighter than about half (docs/publisher.md).
std::string compressedChunkList(const std::string& text);

}  // namespace signer

#endif  // NORVANE_TOOLS_SIGNER_CHUNK_LIST_SIGNER_H_
