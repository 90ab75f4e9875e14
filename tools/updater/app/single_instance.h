// The single-instance guard of the launcher: a named lock that one run holds
// from its start (initRun) to its end (finishRun), so that a second launcher
// started meanwhile gives up instead of updating the same installation.
//
// Owned by start-up, one per run (the process's run or one exported check);
// the lock is released at the latest when the guard is destroyed. Main thread
// only.
#ifndef NORVANE_TOOLS_UPDATER_APP_SINGLE_INSTANCE_H_
#define NORVANE_TOOLS_UPDATER_APP_SINGLE_INSTANCE_H_

#include <cstdint>
#include <memory>

#include "lib/platform/instance_lock.h"

struct RunContext;

inline constexpr char kMutexName[] = "NorvaneSmartUpdaterMutex";

class SingleInstance {
 public:
  SingleInstance();
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // 11 attempts, 1 s apart. When all fail: the update log and, in the window
  // mode of `run`, a box say "Another Updater is still running. Exiting...".
  bool acquire(const RunContext& run);
  // Lets the lock go; harmless when it is not held.
  void release();

 private:
  std::unique_ptr<platform::InstanceLock> lock_;
  uint32_t retry_ms_;
};

// Test hook: the pause between attempts of guards created afterwards
// (default 1000 ms). Process-wide, as tests start runs through entry points
// that create their own guard.
void setSingleInstanceRetryDelayForTesting(uint32_t ms);

#endif  // NORVANE_TOOLS_UPDATER_APP_SINGLE_INSTANCE_H_
