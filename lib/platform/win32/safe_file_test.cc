#include "lib/platform/safe_file.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace platform {
namespace {

class Win32SafeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("safe_file_" + std::to_string(GetCurrentProcessId()) +
                                        "_" + std::to_string(GetTickCount()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool WriteNew(const std::string& path, const char* text) {
    std::FILE* f = CreateFileExclusively(path);
    if (f == nullptr) return false;
    std::fputs(text, f);
    return std::fclose(f) == 0;
  }
  fs::path dir_;
};

TEST_F(Win32SafeFile, LeftoversAreReplacedAndLinkedFilesStayUntouched) {
  ASSERT_TRUE(WriteNew(Path("fresh"), "one"));
  EXPECT_EQ(Read(Path("fresh")), "one");

  // A read-only leftover of an interrupted run.
  std::ofstream(Path("readonly")) << "old";
  ASSERT_TRUE(SetFileAttributesA(Path("readonly").c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(WriteNew(Path("readonly"), "new"));
  EXPECT_EQ(Read(Path("readonly")), "new");

  // A hard link to a file elsewhere, which any user may plant.
  std::ofstream(Path("victim")) << "precious";
  ASSERT_TRUE(CreateHardLinkA(Path("planted").c_str(), Path("victim").c_str(), nullptr));
  ASSERT_TRUE(WriteNew(Path("planted"), "staged"));
  EXPECT_EQ(Read(Path("planted")), "staged");
  EXPECT_EQ(Read(Path("victim")), "precious");

  // A directory under the name is neither removed nor opened.
  fs::create_directory(dir_ / "dir");
  EXPECT_EQ(CreateFileExclusively(Path("dir")), nullptr);
  EXPECT_TRUE(fs::is_directory(dir_ / "dir"));
}

TEST_F(Win32SafeFile, LinksOfTheOwnUserAreTrusted) {
  fs::create_directory(dir_ / "plain");
  EXPECT_EQ(InspectLink(Path("plain"), dir_.string()), LinkKind::kNone);
  EXPECT_EQ(InspectLink(Path("missing"), dir_.string()), LinkKind::kNone);
  fs::create_directory(dir_ / "target");
  // Unprivileged creation where the system allows it (developer mode, Wine).
  if (!CreateSymbolicLinkA(Path("link").c_str(), Path("target").c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2)) {
    GTEST_SKIP() << "no symbolic links here (error " << GetLastError() << ")";
  }
  // Wine makes a host link, which its programs may not see as a reparse
  // point, or not at all.
  const DWORD attributes = GetFileAttributesA(Path("link").c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    EXPECT_EQ(InspectLink(Path("link"), dir_.string()), LinkKind::kNone);
    GTEST_SKIP() << "the link does not show as a reparse point here";
  }
  EXPECT_EQ(InspectLink(Path("link"), dir_.string()), LinkKind::kTrusted);
}

}  // namespace
}  // namespace platform
