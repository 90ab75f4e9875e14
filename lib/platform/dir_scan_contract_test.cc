/*
 * Runs ListDirectory against real files in a scratch directory that the fixture makes for each
 * test and removes afterwards. The tests cover name order, entry kinds and sizes, trailing
 * separators, appending to a list already in use, failure, and sizes above 32 bits. The tests look
 * entries up by name where their position is not the point.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/platform/backend_test_support.h"
#include "lib/platform/dir_scan.h"
#include "lib/platform/dir_scan_test_support.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

using backend_test::Either;
using backend_test::FindEntry;

class DirScanContract : public backend_test::ScratchDirectory {};

TEST_F(DirScanContract, ReportsKindsAndSizesInByteOrder) {
  Write("a.bin", 7);
  Write("A.EXE", 0);
  Write("B.dat", 2);
  Write("plain.txt", 3);
  fs::create_directory(root_ / "sub");

  std::vector<DirEntry> entries;
  ASSERT_TRUE(ListDirectory(root_.string(), &entries));
  std::vector<std::string> names;
  // The whole list is compared, so a missing or extra entry fails as well as a wrong order. Bytes
  // put '.' (0x2E) before 'A' (0x41) and 'a' (0x61), hence B.dat comes before a.bin.
  for (const DirEntry& e : entries) names.push_back(e.name);
  // Byte order, not the order of a file system that ignores case.
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "A.EXE", "B.dat", "a.bin", "plain.txt",
                                             "sub"}));

  struct Expect {
    const char* name;
    bool directory;
    uint64_t size;
  } expected[] = {
      {".", true, 0},          {"A.EXE", false, 0}, {"B.dat", false, 2},
      {"a.bin", false, 7},     {"plain.txt", false, 3}, {"sub", true, 0},
  };
  // The \"..\" entry is left out because it is the shared temporary directory, whose attributes
  // the test does not control.
  for (const Expect& x : expected) {
    const DirEntry* e = FindEntry(entries, x.name);
    // Stops the test here, since the checks below dereference the pointer.
    ASSERT_NE(e, nullptr) << x.name;
    EXPECT_EQ(e->is_directory, x.directory) << x.name;
    EXPECT_EQ(e->size, x.size) << x.name;
    EXPECT_FALSE(e->is_link) << x.name;
    EXPECT_FALSE(e->is_special) << x.name;
    if (x.name[0] != '.') {  // some systems mark names with a leading dot hidden
      EXPECT_FALSE(e->hidden) << x.name;
      EXPECT_FALSE(e->system) << x.name;
    }
  }
}

TEST_F(DirScanContract, AcceptsEverySeparatorAfterTheNameAndAppends) {
  Write("one", 1);
  // The backslash form is tried on Windows only; on POSIX a backslash is an ordinary character in
  // a name.
  const std::vector<std::string> forms =
      Either<std::vector<std::string>>({root_.string(), root_.string() + "/"},
                                       {root_.string(), root_.string() + "\\",
                                        root_.generic_string() + "/"});
  for (const std::string& dir : forms) {
    std::vector<DirEntry> entries(1);  // what is there already stays
    ASSERT_TRUE(ListDirectory(dir, &entries)) << dir;
    // One entry was there before, and the listing adds ".", ".." and "one", so the new file sits
    // at index 3.
    ASSERT_EQ(entries.size(), 4u) << dir;
    EXPECT_EQ(entries[3].name, "one") << dir;
    EXPECT_EQ(entries[3].size, 1u) << dir;
  }
}

TEST_F(DirScanContract, MissingDirectoryAndAFileFail) {
  Write("file", 1);
  std::vector<DirEntry> entries;
  EXPECT_FALSE(ListDirectory((root_ / "absent").string(), &entries));
  EXPECT_FALSE(ListDirectory((root_ / "file").string(), &entries)) << "a file is not a directory";
  // Neither failure may leave anything behind, not even the two dot entries.
  EXPECT_TRUE(entries.empty());
}

TEST_F(DirScanContract, SizesBeyond32BitsAreKept) {
  // resize_file works only on an existing file, so an empty one is created and closed first.
  std::ofstream(root_ / "big").close();
  std::error_code ec;
  fs::resize_file(root_ / "big", (uint64_t{1} << 32) + 5, ec);  // sparse
  if (ec) GTEST_SKIP() << "no sparse files here";
  std::vector<DirEntry> entries;
  ASSERT_TRUE(ListDirectory(root_.string(), &entries));
  ASSERT_NE(FindEntry(entries, "big"), nullptr);
  // A size cut to 32 bits would come out as 5, which is why the length is not a round 4 GiB.
  EXPECT_EQ(FindEntry(entries, "big")->size, (uint64_t{1} << 32) + 5);
}

}  // namespace
}  // namespace platform
