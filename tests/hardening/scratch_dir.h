// A fresh directory made the current directory for one test, for the cases
// that also run in the Windows build (which has no tests/support). Removed,
// and the previous directory restored, when the object goes.
//
// Owned by one test; main thread only.
#ifndef NORVANE_TESTS_HARDENING_SCRATCH_DIR_H_
#define NORVANE_TESTS_HARDENING_SCRATCH_DIR_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace hardening {

class ScratchDir {
 public:
  ScratchDir() : old_(std::filesystem::current_path()) {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("norvane_hardening_" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
    std::filesystem::current_path(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::current_path(old_, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

 private:
  std::filesystem::path old_, path_;
};

// The whole content of a file ("" when it cannot be read).
inline std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace hardening

#endif  // NORVANE_TESTS_HARDENING_SCRATCH_DIR_H_
