// One file cut into its chunks: the file is read once, in pieces, and every
// chunk of its plain content is reported with its SHA-256, together with the
// SHA-256 of the file's stored form (scrambled with its name, or as it is for
// .exe and .dll files). The publisher cuts the plain files of a release tree;
// a client cuts installed files, which hold the stored form.
//
// Plain functions; any thread may call them (each call owns its buffers,
// about 400 KiB).
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_CHUNK_CUT_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_CHUNK_CUT_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "tools/updater/engine/chunk_formats.h"
#include "tools/updater/formats/scramble.h"

struct CutChunk {
  ChunkDigest digest{};  // of the plain bytes
  uint64_t offset = 0;   // in the file
  uint32_t length = 0;
  bool operator==(const CutChunk&) const = default;
};

struct CutResult {
  bool ok = false;  // false: the file could not be opened or read to its end
  uint64_t size = 0;
  ChunkDigest stored{};
};

// Which form the file on disk holds.
enum class OnDisk { kPlain, kStored };

// Cuts the file at `path`, installed under `name`. `onChunk` (may be empty)
// gets every chunk in file order. With `keyPositions` it also gets the
// scrambler positioned at the chunk's first byte (for a file whose name is
// not scrambled, one that was never applied), so that the chunk can later be
// read back on its own; that costs one more pass of the keystream. Without,
// the scrambler it gets means nothing.
CutResult cutFile(const std::string& path, const std::string& name, OnDisk form,
                  const std::function<void(const CutChunk&, const ScrambleStream&)>& onChunk,
                  bool keyPositions = false);

// Sets the position of `file` to `offset` (any offset below 2^63, in steps
// that a long holds on every platform). False when the stream refuses.
bool seekFile(std::FILE* file, uint64_t offset);

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_CHUNK_CUT_H_
