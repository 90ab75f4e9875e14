// The crash handler: a fault on the main thread inside the protected region
// leaves a call-stack dump in the main log and ends the process with the
// crash exit code (the fault address with bit 27 set); with a debugger
// attached it steps aside so that the debugger sees the fault.
//
// The dump walks the frame-pointer chain: at frame address F the word at F is
// the caller's frame address, the next word the return address, and the bytes
// after them the call's arguments. Words are pointer-sized, so on a 64-bit
// build addresses are printed with all their digits (at least eight).
//
// The dump lines are process-wide and kept for the life of the process. Only
// the main thread (the protected region's thread) may call these functions.
#ifndef NORVANE_LIB_CORE_CRASH_HANDLER_H_
#define NORVANE_LIB_CORE_CRASH_HANDLER_H_

#include <cstdint>

#include "lib/core/string.h"

namespace Du3 {

// What the platform knows of a fault.
struct ExceptionPointers {
  uint32_t code;      // the exception code
  uintptr_t address;  // where it happened
  uintptr_t frame;    // the context's frame pointer, 0 when there is none
};

// The filter's answer when a debugger should take the fault.
constexpr int kContinueSearch = 0;
// Frames and argument bytes per frame that a dump shows at most.
constexpr int kMaxDumpFrames = 100;
constexpr int kMaxDumpArgumentBytes = 20;
// Marks a crash in the exit code.
constexpr uint64_t kCrashExitMark = 0x08000000;

// Logs the dump (or, for a fault during a dump, what was collected and a
// note) and ends the process; returns kContinueSearch only when a debugger
// is attached.
int CrashFilter(const ExceptionPointers& pointers);

// Appends the call-stack part of a dump, walking the chain from `frame`;
// with `frame` 0 the walk starts at this routine's own frame.
void DumpCallStack(uintptr_t fault, uintptr_t frame);

// Formats one text into the dump lines.
void AppendDumpLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// All dump lines so far, in order.
String JoinDumpLines();

// Runs `body` inside the protected region: faults on this thread go to
// CrashFilter until it returns. Returns the body's result.
int RunProtected(int (*body)(void*), void* context);

// The dump lines are never emptied in a run; tests start afresh.
void ClearDumpLinesForTesting();

}  // namespace Du3

#endif  // NORVANE_LIB_CORE_CRASH_HANDLER_H_
