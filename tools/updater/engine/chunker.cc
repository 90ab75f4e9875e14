#include "tools/updater/engine/chunker.h"

#include <algorithm>
#include <bit>

namespace {

constexpr std::array<uint64_t, 256> makeGearTable() {
  std::array<uint64_t, 256> table{};
  uint64_t state = 0x4e6f7276616e6547ull;  // fixed: the table is part of the format
  for (uint64_t& value : table) {
    state += 0x9e3779b97f4a7c15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    value = z ^ (z >> 31);
  }
  return table;
}

// The top `bits` bits of the hash: with a left-shifting gear hash they depend
// on the last 64 bytes, the low ones on fewer.
constexpr uint64_t topBits(unsigned bits) { return bits == 0 ? 0 : ~uint64_t{0} << (64 - bits); }

}  // namespace

const std::array<uint64_t, 256> kGearTable = makeGearTable();

size_t chunkLength(const uint8_t* data, size_t available, const ChunkParameters& params) {
  const size_t limit = std::min<size_t>(available, params.max);
  if (limit <= params.min) return limit;
  const unsigned averageBits = static_cast<unsigned>(std::countr_zero(params.average));
  const uint64_t strict = topBits(averageBits + 2);
  const uint64_t loose = topBits(averageBits >= 2 ? averageBits - 2 : 0);
  const size_t middle = std::min<size_t>(limit, params.average);
  uint64_t hash = 0;
  size_t i = params.min;
  for (; i < middle; ++i) {
    hash = (hash << 1) + kGearTable[data[i]];
    if ((hash & strict) == 0) return i + 1;
  }
  for (; i < limit; ++i) {
    hash = (hash << 1) + kGearTable[data[i]];
    if ((hash & loose) == 0) return i + 1;
  }
  return limit;
}
