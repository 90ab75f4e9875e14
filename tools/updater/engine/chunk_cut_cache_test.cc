#include "tools/updater/engine/chunk_cut_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "lib/platform/file_identity.h"
#include "tests/support/scratch_dir.h"
#include "tools/updater/engine/chunk_assembly.h"
#include "tools/updater/engine/chunker.h"
#include "tools/updater/engine/hash_cache.h"
#include "tools/updater/engine/seed_cut.h"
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

// An installed file, the hash cache's word on it and a cut cache on the
// disk, as a run finds them.
class SeedCutMemoryTest : public ::testing::Test {
 public:  // the table of changes below reaches in
  void SetUp() override {
    std::mt19937 gen(7);
    content_.resize(3 << 20);
    for (char& c : content_) c = static_cast<char>(gen());
    fs::create_directories("data");
    writeInstalled(content_);
    ASSERT_TRUE(sha256File(kName, stored_.data()));
    ASSERT_TRUE(cutSeed(kName, kName, 4, &cut_, 1 << 20));
    vouch();
  }
  void writeInstalled(const std::string& bytes) { std::ofstream(kName, std::ios::binary) << bytes; }
  // The hash cache says the file as it is now has the digest `stored_`.
  void vouch() {
    platform::FileIdentity identity;
    ASSERT_TRUE(platform::QueryFileIdentity(kName, &identity));
    hashes_.put(kName, identity, stored_.data());
    hashes_.flush();
  }
  void remember(const ChunkDigest& stored, const std::vector<CutChunk>& cut) {
    ChunkCutCache cache;
    cache.put(kName, stored, cut);
    ASSERT_TRUE(cache.save(ChunkCutCache::kFileName));
  }

  static constexpr const char* kName = "data/a.pak";
  test_support::ScratchDir scratch_;
  std::string content_;
  ChunkDigest stored_{};
  std::vector<CutChunk> cut_;
  HashCache hashes_;
};

// A remembered cut stands in for reading the file only while the hash cache
// vouches for the file as it is now and the cut is of the digest it gives.
TEST_F(SeedCutMemoryTest, ARememberedCutIsUsedOnlyForTheFileTheHashCacheVouchesFor) {
  struct Case {
    const char* what;
    std::function<void(SeedCutMemoryTest&)> change;
    bool recalled;
  } cases[] = {
      {"unchanged", [](SeedCutMemoryTest&) {}, true},
      {"touched since", [](SeedCutMemoryTest&) {
         fs::last_write_time(kName, fs::last_write_time(kName) - std::chrono::hours(1));
       }, false},
      {"rewritten, same size", [](SeedCutMemoryTest& t) {
         std::string bytes = t.content_;
         bytes[100] ^= 1;
         t.writeInstalled(bytes);
       }, false},
      {"no word of the hash cache", [](SeedCutMemoryTest& t) {
         t.hashes_.erase(kName);
         t.hashes_.flush();
       }, false},
      {"the cut of another content", [](SeedCutMemoryTest& t) {
         t.remember(digestOf("older"), t.cut_);
       }, false},
      {"the cut cache damaged", [](SeedCutMemoryTest&) {
         std::string bytes = readFile(ChunkCutCache::kFileName);
         bytes[bytes.size() / 2] ^= 1;
         std::ofstream(ChunkCutCache::kFileName, std::ios::binary) << bytes;
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeInstalled(content_);
    vouch();
    remember(stored_, cut_);
    c.change(*this);
    SeedCutMemory memory(&hashes_, ChunkCutCache::kFileName);
    SeedPlan plan = memory.plan({kName});
    EXPECT_EQ(plan.recalledCount(), c.recalled ? 1u : 0u);
    ChunkAssembly assembly("stash/");
    plan.addSeeds(&assembly);
    memory.take(std::move(plan), false);
    // What the memory then holds for the file as the hash cache knows it.
    const std::vector<CutChunk>* kept = memory.cache().find(kName, stored_);
    if (c.recalled) {
      ASSERT_NE(kept, nullptr);
      EXPECT_EQ(*kept, cut_);
    }
  }
}

// A cut taken by a build is remembered under the digest the hash cache gives
// the file, a built file's cut under its listed digest; what is written
// leaves out files that are gone, and a remembered cut that a build then
// failed with is dropped.
TEST_F(SeedCutMemoryTest, RemembersWhatBuildsCutAndBuilt) {
  const std::string built = "data/b.pak";
  std::ofstream(built) << "b";
  ChunkIndex index;
  index.chunks = {IndexChunk{digestOf("b1"), 70000, 0, 0, 10}, IndexChunk{digestOf("b2"), 5, 0, 10, 5}};
  const ChunkListEntry entry{built, digestOf("b stored"), 70005, {}};
  {
    SeedCutMemory memory(&hashes_, ChunkCutCache::kFileName);  // none on the disk yet
    SeedPlan plan = memory.plan({kName, "data/missing.pak"});
    EXPECT_EQ(plan.recalledCount(), 0u);
    ChunkAssembly assembly("stash/");
    plan.addSeeds(&assembly);
    plan.noteBuilt(entry, index);
    memory.take(std::move(plan), false);
    memory.save();
  }
  ChunkCutCache onDisk;
  ASSERT_TRUE(onDisk.load(ChunkCutCache::kFileName));
  ASSERT_NE(onDisk.find(kName, stored_), nullptr);
  EXPECT_EQ(*onDisk.find(kName, stored_), cut_);
  ASSERT_NE(onDisk.find(built, entry.stored), nullptr);
  EXPECT_EQ(*onDisk.find(built, entry.stored), ChunkAssembly::cutOfIndex(index));
  EXPECT_EQ(onDisk.size(), 2u);

  // A file that is gone is left out when the memory is written.
  fs::remove(built);
  {
    SeedCutMemory memory(&hashes_, ChunkCutCache::kFileName);
    SeedPlan plan = memory.plan({kName});
    ASSERT_EQ(plan.recalledCount(), 1u);
    ChunkAssembly assembly("stash/");
    plan.addSeeds(&assembly);
    // The build failed: the cut it used may be what was wrong.
    memory.take(std::move(plan), true);
    EXPECT_EQ(memory.cache().find(kName, stored_), nullptr);
    memory.save();
  }
  EXPECT_FALSE(fs::exists(ChunkCutCache::kFileName));  // nothing left to keep
}

}  // namespace
