#include "lib/platform/safe_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::FILE* CreateFileExclusively(const std::string& path, int mode) {
  // unlink removes a link itself, never its target; a directory stays and
  // the exclusive open below fails on it.
  if (unlink(path.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) {
    return nullptr;
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  // On the descriptor: a name swapped after the open cannot redirect it.
  if (mode >= 0 && fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    const int saved = errno;
    close(fd);
    unlink(path.c_str());
    errno = saved;
    return nullptr;
  }
  std::FILE* stream = fdopen(fd, "wb");
  if (stream == nullptr) {
    const int saved = errno;
    close(fd);
    unlink(path.c_str());
    errno = saved;
  }
  return stream;
}

bool WritableInPlace(const std::string& path) {
  // O_NONBLOCK: a FIFO under the name must not hold the caller.
  const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  return errno == ENOENT || errno == ELOOP;
}

LinkKind InspectLink(const std::string& path, const std::string& base) {
  struct stat link;
  if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return LinkKind::kNone;
  if (link.st_uid == geteuid()) return LinkKind::kTrusted;
  struct stat owner;
  if (stat(base.c_str(), &owner) != 0) return LinkKind::kForeign;
  return link.st_uid == owner.st_uid ? LinkKind::kTrusted : LinkKind::kForeign;
}

}  // namespace platform
