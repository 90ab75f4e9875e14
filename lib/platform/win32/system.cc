/*
 * Answers the program's system queries with Win32 calls: command line, clocks, error codes and
 * texts, console detection and debug output. Most functions are thin wrappers; the one value kept
 * between calls is the performance counter's frequency. UTF-16 text crosses between wchar_t and
 * char16_t by pointer casts, which rely on both having the same size.
 */
#include "lib/platform/system.h"

#include <windows.h>

#include <string>

namespace platform {

std::u16string CommandLineText() {
  const wchar_t* text = GetCommandLineW();
  if (text == nullptr) return std::u16string();
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  return std::u16string(reinterpret_cast<const char16_t*>(text));
}

// The system keeps the command line itself; argv is not needed here.
void SetArguments(int, const char* const*) {}

std::string JoinArguments(int argc, const char* const* argv) {
  std::string out;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) out += ' ';
    std::string token = argv[i] != nullptr ? argv[i] : "";
    // Blanks, tabs and emptiness call for quotes, so that the token stays one argument: a, b c and
    // an empty one become a "b c" "".
    if (token.empty() || token.find_first_of(" \t") != std::string::npos) {
      out += '"';
      out += token;
      out += '"';
    } else {
      out += token;
    }
  }
  return out;
}

char PathSeparator() { return '\\'; }

uint32_t TickCount() { return GetTickCount(); }

uint64_t PerformanceCounterNs() {
  // Read once, on first use. The fallback keeps the divisor from being zero.
  static const uint64_t frequency = [] {
    LARGE_INTEGER f;
    return QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? uint64_t(f.QuadPart) : 1000u;
  }();
  LARGE_INTEGER now;
  if (!QueryPerformanceCounter(&now)) return uint64_t(GetTickCount()) * 1000000u;
  // At 10 MHz, 25000003 ticks give 2 s plus 5000003 left over, together 2500000300 ns. The direct
  // product would exceed 64 bits after about 31 minutes.
  uint64_t c = uint64_t(now.QuadPart);
  // Split so that counter * 1e9 cannot overflow 64 bits after a long uptime.
  return (c / frequency) * 1000000000u + (c % frequency) * 1000000000u / frequency;
}

void SleepMs(uint32_t ms) { Sleep(ms); }

int LastError() { return int(GetLastError()); }

void SetLastError(int code) { ::SetLastError(DWORD(code)); }

bool ErrorText(int code, uint16_t language_id, std::u16string* out) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buffer, hence the
  // cast and the LocalFree. No insert arguments are passed, so placeholders must be left as they
  // are.
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, DWORD(code), language_id, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) {
    if (buffer != nullptr) LocalFree(buffer);
    return false;
  }
  // System texts end in a line break; the callers add their own.
  while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n' ||
                        buffer[length - 1] == L' ')) {
    --length;
  }
  out->assign(reinterpret_cast<const char16_t*>(buffer), length);
  LocalFree(buffer);
  return true;
}

bool StandardErrorIsTerminal() {
  DWORD mode = 0;
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  // GetConsoleMode succeeds only for a console, so a redirected stream gives false.
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

void DebugOutput(const std::u16string& line) {
  OutputDebugStringW(reinterpret_cast<const wchar_t*>(line.c_str()));
}

void SetFpuControlWord() {
#if defined(__i386__) || defined(__x86_64__)
  // fldcw sets the x87 unit of the calling thread only; SSE arithmetic has a control register of
  // its own.
  const unsigned short word = 0x27F;
  __asm__ __volatile__("fldcw %0" : : "m"(word));
#endif
}

namespace {
CalendarTime FromSystemTime(const SYSTEMTIME& t) {
  return CalendarTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}
}  // namespace

CalendarTime NowUtc() {
  SYSTEMTIME t;
  GetSystemTime(&t);
  return FromSystemTime(t);
}

CalendarTime NowLocal() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return FromSystemTime(t);
}

}  // namespace platform
