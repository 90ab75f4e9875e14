#include "lib/platform/instance_lock.h"

#include <windows.h>

#include <cstdint>
#include <utility>

namespace platform {

namespace {
HANDLE AsHandle(long value) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value)); }
}  // namespace

InstanceLock::InstanceLock(std::string name) : name_(std::move(name)) {}

InstanceLock::~InstanceLock() { Release(); }

// A named mutex in the session namespace: its existence is the lock, so a
// handle to a mutex that already existed is closed again at once.
LockResult InstanceLock::TryAcquire() {
  if (held()) return LockResult::kAcquired;
  HANDLE mutex = CreateMutexA(nullptr, TRUE, name_.c_str());
  if (mutex == nullptr) return LockResult::kFailed;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return LockResult::kAlreadyExists;
  }
  handle_ = static_cast<long>(reinterpret_cast<intptr_t>(mutex));
  return LockResult::kAcquired;
}

void InstanceLock::Release() {
  if (!held()) return;
  HANDLE mutex = AsHandle(handle_);
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  handle_ = -1;
}

}  // namespace platform
