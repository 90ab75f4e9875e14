/*
 * Keeps a second updater from running beside the first by holding a named platform lock, retried
 * for a while before the user is told.
 */
#include "tools/updater/app/single_instance.h"

#include <string>

#include "lib/core/logger.h"
#include "lib/platform/system.h"
#include "tools/updater/run/run_state.h"

namespace {
uint32_t default_retry_ms = 1000;
constexpr int kAttempts = 11;
}  // namespace

SingleInstance::SingleInstance() : retry_ms_(default_retry_ms) {}

SingleInstance::~SingleInstance() { release(); }

bool SingleInstance::acquire(const RunContext& run) {
  if (!lock_) lock_ = std::make_unique<platform::InstanceLock>(kMutexName);
  // Each failed attempt is followed by a pause, the last included: 11 x 1000 ms, so about 11
  // seconds until refusal.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (lock_->TryAcquire() == platform::LockResult::kAcquired) return true;
    platform::SleepMs(retry_ms_);
  }
  const std::u16string text = u"Another Updater is still running. Exiting...";
  WriteUpdaterLogW(text);
  if (run.windowMode) showMessageBox(run, text, false);
  return false;
}

void SingleInstance::release() {
  if (lock_) lock_->Release();
}

// Affects only instances constructed afterwards, as the constructor copies the delay.
void setSingleInstanceRetryDelayForTesting(uint32_t ms) { default_retry_ms = ms; }
