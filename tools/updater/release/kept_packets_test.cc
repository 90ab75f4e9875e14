// A patch release keeps the install packets of earlier releases whose files
// are all unchanged, naming them at their existing addresses, and cuts only
// the rest into new ones; -recut makes every install packet afresh.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tools/updater/release/release_builder.h"
#include "tools/updater/release/release_test_support.h"

namespace {

using namespace release_test;

std::vector<std::string> namesOf(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.first);
  return names;
}

std::string fileName(int i) { return (i < 10 ? "f0" : "f") + std::to_string(i); }

class KeptPacketsTest : public ReleaseFixture {
 protected:
  // Twelve files of bytes bzip2 cannot shrink: three close an install packet,
  // so release 1 has r1_install_1 {f00 f01 f02} to r1_install_4 {f09 f10 f11}.
  void twelveFiles() {
    for (int i = 0; i < 12; ++i) writeFile(src() / fileName(i), randomBytes(400000, i));
  }
  void change(int i) { writeFile(src() / fileName(i), randomBytes(400000, 100 + i)); }

  // Release n; its summary.
  std::string release(int n, const char* threads = nullptr, bool recut = false) {
    releaseOptions(n);
    if (threads != nullptr) options.threads = threads;
    options.recut = recut;
    std::FILE* summary = std::tmpfile();
    EXPECT_TRUE(build(ReleaseReporting{summary, false})) << errorText();
    const std::string text = readBack(summary);
    return text;
  }

  static std::vector<std::string> urls(const WrittenVersion& v) {
    std::vector<std::string> out;
    for (const Block& b : v.blocks) out.push_back(b.url.substr(b.url.rfind('/') + 1));
    return out;
  }

  // The block of `v` for the packet file `file`.
  static const Block& block(const WrittenVersion& v, const std::string& file) {
    for (const Block& b : v.blocks)
      if (b.url.ends_with("/" + file)) return b;
    ADD_FAILURE() << "no block for " << file;
    return v.blocks.front();
  }
};

TEST_F(KeptPacketsTest, UnchangedPacketsAreKeptWhereTheyAreAlongAChain) {
  twelveFiles();
  release(1);
  const WrittenVersion one = version(1);
  const std::string r1install1 = readFile(out() / "r1_install_1.gar");

  change(4);
  const std::string summary2 = release(2);
  const WrittenVersion two = version(2);
  EXPECT_EQ(urls(two), (std::vector<std::string>{"r2_patch.gar", "r1_install_1.gar",
                                                 "r1_install_3.gar", "r1_install_4.gar",
                                                 "r2_install_1.gar"}));
  // Kept blocks are those of release 1: address, size, hash and files.
  for (int k : {1, 3, 4}) {
    const std::string file = "r1_install_" + std::to_string(k) + ".gar";
    const Block& now = block(two, file);
    const Block& then = block(one, file);
    EXPECT_EQ(now.url, then.url);
    EXPECT_EQ(now.size, then.size);
    EXPECT_EQ(now.hash, then.hash);
    EXPECT_EQ(now.files, then.files);
  }
  EXPECT_EQ(block(two, "r2_install_1.gar").files, (std::vector<std::string>{"f03", "f05"}));
  EXPECT_EQ(namesOf(packet(2, "install_1.gar")), (std::vector<std::string>{"f03", "f05"}));
  EXPECT_FALSE(fs::exists(out() / "r2_install_2.gar"));
  EXPECT_TRUE(readFile(out() / "r1_install_1.gar") == r1install1) << "a kept packet is not touched";
  EXPECT_NE(summary2.find("packet r1_install_3.gar: " +
                          std::to_string(block(one, "r1_install_3.gar").size) +
                          " bytes, 3 files, kept\n"),
            std::string::npos)
      << summary2;
  EXPECT_NE(summary2.find("packet r2_install_1.gar: " +
                          std::to_string(block(two, "r2_install_1.gar").size) + " bytes, 2 files\n"),
            std::string::npos)
      << summary2;
  EXPECT_NE(summary2.find("packets: 2 written, "), std::string::npos) << summary2;
  EXPECT_NE(summary2.find(" MiB; 3 kept, "), std::string::npos) << summary2;

  // Release 3 keeps packets of both earlier releases; the file patched in
  // release 2 is in no install packet yet and is cut with the rest.
  change(9);
  release(3);
  const WrittenVersion three = version(3);
  EXPECT_EQ(urls(three), (std::vector<std::string>{"r3_patch.gar", "r1_install_1.gar",
                                                   "r1_install_3.gar", "r2_install_1.gar",
                                                   "r3_install_1.gar"}));
  EXPECT_EQ(block(three, "r3_install_1.gar").files,
            (std::vector<std::string>{"f04", "f10", "f11"}));

  // The hash lists and everything but the install packets are those of -recut.
  const std::string hashes = readFile(dir_ / "hashes.r3.txt");
  release(3, nullptr, true);
  EXPECT_TRUE(readFile(dir_ / "hashes.r3.txt") == hashes);
  EXPECT_EQ(version(3).blocks[0].hash, three.blocks[0].hash);
  EXPECT_EQ(urls(version(3)),
            (std::vector<std::string>{"r3_patch.gar", "r3_install_1.gar", "r3_install_2.gar",
                                      "r3_install_3.gar", "r3_install_4.gar"}));
}

// A packet whose files are all unchanged but whose file is not what its block
// says is not kept: the run says so and cuts its files afresh.
TEST_F(KeptPacketsTest, AKeptPacketThatIsGoneOrDamagedIsCutAfresh) {
  struct Case {
    const char* what;
    void (*damage)(const fs::path&);
    const char* why;
  } cases[] = {
      {"deleted", [](const fs::path& p) { fs::remove(p); }, "it is not in the target directory"},
      {"cut short", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 1); },
       "its file has another size than its block says"},
      {"another head", [](const fs::path& p) {
         std::string bytes = readFile(p);
         bytes[0] ^= 1;
         writeFile(p, bytes);
       },
       "its file does not hold these files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(src());
    fs::remove_all(out());
    fs::create_directories(out());
    twelveFiles();
    release(1);
    change(4);
    c.damage(out() / "r1_install_3.gar");
    const std::string summary = release(2);
    EXPECT_NE(summary.find(std::string("packet r1_install_3.gar not kept: ") + c.why +
                           "; its 3 files go into new install packets\n"),
              std::string::npos)
        << summary;
    const WrittenVersion two = version(2);
    EXPECT_EQ(urls(two), (std::vector<std::string>{"r2_patch.gar", "r1_install_1.gar",
                                                   "r1_install_4.gar", "r2_install_1.gar",
                                                   "r2_install_2.gar"}));
    EXPECT_EQ(block(two, "r2_install_1.gar").files,
              (std::vector<std::string>{"f03", "f05", "f06"}));
    EXPECT_EQ(namesOf(packet(2, "install_2.gar")), (std::vector<std::string>{"f07", "f08"}));
  }
}

// Every output is the same for any thread count, with kept packets and with
// -recut; -recut after a release that kept packets makes what it makes
// without any earlier packet at hand.
TEST_F(KeptPacketsTest, OutputsDoNotDependOnThreadsInEitherMode) {
  const auto chain = [&](const char* threads) {
    fs::remove_all(src());
    fs::remove_all(out());
    fs::create_directories(out());
    twelveFiles();
    release(1, threads);
    change(4);
    change(7);
    release(2, threads);
    change(0);
    std::map<std::string, std::string> files;
    for (bool recut : {false, true}) {
      release(3, threads, recut);
      const std::string mode = recut ? "recut " : "kept ";
      files[mode + "hashes"] = readFile(dir_ / "hashes.r3.txt");
      files[mode + "version"] = readFile(dir_ / "version.r3.txt");
      for (const auto& e : fs::directory_iterator(out()))
        if (e.path().filename().string().rfind("r3_", 0) == 0)
          files[mode + e.path().filename().string()] = readFile(e.path());
    }
    return files;
  };
  const auto one = chain("1");
  EXPECT_TRUE(chain("5") == one);
  EXPECT_NE(one.at("kept version").find("/r1_install_4.gar "), std::string::npos);
  // Release 3 with -recut and no earlier packet at hand: the same bytes.
  const auto fresh = [&] {
    fs::remove_all(src());
    fs::remove_all(out());
    fs::create_directories(out());
    twelveFiles();
    release(1);
    change(4);
    change(7);
    release(2);
    change(0);
    for (const auto& e : fs::directory_iterator(out())) fs::remove(e.path());
    release(3, "3", true);
    std::map<std::string, std::string> files;
    files["recut hashes"] = readFile(dir_ / "hashes.r3.txt");
    files["recut version"] = readFile(dir_ / "version.r3.txt");
    for (const auto& e : fs::directory_iterator(out()))
      files["recut " + e.path().filename().string()] = readFile(e.path());
    return files;
  }();
  for (const auto& [name, bytes] : fresh) {
    ASSERT_EQ(one.count(name), 1u) << name;
    EXPECT_TRUE(one.at(name) == bytes) << name;
  }
}

}  // namespace
