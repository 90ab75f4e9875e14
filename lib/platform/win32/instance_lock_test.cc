// The Windows lock is a system mutex of the lock's name, gone with its last
// handle. The interface's contract is tested for both backends in
// lib/platform/instance_lock_contract_test.cc.
#include "lib/platform/instance_lock.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "lib/platform/instance_lock_test_support.h"

namespace platform {
namespace {

class Win32InstanceLock : public backend_test::InstanceLockTest {};

TEST_F(Win32InstanceLock, IsASystemMutexOfThatName) {
  const std::string name = UniqueName("Mutex");
  {
    InstanceLock lock(name);
    ASSERT_EQ(lock.TryAcquire(), LockResult::kAcquired);
    HANDLE other = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
    ASSERT_NE(other, nullptr);
    CloseHandle(other);
  }
  // The destructor closed the last handle: the mutex is gone.
  EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
}

}  // namespace
}  // namespace platform
