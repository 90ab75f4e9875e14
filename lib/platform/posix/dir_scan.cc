// Directory listing with opendir/readdir; each entry is examined with stat
// (following links) and lstat (to tell that it is a link).
#include "lib/platform/dir_scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace platform {

// Appends the entries sorted by name, "." and ".." included, after whatever the vector already
// holds. If the directory can't be opened the vector is untouched; if reading breaks off midway,
// the entries found so far are still added and the result is false.
bool ListDirectory(const std::string& directory, std::vector<DirEntry>* entries) {
  DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
  if (dir == nullptr) return false;
  std::string prefix = directory;
  if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');

  std::vector<DirEntry> found;
  bool complete = true;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart; the
    // lstat and stat calls of the previous round may have left it set.
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (item == nullptr) {
      complete = errno == 0;
      break;
    }
    DirEntry entry;
    entry.name = item->d_name;
    const std::string path = prefix + entry.name;
    struct stat link_info;
    if (::lstat(path.c_str(), &link_info) == 0) entry.is_link = S_ISLNK(link_info.st_mode);
    struct stat info;
    // A dangling link fails here but keeps the is_link mark set from lstat.
    if (::stat(path.c_str(), &info) != 0) {
      entry.is_special = true;
    } else if (S_ISDIR(info.st_mode)) {
      entry.is_directory = true;
    } else if (S_ISREG(info.st_mode)) {
      entry.size = static_cast<uint64_t>(info.st_size);
    } else {
      entry.is_special = true;
    }
    found.push_back(std::move(entry));
  }
  ::closedir(dir);

  std::sort(found.begin(), found.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  entries->insert(entries->end(), std::make_move_iterator(found.begin()),
                  std::make_move_iterator(found.end()));
  return complete;
}

bool ResolvePath(const std::string& path, std::string* out) {
  // With a null buffer realpath allocates the result, hence the free below.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return false;
  *out = resolved;
  std::free(resolved);
  return true;
}

}  // namespace platform
