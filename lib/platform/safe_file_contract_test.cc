#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "lib/platform/atomic_replace.h"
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
  size_t Entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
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

// Atomic replacement, which builds on the exclusive creation above.
TEST_F(SafeFileContract, ReplacesOrCreatesTheTargetAndLeavesNoTemporary) {
  ASSERT_TRUE(ReplaceFileWith(Path("target"), "first"));
  EXPECT_EQ(Read(Path("target")), "first");
  ASSERT_TRUE(ReplaceFileWith(Path("target"), std::string(100000, 'x')));
  EXPECT_EQ(Read(Path("target")).size(), 100000u);
  ASSERT_TRUE(ReplaceFileWith(Path("target"), ""));
  EXPECT_EQ(Read(Path("target")), "");
  // A leftover of an interrupted run under the temporary name is replaced.
  std::ofstream(Path("target.~nv")) << "leftover";
  ASSERT_TRUE(ReplaceFileWith(Path("target"), "second"));
  EXPECT_EQ(Read(Path("target")), "second");
  ASSERT_TRUE(ReplaceFileWith(Path("other"), "named", -1, Path("other.tmp")));
  EXPECT_EQ(Read(Path("other")), "named");
  EXPECT_EQ(Entries(), 2u);
}

TEST_F(SafeFileContract, AFailedOrAbandonedReplacementKeepsTheOldFile) {
  ASSERT_TRUE(ReplaceFileWith(Path("target"), "old"));
  {
    AtomicReplace replace;
    ASSERT_TRUE(replace.begin(Path("target")));
    std::fputs("half", replace.stream());
  }  // given up by the destructor
  EXPECT_EQ(Read(Path("target")), "old");
  EXPECT_EQ(Entries(), 1u);

  // A directory under the name is refused before anything is written, and
  // one that appears meanwhile makes the rename fail: the temporary goes
  // either way, the directory stays.
  fs::create_directories(dir_ / "dir" / "inside");
  EXPECT_FALSE(ReplaceFileWith(Path("dir"), "new"));
  AtomicReplace late;
  ASSERT_TRUE(late.begin(Path("late")));
  fs::create_directories(dir_ / "late" / "inside");
  EXPECT_FALSE(late.commit());
  EXPECT_TRUE(fs::is_directory(dir_ / "dir" / "inside"));
  EXPECT_TRUE(fs::is_directory(dir_ / "late" / "inside"));
  EXPECT_EQ(Entries(), 3u);

  // A temporary that cannot be created (a directory in its place).
  fs::create_directory(dir_ / "target.~nv");
  EXPECT_FALSE(ReplaceFileWith(Path("target"), "new"));
  EXPECT_EQ(Read(Path("target")), "old");

  AtomicReplace unused;
  EXPECT_FALSE(unused.commit());
}

TEST_F(SafeFileContract, PiecesFlushAndMove) {
  std::FILE* f = std::fopen(Path("a").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("data", f);
  EXPECT_TRUE(FlushToDisk(f));
  std::fclose(f);
  std::ofstream(Path("b")) << "old";
  EXPECT_TRUE(MoveReplacing(Path("a"), Path("b")));
  EXPECT_EQ(Read(Path("b")), "data");
  EXPECT_FALSE(MoveReplacing(Path("a"), Path("b")));
  EXPECT_TRUE(FlushDirectory(dir_.string()));
}

TEST_F(SafeFileContract, AnUnnamedFileHoldsItsBytesAndGoesWhenClosed) {
  std::FILE* f = CreateUnnamedFile(dir_.string(), ".~test");
  ASSERT_NE(f, nullptr);
  const std::string bytes(300000, 'q');
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  ASSERT_TRUE(SeekOpenFile(f, 0));
  std::string back(bytes.size(), '\0');
  EXPECT_EQ(std::fread(back.data(), 1, back.size(), f), bytes.size());
  EXPECT_EQ(back, bytes);
  // No other open reaches it meanwhile: it has no name, or one shared with
  // nobody.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(std::ifstream(entry.path(), std::ios::binary).is_open()) << entry.path();
  }
  std::fclose(f);
  EXPECT_EQ(Entries(), 0u);
}

// A partial file that the installer still reads is removed when its packet
// is abandoned: the removal succeeds while the file is open for reading, the
// reader keeps its bytes, and the name is gone once the reader closes it.
TEST_F(SafeFileContract, AFileOpenForReadingCanBeRemoved) {
  ASSERT_TRUE(WriteNew(Path("held"), "body"));
  std::FILE* reader = OpenOwnFile(Path("held"), OwnFileAccess::kRead, dir_.string(), true);
  ASSERT_NE(reader, nullptr);
  std::error_code ec;
  EXPECT_TRUE(fs::remove(Path("held"), ec)) << ec.message();
  char got[4] = {};
  EXPECT_EQ(std::fread(got, 1, sizeof got, reader), sizeof got);
  EXPECT_EQ(std::string(got, sizeof got), "body");
  std::fclose(reader);
  EXPECT_FALSE(fs::exists(Path("held")));
}

TEST(DirectoryOf, NamesTheHoldingDirectory) {
  const struct {
    const char* path;
    const char* directory;
  } cases[] = {
      {"file", "."},   {"a/file", "a"},     {"a/b/file", "a/b"},
      {"/file", "/"},  {"a\\b\\file", "a\\b"}, {"./file", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(DirectoryOf(c.path), c.directory) << c.path;
}

}  // namespace
}  // namespace platform
