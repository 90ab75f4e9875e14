// Waiting on supervised children in tests: polls of the child's own state
// with a time-out, so a test waits exactly as long as the child needs.
//
// Test code only; the thread that owns the child.
#ifndef NORVANE_LIB_PLATFORM_PROCESS_TEST_SUPPORT_H_
#define NORVANE_LIB_PLATFORM_PROCESS_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/platform/process.h"
#include "lib/platform/system.h"

namespace platform::backend_test {

constexpr uint32_t kChildWaitMs = 15000;

inline std::unique_ptr<SupervisedChild> StartOrFail(const ProcessCommand& command) {
  StartFailure failure = StartFailure::kNone;
  int error = 0;
  auto child = SupervisedChild::Start(command, &failure, &error);
  EXPECT_NE(child, nullptr) << "error " << error;
  return child;
}

// The child's exit code once it has ended; kStillActive after the time-out.
inline int32_t WaitExit(SupervisedChild* child) {
  int32_t code = kStillActive;
  const uint32_t start = TickCount();
  for (;;) {
    EXPECT_TRUE(child->ExitCode(&code));
    if (code != kStillActive || TickCount() - start > kChildWaitMs) return code;
    SleepMs(2);
  }
}

// Everything the child writes until its output can no longer be asked.
inline std::string ReadAll(SupervisedChild* child) {
  std::string out;
  const uint32_t start = TickCount();
  size_t n = 0;
  while (child->BytesAvailable(&n) && TickCount() - start <= kChildWaitMs) {
    if (n == 0) {
      SleepMs(2);
      continue;
    }
    std::string chunk(n, '\0');
    const long got = child->Read(chunk.data(), n);
    EXPECT_EQ(got, static_cast<long>(n));
    out.append(chunk, 0, got > 0 ? static_cast<size_t>(got) : 0);
  }
  return out;
}

}  // namespace platform::backend_test

#endif  // NORVANE_LIB_PLATFORM_PROCESS_TEST_SUPPORT_H_
