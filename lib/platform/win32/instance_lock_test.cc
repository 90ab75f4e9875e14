#include "lib/platform/instance_lock.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

std::string UniqueName(const char* what) {
  return std::string("NorvaneTest") + what + std::to_string(GetCurrentProcessId()) + "_" +
         std::to_string(GetTickCount());
}

TEST(Win32InstanceLock, SecondHolderIsRefusedUntilRelease) {
  std::string name = UniqueName("Lock");
  InstanceLock first(name);
  InstanceLock second(name);
  EXPECT_EQ(first.TryAcquire(), LockResult::kAcquired);
  EXPECT_TRUE(first.held());
  EXPECT_EQ(first.TryAcquire(), LockResult::kAcquired);  // holding it already
  EXPECT_EQ(second.TryAcquire(), LockResult::kAlreadyExists);
  EXPECT_FALSE(second.held());
  first.Release();
  first.Release();  // harmless twice
  EXPECT_FALSE(first.held());
  EXPECT_EQ(second.TryAcquire(), LockResult::kAcquired);
}

TEST(Win32InstanceLock, IsASystemMutexOfThatName) {
  std::string name = UniqueName("Mutex");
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

TEST(Win32InstanceLock, InvalidNameFails) {
  // A backslash names a namespace that does not exist.
  InstanceLock lock("NoSuchNamespace\\NorvaneTest");
  EXPECT_EQ(lock.TryAcquire(), LockResult::kFailed);
  EXPECT_FALSE(lock.held());
}

}  // namespace
}  // namespace platform
