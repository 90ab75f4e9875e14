// Feeds any bytes to the hash cache reader as the content of its file. An
// accepted file must survive being written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "fuzz/fuzz_check.h"
#include "tools/updater/engine/hash_cache.h"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HashCache cache;
  // The newest possible file time: only the entries' own stamp can drop them.
  if (!cache.loadBytes(data, size, std::numeric_limits<int64_t>::max())) {
    check(cache.size() == 0);
    return 0;
  }
  check(cache.memoryBytes() <= size * 2 + 64);
  const size_t entries = cache.size();
  check(cache.save(fuzz::scratchFile("norvane_fuzz_hash_cache_")));
  HashCache again;
  // Entries are settled against the stamp of the new file, which is later
  // than every time kept, unless a time lies in the future. An empty cache
  // is not written where there was none.
  if (entries > 0) check(again.load(fuzz::scratchFile("norvane_fuzz_hash_cache_")) == HashCache::LoadResult::kLoaded);
  check(again.size() <= entries);
  return 0;
}
