/*
 * Windows side of atomic replacement: flushing file contents to disk and renaming over an existing
 * name.
 */
#include "lib/platform/atomic_replace.h"

#include <windows.h>
#include <io.h>

namespace platform {

bool FlushToDisk(std::FILE* stream) {
  // The C library's buffer must reach the system first, or the flush below would miss it.
  if (std::fflush(stream) != 0) return false;
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (h == INVALID_HANDLE_VALUE) return false;
  return FlushFileBuffers(h) != 0;
}

bool FlushFileToDisk(const std::string& path) {
  // FlushFileBuffers needs write access to the file.
  const HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = FlushFileBuffers(h) != 0;
  // CloseHandle may change the error that the caller is to see.
  const DWORD saved = GetLastError();
  CloseHandle(h);
  ::SetLastError(saved);
  return ok;
}

// Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy.
bool MoveReplacing(const std::string& from, const std::string& to) {
  return MoveFileExA(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool FlushDirectory(const std::string& /*directory*/) { return true; }

}  // namespace platform
