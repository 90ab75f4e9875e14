// Cutting an installed file (its stored form) into the chunks of its plain
// content on several threads, as cutFile() would cut it on one: the file is
// split into segments, each thread descrambles its own (the keystream jumps
// to the segment's start), cuts it from there and hashes its chunks. A cut
// that starts anywhere falls onto the true boundaries within a chunk or two
// (a chunk's end depends only on the bytes from its start), so the segments
// are joined where the true cut meets one of the next segment's boundaries;
// where none is met, the true cut is made serially until one is.
//
// The stored form's own digest is not taken (a seed needs only its chunks).
// Plain function; any thread may call it; it starts and joins its threads
// before it returns. Each thread holds about 1.3 MiB.
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_SEED_CUT_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_SEED_CUT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/updater/engine/chunk_cut.h"

// Segments are at least this long (smaller files are cut on one thread).
inline constexpr uint64_t kSeedSegmentMin = uint64_t{16} << 20;

// Cuts the file at `path`, installed as `name`, on up to `threads` threads
// (`segmentMin` for tests). False when it cannot be read to its end, or its
// size changed meanwhile, or `cancelled` (null: never; asked on every thread
// before each piece read, so it must be safe to call from any) said so.
bool cutSeed(const std::string& path, const std::string& name, unsigned threads,
             std::vector<CutChunk>* chunks, uint64_t segmentMin = kSeedSegmentMin,
             const std::function<bool()>* cancelled = nullptr);

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_SEED_CUT_H_
