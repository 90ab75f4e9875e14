// The named lock as an exclusive flock on a file in the runtime directory.
// The kernel drops the lock when the holder's descriptor closes, which
// includes any kind of process end.
#include "lib/platform/instance_lock.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

namespace {
std::string LockDirectory() {
  for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(var);
    if (value && *value) return value;
  }
  return "/tmp";
}
}  // namespace

InstanceLock::InstanceLock(std::string name) : name_(std::move(name)) {}

InstanceLock::~InstanceLock() { Release(); }

LockResult InstanceLock::TryAcquire() {
  if (held()) return LockResult::kAcquired;
  std::string path = LockDirectory();
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += name_ + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return LockResult::kFailed;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return error == EWOULDBLOCK ? LockResult::kAlreadyExists : LockResult::kFailed;
  }
  handle_ = fd;
  return LockResult::kAcquired;
}

void InstanceLock::Release() {
  if (handle_ >= 0) {
    ::flock(static_cast<int>(handle_), LOCK_UN);
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

}  // namespace platform
