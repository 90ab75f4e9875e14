// Runs one command line and prints its full 32-bit exit code as
// "exit XXXXXXXX": Wine hands only the low 8 bits to the Linux side.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain() {
  // Everything after the probe's own name is the command line to run.
  wchar_t* line = GetCommandLineW();
  bool quoted = false;
  while (*line != 0 && (quoted || (*line != L' ' && *line != L'\t'))) {
    if (*line == L'"') quoted = !quoted;
    ++line;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info)) {
    std::printf("start failed %lu\n", GetLastError());
    return 2;
  }
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  std::printf("exit %08lX\n", code);
  return 0;
}
