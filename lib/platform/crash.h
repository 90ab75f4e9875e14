// Hardware faults of the launcher's main thread, handed to the core's crash
// filter, and the few services that filter needs while the process is in an
// unknown state: a memory read that cannot fault, the debugger test and the
// crash exit.
//
// InstallCrashHandler/RemoveCrashHandler: main thread only (they set up the
// calling thread's alternate signal stack). The other functions may run in
// the fault handler.
#ifndef NORVANE_LIB_PLATFORM_CRASH_H_
#define NORVANE_LIB_PLATFORM_CRASH_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

// Exception codes in the numbering the crash dump shows on every platform.
constexpr uint32_t kExceptionAccessViolation = 0xC0000005;
constexpr uint32_t kExceptionInPageError = 0xC0000006;
constexpr uint32_t kExceptionDatatypeMisalignment = 0x80000002;
constexpr uint32_t kExceptionIllegalInstruction = 0xC000001D;
constexpr uint32_t kExceptionPrivilegedInstruction = 0xC0000096;
constexpr uint32_t kExceptionIntDivideByZero = 0xC0000094;
constexpr uint32_t kExceptionIntOverflow = 0xC0000095;
constexpr uint32_t kExceptionFltDivideByZero = 0xC000008E;
constexpr uint32_t kExceptionFltInexactResult = 0xC000008F;
constexpr uint32_t kExceptionFltInvalidOperation = 0xC0000090;
constexpr uint32_t kExceptionFltOverflow = 0xC0000091;
constexpr uint32_t kExceptionFltUnderflow = 0xC0000093;

struct FaultInfo {
  uint32_t code;      // one of the codes above
  uintptr_t address;  // the faulting instruction
  uintptr_t frame;    // the context's frame pointer; 0 when the processor has none we follow
};

// Called on the faulting thread, on an alternate stack. Returns 0 to let an
// attached debugger have the fault: the handler then restores the system's
// default action and the fault happens again under the debugger. Any other
// return ends the process with ExitAfterCrash(0xFF).
using CrashCallback = int (*)(const FaultInfo& fault);

// Catches access violations, bus errors, arithmetic faults and illegal
// instructions. A fault inside the callback enters the callback again.
bool InstallCrashHandler(CrashCallback callback);
// Gives the four signals back to the system's default action.
void RemoveCrashHandler();

// Copies `size` bytes from `address` into `out` without ever faulting; false
// when any of them cannot be read.
bool ReadMemory(uintptr_t address, void* out, size_t size);

// True when a debugger is tracing this process.
bool DebuggerAttached();
// The test behind DebuggerAttached on POSIX: a non-zero TracerPid in the
// text of /proc/self/status. Plain text work, so it lives here once.
inline bool TracerPidSet(std::string_view status_text) {
  constexpr std::string_view kKey = "TracerPid:";
  size_t at = 0;
  while (at < status_text.size()) {
    size_t end = status_text.find('\n', at);
    if (end == std::string_view::npos) end = status_text.size();
    const std::string_view line = status_text.substr(at, end - at);
    if (line.substr(0, kKey.size()) == kKey) {
      for (char c : line.substr(kKey.size())) {
        if (c >= '1' && c <= '9') return true;
        if (c != ' ' && c != '\t' && c != '0') return false;
      }
      return false;
    }
    at = end + 1;
  }
  return false;
}

// Ends the process through the runtime's normal exit (exit functions run,
// streams are flushed). POSIX keeps only the low 8 bits of an exit status;
// when those are 0 the status is 255, so a crash never looks like success.
[[noreturn]] void ExitAfterCrash(uint64_t code);
// The status ExitAfterCrash uses for `code` (exposed for tests).
int CrashExitStatus(uint64_t code);

}  // namespace platform

#endif  // NORVANE_LIB_PLATFORM_CRASH_H_
