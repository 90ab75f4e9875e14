// What the release command writes, read by the client's own parser and
// installer: the version files parse, every packet installs against its
// block, and afterwards every block counts as current.
#include <gtest/gtest.h>

#include "tools/updater/engine/paket_install.h"
#include "tools/updater/engine/pending_packets.h"
#include "tools/updater/release/release_builder.h"
#include "tools/updater/release/release_test_support.h"

namespace {

using namespace release_test;

// Runs from inside an install directory and plays the client there: parse() reads a version file
// against what is installed so far, and install() unpacks one packet into it, so the order of
// these calls decides which packets count as pending.
class ClientAcceptanceTest : public ReleaseFixture {
 protected:
  void SetUp() override {
    ReleaseFixture::SetUp();
    previous_ = fs::current_path();
    fs::create_directories(dir_ / "install");
    fs::current_path(dir_ / "install");  // the client works in its installation directory
  }
  void TearDown() override {
    // The working directory belongs to the whole process, so it is put back before the base class
    // tears down; later tests would otherwise start inside the install directory.
    fs::current_path(previous_);
    ReleaseFixture::TearDown();
  }

  VersionFile parse(int n) {
    std::string text = readFile(dir_ / ("version.r" + std::to_string(n) + ".txt"));
    VersionFile v = parseVersionFile(text.data());
    EXPECT_FALSE(v.bad) << Du3::NarrowText(v.errorText);
    return v;
  }

  // A failed size check ends just this call, not the test, so a packet of the wrong length is
  // reported and not unpacked.
  void install(const Paket& paket) {
    const std::string file = fileNameOf(paket.url);
    std::string bytes = readFile(out() / file);
    ASSERT_EQ(static_cast<int32_t>(bytes.size()), paket.size) << file;
    // The packet's own file name is the scrambling key; the unpacker needs the plain bytes.
    scramble(bytes.data(), bytes.size(), file);
    const Du3::Status status =
        unpackPaket(run_, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size(), &paket);
    EXPECT_TRUE(status.ok()) << file << ": " << Du3::NarrowText(status.text());
  }

  static std::vector<int32_t> indexes(const std::vector<Paket>& pakets) {
    std::vector<int32_t> out;
    for (const Paket& p : pakets) out.push_back(p.index);
    return out;
  }

  fs::path previous_;
};

TEST_F(ClientAcceptanceTest, FirstReleaseThenPatch) {
  writeFile(src() / "README", "one");
  writeFile(src() / "bin/Game.EXE", "MZ one");
  writeFile(src() / "data/level.dat", randomBytes(700000, 3));
  writeFile(src() / "data/more.dat", randomBytes(700000, 4));
  writeFile(src() / "data/empty.dat", "");
  writeFile(src() / "data/zz.dat", randomBytes(100000, 5));  // past the cut: install_2
  writeFile(src() / ".settings", "dot");
  releaseOptions(1);
  options.old_version = "../version.r0.txt";
  ASSERT_TRUE(build()) << errorText();

  VersionFile one = parse(1);
  EXPECT_EQ(one.updateNumber, 0);
  EXPECT_EQ(one.previousVersion, "");
  EXPECT_EQ(one.updaterFileName, "updater.exe");
  EXPECT_EQ(indexes(one.currentPakets), std::vector<int32_t>{0}) << "the empty patch packet";
  EXPECT_EQ(indexes(one.pendingPakets), (std::vector<int32_t>{1, 2}));
  for (const Paket& p : one.pendingPakets) install(p);
  // Installed data files stay scrambled under their name in the tree, so the expected bytes are
  // scrambled the same way; the executable checked next is stored plain.
  EXPECT_EQ(readFile("data/level.dat"), [] {
    std::string s = randomBytes(700000, 3);
    scramble(s.data(), s.size(), "data/level.dat");
    return s;
  }());
  EXPECT_EQ(readFile("bin/Game.EXE"), "MZ one");
  // Parsed again because `one` still holds the lists as they stood before the installs.
  one = parse(1);
  EXPECT_TRUE(one.pendingPakets.empty()) << "installed release 1 is current";

  writeFile(src() / "README", "two");
  writeFile(src() / "bin/Game.EXE", "MZ two");
  writeFile(src() / "new/file.txt", "new");
  releaseOptions(2);
  options.old_version = "../version.r1.txt";
  ASSERT_TRUE(build()) << errorText();

  VersionFile two = parse(2);
  EXPECT_EQ(two.updateNumber, 1);
  EXPECT_EQ(two.previousVersion, "../version.r1.txt.enc");
  ASSERT_EQ(indexes(two.pendingPakets), std::vector<int32_t>{0});
  // data/empty.dat did not change but is listed: the patch carries empty files along with changed
  // and new ones.
  EXPECT_EQ(two.pendingPakets[0].files,
            (std::vector<std::string>{"README", "bin/Game.EXE", "data/empty.dat", "new/file.txt"}));
  // A client on release 1 needs the patch alone; neither install packet is fetched again.
  EXPECT_EQ(indexes(two.currentPakets), (std::vector<int32_t>{1, 2}));
  install(two.pendingPakets[0]);
  EXPECT_EQ(readFile("bin/Game.EXE"), "MZ two");
  two = parse(2);
  EXPECT_TRUE(two.pendingPakets.empty()) << "release 2 is current once its patch is in";
}

}  // namespace
