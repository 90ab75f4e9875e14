// How the launcher's own files in a shared directory are opened: what another
// user can plant under such a name (a link, a FIFO, a directory, a file of
// theirs) and what each kind of open does with it. Planting as another user
// needs root (lchown); those rows are skipped otherwise.
#include "lib/platform/safe_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "lib/platform/posix/own_file.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

// Each test works in a fresh temporary directory, plants something under a name there and opens it
// through Use, which reduces the outcome to opened or refused. A second file beside the directory
// serves as the target of planted links, so a write that went through a link shows up in its text.
// One test crosses six plants with four accesses; the others cover missing files, trusted owners,
// descriptor flags and bounded reads. Where a file must belong to kOtherUser the process has to be
// root, so those cases are left out otherwise.
constexpr uid_t kOtherUser = 65534;

class OwnFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    dir_ = fs::temp_directory_path() / ("own_file_" + std::to_string(stamp));
    fs::create_directories(dir_);
    // The target lies beside the directory, so remove_all on the directory does not reach it and
    // TearDown removes it separately.
    outside_ = dir_.string() + ".outside";
    std::ofstream(outside_) << "precious";
  }
  void TearDown() override {
    // With an error_code the removals report failure instead of throwing, so a failed cleanup does
    // not fail the test.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    fs::remove(outside_, ignored);
  }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Writes one line through the open, if it opened; false when refused.
  bool Use(const char* name, OwnFileAccess access, bool trustedOwnerOnly = false) {
    std::FILE* f = OpenOwnFile(Path(name), access, dir_.string(), trustedOwnerOnly);
    if (f == nullptr) return false;
    if (access != OwnFileAccess::kRead) std::fputs("written", f);
    // Closing flushes the buffered text, so a Read after Use sees what was written.
    std::fclose(f);
    return true;
  }
  fs::path dir_;
  std::string outside_;
};

// The trace prints these as integers: kFile shows as 0, kForeignFile as 5.
enum class Plant { kFile, kOwnLink, kForeignLink, kFifo, kDirectory, kForeignFile };

TEST_F(OwnFile, WhatIsPlantedUnderTheNameDecidesTheOpen) {
  struct Row {
    Plant plant;
    bool opens;  // for every access
  };
  // kForeignFile opens here because Use leaves trustedOwnerOnly false; the "cache" test below
  // shows the same kind of file refused when it is true.
  const Row rows[] = {
      {Plant::kFile, true},  {Plant::kOwnLink, true},    {Plant::kForeignLink, false},
      {Plant::kFifo, false}, {Plant::kDirectory, false}, {Plant::kForeignFile, true},
  };
  const OwnFileAccess accesses[] = {OwnFileAccess::kRead, OwnFileAccess::kAppend,
                                    OwnFileAccess::kEmpty, OwnFileAccess::kUpdate};
  const bool root = geteuid() == 0;
  for (const Row& row : rows) {
    for (OwnFileAccess access : accesses) {
      const bool foreign = row.plant == Plant::kForeignLink || row.plant == Plant::kForeignFile;
      // Without root this leaves 4 plants by 4 accesses, 16 opens instead of 24.
      if (foreign && !root) continue;
      SCOPED_TRACE(testing::Message() << "plant " << int(row.plant) << " access " << int(access));
      // Target and name are both reset for each pair, since an append or emptying open through the
      // own link changes the target.
      std::ofstream(outside_, std::ios::trunc) << "precious";
      const std::string name = Path("log");
      // remove_all takes a full directory, a FIFO or a missing name alike, and removes a link
      // itself without touching its target.
      fs::remove_all(name);
      switch (row.plant) {
        case Plant::kFile:
          std::ofstream(name) << "old";
          break;
        case Plant::kForeignFile:
          std::ofstream(name) << "old";
          ASSERT_EQ(chown(name.c_str(), kOtherUser, kOtherUser), 0);
          break;
        case Plant::kOwnLink:
          fs::create_symlink(outside_, name);
          break;
        case Plant::kForeignLink:
          fs::create_symlink(outside_, name);
          // lchown changes the owner of the link; chown would follow it and give away the target
          // instead.
          ASSERT_EQ(lchown(name.c_str(), kOtherUser, kOtherUser), 0);
          break;
        case Plant::kFifo:
          ASSERT_EQ(mkfifo(name.c_str(), 0666), 0);
          break;
        case Plant::kDirectory:
          fs::create_directory(name);
          break;
      }
      // A FIFO would hold a blocking open here for ever.
      EXPECT_EQ(Use("log", access), row.opens);
      // A refusal must also leave no trace: a foreign link that was followed and emptied before
      // being refused would show here.
      if (!row.opens) {
        EXPECT_EQ(Read(outside_), "precious");
      }
      // Through an own link the bytes must land in the target. For kUpdate only the successful
      // open is checked, not what it leaves in an existing file.
      const bool followed = row.plant == Plant::kOwnLink;
      if (row.opens && access == OwnFileAccess::kEmpty) {
        EXPECT_EQ(Read(followed ? outside_ : name), "written");
      }
      if (row.opens && access == OwnFileAccess::kAppend) {
        EXPECT_EQ(Read(followed ? outside_ : name), followed ? "preciouswritten" : "oldwritten");
      }
    }
  }
}

TEST_F(OwnFile, MissingFilesAreCreatedExceptForReading) {
  EXPECT_FALSE(Use("a", OwnFileAccess::kRead));
  // Use makes no further call after a null stream, so errno is still the one the open left.
  EXPECT_EQ(errno, ENOENT);
  for (OwnFileAccess access :
       {OwnFileAccess::kAppend, OwnFileAccess::kEmpty, OwnFileAccess::kUpdate}) {
    // The first pass finds nothing to remove, which is no error; later passes remove the previous
    // access's file, so each one starts from a missing name.
    fs::remove(Path("a"));
    EXPECT_TRUE(Use("a", access));
    EXPECT_EQ(Read(Path("a")), "written");
  }
}

TEST_F(OwnFile, AFileOfAnotherUserIsRefusedWhereItsOwnerMatters) {
  if (geteuid() != 0) GTEST_SKIP() << "planting as another user needs root";
  std::ofstream(Path("cache")) << "forged";
  ASSERT_EQ(chown(Path("cache").c_str(), kOtherUser, kOtherUser), 0);
  // The running user and the directory's owner are both root here, and the file belongs to 65534,
  // so neither matches.
  EXPECT_FALSE(Use("cache", OwnFileAccess::kRead, true));
  EXPECT_TRUE(Use("cache", OwnFileAccess::kRead, false));
  // The directory's owner is trusted as well as the running user.
  ASSERT_EQ(chown(dir_.c_str(), kOtherUser, kOtherUser), 0);
  // Only the directory's owner has changed, to the file's 65534, and that alone turns the refusal
  // into an open.
  EXPECT_TRUE(Use("cache", OwnFileAccess::kRead, true));
}

TEST_F(OwnFile, TheDescriptorBlocksAgainAndReadsAreBounded) {
  std::ofstream(Path("record")) << "12345";
  const int fd =
      OpenOwnFileDescriptor(Path("record"), OwnFileAccess::kUpdate, dir_.string(), false);
  ASSERT_GE(fd, 0);
  // O_NONBLOCK is a status flag and FD_CLOEXEC a descriptor flag, hence the two different queries.
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);

  std::string text;
  // A limit equal to the file's length, 5, still counts as a complete read. The text stays "12345"
  // on each pass, so ReadBounded must replace its content, not append.
  for (size_t limit : {5, 6, 100}) {
    std::FILE* f = OpenOwnFile(Path("record"), OwnFileAccess::kRead, dir_.string());
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(ReadBounded(f, limit, &text));
    EXPECT_EQ(text, "12345");
    std::fclose(f);
  }
  std::FILE* f = OpenOwnFile(Path("record"), OwnFileAccess::kRead, dir_.string());
  ASSERT_NE(f, nullptr);
  // One byte too many gives false, yet the first 4 bytes are still handed back.
  EXPECT_FALSE(ReadBounded(f, 4, &text));
  EXPECT_EQ(text, "1234");
  std::fclose(f);
}

}  // namespace
}  // namespace platform
