#include "lib/platform/dir_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class DirScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("dir_scan_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& name, size_t bytes) {
    std::ofstream(root_ / name, std::ios::binary) << std::string(bytes, 'x');
  }
  const platform::DirEntry* Find(const std::vector<platform::DirEntry>& entries,
                                 const std::string& name) {
    for (const auto& e : entries)
      if (e.name == name) return &e;
    return nullptr;
  }

  fs::path root_;
};

TEST_F(DirScanTest, ReportsKindsSizesAndDotEntriesInByteOrder) {
  Write("b.dat", 7);
  Write(".hidden", 3);
  Write("A.EXE", 0);
  fs::create_directory(root_ / "sub");
  fs::create_directory(root_ / ".git");
  fs::create_directory_symlink(root_, root_ / "loop");
  fs::create_symlink(root_ / "b.dat", root_ / "link.dat");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);

  std::vector<platform::DirEntry> entries;
  ASSERT_TRUE(platform::ListDirectory(root_.string() + "/", &entries));

  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", ".git", ".hidden", "A.EXE", "b.dat",
                                             "dangling", "link.dat", "loop", "pipe", "sub"}));

  for (const auto& e : entries) {
    EXPECT_FALSE(e.hidden) << e.name;
    EXPECT_FALSE(e.system) << e.name;
  }
  EXPECT_TRUE(Find(entries, ".")->is_directory);
  EXPECT_TRUE(Find(entries, ".git")->is_directory);
  EXPECT_TRUE(Find(entries, "sub")->is_directory);
  EXPECT_EQ(Find(entries, "b.dat")->size, 7u);
  EXPECT_FALSE(Find(entries, "b.dat")->is_directory);
  EXPECT_EQ(Find(entries, ".hidden")->size, 3u);
  EXPECT_EQ(Find(entries, "A.EXE")->size, 0u);

  const auto* loop = Find(entries, "loop");
  EXPECT_TRUE(loop->is_directory && loop->is_link);
  const auto* link = Find(entries, "link.dat");
  EXPECT_TRUE(link->is_link && !link->is_special);
  EXPECT_EQ(link->size, 7u);
  EXPECT_TRUE(Find(entries, "dangling")->is_special);
  EXPECT_TRUE(Find(entries, "pipe")->is_special);
  EXPECT_FALSE(Find(entries, "b.dat")->is_link);
}

TEST_F(DirScanTest, DirectoryWithoutTrailingSeparatorAndMissingDirectory) {
  Write("one", 1);
  std::vector<platform::DirEntry> entries;
  ASSERT_TRUE(platform::ListDirectory(root_.string(), &entries));
  EXPECT_NE(Find(entries, "one"), nullptr);
  EXPECT_EQ(Find(entries, "one")->size, 1u);

  std::vector<platform::DirEntry> none;
  EXPECT_FALSE(platform::ListDirectory((root_ / "absent").string(), &none));
  EXPECT_TRUE(none.empty());
  // A file is not a directory.
  EXPECT_FALSE(platform::ListDirectory((root_ / "one").string(), &none));
}

TEST_F(DirScanTest, SizesBeyond32BitsAreKept) {
  std::ofstream(root_ / "big").close();
  std::error_code ec;
  fs::resize_file(root_ / "big", (uint64_t{1} << 32) + 5, ec);  // sparse
  if (ec) GTEST_SKIP() << "no sparse files here";
  std::vector<platform::DirEntry> entries;
  ASSERT_TRUE(platform::ListDirectory(root_.string(), &entries));
  EXPECT_EQ(Find(entries, "big")->size, (uint64_t{1} << 32) + 5);
}

}  // namespace
