// Listing one directory of the file system, for the release builder's walk
// over a release tree.
//
// The listing is a snapshot: entries are copied out and the directory handle
// is closed before ListDirectory returns. Any thread may call it; the result
// belongs to the caller.
#ifndef NORVANE_LIB_PLATFORM_DIR_SCAN_H_
#define NORVANE_LIB_PLATFORM_DIR_SCAN_H_

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct DirEntry {
  std::string name;  // the entry's own name, no directory part
  bool is_directory = false;
  // The system's hidden and system attributes. POSIX has neither: a leading
  // dot is a naming habit there, and the caller applies its own dot rules.
  bool hidden = false;
  bool system = false;
  // Reached through a symbolic link (POSIX) or a reparse point (Windows).
  // The other fields describe what the link points to.
  bool is_link = false;
  // Neither a regular file nor a directory: a device, pipe, socket, or a link
  // that points nowhere. Reading such an entry may block or fail.
  bool is_special = false;
  uint64_t size = 0;  // bytes; 0 for directories and special entries
};

// Appends the entries of `directory` (which may end in a separator) to
// `entries`, "." and ".." included, in byte order of their names so that two
// listings of the same tree agree. Returns true when the directory was read to
// its end; false when it cannot be opened or reading it stopped early (the
// entries read so far are still appended).
bool ListDirectory(const std::string& directory, std::vector<DirEntry>* entries);

// The absolute path that `path` leads to with every link on the way resolved
// (POSIX realpath; Windows the final path of the opened file or directory,
// without its "\\?\" prefix). Two paths resolved here compare as text. False
// when `path` leads nowhere.
bool ResolvePath(const std::string& path, std::string* out);

}  // namespace platform

#endif  // NORVANE_LIB_PLATFORM_DIR_SCAN_H_
