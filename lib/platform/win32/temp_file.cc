// std::tmpfile for the Windows build. The system library's one creates its
// file in the root directory of the current drive, which an ordinary user
// may not write, and picks names that two processes running at the same time
// can both choose; it then returns null. windows.cmake links every call to
// this one (-Wl,--wrap): a unique file in the user's temporary directory,
// removed when it is closed.
#include <windows.h>

#include <cstdio>

extern "C" FILE* __wrap_tmpfile(void) {
  char directory[MAX_PATH + 1];
  DWORD length = GetTempPathA(sizeof directory, directory);
  if (length == 0 || length > MAX_PATH) return nullptr;
  char name[MAX_PATH + 1];
  // Creates the file under a name no other process holds.
  if (GetTempFileNameA(directory, "nvt", 0, name) == 0) return nullptr;
  // "D": deleted when closed; "T": kept in memory where the system can.
  FILE* file = std::fopen(name, "w+bTD");
  if (file == nullptr) DeleteFileA(name);
  return file;
}
