#include "tools/updater/engine/chunk_assembly.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "tests/support/scratch_dir.h"
#include "tools/updater/formats/digest.h"
#include "tools/updater/formats/scramble.h"

namespace {

namespace fs = std::filesystem;

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

ChunkDigest sha(const std::string& bytes) {
  ChunkDigest d{};
  sha256Buffer(bytes.data(), bytes.size(), d.data());
  return d;
}

std::string storedForm(std::string plain, const std::string& name) {
  if (!name.ends_with(".exe")) scramble(plain.data(), plain.size(), name);
  return plain;
}

// A store in memory: one pack per published file, as a publisher would make it.
class ChunkAssemblyTest : public ::testing::Test {
 protected:
  // The list entry and index of `plain` installed as `name`; its new chunks
  // go into a pack of their own.
  std::pair<ChunkListEntry, ChunkIndex> publish(const std::string& name, const std::string& plain) {
    ChunkIndex index;
    index.size = plain.size();
    index.stored = sha(storedForm(plain, name));
    std::string pack;
    std::vector<IndexChunk> fresh;
    const auto* bytes = reinterpret_cast<const uint8_t*>(plain.data());
    for (size_t at = 0; at < plain.size();) {
      const size_t length = chunkLength(bytes + at, plain.size() - at);
      std::string stored(ZSTD_compressBound(length), '\0');
      stored.resize(ZSTD_compress(stored.data(), stored.size(), bytes + at, length, 3));
      IndexChunk c{sha(plain.substr(at, length)), static_cast<uint32_t>(length), 0, pack.size(),
                   static_cast<uint32_t>(stored.size())};
      pack += stored;
      index.chunks.push_back(c);
      at += length;
    }
    const ChunkDigest packName = sha(pack);
    index.packs = {packName};
    packs_[packName] = pack;
    return {ChunkListEntry{name, index.stored, plain.size(), sha(chunkIndexText(index))}, index};
  }

  // Serves requests from the packs, counting what it hands out; `damage`
  // flips a byte of every chunk it delivers.
  ChunkFetch fetcher(bool damage = false, bool giveUp = false) {
    return [this, damage, giveUp](const std::vector<ChunkRequest>& requests,
                                  const std::function<void(size_t, std::string_view)>& deliver) {
      ++calls_;
      for (size_t i = 0; i < requests.size(); ++i) {
        if (giveUp && i == requests.size() / 2) return false;
        std::string bytes = packs_.at(requests[i].pack).substr(requests[i].offset,
                                                                requests[i].storedLength);
        if (damage) bytes[bytes.size() / 2] ^= 1;
        served_ += bytes.size();
        deliver(i, bytes);
      }
      return true;
    };
  }

  test_support::ScratchDir scratch_;
  std::string stash_ = (fs::current_path() / "stash").string() + "/";
  std::map<ChunkDigest, std::string> packs_;
  uint64_t served_ = 0;
  int calls_ = 0;
};

TEST_F(ChunkAssemblyTest, BuildsFromTheSeedAndFetchesOnlyWhatChanged) {
  const std::string old = randomBytes(3 << 20, 1);
  std::string now = randomBytes(1024, 2) + old;
  now.replace(2 << 20, 64 << 10, randomBytes(64 << 10, 3));
  for (const std::string name : {"data/a.pak", "tool.exe"}) {
    SCOPED_TRACE(name);
    writeFile("installed", storedForm(old, name));
    const auto [entry, index] = publish(name, now);
    ChunkAssembly assembly(stash_);
    ASSERT_TRUE(assembly.addSeed(name, "installed"));
    served_ = 0;
    std::string reason;
    ASSERT_TRUE(assembly.build(entry, index, "staged", fetcher(), &reason)) << reason;
    EXPECT_EQ(readFile("staged"), storedForm(now, name));
    EXPECT_LE(served_, 1024u + (64u << 10) + 4 * kMaxChunkBytes);
    EXPECT_EQ(assembly.fetchedBytes(), served_);
    EXPECT_GT(assembly.reusedBytes(), now.size() - (1u << 20));
    fs::remove("staged");
    fs::remove_all(stash_);
  }
}

TEST_F(ChunkAssemblyTest, ChunksOfBuiltFilesAndOfTheStashAreNotFetchedAgain) {
  const std::string content = randomBytes(1 << 20, 4);
  const auto [first, firstIndex] = publish("a.pak", content);
  const auto [copy, copyIndex] = publish("b.pak", content);
  std::string reason;
  {
    ChunkAssembly assembly(stash_);
    ASSERT_TRUE(assembly.build(first, firstIndex, "a.staged", fetcher(), &reason)) << reason;
    EXPECT_EQ(calls_, 1);
    // The same content under another name: every chunk is in the first file.
    ASSERT_TRUE(assembly.build(copy, copyIndex, "b.staged", fetcher(), &reason)) << reason;
    EXPECT_EQ(calls_, 1);
    EXPECT_EQ(readFile("b.staged"), storedForm(content, "b.pak"));
  }
  // A later run (the first one killed before it committed) finds the fetched
  // chunks in the stash.
  fs::remove("a.staged");
  ChunkAssembly again(stash_);
  ASSERT_TRUE(again.build(first, firstIndex, "a.staged", fetcher(), &reason)) << reason;
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(readFile("a.staged"), storedForm(content, "a.pak"));
}

// What missing() announces is what the builds then ask for, in that order:
// nothing of the seed, of a file built before, of the stash, nor twice.
TEST_F(ChunkAssemblyTest, WhatIsMissingIsWhatTheBuildsAskFor) {
  const std::string old = randomBytes(2 << 20, 7);
  std::string now = old;
  now.replace(1 << 20, 64 << 10, randomBytes(64 << 10, 8));
  const std::string other = randomBytes(1 << 20, 9);
  writeFile("installed", storedForm(old, "a.pak"));
  const auto [a, aIndex] = publish("a.pak", now);
  const auto [b, bIndex] = publish("b.pak", other + now.substr(0, 1 << 20));
  const auto [c, cIndex] = publish("c.pak", other);
  std::string reason;
  {
    // A killed run left c's chunks in the stash.
    ChunkAssembly earlier(stash_);
    ASSERT_TRUE(earlier.build(c, cIndex, "c.staged", fetcher(), &reason)) << reason;
    fs::remove("c.staged");
  }
  ChunkAssembly assembly(stash_);
  ASSERT_TRUE(assembly.addSeed("a.pak", "installed"));
  const std::vector<ChunkRequest> announced = assembly.missing({&aIndex, &bIndex});
  std::vector<ChunkRequest> asked;
  const ChunkFetch serve = fetcher();
  const ChunkFetch record = [&](const std::vector<ChunkRequest>& requests, const auto& deliver) {
    asked.insert(asked.end(), requests.begin(), requests.end());
    return serve(requests, deliver);
  };
  ASSERT_TRUE(assembly.build(a, aIndex, "a.staged", record, &reason)) << reason;
  ASSERT_TRUE(assembly.build(b, bIndex, "b.staged", record, &reason)) << reason;
  ASSERT_FALSE(asked.empty());
  ASSERT_EQ(announced.size(), asked.size());
  for (size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(announced[i].pack, asked[i].pack) << i;
    EXPECT_EQ(announced[i].offset, asked[i].offset) << i;
    EXPECT_EQ(announced[i].storedLength, asked[i].storedLength) << i;
  }
}

TEST_F(ChunkAssemblyTest, EveryFailureLeavesNoStagingFile) {
  const std::string content = randomBytes(600000, 5);
  const auto [entry, index] = publish("a.pak", content);
  struct Case {
    const char* what;
    ChunkFetch fetch;
    ChunkListEntry entry;
    const char* reason;
  };
  ChunkListEntry otherSize = entry, otherDigest = entry;
  otherSize.size += 1;
  otherDigest.stored[0] ^= 1;
  const std::vector<Case> cases = {
      {"damaged chunks", fetcher(true), entry, "damaged or missing chunk "},
      {"the fetch gives up", fetcher(false, true), entry, "fetch failed for chunk "},
      {"no fetch at all", ChunkFetch(), entry, "fetch failed for chunk "},
      {"the index is for another size", fetcher(), otherSize, "index does not match"},
      {"the index is for another file", fetcher(), otherDigest, "index does not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChunkAssembly assembly(stash_);
    std::string reason;
    EXPECT_FALSE(assembly.build(c.entry, index, "staged", c.fetch, &reason));
    EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
    EXPECT_FALSE(fs::exists("staged"));
    fs::remove_all(stash_);
  }
  // Nothing damaged was kept: a build with a sound fetch works afterwards.
  ChunkAssembly assembly(stash_);
  std::string reason;
  ASSERT_TRUE(assembly.build(entry, index, "staged", fetcher(), &reason)) << reason;
}

// Each way a chunk can reach the new file: copied as it is (same offset, same
// keystream; or a file that is not scrambled, at any offset), or read back in
// plain and scrambled anew (shifted, or from a file of another keystream).
TEST_F(ChunkAssemblyTest, EveryWayOfReusingASeedGivesTheReleasedFile) {
  const std::string old = randomBytes(2 << 20, 7);
  std::string overwritten = old, inserted = randomBytes(1500, 8) + old, cutShort = old;
  overwritten.replace(1 << 20, 100000, randomBytes(100000, 9));
  cutShort.resize(old.size() - 300000);
  struct Case {
    const char* what;
    std::string seedName, name, now;
  } cases[] = {
      {"overwritten in place", "data/a.pak", "data/a.pak", overwritten},
      {"shifted by an insertion", "data/a.pak", "data/a.pak", inserted},
      {"cut short at the end", "data/a.pak", "data/a.pak", cutShort},
      {"another name's keystream", "data/b.pak", "data/a.pak", overwritten},
      {"the same keystream under another spelling", "DATA\\A.PAK", "data/a.pak", overwritten},
      {"not scrambled, shifted", "tool.exe", "tool.exe", inserted},
      {"from a scrambled file into one that is not", "data/a.pak", "tool.exe", overwritten},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile("installed", storedForm(old, c.seedName));
    const auto [entry, index] = publish(c.name, c.now);
    ChunkAssembly assembly(stash_);
    ASSERT_TRUE(assembly.addSeed(c.seedName, "installed"));
    served_ = 0;
    std::string reason;
    ASSERT_TRUE(assembly.build(entry, index, "staged", fetcher(), &reason)) << reason;
    EXPECT_EQ(readFile("staged"), storedForm(c.now, c.name));
    EXPECT_LE(served_, 100000u + 1500u + 4 * kMaxChunkBytes);
    fs::remove("staged");
    fs::remove_all(stash_);
  }
}

// A seed changed after it was cut, or a remembered cut that no longer fits
// its file, never gives a wrong file: the file's check fails, whether its
// chunks were copied as they are or read back in another form, and nothing
// stays behind.
TEST_F(ChunkAssemblyTest, ASeedChangedAfterItsCutIsNotTrusted) {
  const std::string content = randomBytes(1 << 20, 6);
  std::string inserted = "x" + content;
  const std::vector<CutChunk> remembered = [&] {
    writeFile("installed", storedForm(content, "a.pak"));
    std::vector<CutChunk> cut;
    EXPECT_TRUE(ChunkAssembly(stash_).addSeed("a.pak", "installed", &cut));
    return cut;
  }();
  std::string changed = storedForm(content, "a.pak");
  changed[500000] ^= 1;
  struct Case {
    const char* what;
    std::string now;
    bool fromMemory;
    const char* reason;
  } cases[] = {
      {"copied as it is", content, false, "the built file is not the listed one"},
      {"read back shifted", inserted, false, "the built file is not the listed one"},
      {"copied from a remembered cut", content, true, "the built file is not the listed one"},
      {"read back shifted from a remembered cut", inserted, true,
       "the built file is not the listed one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile("installed", storedForm(content, "a.pak"));
    const auto [entry, index] = publish("a.pak", c.now);
    ChunkAssembly assembly(stash_);
    ASSERT_TRUE(c.fromMemory ? assembly.addSeed("a.pak", "installed", remembered)
                             : assembly.addSeed("a.pak", "installed"));
    writeFile("installed", changed);
    std::string reason;
    EXPECT_FALSE(assembly.build(entry, index, "staged", fetcher(), &reason));
    EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
    EXPECT_FALSE(fs::exists("staged"));
    fs::remove_all(stash_);
  }
}

// A remembered cut is the cut a fresh one makes (so it can stand in for
// it), and one that cannot be the file's is refused before anything is used.
TEST_F(ChunkAssemblyTest, ARememberedCutStandsInForCuttingTheSeed) {
  const std::string old = randomBytes(3 << 20, 10);
  std::string now = old;
  now.replace(2 << 20, 50000, randomBytes(50000, 11));
  writeFile("installed", storedForm(old, "a.pak"));
  std::vector<CutChunk> cut;
  ASSERT_TRUE(ChunkAssembly(stash_).addSeed("a.pak", "installed", &cut));
  const auto [oldEntry, oldIndex] = publish("a.pak", old);
  EXPECT_EQ(cut, ChunkAssembly::cutOfIndex(oldIndex));
  const auto [entry, index] = publish("a.pak", now);
  {
    ChunkAssembly assembly(stash_);
    ASSERT_TRUE(assembly.addSeed("a.pak", "installed", cut));
    served_ = 0;
    std::string reason;
    ASSERT_TRUE(assembly.build(entry, index, "staged", fetcher(), &reason)) << reason;
    EXPECT_EQ(readFile("staged"), storedForm(now, "a.pak"));
    EXPECT_LE(served_, 50000u + 4 * kMaxChunkBytes);
    fs::remove("staged");
  }
  std::vector<CutChunk> gap = cut, tooLong = cut;
  gap.erase(gap.begin() + 1);
  tooLong.back().length += 1;
  ChunkAssembly assembly(stash_);
  EXPECT_FALSE(assembly.addSeed("a.pak", "installed", gap));
  EXPECT_FALSE(assembly.addSeed("a.pak", "installed", tooLong));  // not the file's size
  EXPECT_FALSE(assembly.addSeed("a.pak", "missing", cut));
}

// A file of many units comes out the same whatever the threads that read,
// write and hash it, and a seed that turns short in the middle of the build
// (reads fail with units in flight) fails it with nothing left behind.
TEST_F(ChunkAssemblyTest, AFileOfManyUnitsIsTheSameOnAnyThreadCount) {
  const std::string old = randomBytes(18 << 20, 12);
  std::string now = old;
  now.replace(3 << 20, 100 << 10, randomBytes(100 << 10, 13));
  now.insert(9 << 20, randomBytes(1024, 14));  // every chunk after it shifts
  const auto [entry, index] = publish("data/a.pak", now);
  for (const unsigned threads : {1u, 2u, 8u}) {
    SCOPED_TRACE(threads);
    writeFile("installed", storedForm(old, "data/a.pak"));
    {
      ChunkAssembly assembly(stash_);
      assembly.setThreads(threads);
      ASSERT_TRUE(assembly.addSeed("data/a.pak", "installed"));
      std::string reason;
      ASSERT_TRUE(assembly.build(entry, index, "staged", fetcher(), &reason)) << reason;
      EXPECT_EQ(readFile("staged"), storedForm(now, "data/a.pak"));
      EXPECT_GT(assembly.reusedBytes(), now.size() - (1u << 20));
      fs::remove("staged");
    }
    ChunkAssembly assembly(stash_);
    assembly.setThreads(threads);
    ASSERT_TRUE(assembly.addSeed("data/a.pak", "installed"));
    fs::resize_file("installed", 6 << 20);  // amid chunks copied as they are
    std::string reason;
    EXPECT_FALSE(assembly.build(entry, index, "staged", fetcher(), &reason));
    // Whichever unit fails first: one copied as it is, or one of shifted
    // chunks (read back, or else from the stash).
    EXPECT_TRUE(reason.rfind("cannot read installed", 0) == 0 ||
                reason.find(" is nowhere at hand") != std::string::npos)
        << reason;
    EXPECT_FALSE(fs::exists("staged"));
    fs::remove_all(stash_);
  }
}

}  // namespace

// A cancel ends a build between two units of a large file, and the cut of a
// large seed between two pieces, whatever is left to write or read; the
// chunks fetched before it stay in the stash.
TEST_F(ChunkAssemblyTest, ACancelEndsALargeFileBetweenUnits) {
  const std::string old = randomBytes(40 << 20, 6);
  std::string now = old;
  now.replace(1 << 20, 4096, randomBytes(4096, 7));
  writeFile("installed", storedForm(old, "data/a.pak"));
  const auto [entry, index] = publish("data/a.pak", now);
  {
    ChunkAssembly assembly(stash_);
    ASSERT_TRUE(assembly.addSeed("data/a.pak", "installed"));
    // Cancelled once the first unit reached the staging file: the rest of
    // the 40 MiB (nine more units of 4 MiB) is never written.
    int asked = 0;
    assembly.setCancel([&] {
      ++asked;
      std::error_code ec;
      return fs::file_size("staged", ec) > 0 && !ec;
    });
    std::string reason;
    EXPECT_FALSE(assembly.build(entry, index, "staged", fetcher(), &reason));
    EXPECT_EQ(reason, "cancelled");
    EXPECT_FALSE(fs::exists("staged"));
    EXPECT_LE(asked, 3) << "asked before the fetch and before each unit";
    EXPECT_GT(served_, 0u);
    EXPECT_FALSE(fs::is_empty(stash_)) << "the fetched chunks are kept";
  }
  // A cut asked to stop gives no seed (from every cutting thread).
  std::atomic<int> asked{0};
  ChunkAssembly assembly(stash_);
  assembly.setCancel([&] { return ++asked > 2; });
  EXPECT_FALSE(assembly.addSeed("data/a.pak", "installed"));
  EXPECT_LE(asked.load(), 2 + 8) << "each thread stops at its next piece";
}
