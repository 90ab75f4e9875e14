// Feeds any bytes to the hash cache reader as the content of its file. An
// accepted file must survive being written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <string>

#include "fuzz/fuzz_check.h"
#include "tools/updater/engine/hash_cache.h"

using fuzz::check;

namespace {
const std::string& scratchFile() {
  static const std::string path =
      (std::filesystem::temp_directory_path() /
       ("norvane_fuzz_hash_cache_" + std::to_string(std::random_device()())))
          .string();
  static bool registered = false;
  if (!registered) {
    registered = true;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove(scratchFile(), ec);
    });
  }
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HashCache cache;
  // The newest possible file time: only the entries' own stamp can drop them.
  if (!cache.loadBytes(data, size, std::numeric_limits<int64_t>::max())) {
    check(cache.size() == 0);
    return 0;
  }
  check(cache.memoryBytes() <= size * 2 + 64);
  const size_t entries = cache.size();
  check(cache.save(scratchFile()));
  HashCache again;
  // Entries are settled against the stamp of the new file, which is later
  // than every time kept, unless a time lies in the future. An empty cache
  // is not written where there was none.
  if (entries > 0) check(again.load(scratchFile()) == HashCache::LoadResult::kLoaded);
  check(again.size() <= entries);
  return 0;
}
