// Content-defined chunking of a file's plain content (before scrambling): a
// gear rolling hash over the bytes cuts the content where the hash's top bits
// are zero, so an edit moves only the boundaries next to it and every chunk
// further away is the same as before, whatever bytes were inserted or removed
// earlier in the file. The publisher cuts every file of a release this way and
// stores each chunk once; a client cuts the files it has with the same
// parameters to find which chunks it already holds.
//
// The cut ("normalised" chunking): no boundary before `min` bytes, a strict
// mask (more bits) up to `average`, a loose one after it, and a forced cut at
// `max`. A chunk's end depends only on the bytes from its start, so a cutter
// keeps no state between chunks. kChunkParameters and kGearTable are part of
// the published format: a change makes every store a different one.
//
// Plain functions over caller-owned memory; any thread may call them.
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_CHUNKER_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_CHUNKER_H_

#include <array>
#include <cstddef>
#include <cstdint>

struct ChunkParameters {
  uint32_t min = 0;      // no cut before this many bytes (unless the content ends)
  uint32_t average = 0;  // a power of two; the strict mask applies below it
  uint32_t max = 0;      // a cut here at the latest
};

// 16/64/256 KiB (docs/formats.md has the measurements behind them).
inline constexpr ChunkParameters kChunkParameters{16u << 10, 64u << 10, 256u << 10};

// The largest chunk any store holds; buffers of this size hold one whole.
inline constexpr uint32_t kMaxChunkBytes = kChunkParameters.max;

// The 256 gear values: SplitMix64 from a fixed seed.
extern const std::array<uint64_t, 256> kGearTable;

// The length of the chunk that starts at `data`, given `available` bytes from
// there: at least params.max, or all that is left of the content (fewer
// would cut where the whole content does not). Returns 0 only for
// available == 0; never more than `available` or params.max.
size_t chunkLength(const uint8_t* data, size_t available,
                   const ChunkParameters& params = kChunkParameters);

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_CHUNKER_H_
