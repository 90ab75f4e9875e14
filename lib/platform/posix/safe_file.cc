#include "lib/platform/safe_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "lib/platform/posix/own_file.h"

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

std::FILE* CreateUnnamedFile(const std::string& directory, const std::string& suffix) {
  int fd = -1;
#ifdef O_TMPFILE
  // O_EXCL: the file can never be given a name later.
  fd = open(directory.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
#endif
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
    // A file system without O_TMPFILE: a name nobody can have guessed,
    // created exclusively and removed before anything is written.
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char unique[64];
    std::snprintf(unique, sizeof unique, "%ld.%u.%lx", static_cast<long>(getpid()),
                  serial.fetch_add(1), static_cast<unsigned long>(now.tv_nsec) ^
                                           static_cast<unsigned long>(now.tv_sec));
    const std::string name = directory + "/" + unique + suffix;
    fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      unlink(name.c_str());
    } else if (errno != EEXIST) {
      return nullptr;
    }
  }
  if (fd < 0) return nullptr;
  std::FILE* stream = fdopen(fd, "w+b");
  if (stream == nullptr) {
    const int saved = errno;
    close(fd);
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

int OpenOwnFileDescriptor(const std::string& path, OwnFileAccess access, const std::string& base,
                          bool trustedOwnerOnly) {
  int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  switch (access) {
    case OwnFileAccess::kRead:
      flags |= O_RDONLY;
      break;
    case OwnFileAccess::kAppend:
      flags |= O_WRONLY | O_APPEND | O_CREAT;
      break;
    case OwnFileAccess::kEmpty:
      flags |= O_WRONLY | O_CREAT;
      break;
    case OwnFileAccess::kUpdate:
      flags |= O_RDWR | O_CREAT;
      break;
    case OwnFileAccess::kRestart:
      flags |= O_WRONLY | O_CREAT;
      break;
  }
  const LinkKind link = InspectLink(path, base);
  if (link == LinkKind::kForeign) {
    errno = ELOOP;
    return -1;
  }
  // A name that was no link when looked at must not become one before the
  // open: O_NOFOLLOW turns such a swap into a failure.
  if (link == LinkKind::kNone) flags |= O_NOFOLLOW;
  const int fd = open(path.c_str(), flags, 0666);
  if (fd < 0) return -1;
  // errno for a file that opened but is not one to use: what the open of a
  // refused link gives, so callers see one reason for every refusal.
  int error = 0;
  struct stat opened;
  if (fstat(fd, &opened) != 0) {
    error = errno;
  } else if (!S_ISREG(opened.st_mode)) {
    error = ELOOP;
  } else if (trustedOwnerOnly && opened.st_uid != geteuid()) {
    struct stat owner;
    if (stat(base.c_str(), &owner) != 0 || owner.st_uid != opened.st_uid) error = ELOOP;
  }
  // Emptied only now, once it is known to be a plain file: O_TRUNC would
  // have cut whatever the name led to.
  if (error == 0 && access == OwnFileAccess::kEmpty && ftruncate(fd, 0) != 0) error = errno;
  if (error == 0 && access == OwnFileAccess::kRestart && opened.st_size > 1 &&
      ftruncate(fd, 1) != 0) {
    error = errno;
  }
  if (error == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) error = errno;
  if (error != 0) {
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::FILE* OpenOwnFile(const std::string& path, OwnFileAccess access, const std::string& base,
                       bool trustedOwnerOnly, bool /*text*/) {
  const int fd = OpenOwnFileDescriptor(path, access, base, trustedOwnerOnly);
  if (fd < 0) return nullptr;
  static constexpr const char* kModes[] = {"rb", "ab", "wb", "r+b", "wb"};
  std::FILE* stream = fdopen(fd, kModes[static_cast<int>(access)]);
  if (stream == nullptr) {
    const int saved = errno;
    close(fd);
    errno = saved;
  }
  return stream;
}

bool SeekOpenFile(std::FILE* stream, uint64_t position) {
  if (position > static_cast<uint64_t>(INT64_MAX)) return false;
  return std::fflush(stream) == 0 && fseeko(stream, static_cast<off_t>(position), SEEK_SET) == 0;
}

bool CutOpenFile(std::FILE* stream, uint64_t length) {
  if (length > static_cast<uint64_t>(INT64_MAX) || std::fflush(stream) != 0) return false;
  return ftruncate(fileno(stream), static_cast<off_t>(length)) == 0 &&
         SeekOpenFile(stream, length);
}

}  // namespace platform
