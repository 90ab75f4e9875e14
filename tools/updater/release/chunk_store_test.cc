#include "tools/updater/release/chunk_store.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <map>
#include <set>

#include "tools/updater/engine/chunk_formats.h"
#include "tools/updater/formats/paket_names.h"
#include "tools/updater/release/release_test_support.h"

namespace {

using namespace release_test;

// Every file of a directory tree by relative name, with its bytes.
std::map<std::string, std::string> treeOf(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).generic_string()] = readFile(e.path());
  return out;
}

class ChunkStoreTest : public ReleaseFixture {
 protected:
  fs::path store() const { return out() / "chunks"; }
  std::string listText(int n) { return readFile(dir_ / ("version.r" + std::to_string(n) + ".txt.chunks")); }

  // The store of every file under src/ as the release mode makes it, without
  // packets, with release n's names.
  Du3::Status storeOnly(int n, unsigned threads) {
    std::vector<ChunkSource> files;
    for (const auto& [name, bytes] : treeOf(src()))
      files.push_back(ChunkSource{name, (src() / name).string(),
                                  hashReleaseFile(name, (src() / name).string())});
    const std::string version = (dir_ / ("version.r" + std::to_string(n) + ".txt")).string();
    writeFile(version, "version " + std::to_string(n));
    ChunkStoreReport report;
    return writeChunkStore(files, store().string() + "/", "127.0.0.1/dl/chunks", version,
                           version + ".chunks", threads, &report, uint64_t{1} << 20);
  }

  // Builds release n with -chunks and the report of its store.
  bool buildChunked(int n, unsigned threads = 4) {
    releaseOptions(n);
    options.chunks = true;
    options.threads = std::to_string(threads);
    std::FILE* summary = std::tmpfile();
    const bool ok = build(ReleaseReporting{summary, false});
    std::rewind(summary);
    char line[512];
    summaryLine_.clear();
    while (std::fgets(line, sizeof line, summary) != nullptr)
      if (std::string(line).starts_with("chunks:")) summaryLine_ = line;
    std::fclose(summary);
    return ok;
  }

  // What a client would build from release n's list and the store: every
  // listed file, each chunk checked against its digest, each file against
  // its size and stored-form digest.
  std::map<std::string, std::string> rebuild(int n) {
    ChunkList list;
    EXPECT_TRUE(parsePlainChunkList(listText(n), &list));
    EXPECT_EQ(list.store, "127.0.0.1/dl/chunks");
    ChunkDigest version{};
    sha256File((dir_ / ("version.r" + std::to_string(n) + ".txt")).string(), version.data());
    EXPECT_EQ(list.version, version);
    std::map<std::string, std::string> files;
    for (const ChunkListEntry& f : list.files) {
      const std::string indexText = readFile(store() / chunkIndexPath(f.index));
      ChunkDigest named{};
      sha256Buffer(indexText.data(), indexText.size(), named.data());
      EXPECT_EQ(named, f.index) << f.name;
      ChunkIndex index;
      EXPECT_TRUE(parseChunkIndex(indexText, &index)) << f.name;
      EXPECT_EQ(index.size, f.size);
      EXPECT_EQ(index.stored, f.stored);
      std::string plain;
      for (const IndexChunk& c : index.chunks) {
        const std::string pack = readFile(store() / chunkPackPath(index.packs[c.pack]));
        EXPECT_LE(c.offset + c.storedLength, pack.size());
        std::string chunk(c.length, '\0');
        EXPECT_EQ(ZSTD_decompress(chunk.data(), chunk.size(), pack.data() + c.offset,
                                  c.storedLength),
                  c.length);
        ChunkDigest d{};
        sha256Buffer(chunk.data(), chunk.size(), d.data());
        EXPECT_EQ(d, c.digest);
        plain += chunk;
      }
      std::string stored = plain;
      if (!isPlainInstallName(f.name)) scramble(stored.data(), stored.size(), f.name);
      ChunkDigest d{};
      sha256Buffer(stored.data(), stored.size(), d.data());
      EXPECT_EQ(d, f.stored) << f.name;
      files[f.name] = plain;
    }
    return files;
  }

  std::set<std::string> packs() {
    std::set<std::string> out;
    for (const auto& [name, bytes] : treeOf(store() / "packs")) out.insert(name);
    return out;
  }

  std::string summaryLine_;
};

TEST_F(ChunkStoreTest, StoreRebuildsEveryFileOfTheRelease) {
  const std::string big = randomBytes(1 << 20, 1);
  writeFile(src() / "data/big.pak", big);
  writeFile(src() / "data/copy.pak", big);  // the same chunks, one index
  writeFile(src() / "game.exe", randomBytes(70000, 2));
  writeFile(src() / "readme.txt", std::string(500000, 'r'));
  writeFile(src() / "empty.cfg", "");
  ASSERT_TRUE(buildChunked(1)) << errorText();
  EXPECT_EQ(rebuild(1), treeOf(src()));

  ChunkList list;
  ASSERT_TRUE(parsePlainChunkList(listText(1), &list));
  ASSERT_EQ(list.files.size(), 5u);
  // The copy's index differs only in the stored form's digest (its name is
  // its scrambling key); it names the same chunks at the same places.
  std::map<std::string, ChunkIndex> indexes;
  for (const ChunkListEntry& f : list.files)
    ASSERT_TRUE(parseChunkIndex(readFile(store() / chunkIndexPath(f.index)), &indexes[f.name]));
  EXPECT_NE(indexes["data/big.pak"].stored, indexes["data/copy.pak"].stored);
  ASSERT_EQ(indexes["data/big.pak"].chunks.size(), indexes["data/copy.pak"].chunks.size());
  for (size_t i = 0; i < indexes["data/big.pak"].chunks.size(); ++i) {
    EXPECT_EQ(indexes["data/big.pak"].chunks[i].digest, indexes["data/copy.pak"].chunks[i].digest);
    EXPECT_EQ(indexes["data/big.pak"].chunks[i].offset, indexes["data/copy.pak"].chunks[i].offset);
  }
  // Deduplicated: the copy and the repeated text are stored once.
  uint64_t stored = 0;
  for (const auto& [name, bytes] : treeOf(store() / "packs")) stored += bytes.size();
  EXPECT_LT(stored, big.size() + 70000 + 100000);
  EXPECT_NE(summaryLine_.find("chunks: 5 files"), std::string::npos) << summaryLine_;
}

TEST_F(ChunkStoreTest, PatchReleaseStoresOnlyTheNewChunks) {
  const std::string archive = randomBytes(3 << 20, 3);
  writeFile(src() / "archive.pak", archive);
  writeFile(src() / "second.pak", randomBytes(1 << 20, 4));
  ASSERT_TRUE(buildChunked(1)) << errorText();
  const auto first = treeOf(store() / "packs");
  const auto firstIndexes = treeOf(store() / "index");

  // 1 KiB inserted at the start, 64 KiB overwritten in the middle.
  std::string changed = randomBytes(1024, 5) + archive;
  changed.replace(2 << 20, 64 << 10, randomBytes(64 << 10, 6));
  writeFile(src() / "archive.pak", changed);
  ASSERT_TRUE(buildChunked(2)) << errorText();
  EXPECT_EQ(rebuild(2), treeOf(src()));
  // The first release's packs and indexes stay as they were; one pack is added.
  const auto second = treeOf(store() / "packs");
  ASSERT_EQ(second.size(), first.size() + 1);
  uint64_t added = 0;
  for (const auto& [name, bytes] : second) {
    if (first.count(name) != 0)
      EXPECT_EQ(first.at(name), bytes);
    else
      added += bytes.size();
  }
  EXPECT_LT(added, 1024 + (64 << 10) + 4 * kMaxChunkBytes);
  for (const auto& [name, bytes] : firstIndexes) EXPECT_EQ(treeOf(store() / "index").at(name), bytes);

  // Nothing new: nothing compressed, no pack, no index written.
  ASSERT_TRUE(buildChunked(3)) << errorText();
  EXPECT_EQ(treeOf(store() / "packs"), second);
  EXPECT_NE(summaryLine_.find(" 0 new (0.0 MiB, stored 0.0 MiB) in 0 packs, 0 indexes"),
            std::string::npos)
      << summaryLine_;
  EXPECT_EQ(rebuild(3), treeOf(src()));
}

TEST_F(ChunkStoreTest, OutputIsTheSameForEveryThreadCount) {
  for (int i = 0; i < 12; ++i)
    writeFile(src() / ("f" + std::to_string(i) + ".dat"), randomBytes((i + 1) * 150000, 10 + i));
  writeFile(src() / "many.exe", randomBytes(6 << 20, 9));  // more packs than one
  writeFile(src() / "f3.dat.copy", readFile(src() / "f3.dat"));
  std::map<std::string, std::string> reference;
  std::string referenceList;
  for (unsigned threads : {1u, 3u, 16u}) {
    SCOPED_TRACE(threads);
    fs::remove_all(store());
    ASSERT_TRUE(storeOnly(1, threads).ok());
    if (reference.empty()) {
      reference = treeOf(store());
      referenceList = listText(1);
      continue;
    }
    EXPECT_EQ(treeOf(store()), reference);
    EXPECT_EQ(listText(1), referenceList);
  }
  EXPECT_GT(treeOf(store() / "packs").size(), 6u);
  EXPECT_EQ(rebuild(1), treeOf(src()));
}

TEST_F(ChunkStoreTest, LostPacksAreWrittenAgainAndADamagedCatalogStopsTheRun) {
  writeFile(src() / "a.pak", randomBytes(1 << 20, 20));
  ASSERT_TRUE(storeOnly(1, 2).ok());
  const auto before = treeOf(store() / "packs");
  // The publisher deleted the packs: the next run stores the chunks again.
  fs::remove_all(store() / "packs");
  ASSERT_TRUE(storeOnly(2, 2).ok());
  EXPECT_EQ(treeOf(store() / "packs"), before);
  EXPECT_EQ(rebuild(2), treeOf(src()));

  writeFile(store() / "catalog", "NorvaneChunkCatalog 1\nchunk x\n");
  EXPECT_NE(Du3::NarrowText(storeOnly(3, 2).text()).find("File Error: the chunk catalog is damaged"), std::string::npos);
}

// The store is made beside the packets; the list only once they and the
// version file are written. A packet that fails leaves no list (the store's
// packs and indexes, named by its catalog, serve the next run); the run's
// failure is the packet's. A store that fails after the packets fails the
// run with its own text.
TEST_F(ChunkStoreTest, TheListIsWrittenOnlyWhenThePacketsAre) {
  writeFile(src() / "a.pak", randomBytes(300000, 40));
  writeFile(src() / "b.pak", randomBytes(300000, 41));
  writeFile(dir_ / "version.r1.txt.chunks", "a list of an earlier run");
  fs::create_directories(out() / "r1_install_1.gar");  // no packet can be written there
  ASSERT_FALSE(buildChunked(1));
  EXPECT_EQ(errorText(),
            "File Error: could not write to archive '" + *options.target + "r1_install_1.gar'");
  EXPECT_FALSE(fs::exists(dir_ / "version.r1.txt.chunks"));
  EXPECT_TRUE(summaryLine_.empty());
  EXPECT_FALSE(treeOf(store() / "packs").empty());

  fs::remove_all(out() / "r1_install_1.gar");
  ASSERT_TRUE(buildChunked(1)) << errorText();
  EXPECT_NE(summaryLine_.find(" 0 new "), std::string::npos) << summaryLine_;
  EXPECT_EQ(rebuild(1), treeOf(src()));

  writeFile(store() / "catalog", "damaged");
  ASSERT_FALSE(buildChunked(2));
  EXPECT_NE(errorText().find("File Error: the chunk catalog is damaged"), std::string::npos)
      << errorText();
  EXPECT_TRUE(fs::exists(dir_ / "version.r2.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "version.r2.txt.chunks"));
}

TEST_F(ChunkStoreTest, FailuresAreReported) {
  writeFile(src() / "a.pak", randomBytes(200000, 30));
  ChunkStoreReport report;
  const std::string path = (src() / "a.pak").string();
  // A file whose bytes are not those the release hashed.
  Du3::Status s = writeChunkStore({{"a.pak", path, std::string(64, '0')}},
                                  (out() / "chunks/").string(), "h/dl/chunks",
                                  (dir_ / "version.r0.txt").string(), (dir_ / "l").string(), 2,
                                  &report);
  EXPECT_EQ(Du3::NarrowText(s.text()), "File Error: file changed while the release was made '" +
                                           path + "'");
  s = writeChunkStore({{"b.pak", (src() / "b.pak").string(), "0"}}, (out() / "chunks/").string(),
                      "h/dl/chunks", (dir_ / "version.r0.txt").string(), (dir_ / "l").string(), 2,
                      &report);
  EXPECT_NE(Du3::NarrowText(s.text()).find("File Error: could not read '"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "l"));
}

}  // namespace
