/*
 * Checks who gets an InstanceLock and when it becomes free again, through Release or the end of
 * the holding object, and that an impossible name is reported as a failure and not as a lock held
 * elsewhere. Names carry a clock stamp, so a launcher or another test run does not interfere.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/platform/backend_test_support.h"
#include "lib/platform/instance_lock.h"
#include "lib/platform/instance_lock_test_support.h"

namespace platform {
namespace {

using backend_test::Either;

class InstanceLockContract : public backend_test::InstanceLockTest {};

TEST_F(InstanceLockContract, SecondHolderIsRefusedUntilRelease) {
  const std::string name = UniqueName("Lock");
  // Both objects live in one process, so the lock has to belong to the object. POSIX fcntl record
  // locks belong to the process and would let the second one in.
  InstanceLock first(name);
  InstanceLock second(name);
  EXPECT_FALSE(first.held());
  EXPECT_EQ(first.TryAcquire(), LockResult::kAcquired);
  EXPECT_TRUE(first.held());
  EXPECT_EQ(first.TryAcquire(), LockResult::kAcquired);  // holding it already
  EXPECT_EQ(second.TryAcquire(), LockResult::kAlreadyExists);
  EXPECT_FALSE(second.held());
  first.Release();
  first.Release();  // harmless twice
  EXPECT_FALSE(first.held());
  // The refused object can try again without being rebuilt; its destructor frees the lock at the
  // end of the test.
  EXPECT_EQ(second.TryAcquire(), LockResult::kAcquired);
}

TEST_F(InstanceLockContract, TheEndOfTheHolderFreesTheLock) {
  const std::string name = UniqueName("Scope");
  {
    // No Release call here: leaving the inner block runs the destructor, which must free the lock.
    InstanceLock lock(name);
    ASSERT_EQ(lock.TryAcquire(), LockResult::kAcquired);
  }
  InstanceLock next(name);
  EXPECT_EQ(next.TryAcquire(), LockResult::kAcquired);
}

TEST_F(InstanceLockContract, ANameTheSystemCannotHoldFails) {
  // POSIX: a lock file in a directory that does not exist; Windows: a
  // backslash names a namespace that does not exist.
  InstanceLock lock(Either<std::string>("no_such_directory/NorvaneTest",
                                        "NoSuchNamespace\\NorvaneTest"));
  EXPECT_EQ(lock.TryAcquire(), LockResult::kFailed);
  EXPECT_FALSE(lock.held());
}

}  // namespace
}  // namespace platform
