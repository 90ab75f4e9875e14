/*
 * Runs whole releases over small source trees and compares the hash list, version file and packets
 * they write with expected values. A test writes files below src(), calls releaseOptions(n),
 * adjusts single options, calls build() and reads the results back through hashLines, version and
 * packet. Releases chain through files: release 2 reads the hashes.r1.txt and version.r1.txt that
 * release 1 left, so the order of builds within a test matters. errorText and status_ speak for
 * the latest build. The helpers of the release (hashing, listing, folding digests, walking the
 * tree) are also called directly, without a build.
 */
#include "tools/updater/release/release_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tools/updater/release/release_test_support.h"

namespace {

using namespace release_test;

// Drops the order of the packed files and keeps one entry per name, the first; a check on order or
// repeats has to go through namesOf or the plain vector.
std::map<std::string, std::string> asMap(
    const std::vector<std::pair<std::string, std::string>>& v) {
  return std::map<std::string, std::string>(v.begin(), v.end());
}

// Keeps packet order and repeated names, so the result can be compared directly with the file list
// of a version block.
std::vector<std::string> namesOf(const std::vector<std::pair<std::string, std::string>>& v) {
  std::vector<std::string> names;
  for (const auto& f : v) names.push_back(f.first);
  return names;
}

class ReleaseBuilderTest : public ReleaseFixture {
 protected:
  // A small tree: data files, an executable in capitals, an empty file, a dot
  // file (taken) and dot directories (skipped).
  void smallTree() {
    writeFile(src() / "README", "read me\n");
    writeFile(src() / "data/level.dat", "level one");
    // The capitals make sure that the extension is matched without regard to case: a
    // case-sensitive match would scramble this file before hashing, and the hash expected for it
    // would differ.
    writeFile(src() / "tools/Setup.EXE", "MZ setup");
    writeFile(src() / "empty.txt", "");
    writeFile(src() / ".profile", "dot file");
    writeFile(src() / ".git/config", "never listed");
    writeFile(src() / "data/.cache/tmp", "never listed");
  }
};

// In a first release no entry counts as changed, so the patch packet stays empty and the five
// listed files all travel in one install packet, being far below the limit.
TEST_F(ReleaseBuilderTest, FirstReleasePutsEverythingIntoInstallPackets) {
  smallTree();
  releaseOptions(1);
  ASSERT_TRUE(build()) << errorText();

  // Scan order: byte order of names, directories walked where they stand.
  const std::vector<std::string> expectedNames = {".profile", "README", "data/level.dat",
                                                  "empty.txt", "tools/Setup.EXE"};
  // Each line is the hash, a blank and the name. Data files are hashed in scrambled form with
  // their own relative name as key, so the name given to sha256Hex must be the listed one; the
  // executable is hashed as it is, and the empty file has "0".
  EXPECT_EQ(hashLines(1), (std::vector<std::string>{
                              sha256Hex("dot file", true, ".profile") + " .profile",
                              sha256Hex("read me\n", true, "README") + " README",
                              sha256Hex("level one", true, "data/level.dat") + " data/level.dat",
                              "0 empty.txt",
                              sha256Hex("MZ setup", false, "") + " tools/Setup.EXE",
                          }));

  // The third header line is "0" for this first release; the following test sees "1" and "2" for
  // the next two. The last two lines stay empty here.
  const WrittenVersion v = version(1);
  EXPECT_EQ(v.header,
            (std::vector<std::string>{"MagicVersionFile",
                                      std::string(64, 'e') + " host/dl/updater.exe", "0", "", ""}));
  // Block 0 is the patch packet, and it is listed and written even when it holds no file. Its
  // combined hash is then 64 zeros, while its size is that of the archive on disk.
  ASSERT_EQ(v.blocks.size(), 2u);
  EXPECT_EQ(v.blocks[0].url, "127.0.0.1/dl/r1_patch.gar");
  EXPECT_EQ(v.blocks[0].hash, std::string(64, '0'));
  EXPECT_TRUE(v.blocks[0].files.empty());
  EXPECT_EQ(v.blocks[0].size, fs::file_size(out() / "r1_patch.gar"));
  EXPECT_TRUE(packet(1, "patch.gar").empty());

  // Install packets are numbered from 1 and follow the patch block, so packet install_i is
  // described by blocks[i].
  EXPECT_EQ(v.blocks[1].url, "127.0.0.1/dl/r1_install_1.gar");
  EXPECT_EQ(v.blocks[1].files, expectedNames);
  EXPECT_EQ(v.blocks[1].size, fs::file_size(out() / "r1_install_1.gar"));
  EXPECT_EQ(asMap(packet(1, "install_1.gar")),
            (std::map<std::string, std::string>{{".profile", "dot file"},
                                                {"README", "read me\n"},
                                                {"data/level.dat", "level one"},
                                                {"empty.txt", ""},
                                                {"tools/Setup.EXE", "MZ setup"}}));

  // The combined hash is the XOR of the listed hashes; "0" adds nothing.
  uint8_t acc[kPaketAccumulatorSize] = {};
  // The text before the first blank is the hash. "0" is a single digit and makes no pair, so the
  // empty file leaves the accumulator alone. XOR does not depend on order, so list order and
  // packet order give the same result.
  for (const std::string& line : hashLines(1)) xorDigestText(acc, line.substr(0, line.find(' ')));
  EXPECT_EQ(v.blocks[1].hash, digestToHex(acc));
  std::vector<std::string> written;
  for (const auto& e : fs::directory_iterator(out()))
    written.push_back(e.path().filename().string());
  // A directory iterator gives no particular order, hence the sort. The exact comparison also
  // shows that no other file is left beside the two packets.
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"r1_install_1.gar", "r1_patch.gar"}));
}

// Covers how a previous list steers the next release: unchanged files go to install packets,
// changed and new ones to the patch, and missing ones drop out.
TEST_F(ReleaseBuilderTest, NextReleaseSortsChangedNewMissingAndEmptyFiles) {
  smallTree();
  releaseOptions(1);
  ASSERT_TRUE(build()) << errorText();

  writeFile(src() / "README", "read me again\n");  // changed
  fs::remove(src() / "data/level.dat");            // missing
  writeFile(src() / "data/new.dat", "brand new");  // new
  releaseOptions(2);
  ASSERT_TRUE(build()) << errorText();

  // Lines of the previous list keep their place; the dropped empty file comes
  // back through the scan, after them.
  const std::vector<std::string> one = hashLines(1), two = hashLines(2);
  // Traced from the first list: one[0] stays, README keeps its place with a new hash, one[2]
  // (data/level.dat) is gone, one[3] (the empty file) is dropped, and one[4] stays. The scan then
  // adds what is not listed yet, in its own order: data/new.dat before empty.txt.
  EXPECT_EQ(two, (std::vector<std::string>{
                     one[0],  // .profile, unchanged
                     sha256Hex("read me again\n", true, "README") + " README",
                     one[4],  // tools/Setup.EXE, unchanged
                     sha256Hex("brand new", true, "data/new.dat") + " data/new.dat",
                     "0 empty.txt",
                 }));

  const WrittenVersion v = version(2);
  EXPECT_EQ(v.header[2], "1");
  // The fourth header line is the path of the previous version file with ".enc" appended; it was
  // empty in the first release.
  EXPECT_EQ(v.header[3], (dir_ / "version.r1.txt").string() + ".enc");
  EXPECT_EQ(v.header[4], "");
  ASSERT_EQ(v.blocks.size(), 2u);
  EXPECT_EQ(v.blocks[0].url, "127.0.0.1/dl/r2_patch.gar");
  // The patch follows the order of the new hash list, not that of the tree, and leaves out the
  // unchanged .profile and tools/Setup.EXE.
  EXPECT_EQ(v.blocks[0].files, (std::vector<std::string>{"README", "data/new.dat", "empty.txt"}));
  EXPECT_EQ(asMap(packet(2, "patch.gar")),
            (std::map<std::string, std::string>{
                {"README", "read me again\n"}, {"data/new.dat", "brand new"}, {"empty.txt", ""}}));
  EXPECT_EQ(v.blocks[1].files, (std::vector<std::string>{".profile", "tools/Setup.EXE"}));
  EXPECT_EQ(namesOf(packet(2, "install_1.gar")), v.blocks[1].files);

  // Third release over an unchanged tree: only the empty file is "changed".
  releaseOptions(3);
  ASSERT_TRUE(build()) << errorText();
  const WrittenVersion v3 = version(3);
  EXPECT_EQ(v3.header[2], "2");
  EXPECT_EQ(v3.blocks[0].files, std::vector<std::string>{"empty.txt"});
  // A patch that lists a file can still have an all-zero hash: the only entry has the hash text
  // "0", which folds to nothing.
  EXPECT_EQ(v3.blocks[0].hash, std::string(64, '0'));
}

// Without a readable previous list the scan finds all five files and marks them as changed. This
// is not a first release, so the mark holds and everything lands in the patch.
TEST_F(ReleaseBuilderTest, UnreadablePreviousListMakesEveryFileNew) {
  smallTree();
  releaseOptions(2);  // hashes.r1.txt does not exist; version.r1.txt neither
  // A missing hash list is tolerated but an unreadable previous version file is an error, so one
  // has to be put in place for the build to succeed.
  fs::copy_file(dir_ / "version.r0.txt", dir_ / "version.r1.txt");
  ASSERT_TRUE(build()) << errorText();
  const WrittenVersion v = version(2);
  EXPECT_EQ(v.header[2], "1");
  ASSERT_EQ(v.blocks.size(), 1u) << "no install packet when every file is new";
  EXPECT_EQ(v.blocks[0].files.size(), 5u);
}

// A packet closes only after the file that takes it over the limit of 1048576 bytes, so that file
// still belongs to it and packets may exceed the limit.
TEST_F(ReleaseBuilderTest, InstallPacketsCloseAtTheLimitWithTheCrossingFile) {
  // Random bytes grow a little under bzip2: four 300000-byte files pass
  // 1 MiB, three do not. A 1.2 MB file passes it alone.
  writeFile(src() / "0big", randomBytes(1200000, 1));
  // The files have the seeds 11 to 15, so their contents differ. In name order "0big" comes before
  // "a1" and closes its packet alone; a1 to a3 make about 900000 bytes, a4 brings that to about
  // 1200000 and closes the second, and a5 is left for the third.
  for (int i = 1; i <= 5; ++i)
    writeFile(src() / ("a" + std::to_string(i)), randomBytes(300000, 10 + i));
  releaseOptions(1);
  ASSERT_TRUE(build()) << errorText();
  const WrittenVersion v = version(1);
  ASSERT_EQ(v.blocks.size(), 4u);
  EXPECT_TRUE(v.blocks[0].files.empty());
  EXPECT_EQ(v.blocks[1].files, std::vector<std::string>{"0big"});
  EXPECT_EQ(v.blocks[2].files, (std::vector<std::string>{"a1", "a2", "a3", "a4"}));
  EXPECT_EQ(v.blocks[3].files, std::vector<std::string>{"a5"});
  EXPECT_EQ(v.blocks[3].url, "127.0.0.1/dl/r1_install_3.gar");
  for (int i = 1; i <= 3; ++i) {
    const std::string name = "install_" + std::to_string(i) + ".gar";
    EXPECT_EQ(namesOf(packet(1, name)), v.blocks[i].files);
    EXPECT_EQ(v.blocks[i].size, fs::file_size(out() / ("r1_" + name)));
  }
  // Seed 13 is that of a3 (10 + 3); the content must come back whole from the middle of a packet
  // that holds four files.
  EXPECT_EQ(asMap(packet(1, "install_2.gar"))["a3"], randomBytes(300000, 13));
}

// The hash has to match what the client has on disk, so it depends on the name as well as on the
// bytes.
TEST_F(ReleaseBuilderTest, HashesFollowTheInstalledForm) {
  writeFile(src() / "tools/Setup.EXE", "exe bytes");
  writeFile(src() / "lib/x.Dll", "dll bytes");
  writeFile(src() / "data/level.dat", "level");
  writeFile(src() / "README", "readme");
  writeFile(src() / "empty", "");
  const std::string s = src().string() + "/";
  EXPECT_EQ(hashReleaseFile("tools/Setup.EXE", s + "tools/Setup.EXE"),
            sha256Hex("exe bytes", false, ""));
  EXPECT_EQ(hashReleaseFile("lib/x.Dll", s + "lib/x.Dll"), sha256Hex("dll bytes", false, ""));
  EXPECT_EQ(hashReleaseFile("data/level.dat", s + "data/level.dat"),
            sha256Hex("level", true, "data/level.dat"));
  EXPECT_EQ(hashReleaseFile("README", s + "README"), sha256Hex("readme", true, "README"));
  // Guards the check before it: if scrambling changed nothing, both forms would agree and the
  // expected values would prove little.
  EXPECT_NE(hashReleaseFile("README", s + "README"), sha256Hex("readme", false, ""));
  // An empty file, a missing one and a directory all give "0", so a caller cannot tell them apart
  // by the hash text.
  EXPECT_EQ(hashReleaseFile("empty", s + "empty"), "0");
  EXPECT_EQ(hashReleaseFile("gone", s + "gone"), "0");
  EXPECT_EQ(hashReleaseFile("data", s + "data"), "0");  // a directory
  EXPECT_EQ(fileSize(s + "README"), 6u);
  EXPECT_EQ(fileSize(s + "gone"), 0u);
  EXPECT_EQ(fileSize(s + "data"), 0u);
}

// The first entry with a name wins: the second "a" changes neither the hash, the size nor the mark
// of the one already there.
TEST(ReleaseList, EntriesAreUniqueAndNeverChangedInAFirstRelease) {
  ReleaseList list;
  addReleaseEntry(&list, "h1", "a", true, 1);
  addReleaseEntry(&list, "h2", "a", false, 2);  // same name: ignored
  addReleaseEntry(&list, "h3", "A", false, 3);  // names compare with case
  ASSERT_EQ(list.entries.size(), 2u);
  EXPECT_EQ(list.entries[0].hash, "h1");
  EXPECT_TRUE(list.entries[0].changed);
  EXPECT_EQ(list.entries[1].name, "A");

  ReleaseList first;
  // The flag has to be set before entries are added, because the changed mark is settled when an
  // entry is added.
  first.firstRelease = true;
  addReleaseEntry(&first, "h", "a", true, 1);
  EXPECT_FALSE(first.entries[0].changed);
}

// The accumulator carries over from call to call, so each expectation below builds on the folds
// before it.
TEST(XorDigestText, FoldsHexPairsFromTheFirstByte) {
  uint8_t acc[kPaketAccumulatorSize] = {};
  xorDigestText(acc, "0");
  EXPECT_EQ(digestToHex(acc), std::string(64, '0'));
  // Byte 0 becomes ff and then ff XOR 0f = f0; byte 1 becomes 01 and then 01 XOR 03 = 02.
  xorDigestText(acc, "ff01");
  xorDigestText(acc, "0f03");
  EXPECT_EQ(acc[0], 0xf0);
  EXPECT_EQ(acc[1], 0x02);
  // The pair "ab" turns f0 into 5b; byte 1 keeps 02 because the "1" has no partner.
  xorDigestText(acc, "ab1");  // the lone last digit gives nothing
  EXPECT_EQ(acc[0], 0x5b);
  EXPECT_EQ(acc[1], 0x02);
  // 100 digits are 50 pairs, ten more than the accumulator holds; the fold must stop after byte
  // 39, which goes from 00 to ff.
  xorDigestText(acc, std::string(100, 'f'));  // at most 40 pairs
  EXPECT_EQ(acc[39], 0xff);
}

// The release stops before writing anything.
class RefusedReleaseTest : public ReleaseFixture {
 protected:
  // Builds with the current options and expects the exact message and no output. The paths looked
  // at are those of release 1, so the caller must have called releaseOptions(1), and out() must be
  // empty with no r1 lists left from an earlier successful build.
  void expectRefused(const std::string& message) {
    EXPECT_FALSE(build());
    EXPECT_EQ(errorText(), message);
    // The code follows from the start of the message: option errors are kInvalidOption, and the
    // other refusals checked here are kRefused.
    EXPECT_EQ(status_.code(), message.rfind("Option Error", 0) == 0
                                  ? Du3::StatusCode::kInvalidOption
                                  : Du3::StatusCode::kRefused);
    EXPECT_FALSE(fs::exists(dir_ / "hashes.r1.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "version.r1.txt"));
    EXPECT_TRUE(fs::is_empty(out()));
  }
};

// One file that cannot be carried refuses the whole release, even though fine.dat beside it is
// acceptable. A blank counts in a directory name too, as in "sub dir/a".
TEST_F(RefusedReleaseTest, FilesThatNoReleaseCanCarry) {
  const std::string s = src().string() + "/";
  const std::string longName = "dir/" + std::string(119, 'n');  // 123 bytes
  struct Case {
    std::string name;
    std::string message;
  } cases[] = {
      {"my file.dat",
       "File Error: file name with a blank cannot be listed in a hash list '" + s + "my file.dat'"},
      {"sub dir/a",
       "File Error: file name with a blank cannot be listed in a hash list '" + s + "sub dir/a'"},
      {longName, "File Error: file name longer than 122 bytes '" + longName + "'"},
      {"bad\\name", "File Error: file name that no client would install 'bad\\name'"},
      {"line\nbreak", "File Error: file name that no client would install 'line\nbreak'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tree is emptied for each case; otherwise the bad file of the case before could be the
    // one reported.
    fs::remove_all(src());
    writeFile(src() / "fine.dat", "ok");
    writeFile(src() / c.name, "x");
    releaseOptions(1);
    expectRefused(c.message);
  }
  // 122 bytes still travel.
  fs::remove_all(src());
  writeFile(src() / ("dir/" + std::string(118, 'n')), "x");
  releaseOptions(1);
  EXPECT_TRUE(build()) << errorText();
}

TEST_F(RefusedReleaseTest, FileOfFourGibibytes) {
  writeFile(src() / "huge.bin", "");
  std::error_code ec;
  // 2^32 bytes is the first size that a 32-bit size field cannot hold. The error code overload
  // lets a file system that refuses such a file skip the test instead of throwing.
  fs::resize_file(src() / "huge.bin", uint64_t{1} << 32, ec);  // sparse: nothing is read
  if (ec) GTEST_SKIP() << "no sparse files here";
  releaseOptions(1);
  expectRefused("File Error: file of 4 GiB or more '" + src().string() +
                "/huge.bin' (packets carry files under 4 GiB; larger ones need the chunk store of "
                "delta updates)");
  // Reports 0 instead of a truncated value, the same answer as for a file that cannot be examined.
  EXPECT_EQ(fileSize((src() / "huge.bin").string()), 0u);
}

TEST_F(RefusedReleaseTest, EmptySourceOrTargetWouldBeTheRoot) {
  writeFile(src() / "a", "x");
  for (const char* value : {"/", "\\", ""}) {
    releaseOptions(1);
    options.source = value;
    expectRefused("Option Error: -source names no directory (an empty value would be the root)");
    // Restores a valid source first; otherwise the bad source set above would remain beside the
    // bad target.
    releaseOptions(1);
    options.target = value;
    expectRefused("Option Error: -target names no directory (an empty value would be the root)");
  }
}

TEST_F(RefusedReleaseTest, TagsAndUrlsThatNoClientCouldFollow) {
  writeFile(src() / "a", "x");
  // The tag becomes part of the packet file name and of its URL, so separators are refused; the
  // carriage return shows that "blank" covers more than the space character.
  for (const char* tag : {"r 1", "r/1", "r\\1", "r1\r"}) {
    releaseOptions(1);
    options.tag = tag;
    expectRefused(std::string("Option Error: -tag must not contain a blank, a slash or a "
                              "backslash '") +
                  tag + "'");
  }
  for (const char* url : {"host/a b", "host/dl\n"}) {
    releaseOptions(1);
    options.url = url;
    expectRefused(std::string("Option Error: -url must not contain a blank '") + url + "'");
  }
  releaseOptions(1);
  options.tag = "";  // packets named "_patch.gar": odd but sound
  // Unlike the tag, the URL may contain slashes and a port. The packet URL is the base, a slash,
  // the tag and "_patch.gar", which with an empty tag gives ".../b/_patch.gar".
  options.url = "host:8080/a/b";
  EXPECT_TRUE(build()) << errorText();
  EXPECT_EQ(version(1).blocks[0].url, "host:8080/a/b/_patch.gar");
}

// A link to a file outside the tree would publish that file; links within the
// tree are packed with what they point to.
TEST_F(RefusedReleaseTest, LinksLeadingOutOfTheTree) {
  writeFile(dir_ / "secret.pem", "private key");
  writeFile(dir_ / "elsewhere/data.bin", "outside data");
  writeFile(src() / "real/level.dat", "level");
  std::error_code ec;
  fs::create_symlink(src() / "real/level.dat", src() / "inside.dat", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here";
  // A relative link that climbs out and comes back in stays inside.
  fs::create_symlink("../src/real/level.dat", src() / "roundabout.dat");

  releaseOptions(1);
  ASSERT_TRUE(build()) << errorText();
  const std::vector<std::pair<std::string, std::string>> packed = packet(1, "install_1.gar");
  // Both links are listed under their own names and carry the content of their target, so the same
  // bytes are packed three times.
  EXPECT_EQ(
      packed,
      (std::vector<std::pair<std::string, std::string>>{
          {"inside.dat", "level"}, {"real/level.dat", "level"}, {"roundabout.dat", "level"}}));

  // An absolute link and a relative one. The relative link is resolved from its own directory,
  // real, so its two steps up leave the source tree.
  for (const fs::path& outside : {dir_ / "secret.pem", fs::path("../../secret.pem")}) {
    SCOPED_TRACE(outside.string());
    // The successful build above, and the rules of expectRefused, make it necessary to clear the
    // packets and both r1 files first.
    fs::remove_all(out());
    fs::create_directories(out());
    fs::remove(dir_ / "hashes.r1.txt");
    fs::remove(dir_ / "version.r1.txt");
    fs::create_symlink(outside, src() / "real/key.pem");
    releaseOptions(1);
    expectRefused("File Error: file link leading out of the source tree '" + src().string() +
                  "/real/key.pem'");
    // Frees the name for the next link, and keeps this link from being the cause of the refusal
    // expected further down.
    fs::remove(src() / "real/key.pem");
  }

  // A name of the previous hash list may pass through a linked directory,
  // which the walk itself never enters.
  fs::create_symlink(dir_ / "elsewhere", src() / "linked");
  releaseOptions(2);
  fs::copy_file(dir_ / "version.r0.txt", dir_ / "version.r1.txt",
                fs::copy_options::overwrite_existing);
  // The walk would pass over the linked directory, so only this line brings the outside file into
  // the release. The refusal therefore shows that names from the previous list are checked as
  // well.
  writeFile(*options.old_hashes, "1234 linked/data.bin\r\n");
  EXPECT_FALSE(build());
  EXPECT_EQ(errorText(), "File Error: file link leading out of the source tree '" + src().string() +
                             "/linked/data.bin'");
  EXPECT_FALSE(fs::exists(dir_ / "hashes.r2.txt"));
}

TEST_F(RefusedReleaseTest, ThreadCounts) {
  writeFile(src() / "a", "x");
  // The whole text must be a number in range: "2x" is not read as 2, and 257 is one above
  // kMaxReleaseThreads. The refused values run before the accepted ones because a successful build
  // leaves the outputs that expectRefused requires to be absent.
  for (const char* value : {"0", "", "-1", "x", "2x", "257", "1000"}) {
    releaseOptions(1);
    options.threads = value;
    expectRefused(std::string("Option Error: -threads must be a number from 1 to 256 '") + value +
                  "'");
  }
  // With a single file in the tree, 256 threads also covers having far more threads than work.
  // Each round overwrites the outputs of the one before.
  for (const char* value : {"1", "3", "256"}) {
    releaseOptions(1);
    options.threads = value;
    EXPECT_TRUE(build()) << errorText();
  }
}

// Lines are counted from 1, and a line that is empty or only blanks is an error, not skipped. A
// '%' in a message stands for the path of the list, which is known only once the options are set.
TEST_F(RefusedReleaseTest, SyntaxErrorsOfThePreviousHashList) {
  writeFile(src() / "a", "x");
  struct Case {
    std::string list;
    std::string message;
  } cases[] = {
      {"0 a\r\n1234 b\r\n\r\n", "Syntax Error: no hash found in old_hashes '%' at line 3"},
      {"0 a\r\n   \r\n", "Syntax Error: no hash found in old_hashes '%' at line 2"},
      {"0 a\r\n1234\r\n0 b\r\n", "Syntax Error: no filename found in old_hashes '%' at line 2"},
      {"1234 ../outside\r\n", "File Error: file name that no client would install '../outside'"},
  };
  // Outputs of release 2 are the ones that must be absent here, so expectRefused, which looks for
  // those of release 1, does not fit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    releaseOptions(2);
    fs::copy_file(dir_ / "version.r0.txt", dir_ / "version.r1.txt",
                  fs::copy_options::overwrite_existing);
    writeFile(*options.old_hashes, c.list);
    std::string message = c.message;
    const size_t mark = message.find('%');
    if (mark != std::string::npos) message.replace(mark, 1, *options.old_hashes);
    EXPECT_FALSE(build());
    EXPECT_EQ(errorText(), message);
    // A malformed list is kBadInput; a well-formed line with a name that no client would install
    // is kRefused, as when the walk finds such a file.
    EXPECT_EQ(status_.code(), message.rfind("Syntax Error", 0) == 0 ? Du3::StatusCode::kBadInput
                                                                    : Du3::StatusCode::kRefused);
    EXPECT_FALSE(fs::exists(dir_ / "hashes.r2.txt"));
    EXPECT_TRUE(fs::is_empty(out()));
  }
}

// The walk on its own: a tree it cannot read is no failure, only incomplete;
// a file no release can carry fails it before anything is added.
TEST_F(ReleaseBuilderTest, ScanReportsRefusalsAndUnreadTrees) {
  writeFile(src() / "a", "x");
  writeFile(src() / "d/b", "yz");
  const std::string base = src().string() + "/";
  ReleaseList list;
  bool complete = false;
  Du3::Status status = scanSourceTree(base, "", &list, 2, &complete);
  ASSERT_TRUE(status.ok()) << Du3::NarrowText(status.text());
  EXPECT_TRUE(complete);
  ASSERT_EQ(list.entries.size(), 2u);

  ReleaseList missing;
  // `complete` is still true from the scan before, so finding it false afterwards shows that the
  // call sets it. The status stays ok: a caller that cares about unread directories has to look at
  // the flag.
  status = scanSourceTree((dir_ / "nowhere").string() + "/", "", &missing, 1, &complete);
  EXPECT_TRUE(status.ok());
  EXPECT_FALSE(complete);
  EXPECT_TRUE(missing.entries.empty());

  writeFile(src() / "d/with blank", "z");
  // A fresh list matters: names already in a list are passed over, and the final check needs to
  // see that even the acceptable "a" was not added.
  ReleaseList refused;
  status = scanSourceTree(base, "", &refused);
  EXPECT_EQ(status.code(), Du3::StatusCode::kRefused);
  EXPECT_EQ(Du3::NarrowText(status.text()),
            "File Error: file name with a blank cannot be listed in a hash list '" + base +
                "d/with blank'");
  EXPECT_TRUE(refused.entries.empty()) << "nothing is added before the walk ends";
}

// The cases follow the order in which a run touches its files: the new hash list, the previous
// version file, the new version file, then the packets. Each failure leaves the earlier outputs in
// place and the later ones unwritten.
TEST_F(ReleaseBuilderTest, FailuresOfTheOutputs) {
  writeFile(src() / "a", "x");
  const std::string missingDir = (dir_ / "no/such").string();

  releaseOptions(1);
  // The parent directory does not exist either, so the file cannot even be opened.
  options.new_hashes = missingDir;
  EXPECT_FALSE(build());
  EXPECT_EQ(errorText(), "File Error: Could not write to new_hashes '" + missingDir + "'");
  EXPECT_EQ(status_.code(), Du3::StatusCode::kIoError);
  EXPECT_FALSE(fs::exists(*options.new_version));

  releaseOptions(1);
  options.new_hashes = "/dev/full";  // opens, but no byte reaches it
  EXPECT_FALSE(build());
  EXPECT_EQ(errorText(), "File Error: Could not write to new_hashes '/dev/full'");
  EXPECT_FALSE(fs::exists(*options.new_version));

  releaseOptions(1);
  options.new_version = missingDir;
  EXPECT_FALSE(build());
  EXPECT_EQ(errorText(), "File Error: Could not write to new_version '" + missingDir + "'");
  EXPECT_TRUE(fs::exists(*options.new_hashes));
  // A version file that cannot be opened stops the run before packing, so no packets appear that
  // nothing lists.
  EXPECT_TRUE(fs::is_empty(out()));

  // The second value is a directory, which may open like a file but yields no content; it must
  // give the same message as a missing path.
  for (const std::string& old : {missingDir, dir_.string()}) {
    // Removes the list left by the case before, so that its presence below proves this run wrote
    // it.
    fs::remove(dir_ / "hashes.r1.txt");
    releaseOptions(1);
    options.old_version = old;
    EXPECT_FALSE(build());
    EXPECT_EQ(errorText(), "File Error: Could not read old_version '" + old + "'");
    EXPECT_TRUE(fs::exists(*options.new_hashes));
    EXPECT_FALSE(fs::exists(*options.new_version));
    EXPECT_TRUE(fs::is_empty(out()));
  }

  releaseOptions(1);
  // The device opens and refuses the data only when it is written, so success at opening is not
  // enough: the result of writing has to be checked too.
  options.new_version = "/dev/full";
  EXPECT_FALSE(build());
  EXPECT_EQ(errorText(), "File Error: Could not write to new_version '/dev/full'");
}

TEST_F(ReleaseBuilderTest, FailedPacketIsListedWithSizeZeroAndEndsTheSeries) {
  writeFile(src() / "a", "x");
  writeFile(src() / "b", "y");
  releaseOptions(1);
  ASSERT_TRUE(build()) << errorText();
  writeFile(src() / "a", "changed");

  releaseOptions(2);
  // Only release 2 gets the missing directory; release 1 had to succeed so that "b" is unchanged
  // and would need an install packet, whose absence is checked below.
  options.target = (dir_ / "no-target").string() + "/";
  EXPECT_FALSE(build());
  EXPECT_EQ(errorText(),
            "File Error: could not write to archive '" + *options.target + "r2_patch.gar'");
  const WrittenVersion v = version(2);
  ASSERT_EQ(v.blocks.size(), 1u) << "no install packet after a failed one";
  // The files of the failed packet stay listed, and size 0 marks that there is no archive for
  // them.
  EXPECT_EQ(v.blocks[0].size, 0u);
  EXPECT_EQ(v.blocks[0].files, std::vector<std::string>{"a"});
}

// However many threads pack, a failed install packet ends the series where a
// single thread ends it: later packets are neither listed nor left on disk.
TEST_F(ReleaseBuilderTest, FailedInstallPacketEndsTheSeriesOnAnyThreadCount) {
  // Each file is larger than the limit by itself, so there is one file per packet: install_1 holds
  // f0, and install_3 holds f2.
  for (int i = 0; i < 6; ++i) writeFile(src() / ("f" + std::to_string(i)), randomBytes(1100000, i));
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    fs::remove_all(out());
    // A directory under the packet's name blocks the write for any user, which file permissions
    // might not do.
    fs::create_directories(out() / "r1_install_3.gar");  // no packet can be written there
    releaseOptions(1);
    options.threads = threads;
    EXPECT_FALSE(build());
    EXPECT_EQ(errorText(),
              "File Error: could not write to archive '" + *options.target + "r1_install_3.gar'");
    const WrittenVersion v = version(1);
    // The patch and install packets 1 to 3; the failed third is listed with size 0 and closes the
    // list.
    ASSERT_EQ(v.blocks.size(), 4u);
    EXPECT_EQ(v.blocks[3].size, 0u);
    EXPECT_EQ(v.blocks[3].files, std::vector<std::string>{"f2"});
    EXPECT_GT(v.blocks[2].size, 0u);
    EXPECT_TRUE(fs::exists(out() / "r1_install_2.gar"));
    // With four threads a later packet may be packed before the failure of the third is known, so
    // its file must not remain.
    for (int n = 4; n <= 6; ++n)
      EXPECT_FALSE(fs::exists(out() / ("r1_install_" + std::to_string(n) + ".gar")));
  }
}

TEST_F(ReleaseBuilderTest, SummaryCountsFilesAndPackets) {
  writeFile(src() / "README", "read me\n");
  writeFile(src() / "data/level.dat", "level one");
  writeFile(src() / "keep.dat", "kept");
  writeFile(src() / "tools/Setup.EXE", "MZ setup");
  writeFile(src() / "empty.txt", "");
  releaseOptions(1);
  ASSERT_TRUE(build()) << errorText();
  writeFile(src() / "README", "read me again\n");  // changed
  fs::remove(src() / "data/level.dat");            // removed
  writeFile(src() / "data/new.dat", "brand new");  // new

  releaseOptions(2);
  // The summary goes to its own stream while progress is on, so a progress line that strayed into
  // it would upset the line count below.
  std::FILE* summary = std::tmpfile();
  ASSERT_NE(summary, nullptr);
  ASSERT_TRUE(build(ReleaseReporting{summary, true})) << errorText();
  std::rewind(summary);
  std::string text;
  for (int c; (c = std::fgetc(summary)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(summary);

  // The empty file is listed again and lands in the patch packet: changed.
  const std::vector<std::string> lines = crlfLines([&] {
    // crlfLines expects CRLF line ends and the summary has plain newlines, so these are converted
    // first.
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return crlf;
  }());
  ASSERT_EQ(lines.size(), 5u) << text;
  // Changed are README and the empty file, new is data/new.dat, removed is data/level.dat,
  // unchanged are keep.dat and tools/Setup.EXE. The patch holds the changed and new files, 2 + 1 =
  // 3, and the install packet the 2 unchanged ones.
  EXPECT_EQ(lines[0], "files: 2 changed, 1 new, 1 removed, 2 unchanged");
  const WrittenVersion v = version(2);
  EXPECT_EQ(lines[1],
            "packet r2_patch.gar: " + std::to_string(v.blocks[0].size) + " bytes, 3 files");
  EXPECT_EQ(lines[2],
            "packet r2_install_1.gar: " + std::to_string(v.blocks[1].size) + " bytes, 2 files");
  // Only the start of the last two lines is compared, as the rest of them can vary, the time from
  // run to run.
  EXPECT_EQ(lines[3].rfind("packets: 2 written, ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4].rfind("wall time: ", 0), 0u) << lines[4];
}

// The patch release copies packets of the previous release where the cut
// meets them again, and measures the files where it does not: a change in
// the first packet shifts every later cut (its packet then meets the starts
// of previous packets while it is still open); two changes in it bring the
// cut back onto the previous one. Either way the release is the one made
// without any previous packet.
TEST_F(ReleaseBuilderTest, CopiedPacketsWhereTheCutMeetsThePreviousOnes) {
  // Random bytes grow a little under bzip2: two files make a packet.
  const auto release2 = [&](const std::vector<int>& changes, bool keepPrevious,
                            const char* threads) {
    // Tree and packets are rebuilt for every call, so no call sees the changes or packets of
    // another.
    fs::remove_all(src());
    fs::remove_all(out());
    fs::create_directories(out());
    for (int i = 0; i < 10; ++i)
      writeFile(src() / ("f" + std::to_string(i)), randomBytes(600000, i));
    // Two files of 600000 bytes pass the limit, so release 1 has five install packets: f0 f1, f2
    // f3, f4 f5, f6 f7 and f8 f9.
    releaseOptions(1);
    EXPECT_TRUE(build(ReleaseReporting{nullptr, false})) << errorText();
    // Seeds from 50 up do not meet the original 0 to 9, so a replaced file always differs in
    // content while its size stays the same.
    for (int i : changes) writeFile(src() / ("f" + std::to_string(i)), randomBytes(600000, 50 + i));
    // With the packets of release 1 gone there is nothing to copy, yet its hash list remains, so
    // the choice of changed files is the same in both variants.
    if (!keepPrevious)
      for (const auto& e : fs::directory_iterator(out())) fs::remove(e.path());
    releaseOptions(2);
    options.threads = threads;
    options.recut = true;
    std::FILE* summary = std::tmpfile();
    EXPECT_TRUE(build(ReleaseReporting{summary, false})) << errorText();
    const std::string text = readBack(summary);
    std::map<std::string, std::string> files = {{"hashes", readFile(dir_ / "hashes.r2.txt")},
                                                {"version", readFile(dir_ / "version.r2.txt")}};
    // The r1 packets are left out, since their presence is the difference between the variants.
    // The summary is returned apart from the files because it names the copies.
    for (const auto& e : fs::directory_iterator(out()))
      if (e.path().filename().string().rfind("r2_", 0) == 0)
        files[e.path().filename().string()] = readFile(e.path());
    return std::make_pair(files, text);
  };
  // With f1 changed the cut gives f0 f2, f3 f4, f5 f6, f7 f8 and f9, and no packet matches an old
  // one. With f1 and f2 changed it gives f0 f3, then f4 f5, f6 f7 and f8 f9, which equal the old
  // packets 3, 4 and 5.
  struct Case {
    std::vector<int> changes;
    std::vector<std::string> copies;
  } cases[] = {
      {{1}, {}},
      {{1, 2},
       {"r2_install_2.gar: ", "copied from r1_install_3.gar", "copied from r1_install_5.gar"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changes.size());
    const auto fresh = release2(c.changes, false, "1");
    for (const char* threads : {"1", "4"}) {
      const auto copied = release2(c.changes, true, threads);
      // Compared as a plain truth value, so a mismatch prints the summary and not megabytes of
      // packet bytes.
      EXPECT_TRUE(copied.first == fresh.first) << threads << " threads:\n" << copied.second;
      for (const std::string& copy : c.copies)
        EXPECT_NE(copied.second.find(copy), std::string::npos) << copied.second;
    }
  }
}

}  // namespace
