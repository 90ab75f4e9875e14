#include "tools/updater/engine/chunker.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// The chunk boundaries of `data` as the store cuts it: (offset, length) pairs.
std::vector<std::pair<size_t, size_t>> cuts(const std::string& data) {
  std::vector<std::pair<size_t, size_t>> out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t at = 0; at < data.size();) {
    const size_t length = chunkLength(bytes + at, data.size() - at);
    out.emplace_back(at, length);
    at += length;
  }
  return out;
}

std::set<std::string> chunkTexts(const std::string& data) {
  std::set<std::string> out;
  for (auto [at, length] : cuts(data)) out.insert(data.substr(at, length));
  return out;
}

TEST(ChunkerTest, LengthsStayWithinTheParametersAndCoverTheContent) {
  for (const std::string& data :
       {randomBytes(3 << 20, 1), std::string(1 << 20, '\0'), randomBytes(100, 2),
        std::string(kChunkParameters.min + 1, 'x')}) {
    size_t sum = 0;
    const auto all = cuts(data);
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_LE(all[i].second, kChunkParameters.max);
      if (i + 1 < all.size()) {
        EXPECT_GE(all[i].second, kChunkParameters.min);
      }
      sum += all[i].second;
    }
    EXPECT_EQ(sum, data.size());
  }
  // Content without structure gets the forced cut at max.
  for (auto [at, length] : cuts(std::string(1 << 20, '\0'))) EXPECT_EQ(length, kChunkParameters.max);
  EXPECT_EQ(chunkLength(nullptr, 0), 0u);
}

TEST(ChunkerTest, AverageLengthIsNearTheTarget) {
  const std::string data = randomBytes(16 << 20, 3);
  const double average = static_cast<double>(data.size()) / static_cast<double>(cuts(data).size());
  EXPECT_GT(average, 0.7 * kChunkParameters.average);
  EXPECT_LT(average, 1.5 * kChunkParameters.average);
}

// The boundaries are part of the published format: a store made by one
// release of the launcher must be read by every other one.
TEST(ChunkerTest, BoundariesOfAFixedContentArePinned) {
  EXPECT_EQ(kGearTable[0], 0xa8a032fc7a061b05ull);
  EXPECT_EQ(kGearTable[255], 0x08eee1754474941eull);
  const auto all = cuts(randomBytes(1 << 20, 42));
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[0].second, 67434u);
  EXPECT_EQ(all[1].second, 86317u);
  EXPECT_EQ(all[2].second, 86111u);
  EXPECT_EQ(all[3].second, 69951u);
}

// An edit changes only the chunks around it: every chunk of the old content
// that lies a chunk or more away from the edit is found again in the new one.
TEST(ChunkerTest, BoundariesAreStableUnderEdits) {
  const std::string original = randomBytes(4 << 20, 7);
  struct Edit {
    const char* what;
    size_t at, removed;
    std::string inserted;
  };
  const std::vector<Edit> edits = {
      {"one byte inserted at the start", 0, 0, "x"},
      {"1 KiB inserted at the start", 0, 0, randomBytes(1024, 8)},
      {"100 bytes removed in the middle", 2 << 20, 100, ""},
      {"64 KiB overwritten in the middle", 1 << 20, 64 << 10, randomBytes(64 << 10, 9)},
      {"1 MiB overwritten in place", 2 << 20, 1 << 20, randomBytes(1 << 20, 10)},
      {"one byte changed", 3 << 20, 1, "\x01"},
      {"the first 5000 bytes removed", 0, 5000, ""},
      {"appended at the end", 4 << 20, 0, randomBytes(3000, 11)},
      {"cut short", (4 << 20) - 70000, 70000, ""},
  };
  const auto before = cuts(original);
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.what);
    std::string edited = original;
    edited.replace(e.at, e.removed, e.inserted);
    const std::set<std::string> now = chunkTexts(edited);
    size_t lost = 0, lostFar = 0;
    for (auto [at, length] : before) {
      if (now.count(original.substr(at, length)) != 0) continue;
      ++lost;
      // Lost although it ends a max chunk before the edit or starts one after it.
      if (at + length + kChunkParameters.max <= e.at ||
          at >= e.at + e.removed + kChunkParameters.max) {
        ++lostFar;
      }
    }
    EXPECT_EQ(lostFar, 0u);
    // What is new to fetch: the edited bytes and about two chunks around them.
    const size_t touched = e.removed / kChunkParameters.min + 3;
    EXPECT_LE(lost, touched);
    size_t fresh = 0;
    const std::set<std::string> old = chunkTexts(original);
    for (const std::string& c : now) fresh += old.count(c) == 0 ? c.size() : 0;
    EXPECT_LE(fresh, e.inserted.size() + 3 * kChunkParameters.max);
  }
}

}  // namespace
