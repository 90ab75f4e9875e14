/*
 * Supplies the POSIX steps for replacing a file so that the change survives a power loss: flush
 * the new content, rename it over the target, then flush the directory that records the name. Each
 * function does one step and reports failure by its result; the caller keeps the order.
 */
#include "lib/platform/atomic_replace.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace platform {
namespace {

bool SyncDescriptor(int fd) {
  // A signal can interrupt fsync, which is then simply repeated; other errors end the loop with
  // errno intact for the caller.
  while (fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

bool FlushToDisk(std::FILE* stream) {
  // fsync sees only what the kernel has, so the stream's own buffer must be written out first.
  if (std::fflush(stream) != 0) return false;
  return SyncDescriptor(fileno(stream));
}

bool FlushFileToDisk(const std::string& path) {
  // With O_NOFOLLOW the open fails when the last part of the path is a symbolic link.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = SyncDescriptor(fd);
  // close may overwrite errno, so the flush's error is kept across it.
  const int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

bool MoveReplacing(const std::string& from, const std::string& to) {
  // rename swaps the name in one step, but only within one file system; across two it fails with
  // EXDEV.
  return rename(from.c_str(), to.c_str()) == 0;
}

bool FlushDirectory(const std::string& directory) {
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = SyncDescriptor(fd);
  // Some file systems keep no directory to flush; nothing is lost there.
  if (!ok && (errno == EINVAL || errno == ENOTSUP)) ok = true;
  const int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

}  // namespace platform
