#include "lib/platform/dir_scan.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace platform {
namespace {

class Win32DirScan : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("dir_scan_" + std::to_string(GetCurrentProcessId()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    for (const char* name : {"hidden.txt", "system.dll", "both.bin"}) {
      SetFileAttributesA((root_ / name).string().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    fs::remove_all(root_);
  }
  void Write(const std::string& name, size_t bytes) {
    std::ofstream(root_ / name, std::ios::binary) << std::string(bytes, 'x');
  }
  static const DirEntry* Find(const std::vector<DirEntry>& entries, const std::string& name) {
    for (const DirEntry& e : entries)
      if (e.name == name) return &e;
    return nullptr;
  }
  fs::path root_;
};

TEST_F(Win32DirScan, AttributesKindsSizesAndOrder) {
  Write("plain.txt", 7);
  Write("hidden.txt", 3);
  Write("system.dll", 0);
  Write("both.bin", 1);
  Write("B.dat", 2);
  fs::create_directory(root_ / "sub");
  ASSERT_TRUE(SetFileAttributesA((root_ / "hidden.txt").string().c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(SetFileAttributesA((root_ / "system.dll").string().c_str(), FILE_ATTRIBUTE_SYSTEM));
  ASSERT_TRUE(SetFileAttributesA((root_ / "both.bin").string().c_str(),
                                 FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));

  std::vector<DirEntry> entries;
  ASSERT_TRUE(ListDirectory(root_.string(), &entries));
  std::vector<std::string> names;
  for (const DirEntry& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "B.dat", "both.bin", "hidden.txt",
                                             "plain.txt", "sub", "system.dll"}));
  struct Expect {
    const char* name;
    bool directory, hidden, system;
    uint64_t size;
  } expected[] = {
      {"plain.txt", false, false, false, 7}, {"hidden.txt", false, true, false, 3},
      {"system.dll", false, false, true, 0}, {"both.bin", false, true, true, 1},
      {"sub", true, false, false, 0},
  };
  for (const Expect& x : expected) {
    const DirEntry* e = Find(entries, x.name);
    ASSERT_NE(e, nullptr) << x.name;
    EXPECT_EQ(e->is_directory, x.directory) << x.name;
    EXPECT_EQ(e->hidden, x.hidden) << x.name;
    EXPECT_EQ(e->system, x.system) << x.name;
    EXPECT_EQ(e->size, x.size) << x.name;
    EXPECT_FALSE(e->is_special) << x.name;
  }
}

TEST_F(Win32DirScan, SeparatorsAndAppending) {
  Write("one", 1);
  for (const std::string& dir :
       {root_.string(), root_.string() + "\\", root_.generic_string() + "/"}) {
    std::vector<DirEntry> entries(1);  // what is there already stays
    ASSERT_TRUE(ListDirectory(dir, &entries)) << dir;
    ASSERT_EQ(entries.size(), 4u) << dir;
    EXPECT_EQ(entries[3].name, "one");
  }
}

TEST_F(Win32DirScan, MissingDirectoryFails) {
  std::vector<DirEntry> entries;
  EXPECT_FALSE(ListDirectory((root_ / "absent").string(), &entries));
  Write("file", 1);
  EXPECT_FALSE(ListDirectory((root_ / "file").string(), &entries));
  EXPECT_TRUE(entries.empty());
}

}  // namespace
}  // namespace platform
