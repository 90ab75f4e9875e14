// The POSIX lock is a file of the lock's name in the runtime directory. The
// interface's contract is tested for both backends in
// lib/platform/instance_lock_contract_test.cc.
#include "lib/platform/instance_lock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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

// The runtime directory is often /tmp, which every user writes to: what
// another user plants under the lock's name is neither followed nor waited
// on. The lock is then not taken, as when another launcher holds it.
TEST_F(PosixInstanceLock, WhatAnotherUserPlantsAtTheNameIsNeverOpened) {
  const std::string name = UniqueName("Plant");
  const std::filesystem::path at = runtime_ / (name + ".lock");
  const std::filesystem::path victim = runtime_ / "victim";
  ASSERT_EQ(mkfifo(at.c_str(), 0666), 0);
  InstanceLock fifo(name);
  EXPECT_EQ(fifo.TryAcquire(), LockResult::kFailed) << "a blocking open would wait here";
  std::filesystem::remove(at);

  if (geteuid() != 0) GTEST_SKIP() << "handing a link over needs root";
  std::ofstream(victim) << "precious";
  std::filesystem::create_symlink(victim, at);
  ASSERT_EQ(lchown(at.c_str(), 65534, 65534), 0);
  InstanceLock link(name);
  EXPECT_EQ(link.TryAcquire(), LockResult::kFailed);
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
  // A link of the running user is followed, as before.
  std::filesystem::remove(at);
  std::filesystem::create_symlink(victim, at);
  InstanceLock own(name);
  EXPECT_EQ(own.TryAcquire(), LockResult::kAcquired);
}

}  // namespace
}  // namespace platform
