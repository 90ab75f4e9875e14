// Process-level services of the operating system: the command line, clocks,
// sleeping, the last error and its text, debug output and the FPU.
//
// Every function here may be called from any thread unless it says otherwise.
#ifndef NORVANE_LIB_PLATFORM_SYSTEM_H_
#define NORVANE_LIB_PLATFORM_SYSTEM_H_

#include <cstdint>
#include <string>

namespace platform {

// The process command line as one UTF-16 text. On POSIX it is rebuilt from
// argv (see SetArguments): tokens joined by one blank, a token that is empty
// or holds a blank or a tab enclosed in double quotes.
std::u16string CommandLineText();

// POSIX only needs this: the entry point hands argv over before anything
// asks for CommandLineText(). On Windows it is ignored.
void SetArguments(int argc, const char* const* argv);

// Joins argv the way CommandLineText() does (exposed for tests).
std::string JoinArguments(int argc, const char* const* argv);

// The directory separator the platform writes ('/' on POSIX, '\\' on
// Windows). Both are accepted when reading paths.
char PathSeparator();

// Milliseconds of a monotonic clock, wrapping at 2^32 like a tick count.
uint32_t TickCount();
// Nanoseconds of a monotonic high-resolution clock.
uint64_t PerformanceCounterNs();
void SleepMs(uint32_t ms);

// The calling thread's last system error code, and a way to set it.
int LastError();
void SetLastError(int code);
// The system's message text for an error code, in the language `language_id`
// (0: the system default). Returns false when there is no text in that
// language; POSIX texts are not localized and always succeed for id 0.
bool ErrorText(int code, uint16_t language_id, std::u16string* out);

// Whether the process's standard error is a terminal (a console on Windows),
// where a redrawn progress line can be shown; false for a file, a pipe or none.
bool StandardErrorIsTerminal();

// Sends a line to an attached debugger (nothing on POSIX).
void DebugOutput(const std::u16string& line);

// 53-bit precision, round to nearest, all exceptions masked (x87 0x27F);
// nothing on processors without an x87 unit.
void SetFpuControlWord();

// Local and UTC broken-down time of the current moment.
struct CalendarTime {
  int year, month, day, hour, minute, second;  // month 1-12
};
CalendarTime NowUtc();
CalendarTime NowLocal();

}  // namespace platform

#endif  // NORVANE_LIB_PLATFORM_SYSTEM_H_
