#include "tools/updater/engine/hash_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/logger.h"
#include "lib/platform/file_identity.h"
#include "tests/support/scratch_dir.h"
#include "tools/updater/engine/file_digests.h"
#include "tools/updater/engine/updater.h"
#include "tools/updater/formats/digest.h"
#include "tools/updater/formats/version_file.h"
#include "tools/updater/run/run_state.h"

namespace fs = std::filesystem;

namespace {

using Use = FileDigests::CacheUse;
constexpr HashCache::LoadResult kLoaded = HashCache::LoadResult::kLoaded;

std::string readAll(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::string& name, const std::string& bytes) {
  std::ofstream(name, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

std::string hexOf(const std::string& bytes) {
  uint8_t d[32];
  sha256Buffer(bytes.data(), bytes.size(), d);
  return digestToHex(d);
}

platform::FileIdentity identityOf(const std::string& name) {
  platform::FileIdentity id;
  platform::QueryFileIdentity(name, &id);
  return id;
}

class HashCacheTest : public ::testing::Test {
 protected:
  test_support::ScratchDir scratch_{"hash_cache_"};

  // Waits until the file system's clock has passed every time of `name`, so
  // that a cache begun now holds its entry as settled.
  static void waitUntilSettled(const std::string& name) {
    const platform::FileIdentity id = identityOf(name);
    const int64_t newest = std::max(id.mtime_ns, id.ctime_ns);
    for (int i = 0; i < 5000; ++i) {
      writeAll("clock.probe", "x");
      if (identityOf("clock.probe").mtime_ns > newest) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fs::remove("clock.probe");
  }

  struct Judged {
    bool usable = false;
    std::string hex;
    FileDigests::Counts counts;
  };
  // One run over `name` as the launcher makes it, the cache written at its end.
  static Judged judge(const std::string& name, Use use = Use::kUse) {
    FileDigests digests(use);
    digests.setSettleNsForTesting(0);
    digests.hashAll({&name});
    Judged j;
    const FileDigests::Outcome* o = digests.find(name);
    j.usable = o != nullptr && o->usable;
    if (j.usable) j.hex = digestToHex(o->digest);
    j.counts = digests.counts();
    digests.save();
    return j;
  }

  // A run that leaves `name` in the cache, and one that takes it from there.
  static void cacheAndCheckHit(const std::string& name) {
    EXPECT_EQ(judge(name).counts.read, 1u);
    waitUntilSettled(name);
    judge(name);  // the first cache was begun with the file still fresh
    const Judged hit = judge(name);
    ASSERT_EQ(hit.counts.fromCache, 1u) << "the cache must be used for an unchanged file";
    EXPECT_EQ(hit.hex, hexOf(readAll(name)));
  }

  // A settled file "f" holding "content" and a cache that claims `wrong` as
  // its digest under its true identity.
  static HashCache forgeEntryForF(const uint8_t wrong[32]) {
    writeAll("f", "content");
    waitUntilSettled("f");
    HashCache forged;
    forged.put("f", identityOf("f"), wrong);
    EXPECT_TRUE(forged.save(HashCache::kFileName));
    return forged;
  }
};

TEST_F(HashCacheTest, EveryChangeOfContentIsSeen) {
  const std::string original(4096, 'a');
  const std::string other = std::string(4095, 'a') + 'b';  // same size
  struct Case {
    const char* what;
    std::function<void()> change;
    bool usable;
  } cases[] = {
      {"rewritten in place, modification time restored",
       [&] {
         const auto t = fs::last_write_time("f");
         {
           std::fstream f("f", std::ios::binary | std::ios::in | std::ios::out);
           f.seekp(4095);
           f.put('b');
         }
         fs::last_write_time("f", t);
       },
       true},
      {"replaced by a rename, modification time copied",
       [&] {
         const auto t = fs::last_write_time("f");
         writeAll("g", other);
         fs::last_write_time("g", t);
         fs::rename("g", "f");
       },
       true},
      {"truncated and written again to the same size",
       [&] {
         const auto t = fs::last_write_time("f");
         writeAll("f", other);
         fs::last_write_time("f", t);
       },
       true},
      {"replaced by a directory",
       [&] {
         fs::remove("f");
         fs::create_directory("f");
       },
       false},
      {"removed", [&] { fs::remove("f"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all("f", ec);
    writeAll("f", original);
    cacheAndCheckHit("f");
    c.change();
    const Judged after = judge("f");
    EXPECT_EQ(after.counts.fromCache, 0u);
    EXPECT_EQ(after.usable, c.usable);
    if (c.usable) {
      EXPECT_EQ(after.hex, hexOf(other));
    }
  }
}

TEST_F(HashCacheTest, ALinkInTheFilesPlaceIsFollowedAndNeverCached) {
  writeAll("f", "first");
  writeAll("target", "second");
  cacheAndCheckHit("f");
  fs::remove("f");
  std::error_code ec;
  fs::create_symlink("target", "f", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  for (int run = 0; run < 2; ++run) {
    const Judged j = judge("f");
    EXPECT_EQ(j.counts.fromCache, 0u);
    EXPECT_EQ(j.hex, hexOf("second"));
  }
}

// An entry whose file was changed in the same clock tick as the cache was
// begun could hide a change that kept every time: it must not be used.
TEST_F(HashCacheTest, EntryNotOlderThanTheCacheIsHashedAgain) {
  const uint8_t wrong[32] = {1, 2, 3};
  HashCache forged = forgeEntryForF(wrong);
  // Settled: the stored digest is believed (which shows that the forged entry
  // is well formed and matches the file).
  EXPECT_EQ(judge("f").hex, digestToHex(wrong));

  ASSERT_TRUE(forged.save(HashCache::kFileName));
  // The cache file's time is the earlier of its header's and its own: a file
  // stamped as old as the entry makes the entry racy.
  fs::last_write_time(HashCache::kFileName, fs::last_write_time("f"));
  const Judged racy = judge("f");
  EXPECT_EQ(racy.counts.read, 1u);
  EXPECT_EQ(racy.hex, hexOf("content"));
}

TEST_F(HashCacheTest, FreshFilesStayOutOfTheCacheUntilSettled) {
  writeAll("f", "content");
  FileDigests digests(Use::kUse);  // the real settle time
  const std::string name = "f";
  digests.hashAll({&name});
  digests.save();
  HashCache cache;
  cache.load(HashCache::kFileName);
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(HashCacheTest, DamagedShortOrForeignFilesAreIgnoredAndRebuilt) {
  writeAll("f", "content");
  cacheAndCheckHit("f");
  const std::string good = readAll(HashCache::kFileName);
  ASSERT_GT(good.size(), 64u);
  // Rewrites the trailing checksum, so that only the field changed is wrong.
  auto resealed = [](std::string bytes) {
    uint8_t sum[32];
    sha256Buffer(bytes.data(), bytes.size() - 32, sum);
    bytes.replace(bytes.size() - 32, 32, reinterpret_cast<const char*>(sum), 32);
    return bytes;
  };
  auto patched = [&](size_t at, char value) {
    std::string bytes = good;
    bytes[at] = value;
    return bytes;
  };
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"header only", good.substr(0, 32)},
      {"cut inside the entry", good.substr(0, good.size() - 40)},
      {"one byte longer", good + "x"},
      {"a digest bit flipped", patched(32 + 40, static_cast<char>(good[32 + 40] ^ 1))},
      {"other magic", resealed(patched(0, 'X'))},
      {"other format version", resealed(patched(8, 2))},
      {"other identity scheme", resealed(patched(12, 9))},
      {"entry count too high", resealed(patched(24, 2))},
      {"name length past the end", resealed(patched(32 + 73, 0x10))},
      {"not a cache at all", std::string(200, '\xff')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeAll(HashCache::kFileName, c.bytes);
    HashCache cache;
    EXPECT_EQ(cache.load(HashCache::kFileName), HashCache::LoadResult::kRefused);
    EXPECT_EQ(cache.size(), 0u);
    const Judged j = judge("f");
    EXPECT_EQ(j.counts.read, 1u);
    EXPECT_EQ(j.hex, hexOf("content"));
    EXPECT_EQ(cache.load(HashCache::kFileName), kLoaded) << "rebuilt by the run";
  }
  fs::remove(HashCache::kFileName);
  fs::create_directory(HashCache::kFileName);
  EXPECT_EQ(judge("f").hex, hexOf("content"));
}

TEST_F(HashCacheTest, FullVerifyTrustsNothingAndWritesAFreshCache) {
  const uint8_t wrong[32] = {9};
  forgeEntryForF(wrong);

  const Judged verified = judge("f", Use::kRebuild);
  EXPECT_EQ(verified.counts.read, 1u);
  EXPECT_EQ(verified.hex, hexOf("content"));
  // The wrong entry is gone: the next ordinary run takes the right one.
  const Judged next = judge("f");
  EXPECT_EQ(next.counts.fromCache, 1u);
  EXPECT_EQ(next.hex, hexOf("content"));
}

// The launcher's run trusts the cache, and -verify does not: a forged entry
// (a wrong digest under the file's true identity) shows which one decided.
TEST_F(HashCacheTest, TheRunUsesTheCacheAndVerifyReadsEverything) {
  const uint8_t wrong[32] = {5};
  forgeEntryForF(wrong);
  const std::string text = "MagicVersionFile\r\nh host/updater.exe\r\n3\r\n\r\n\r\n" +
                           hexOf("content") + " host/p.gar 1\r\nf\r\n\r\n";
  writeAll("v.txt", text);
  ResetUpdaterLogForTesting();
  auto pendingAfterARun = [&](bool verify) {
    RunContext run;
    run.options.localFlag = true;
    run.options.local = "v.txt";
    run.options.nohash = true;
    run.options.verify = verify;
    Updater updater(run, "127.0.0.1", "updater.exe", 80);
    updater.setManifestKeyForTesting("legacy");  // the walk only; no manifest here
    for (int i = 0; i < 20 && updater.getState() <= UPDATER_VERSION; ++i) updater.step();
    EXPECT_EQ(updater.getState(), UPDATER_PAKETS_FOUND);
    return updater.installList().size();
  };
  EXPECT_EQ(pendingAfterARun(false), 1u) << "the forged entry was not used";
  EXPECT_EQ(pendingAfterARun(true), 0u);
  EXPECT_EQ(pendingAfterARun(false), 0u) << "-verify left the forged entry in place";
  ResetUpdaterLogForTesting();  // lets go of the update log in this directory
}

TEST_F(HashCacheTest, WrittenFilesAreKnownOnlyFromTheBytesWritten) {
  writeAll("f", "old content");
  cacheAndCheckHit("f");
  FileDigests digests(Use::kUse);
  digests.setSettleNsForTesting(0);
  const std::string name = "f";
  digests.hashAll({&name});
  ASSERT_NE(digests.find(name), nullptr);

  // Written without a digest: neither the run's memo nor the cache may
  // answer for it any more.
  const auto t = fs::last_write_time("f");
  writeAll("f", "new content");
  fs::last_write_time("f", t);
  digests.noteWritten(name, nullptr);
  EXPECT_EQ(digests.find(name), nullptr);
  digests.hashAll({&name});
  EXPECT_EQ(digestToHex(digests.find(name)->digest), hexOf("new content"));

  // Written with the digest of its bytes: known at once, and so is its entry.
  writeAll("f", "third");
  uint8_t written[32];
  sha256Buffer("third", 5, written);
  digests.noteWritten(name, written);
  EXPECT_EQ(digestToHex(digests.find(name)->digest), hexOf("third"));
  waitUntilSettled("f");
  digests.save();
  HashCache saved;
  ASSERT_EQ(saved.load(HashCache::kFileName), kLoaded);
  const uint8_t* entry = saved.find("f", identityOf("f"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(digestToHex(entry), hexOf("third"));
  EXPECT_EQ(judge("f").counts.fromCache, 1u);
}

TEST_F(HashCacheTest, TheRunReadsEachFileOnce) {
  writeAll("f", "one");
  FileDigests digests(Use::kNone);
  const std::string name = "f";
  digests.hashAll({&name, &name});
  writeAll("f", "two");
  digests.hashAll({&name});
  EXPECT_EQ(digests.counts().read, 1u);
  EXPECT_EQ(digestToHex(digests.find(name)->digest), hexOf("one"));
  EXPECT_FALSE(fs::exists(HashCache::kFileName));
}

// Two runs saving at once (the exported check beside a window run) and a
// third reading: every read sees one whole cache, never a part.
TEST_F(HashCacheTest, ConcurrentSavesAreNeverSeenHalfWritten) {
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) names.push_back("file" + std::to_string(i));
  writeAll("f", "content");
  waitUntilSettled("f");
  const platform::FileIdentity id = identityOf("f");
  const uint8_t digest[32] = {7};
  HashCache small, large;
  for (size_t i = 0; i < names.size(); ++i) {
    large.put(names[i], id, digest);
    if (i < 10) small.put(names[i], id, digest);
  }
  ASSERT_TRUE(small.save(HashCache::kFileName));

  std::atomic<bool> stop{false};
  std::atomic<int> saved{0}, tried{0};
  // Windows refuses a rename over a file that is open for reading: such a
  // save fails whole and leaves the old cache, which is all that is asked.
  auto writer = [&](HashCache* cache) {
    while (!stop) {
      saved += cache->save(HashCache::kFileName);
      ++tried;
    }
  };
  std::thread a(writer, &small), b(writer, &large);
  // Reads for as long as the writers take for 400 saves between them.
  int loads = 0;
  for (int reads = 0; tried < 400 || reads < 100; ++reads) {
    HashCache seen;
    const HashCache::LoadResult result = seen.load(HashCache::kFileName);
    // Unreadable for a moment is allowed (Windows, see load()); refused never.
    EXPECT_NE(result, HashCache::LoadResult::kRefused) << "a part of a cache was seen";
    if (result == HashCache::LoadResult::kRefused) break;
    if (result != kLoaded) continue;
    ++loads;
    EXPECT_TRUE(seen.size() == 10 || seen.size() == 200) << seen.size();
  }
  stop = true;
  a.join();
  b.join();
  EXPECT_GT(saved.load(), 0);
  EXPECT_GT(loads, 0);
  for (const auto& entry : fs::directory_iterator(".")) {
    const std::string n = entry.path().filename().string();
    EXPECT_TRUE(n == "f" || n == HashCache::kFileName) << "left behind: " << n;
  }
}

TEST_F(HashCacheTest, ASaveOrALoadRemovesTemporariesThatNoSaveOwns) {
  // Left by a save that was killed before its rename, by one running now, and
  // two names that only look alike.
  const std::string stale = std::string(HashCache::kFileName) + ".~00000000deadbeef";
  const std::string live = std::string(HashCache::kFileName) + ".~00000000cafef00d";
  const std::vector<std::string> others = {std::string(HashCache::kFileName) + ".~nvpart",
                                           "game.dat.~00000000deadbeef"};
  for (const std::string& name : others) writeAll(name, "keep");
  writeAll(stale, "half a cache");
  writeAll(live, "a cache being written");
  // Touched by a save that is writing now. File systems stamp files with a
  // clock of their own, coarser than this one or a little apart from it
  // (Windows): the stamp is put well after this process began.
  fs::last_write_time(live, fs::file_time_type::clock::now() + std::chrono::seconds(30));
  for (const std::string& name : others) {
    fs::last_write_time(name, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(1));
  writeAll("f", "content");
  const uint8_t digest[32] = {1};
  HashCache cache;
  cache.put("f", identityOf("f"), digest);
  ASSERT_TRUE(cache.save(HashCache::kFileName));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
  for (const std::string& name : others) EXPECT_TRUE(fs::exists(name)) << name;

  // A run whose cache does not change never saves: loading clears them too.
  writeAll(stale, "half a cache");
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(cache.load(HashCache::kFileName), HashCache::LoadResult::kLoaded);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
}

TEST_F(HashCacheTest, EntriesStayUnderAHundredBytesBesideTheirNames) {
  writeAll("f", "content");
  const platform::FileIdentity id = identityOf("f");
  const uint8_t digest[32] = {};
  HashCache cache;
  size_t nameBytes = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string name = "data/textures/file" + std::to_string(i) + ".tex";
    nameBytes += name.size();
    cache.put(name, id, digest);
  }
  cache.flush();
  EXPECT_EQ(cache.size(), 20000u);
  EXPECT_LT(cache.memoryBytes(), 20000 * 100 + nameBytes * 2);
  ASSERT_TRUE(cache.save(HashCache::kFileName));
  HashCache loaded;
  ASSERT_EQ(loaded.load(HashCache::kFileName), kLoaded);
  EXPECT_LT(loaded.memoryBytes(), 20000 * 100 + nameBytes);
  EXPECT_NE(loaded.find("data/textures/file12345.tex", id), nullptr);
  EXPECT_EQ(loaded.find("data/textures/file12345.tex", identityOf(".")), nullptr);
}

}  // namespace
