// Names for the instance locks of tests, unique to the test that runs, and a
// scratch runtime directory that takes the POSIX lock files (the Windows
// mutexes ignore it) and is removed again when the test ends.
//
// Test code only; the test's thread.
#ifndef NORVANE_LIB_PLATFORM_INSTANCE_LOCK_TEST_SUPPORT_H_
#define NORVANE_LIB_PLATFORM_INSTANCE_LOCK_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/platform/backend_test_support.h"

namespace platform::backend_test {

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::filesystem::temp_directory_path() / UniqueName("runtime_");
    std::filesystem::create_directories(runtime_);
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_runtime_ = old;
    SetEnvironment("XDG_RUNTIME_DIR", runtime_.string().c_str());
  }
  void TearDown() override {
    SetEnvironment("XDG_RUNTIME_DIR", old_runtime_ ? old_runtime_->c_str() : nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(runtime_, ignored);
  }
  static std::string UniqueName(const char* what) {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    return std::string("NorvaneTest") + what + std::to_string(stamp);
  }

  std::filesystem::path runtime_;
  std::optional<std::string> old_runtime_;
};

}  // namespace platform::backend_test

#endif  // NORVANE_LIB_PLATFORM_INSTANCE_LOCK_TEST_SUPPORT_H_
