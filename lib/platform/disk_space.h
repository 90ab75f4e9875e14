// Free space on the file system that holds a directory, as the calling user
// may use it (space reserved for the administrator is not counted).
//
// Stateless; any thread may call it.
#ifndef NORVANE_LIB_PLATFORM_DISK_SPACE_H_
#define NORVANE_LIB_PLATFORM_DISK_SPACE_H_

#include <cstdint>
#include <string>

namespace platform {

struct DiskSpace {
  uint64_t freeBytes = 0;
  // The unit in which files take space (a file of one byte takes one), at
  // least 1; 4096 where the system does not say.
  uint64_t blockBytes = 4096;
};

// Fills *out for the file system of `directory` (an existing directory,
// relative to the current one or absolute; "." for the current one). False
// when it cannot be looked at.
bool QueryDiskSpace(const std::string& directory, DiskSpace* out);

}  // namespace platform

#endif  // NORVANE_LIB_PLATFORM_DISK_SPACE_H_
