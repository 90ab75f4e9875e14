/*
 * Reports the free bytes and block size of the file system holding a directory, with an empty name
 * meaning the current one.
 */
#include "lib/platform/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace platform {

bool QueryDiskSpace(const std::string& directory, DiskSpace* out) {
  *out = DiskSpace();
  struct statvfs s {};
  int rc;
  do {
    rc = statvfs(directory.empty() ? "." : directory.c_str(), &s);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return false;
  // Block counts are in f_frsize units: 1000 blocks of 4096 give 4096000 bytes.
  const uint64_t unit = s.f_frsize != 0 ? s.f_frsize : s.f_bsize;
  // f_bavail: the blocks an unprivileged user may take.
  out->freeBytes = static_cast<uint64_t>(s.f_bavail) * unit;
  if (unit != 0) out->blockBytes = unit;
  return true;
}

}  // namespace platform
