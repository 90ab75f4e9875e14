// A fresh directory made the current directory for as long as the object
// lives: the installation directory, log directory or scratch space of one
// test. The destructor restores the previous current directory and removes
// the scratch one with everything in it.
//
// Header only and free of OS headers, so that unit tests of both builds (the
// Windows one has no tests/support library) can hold one. Owned by one test;
// the current directory is the process's, so main thread only.
#ifndef NORVANE_TESTS_SUPPORT_SCRATCH_DIR_H_
#define NORVANE_TESTS_SUPPORT_SCRATCH_DIR_H_

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace test_support {

class ScratchDir {
 public:
  // `prefix` starts the directory's name under the temporary directory.
  explicit ScratchDir(const std::string& prefix = "norvane_test_")
      : previous_(std::filesystem::current_path()) {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            (prefix + std::to_string(random()) + "_" + std::to_string(random()));
    std::filesystem::create_directories(path_);
    std::filesystem::current_path(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path previous_, path_;
};

}  // namespace test_support

#endif  // NORVANE_TESTS_SUPPORT_SCRATCH_DIR_H_
