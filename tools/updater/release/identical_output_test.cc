// The release builder's outputs do not depend on how many threads build them:
// the same tree gives the same packet cuts, packet bytes, hash list and
// version file with one thread and with many, and the same bytes the
// single-threaded builder of earlier releases wrote (pinned as a digest).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tools/updater/release/release_builder.h"
#include "tools/updater/release/release_test_support.h"

namespace {

using namespace release_test;

// Text of words drawn from a small vocabulary: bzip2 shrinks it to about a
// third, at its usual speed (runs of one byte would take its slow path).
std::string wordText(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"norvane ", "level ",  "data ",   "sector ", "vertex ",
                                       "shader ",  "sound ",  "texture ", "map\n",   "entity ",
                                       "0x3f ",    "spawn ",  "bridge ",  "door ",   "key\n"};
  std::mt19937 gen(seed);
  std::string out;
  out.reserve(n + 16);
  while (out.size() < n) out += kWords[gen() % 15];
  out.resize(n);
  return out;
}

class IdenticalOutputTest : public ReleaseFixture {
 protected:
  // Many small files, empty ones, files whose compressed sizes sit around the
  // packet limit, executables (hashed unscrambled) and one 20 MiB file.
  void buildTree() {
    for (int i = 0; i < 150; ++i) {
      const std::string name = "small/d" + std::to_string(i % 7) + "/f" + std::to_string(i);
      writeFile(src() / name, i % 3 == 0 ? randomBytes(i * 37, i) : wordText(i * 61, i));
    }
    for (int i = 0; i < 6; ++i) writeFile(src() / ("empty/e" + std::to_string(i)), "");
    // Random bytes grow a little under bzip2: each of these crosses the limit
    // alone, or nearly so, and with its neighbours.
    const size_t nearLimit[] = {1040000, 1044500, 1048576, 520000, 528000, 2000};
    for (size_t i = 0; i < std::size(nearLimit); ++i)
      writeFile(src() / ("limit/l" + std::to_string(i)), randomBytes(nearLimit[i], 100 + i));
    writeFile(src() / "bin/Game.EXE", randomBytes(300000, 7));
    writeFile(src() / "bin/render.dll", wordText(200000, 8));
    writeFile(src() / "big/world.pak", wordText(20u << 20, 9));
  }

  // Changes for the next release: changed, new, removed and emptied files.
  void changeTree() {
    writeFile(src() / "small/d1/f1", "changed content");
    writeFile(src() / "limit/l2", randomBytes(1048576, 555));
    writeFile(src() / "new/added.txt", wordText(70000, 77));
    fs::remove(src() / "small/d3/f10");
    writeFile(src() / "small/d4/f11", "");
  }

  // Every output of releases 1..last, by file name, as bytes.
  std::map<std::string, std::string> outputs(int last) {
    std::map<std::string, std::string> files;
    for (int n = 1; n <= last; ++n) {
      const std::string r = std::to_string(n);
      files["hashes.r" + r + ".txt"] = readFile(dir_ / ("hashes.r" + r + ".txt"));
      std::string v = readFile(dir_ / ("version.r" + r + ".txt"));
      // The link line names this scratch directory; the digest must not.
      const std::string dir = dir_.string();
      for (size_t at; (at = v.find(dir)) != std::string::npos;) v.replace(at, dir.size(), "DIR");
      std::replace(v.begin(), v.end(), '\\', '/');  // the separator of the platform's paths
      files["version.r" + r + ".txt"] = v;
    }
    for (const auto& e : fs::directory_iterator(out()))
      files[e.path().filename().string()] = readFile(e.path());
    return files;
  }

  // Two releases of the tree with `threads` threads; `between` runs before
  // the second.
  std::map<std::string, std::string> twoReleases(const char* threads,
                                                 const std::function<void()>& between = {}) {
    fs::remove_all(src());
    fs::remove_all(out());
    fs::create_directories(out());
    buildTree();
    releaseOptions(1);
    options.threads = threads;
    EXPECT_TRUE(build()) << errorText();
    changeTree();
    if (between) between();
    releaseOptions(2);
    options.threads = threads;
    options.recut = true;  // every install packet afresh, as the earlier builder made them
    EXPECT_TRUE(build()) << errorText();
    return outputs(2);
  }
};

std::string digestOf(const std::map<std::string, std::string>& files) {
  std::string all;
  for (const auto& [name, bytes] : files) {
    all += name + '\n' + std::to_string(bytes.size()) + '\n';
    all += bytes;
  }
  return sha256Hex(all, false, "");
}

TEST_F(IdenticalOutputTest, ManyThreadsWriteWhatOneThreadWrites) {
  const std::map<std::string, std::string> one = twoReleases("1");
  const std::map<std::string, std::string> many = twoReleases("7");
  ASSERT_EQ(one.size(), many.size());
  for (const auto& [name, bytes] : one) {
    ASSERT_EQ(many.count(name), 1u) << name;
    EXPECT_TRUE(many.at(name) == bytes) << name << " differs";
  }
  // The cuts this tree makes: the 20 MiB file alone, files near the limit
  // alone or in pairs, the small files together.
  const WrittenVersion v = version(2);
  ASSERT_EQ(v.blocks.size(), 6u);
  EXPECT_EQ(v.blocks[0].files.size(), 11u) << "patch: changed, new and empty files";
  EXPECT_EQ(v.blocks[1].files, std::vector<std::string>{"big/world.pak"});
  EXPECT_EQ(v.blocks[4].files, (std::vector<std::string>{"limit/l3", "limit/l4"}));

  // Written by the single-threaded builder of earlier releases for this tree
  // (whose second release compressed every packet afresh, where this one
  // copies those of the first that it can).
  EXPECT_EQ(digestOf(one), "fb3f4a7fa30495becd766a74079833e4e896c1289140037f314bb0085387a563");
}

// Previous packets that are damaged (same size, one byte changed), missing or
// replaced by another packet are not copied: the release comes out the same.
TEST_F(IdenticalOutputTest, PreviousPacketsThatDoNotHoldTheFilesAreNotCopied) {
  const auto secondRelease = [](const std::map<std::string, std::string>& all) {
    std::map<std::string, std::string> second;
    for (const auto& [name, bytes] : all)
      if (name.find("r2") != std::string::npos) second[name] = bytes;
    return second;
  };
  const std::map<std::string, std::string> clean = secondRelease(twoReleases("3"));
  const std::map<std::string, std::string> damaged = secondRelease(twoReleases("3", [&] {
    std::string bytes = readFile(out() / "r1_install_1.gar");
    bytes[bytes.size() / 2] ^= 0x20;
    writeFile(out() / "r1_install_1.gar", bytes);
    fs::remove(out() / "r1_install_3.gar");
    writeFile(out() / "r1_install_5.gar", readFile(out() / "r1_install_4.gar"));
  }));
  ASSERT_EQ(clean.size(), damaged.size());
  for (const auto& [name, bytes] : clean) {
    ASSERT_EQ(damaged.count(name), 1u) << name;
    EXPECT_TRUE(damaged.at(name) == bytes) << name << " differs";
  }
}

}  // namespace
