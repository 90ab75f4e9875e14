// The named lock as an exclusive flock on a file in the runtime directory.
// The kernel drops the lock when the holder's descriptor closes, which
// includes any kind of process end.
#include "lib/platform/instance_lock.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "lib/platform/posix/own_file.h"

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
  const std::string directory = LockDirectory();
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += name_ + ".lock";
  // The directory is often shared: another user's link or FIFO under the
  // name must be neither followed nor waited on.
  const int fd = OpenOwnFileDescriptor(path, OwnFileAccess::kUpdate, directory, false);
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
