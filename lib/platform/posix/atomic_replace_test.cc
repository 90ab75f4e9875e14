/*
 * Checks the order of system calls behind ReplaceFileWith, which the finished files alone cannot
 * show. The second test starts this same program again under a tracer, limited to the first test,
 * and then searches the recorded calls for a rename that was not made durable.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/platform/atomic_replace.h"
#include "tests/support/syscall_trace.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

// Runs in a child of the test below, which traces it; skipped otherwise.
TEST(AtomicReplaceTraced, Child) {
  // The variable is both the switch and the argument: a normal run of the suite does not have it
  // and skips this test.
  const char* dir = std::getenv("NORVANE_TRACED_REPLACE_DIR");
  if (dir == nullptr) GTEST_SKIP() << "only run traced by ReplacementIsFlushedInOrder";
  ASSERT_TRUE(ReplaceFileWith(std::string(dir) + "/target", "new bytes"));
  // A name without a directory part, so the directory to flush has to be worked out as the current
  // one.
  ASSERT_TRUE(ReplaceFileWith("relative", "new bytes"));
}

TEST(AtomicReplaceTraced, ReplacementIsFlushedInOrder) {
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  const fs::path dir = fs::temp_directory_path() / ("atomic_trace_" + std::to_string(stamp));
  fs::create_directories(dir / "sub");
  // Must be set before the child starts, because the child inherits the environment.
  setenv("NORVANE_TRACED_REPLACE_DIR", (dir / "sub").c_str(), 1);
  std::vector<test_support::TracedCall> calls;
  int status = -1;
  std::string error;
  const bool traced = test_support::TraceFileCalls(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=AtomicReplaceTraced.Child"},
      dir.string(), (dir / "trace.log").string(), &calls, &status, &error);
  unsetenv("NORVANE_TRACED_REPLACE_DIR");
  // Where tracing cannot be done the order cannot be judged, so the test is skipped rather than
  // failed.
  if (!traced) {
    fs::remove_all(dir);
    GTEST_SKIP() << error;
  }
  EXPECT_EQ(status, 0);
  size_t renames = 0;
  EXPECT_EQ(test_support::FindUndurableRename(calls, &renames), "");
  // One rename for each replacement in the child. Without this count a trace holding no renames at
  // all would pass the check above.
  EXPECT_EQ(renames, 2u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace platform
