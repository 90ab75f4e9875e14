// The machine-wide named lock that keeps a second launcher from running an
// update at the same time. Held by the process that took it; the system frees
// it when that process ends, also after a crash.
//
// Main thread only.
#ifndef NORVANE_LIB_PLATFORM_INSTANCE_LOCK_H_
#define NORVANE_LIB_PLATFORM_INSTANCE_LOCK_H_

#include <string>

namespace platform {

enum class LockResult {
  kAcquired,       // the caller now holds the lock
  kAlreadyExists,  // another process holds it
  kFailed,         // no handle could be obtained
};

class InstanceLock {
 public:
  // A lock with the given name. On POSIX it is the file `name` + ".lock" in
  // $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp.
  explicit InstanceLock(std::string name);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  LockResult TryAcquire();
  void Release();  // harmless when not held
  bool held() const { return handle_ >= 0; }

 private:
  std::string name_;
  long handle_ = -1;
};

}  // namespace platform

#endif  // NORVANE_LIB_PLATFORM_INSTANCE_LOCK_H_
