/*
 * Fills a file's identity record from one lstat call, so a symbolic link is described itself
 * rather than its target; on failure the record is left at its defaults.
 */
#include "lib/platform/file_identity.h"

#include <sys/stat.h>

namespace platform {
namespace {

int64_t nanoseconds(const struct timespec& t) {
  // The cast comes first so that the product is computed in 64 bits: 2 s and 5 ns give 2000000005.
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

IdentityScheme CurrentIdentityScheme() { return IdentityScheme::kPosixStat; }

bool QueryFileIdentity(const std::string& path, FileIdentity* out) {
  *out = FileIdentity();
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) {
    out->kind = FileKind::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    out->kind = FileKind::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    out->kind = FileKind::kLink;
  } else {
    out->kind = FileKind::kOther;
  }
  out->size = static_cast<uint64_t>(st.st_size);
  out->mtime_ns = nanoseconds(st.st_mtim);
  out->ctime_ns = nanoseconds(st.st_ctim);
  out->file_id = static_cast<uint64_t>(st.st_ino);
  out->volume = static_cast<uint64_t>(st.st_dev);
  return true;
}

}  // namespace platform
