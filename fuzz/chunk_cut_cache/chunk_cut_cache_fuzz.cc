// Feeds any bytes to the cut cache reader as the content of its file. An
// accepted file holds only cuts a file could have, and survives being written
// and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/fuzz_check.h"
#include "tools/updater/engine/chunk_cut_cache.h"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ChunkCutCache cache;
  if (!cache.loadBytes(data, size)) {
    check(cache.size() == 0);
    return 0;
  }
  check(cache.chunkCount() <= size / 36);
  check(cache.save(fuzz::scratchFile("norvane_fuzz_chunk_cuts_")));
  if (cache.size() == 0) return 0;
  std::ifstream in(fuzz::scratchFile("norvane_fuzz_chunk_cuts_"), std::ios::binary);
  const std::string written(std::istreambuf_iterator<char>(in), {});
  // One form for one content: what was accepted is written back byte for byte.
  check(written == std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
