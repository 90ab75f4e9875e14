#include "lib/core/thread_checker.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ThreadCheckerTest, TheFirstCallerOwnsItAndAnotherThreadAborts) {
  Du3::ThreadChecker checker("Guarded");
  checker.check();
  checker.check();
#if NORVANE_THREAD_CHECKS
  EXPECT_DEATH(std::thread([&] { checker.check(); }).join(),
               "Guarded: called from a thread other than its own");
#endif
  // One made on another thread belongs to the thread that first checks it.
  Du3::ThreadChecker handed("Handed");
  std::thread([&] { handed.check(); }).join();
#if NORVANE_THREAD_CHECKS
  EXPECT_DEATH(handed.check(), "Handed");
#endif
}

}  // namespace
