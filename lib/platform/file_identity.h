// What identifies a file's content on disk without reading it: the facts a
// hash cache compares to decide whether a stored digest still describes the
// file. They are looked at on the entry itself; a final link is reported as a
// link, never followed.
//
// Stateless; any thread may call these functions. Results are plain values.
#ifndef NORVANE_LIB_PLATFORM_FILE_IDENTITY_H_
#define NORVANE_LIB_PLATFORM_FILE_IDENTITY_H_

#include <cstdint>
#include <string>

namespace platform {

enum class FileKind : uint8_t {
  kMissing,    // no entry, or it could not be looked at
  kRegular,
  kDirectory,
  kLink,       // symbolic link (POSIX) or reparse point (Windows)
  kOther,      // device, pipe, socket
};

// Which system filled a FileIdentity: identities of two schemes never match.
enum class IdentityScheme : uint8_t {
  kPosixStat = 1,     // st_size, st_mtim, st_ctim, st_ino, st_dev
  kWindowsHandle = 2, // size, last-write and change time, file index, volume serial
};

struct FileIdentity {
  FileKind kind = FileKind::kMissing;
  uint64_t size = 0;
  // Nanoseconds since 1970-01-01 UTC. POSIX: modification and status-change
  // time. Windows: last-write time and the change time of the file's basic
  // information (0 where the file system does not report one).
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t file_id = 0;  // inode number; Windows: the 64-bit file index
  uint64_t volume = 0;   // device number; Windows: the volume serial number
};

IdentityScheme CurrentIdentityScheme();

// Fills *out for the entry `path`. False (with kind kMissing) when there is
// no such entry or it cannot be looked at.
bool QueryFileIdentity(const std::string& path, FileIdentity* out);

}  // namespace platform

#endif  // NORVANE_LIB_PLATFORM_FILE_IDENTITY_H_
