// The POSIX lock is a file of the lock's name in the runtime directory. The
// interface's contract is tested for both backends in
// lib/platform/instance_lock_contract_test.cc.
#include "lib/platform/instance_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lib/platform/instance_lock_test_support.h"

namespace platform {
namespace {

class PosixInstanceLock : public backend_test::InstanceLockTest {};

TEST_F(PosixInstanceLock, IsAFileInTheRuntimeDirectory) {
  const std::string name = UniqueName("File");
  InstanceLock lock(name);
  ASSERT_EQ(lock.TryAcquire(), LockResult::kAcquired);
  EXPECT_TRUE(std::filesystem::is_regular_file(runtime_ / (name + ".lock")));
}

}  // namespace
}  // namespace platform
