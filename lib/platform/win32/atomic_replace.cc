#include "lib/platform/atomic_replace.h"

#include <windows.h>
#include <io.h>

namespace platform {

bool FlushToDisk(std::FILE* stream) {
  if (std::fflush(stream) != 0) return false;
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (h == INVALID_HANDLE_VALUE) return false;
  return FlushFileBuffers(h) != 0;
}

bool MoveReplacing(const std::string& from, const std::string& to) {
  return MoveFileExA(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool FlushDirectory(const std::string& /*directory*/) { return true; }

}  // namespace platform
