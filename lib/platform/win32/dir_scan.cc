// Directory listing with FindFirstFileA/FindNextFileA; the find data carries
// the attributes and the size, so no entry is opened.
#include "lib/platform/dir_scan.h"

#include <windows.h>

#include <algorithm>

namespace platform {

// Turns a directory into a name-sorted list of entries, and separately turns a path into the final
// path of what it leads to. The listing appends to the caller's vector and leaves earlier contents
// alone; entries read before a failure are still appended, though the result is then false. The
// two functions share no state, and each closes the handle it opened.
bool ListDirectory(const std::string& directory, std::vector<DirEntry>* entries) {
  std::string pattern = directory.empty() ? std::string(".") : directory;
  if (pattern.back() != '\\' && pattern.back() != '/') pattern.push_back('\\');
  pattern.push_back('*');

  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;

  std::vector<DirEntry> found;
  bool complete = true;
  do {
    DirEntry entry;
    entry.name = data.cFileName;
    const DWORD a = data.dwFileAttributes;
    entry.hidden = (a & FILE_ATTRIBUTE_HIDDEN) != 0;
    entry.system = (a & FILE_ATTRIBUTE_SYSTEM) != 0;
    // Tested apart from the directory bit, so a junction comes out as both a link and a directory.
    entry.is_link = (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (a & FILE_ATTRIBUTE_DIRECTORY) {
      entry.is_directory = true;
    } else if (a & FILE_ATTRIBUTE_DEVICE) {
      entry.is_special = true;
    } else {
      // The size arrives in two 32-bit halves; high 1 and low 5 give 4294967301.
      entry.size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }
    found.push_back(std::move(entry));
  } while (FindNextFileA(find, &data));
  // The loop ends both at the last entry and on an error, and only the last error tells them
  // apart. It is read before FindClose, which may change it.
  complete = GetLastError() == ERROR_NO_MORE_FILES;
  FindClose(find);

  std::sort(found.begin(), found.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  entries->insert(entries->end(), std::make_move_iterator(found.begin()),
                  std::make_move_iterator(found.end()));
  return complete;
}

// Opening without the reparse-point flag follows links, so the name obtained is the target's. The
// path must exist, and *out is written only on success.
bool ResolvePath(const std::string& path, std::string* out) {
  // Backup semantics let a directory be opened as well as a file; nothing is read or locked.
  HANDLE handle = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  std::string buffer(32768, '\0');
  const DWORD length = GetFinalPathNameByHandleA(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                 FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  CloseHandle(handle);
  // On success the length leaves out the terminating zero; for a short buffer it is the size
  // needed, hence >= and not >.
  if (length == 0 || length >= buffer.size()) return false;
  buffer.resize(length);
  if (buffer.rfind("\\\\?\\", 0) == 0) buffer.erase(0, 4);
  *out = buffer;
  return true;
}

}  // namespace platform
