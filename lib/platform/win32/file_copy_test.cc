// Two replacements that only the Windows build links in (windows.cmake):
// std::filesystem::copy_file (win32/file_copy.cc) and std::tmpfile
// (win32/temp_file.cc). POSIX uses the library's own.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

// Checks file copying under each choice of options and its refusals, then temporary files held
// open together. The fixture gives each copy test a directory named from the process id and tick
// count, filled and read back through Write and Read, and deletes it afterwards. The
// temporary-file test stands outside the fixture and redirects TMP for its duration.
class Win32FileCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("file_copy_" + std::to_string(GetCurrentProcessId()) +
                                        "_" + std::to_string(GetTickCount()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path Write(const char* name, const std::string& text) {
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the path is returned. An existing file is replaced, and binary mode keeps line ends
    // as given.
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  // A file that cannot be opened reads as an empty string.
  std::string Read(const char* name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(Win32FileCopy, NewAndExistingTargetsFollowTheOptions) {
  const fs::path source = Write("new.exe", "new program");
  std::error_code ec;
  EXPECT_TRUE(fs::copy_file(source, dir_ / "fresh.exe", fs::copy_options::none, ec)) << ec;
  EXPECT_EQ(Read("fresh.exe"), "new program");

  // What should happen when the target already exists: none refuses with an error, skip_existing
  // declines without one, and overwrite_existing replaces the contents.
  struct Case {
    fs::copy_options options;
    bool copied;
    bool error;
  } cases[] = {
      {fs::copy_options::none, false, true},
      {fs::copy_options::skip_existing, false, false},
      {fs::copy_options::overwrite_existing, true, false},
  };
  for (const Case& c : cases) {
    Write("updater.exe", "old program, longer than the new one");
    // Starts with an error set, so the skip and overwrite cases pass only if the call clears it.
    ec = std::make_error_code(std::errc::io_error);
    EXPECT_EQ(fs::copy_file(source, dir_ / "updater.exe", c.options, ec), c.copied);
    EXPECT_EQ(bool(ec), c.error) << ec.message();
    // The old text is longer than the new, so a copy that failed to shorten the target would leave
    // a visible tail.
    EXPECT_EQ(Read("updater.exe"), c.copied ? "new program" : "old program, longer than the new one");
  }
}

TEST_F(Win32FileCopy, Refusals) {
  const fs::path source = Write("a.txt", "a");
  std::error_code ec;
  // Overwriting is allowed throughout this test, so no refusal can come from the option itself.
  EXPECT_FALSE(fs::copy_file(dir_ / "missing", dir_ / "b", fs::copy_options::overwrite_existing,
                             ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::copy_file(dir_, dir_ / "c", fs::copy_options::overwrite_existing, ec));
  EXPECT_TRUE(ec);
  EXPECT_FALSE(fs::copy_file(source, source, fs::copy_options::overwrite_existing, ec));
  EXPECT_EQ(ec, std::errc::file_exists) << "a file is not copied onto itself";
  // The refused self-copy must also leave the contents whole, not emptied.
  EXPECT_EQ(Read("a.txt"), "a");
  fs::create_directory(dir_ / "sub");
  EXPECT_FALSE(fs::copy_file(source, dir_ / "sub", fs::copy_options::overwrite_existing, ec));
  EXPECT_TRUE(ec);
}

}  // namespace

namespace {

// Many at once, as parallel tests make them: each a file of its own that
// reads back what was written and is gone once closed. The files go to a
// temporary directory of this test alone, so that the temporary files of
// other programs running at the same time are not counted.
TEST(Win32TempFile, UniqueReadableAndRemovedOnClose) {
  // One more than MAX_PATH leaves room for the terminating zero.
  char old_tmp[MAX_PATH + 1] = {};
  const DWORD old_length = GetEnvironmentVariableA("TMP", old_tmp, sizeof old_tmp);
  const fs::path scratch = fs::temp_directory_path() /
                           ("temp_file_" + std::to_string(GetCurrentProcessId()) + "_" +
                            std::to_string(GetTickCount()));
  fs::create_directories(scratch);
  // Set only after the scratch path has been worked out, because the temporary directory is itself
  // looked up through TMP.
  ASSERT_TRUE(SetEnvironmentVariableA("TMP", scratch.string().c_str()));

  // All twenty stay open until every one is written, so two sharing a file would spoil each
  // other's text.
  std::FILE* files[20];
  for (int i = 0; i < 20; ++i) {
    files[i] = std::tmpfile();
    ASSERT_NE(files[i], nullptr) << i;
    std::fprintf(files[i], "file %d", i);
  }
  int made = 0;
  for (const auto& entry : fs::directory_iterator(scratch)) {
    // Counts the names that begin with "nvt"; rfind from position 0 can match only at the start.
    made += entry.path().filename().string().rfind("nvt", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(made, 20) << "the files are made in the user's temporary directory";
  for (int i = 0; i < 20; ++i) {
    // C requires a repositioning between writing and reading on one stream; this one also returns
    // to the start.
    std::rewind(files[i]);
    char text[32] = {};
    ASSERT_NE(std::fgets(text, sizeof text, files[i]), nullptr);
    EXPECT_EQ(std::string(text), "file " + std::to_string(i));
    std::fclose(files[i]);
  }
  // A length of 0 means TMP was unset or empty, and one above MAX_PATH that it did not fit;
  // passing null then removes the variable.
  SetEnvironmentVariableA("TMP", old_length > 0 && old_length <= MAX_PATH ? old_tmp : nullptr);
  // Has to come before the cleanup below, which would delete any leftovers.
  EXPECT_TRUE(fs::is_empty(scratch)) << "temporary files left behind";
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
}

}  // namespace
