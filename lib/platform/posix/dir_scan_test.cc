// What only the POSIX listing shows: symbolic links (followed for the kind
// and size, and marked), FIFOs and dangling links as special entries, and
// names with a leading dot that are not hidden (POSIX has no such attribute).
// The interface's contract is tested for both backends in
// lib/platform/dir_scan_contract_test.cc.
#include "lib/platform/dir_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/platform/dir_scan_test_support.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

using backend_test::FindEntry;

class PosixDirScan : public backend_test::ScratchDirectory {};

TEST_F(PosixDirScan, LinksPipesAndDotEntries) {
  Write("b.dat", 7);
  Write(".hidden", 3);
  fs::create_directory(root_ / ".git");
  fs::create_directory_symlink(root_, root_ / "loop");
  fs::create_symlink(root_ / "b.dat", root_ / "link.dat");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);

  std::vector<DirEntry> entries;
  ASSERT_TRUE(ListDirectory(root_.string() + "/", &entries));
  std::vector<std::string> names;
  for (const DirEntry& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", ".git", ".hidden", "b.dat", "dangling",
                                             "link.dat", "loop", "pipe"}));
  for (const DirEntry& e : entries) {
    EXPECT_FALSE(e.hidden) << e.name;
    EXPECT_FALSE(e.system) << e.name;
  }
  EXPECT_TRUE(FindEntry(entries, ".git")->is_directory);
  EXPECT_EQ(FindEntry(entries, ".hidden")->size, 3u);

  const DirEntry* loop = FindEntry(entries, "loop");
  EXPECT_TRUE(loop->is_directory && loop->is_link);
  const DirEntry* link = FindEntry(entries, "link.dat");
  EXPECT_TRUE(link->is_link && !link->is_special);
  EXPECT_EQ(link->size, 7u);
  EXPECT_TRUE(FindEntry(entries, "dangling")->is_special);
  EXPECT_TRUE(FindEntry(entries, "pipe")->is_special);
  EXPECT_FALSE(FindEntry(entries, "b.dat")->is_link);
}

}  // namespace
}  // namespace platform
