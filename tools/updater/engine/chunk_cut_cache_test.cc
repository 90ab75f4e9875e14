#include "tools/updater/engine/chunk_cut_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/scratch_dir.h"
#include "tools/updater/engine/chunker.h"
#include "tools/updater/formats/digest.h"

namespace {

namespace fs = std::filesystem;

ChunkDigest digestOf(const std::string& text) {
  ChunkDigest d{};
  sha256Buffer(text.data(), text.size(), d.data());
  return d;
}

std::vector<CutChunk> cutOf(std::initializer_list<uint32_t> lengths) {
  std::vector<CutChunk> cut;
  uint64_t offset = 0;
  for (uint32_t n : lengths) {
    cut.push_back(CutChunk{digestOf(std::to_string(offset)), offset, n});
    offset += n;
  }
  return cut;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ChunkCutCache, KeepsCutsUnderTheStoredDigestAcrossASave) {
  test_support::ScratchDir scratch;
  const ChunkDigest one = digestOf("one"), two = digestOf("two");
  const std::vector<CutChunk> big = cutOf({65536, kMaxChunkBytes, 17}), small = cutOf({5});
  ChunkCutCache cache;
  EXPECT_FALSE(cache.load(ChunkCutCache::kFileName));  // none yet
  cache.put("data/big.pak", one, big);
  cache.put("a.exe", two, small);
  ASSERT_TRUE(cache.save(ChunkCutCache::kFileName));
  ChunkCutCache again;
  ASSERT_TRUE(again.load(ChunkCutCache::kFileName));
  EXPECT_FALSE(again.changed());
  ASSERT_NE(again.find("data/big.pak", one), nullptr);
  EXPECT_EQ(*again.find("data/big.pak", one), big);
  EXPECT_EQ(*again.find("a.exe", two), small);
  // Another content under the name, or another name: no cut.
  EXPECT_EQ(again.find("data/big.pak", two), nullptr);
  EXPECT_EQ(again.find("data/Big.pak", one), nullptr);
  again.retain([](std::string_view name) { return name == "a.exe"; });
  EXPECT_TRUE(again.changed());
  EXPECT_EQ(again.size(), 1u);
  again.erase("a.exe");
  ASSERT_TRUE(again.save(ChunkCutCache::kFileName));
  EXPECT_FALSE(fs::exists(ChunkCutCache::kFileName));  // nothing to keep, no file
}

TEST(ChunkCutCache, ACutThatCannotBeAFilesIsNotKept) {
  const ChunkDigest d = digestOf("x");
  std::vector<CutChunk> gap = cutOf({10, 20}), tooLong = cutOf({kMaxChunkBytes + 1}),
                        empty = cutOf({0});
  gap[1].offset += 1;
  for (const auto* cut : {&gap, &tooLong, &empty}) {
    ChunkCutCache cache;
    cache.put("a.pak", d, cutOf({10}));
    cache.put("a.pak", d, *cut);  // the old entry goes too
    EXPECT_EQ(cache.find("a.pak", d), nullptr);
  }
  ChunkCutCache cache;
  cache.put(std::string(65536, 'n'), d, cutOf({10}));
  EXPECT_EQ(cache.size(), 0u);
}

// Every damage of the file makes the whole of it unused.
TEST(ChunkCutCache, ADamagedFileIsRefusedWhole) {
  test_support::ScratchDir scratch;
  ChunkCutCache cache;
  cache.put("a.pak", digestOf("a"), cutOf({100, 200}));
  cache.put("b.pak", digestOf("b"), cutOf({300}));
  ASSERT_TRUE(cache.save("cuts"));
  const std::string good = readFile("cuts");
  // Offsets: magic 0, version 8, count 12, first entry 16: name length,
  // name "a.pak", digest, chunk count 2 at 16 + 2 + 5 + 32 = 55, chunks from 59.
  auto patched = [&](size_t at, std::string bytes, bool resum) {
    std::string out = good;
    out.replace(at, bytes.size(), bytes);
    if (resum) {
      uint8_t sum[32];
      sha256Buffer(out.data(), out.size() - 32, sum);
      out.replace(out.size() - 32, 32, reinterpret_cast<const char*>(sum), 32);
    }
    return out;
  };
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"checksum",
       patched(good.size() - 1, std::string(1, static_cast<char>(good.back() ^ 1)), false)},
      {"cut short", good.substr(0, good.size() - 33)},
      {"magic", patched(0, "NVHASHES", true)},
      {"version", patched(8, std::string("\x02\0\0\0", 4), true)},
      {"more entries than there are", patched(12, std::string("\x03\0\0\0", 4), true)},
      {"names out of order", patched(18, "c", true)},
      {"no chunks", patched(55, std::string("\0\0\0\0", 4), true)},
      {"more chunks than bytes", patched(55, std::string("\x09\0\0\0", 4), true)},
      {"a chunk of no bytes", patched(59 + 32, std::string("\0\0\0\0", 4), true)},
      {"a chunk too long", patched(59 + 32, std::string("\x01\0\x04\0", 4), true)},
      {"a zero in a name", patched(20, std::string(1, '\0'), true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChunkCutCache refused;
    EXPECT_FALSE(
        refused.loadBytes(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()));
    EXPECT_EQ(refused.size(), 0u);
  }
  ChunkCutCache accepted;
  EXPECT_TRUE(accepted.loadBytes(reinterpret_cast<const uint8_t*>(good.data()), good.size()));
  EXPECT_EQ(accepted.chunkCount(), 3u);
}

}  // namespace
