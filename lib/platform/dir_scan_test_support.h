// A scratch directory of its own for each test of the directory listing,
// removed again when the test ends, and a look-up in a listing.
//
// Test code only; the test's thread.
#ifndef NORVANE_LIB_PLATFORM_DIR_SCAN_TEST_SUPPORT_H_
#define NORVANE_LIB_PLATFORM_DIR_SCAN_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/platform/dir_scan.h"

namespace platform::backend_test {

class ScratchDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock keeps apart the directories of tests that run at once.
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    root_ = std::filesystem::temp_directory_path() /
            ("dir_scan_" + std::to_string(stamp) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  void Write(const std::string& name, size_t bytes) {
    std::ofstream(root_ / name, std::ios::binary) << std::string(bytes, 'x');
  }

  std::filesystem::path root_;
};

inline const DirEntry* FindEntry(const std::vector<DirEntry>& entries, const std::string& name) {
  for (const DirEntry& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace platform::backend_test

#endif  // NORVANE_LIB_PLATFORM_DIR_SCAN_TEST_SUPPORT_H_
