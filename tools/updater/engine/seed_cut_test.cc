/*
 * Compares the threaded cut with the single-threaded one on the same stored file, taking the
 * serial chunk list as the truth. Each input is written once per install name, then cut with
 * several thread counts, and every result must equal that list. Paths that cannot be read must
 * give false.
 */
#include "tools/updater/engine/seed_cut.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "tests/support/scratch_dir.h"
#include "tools/updater/formats/paket_names.h"
#include "tools/updater/formats/scramble.h"

namespace {

// The generator's output is fixed by its seed, so a failing input comes back unchanged on the next
// run.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

std::vector<CutChunk> serialCut(const std::string& path, const std::string& name) {
  std::vector<CutChunk> out;
  EXPECT_TRUE(cutFile(path, name, OnDisk::kStored, [&](const CutChunk& c, const ScrambleStream&) {
                out.push_back(c);
              }).ok);
  return out;
}

// Segments of 1 MiB: the joins fall inside chunks, on boundaries, and inside
// stretches where a cut from another start never meets the true one (a run
// of one byte value cuts at the same distance from wherever it starts).
TEST(SeedCut, EqualsTheCutOnOneThread) {
  test_support::ScratchDir scratch;
  const std::string random = randomBytes(6 << 20, 1);
  std::string runs = randomBytes(1 << 20, 2) + std::string(3 << 20, 'z') + randomBytes(1 << 20, 3);
  struct Case {
    const char* what;
    std::string plain;
  } cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"below one segment", randomBytes(700000, 4)},
      {"six segments", random},
      {"a run across three segments", runs},
      {"a segment's length plus one", randomBytes((1 << 20) * 2 + 1, 5)},
  };
  for (const Case& c : cases) {
    for (const char* name : {"data/a.pak", "tool.exe"}) {
      SCOPED_TRACE(std::string(c.what) + " as " + name);
      std::string stored = c.plain;
      // Scrambling works in place, keyed by the install name, so cutting must use that same name
      // to get the plain bytes back.
      if (!isPlainInstallName(name)) scramble(stored.data(), stored.size(), name);
      std::ofstream("seed", std::ios::binary) << stored;
      const std::vector<CutChunk> serial = serialCut("seed", name);
      for (unsigned threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(threads);
        std::vector<CutChunk> parallel;
        // The default minimum of 16 MiB would leave every case on one segment; with 1 MiB, 8
        // threads cut the 6 MiB input in six.
        ASSERT_TRUE(cutSeed("seed", name, threads, &parallel, 1 << 20));
        EXPECT_EQ(parallel, serial);
      }
    }
  }
}

TEST(SeedCut, AFileThatCannotBeReadGivesFalse) {
  test_support::ScratchDir scratch;
  std::vector<CutChunk> chunks;
  // The size query fails here, before a thread is started.
  EXPECT_FALSE(cutSeed("missing", "a.pak", 4, &chunks));
  std::filesystem::create_directory("dir");
  EXPECT_FALSE(cutSeed("dir", "a.pak", 4, &chunks));
}

}  // namespace
