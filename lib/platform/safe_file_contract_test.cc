#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "lib/platform/backend_test_support.h"
#include "lib/platform/file_identity.h"
#include "lib/platform/safe_file.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

class SafeFileContract : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    dir_ = fs::temp_directory_path() / ("safe_file_" + std::to_string(stamp));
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

TEST_F(SafeFileContract, LeftoversAreReplacedAndLinkedFilesStayUntouched) {
  ASSERT_TRUE(WriteNew(Path("fresh"), "one"));
  EXPECT_EQ(Read(Path("fresh")), "one");

  // A read-only leftover of an interrupted run.
  std::ofstream(Path("readonly")) << "old";
  fs::permissions(Path("readonly"), fs::perms::owner_read);
  ASSERT_TRUE(WriteNew(Path("readonly"), "new"));
  EXPECT_EQ(Read(Path("readonly")), "new");

  // A hard link to a file elsewhere, which any user may plant.
  std::ofstream(Path("victim")) << "precious";
  fs::create_hard_link(Path("victim"), Path("planted"));
  ASSERT_TRUE(WriteNew(Path("planted"), "staged"));
  EXPECT_EQ(Read(Path("planted")), "staged");
  EXPECT_EQ(Read(Path("victim")), "precious");

  // A directory under the name is neither removed nor opened.
  fs::create_directory(dir_ / "dir");
  EXPECT_EQ(CreateFileExclusively(Path("dir")), nullptr);
  EXPECT_TRUE(fs::is_directory(dir_ / "dir"));
}

TEST_F(SafeFileContract, LinksOfTheOwnUserAreTrusted) {
  fs::create_directory(dir_ / "plain");
  EXPECT_EQ(InspectLink(Path("plain"), dir_.string()), LinkKind::kNone);
  EXPECT_EQ(InspectLink(Path("missing"), dir_.string()), LinkKind::kNone);
  fs::create_directory(dir_ / "target");
  if (!backend_test::MakeDirectoryLink(Path("target"), Path("link"))) {
    GTEST_SKIP() << "no symbolic links here";
  }
  // Wine makes a host link, which its programs may not see as a link, or
  // not at all.
  FileIdentity identity;
  if (!QueryFileIdentity(Path("link"), &identity) || identity.kind != FileKind::kLink) {
    EXPECT_EQ(InspectLink(Path("link"), dir_.string()), LinkKind::kNone);
    GTEST_SKIP() << "the link does not show as a link here";
  }
  EXPECT_EQ(InspectLink(Path("link"), dir_.string()), LinkKind::kTrusted);
}

}  // namespace
}  // namespace platform
