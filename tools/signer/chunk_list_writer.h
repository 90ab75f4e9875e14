// The writing half of the signed chunk list (tools/updater/engine/chunk_formats.h
// holds the format and the reader), for the signing tool and for tests that
// publish releases. Needs libsodium and the chunk formats only.
//
// The functions keep no state; any thread may call them.
#ifndef NORVANE_TOOLS_SIGNER_CHUNK_LIST_WRITER_H_
#define NORVANE_TOOLS_SIGNER_CHUNK_LIST_WRITER_H_

#include <string>

#include "tools/updater/engine/chunk_formats.h"
#include "tools/updater/formats/manifest.h"

// The signed text of `list` (list.version being the served version file's
// SHA-256); false (nothing written) when the list breaks a rule of the format
// or the text would pass kMaxChunkListBytes.
bool signChunkList(const ChunkList& list, const ManifestSecretKey& secret, std::string* out);

#endif  // NORVANE_TOOLS_SIGNER_CHUNK_LIST_WRITER_H_
