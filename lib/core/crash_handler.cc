/*
 * Turns a fault into a text dump, logs it and ends the process. RunProtected installs the platform
 * hook, which leads through OnFault to CrashFilter; that has DumpCallStack walk the frame chain,
 * logs the joined lines and exits with a code made from the fault address. All text passes through
 * one process-wide list that keeps growing, so a later dump also repeats earlier ones. A flag held
 * during the walk keeps a fault inside the dump from starting another.
 */
#include "lib/core/crash_handler.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib/core/array.h"
#include "lib/core/logger.h"
#include "lib/platform/crash.h"

namespace Du3 {
namespace {

constexpr char kStars52[] = "****************************************************\n";
constexpr char kStars60[] = "************************************************************\n";
constexpr uintptr_t kWord = sizeof(uintptr_t);

// Created on the first dump, released when the process ends.
class DumpLines {
 public:
  ~DumpLines() { Clear(); }
  // Creates the list on demand, so lines can be added again after Clear.
  TArray<char*>& lines() {
    if (!lines_) lines_ = new TArray<char*>(1, 1);
    return *lines_;
  }
  // The array holds plain pointers, so each text has to be deleted before the array itself.
  void Clear() {
    if (!lines_) return;
    for (int32_t i = 0; i < lines_->Quantity(); ++i) delete[] (*lines_)[i];
    delete lines_;
    lines_ = nullptr;
  }

 private:
  TArray<char*>* lines_ = nullptr;
};
DumpLines dump_lines;

// Set for the length of a dump; it is how CrashFilter, entered again by a fault, knows that it
// interrupted itself.
volatile bool dump_in_progress = false;
// Written only for the first fault, so a fault during the dump does not change the exit code.
uintptr_t fault_address = 0;

// Formats twice, first to measure and then to write. The measuring pass uses up its argument list,
// hence the copy. If formatting fails, no line is added.
void AppendDumpLineV(const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return;
  char* text = new char[static_cast<size_t>(length) + 1];
  std::vsnprintf(text, static_cast<size_t>(length) + 1, format, args);
  dump_lines.lines().Append(text);
}

// The argument bytes of a frame: those below the caller's frame, at most 20,
// read without faulting (a byte that cannot be read ends the row).
int ReadArgumentBytes(uintptr_t first, uintptr_t next, unsigned char* bytes) {
  // A caller's frame at or below `first`, including 0, gives no bytes. With 24 bytes in between,
  // the count stops at 20.
  int count = 0;
  while (count < kMaxDumpArgumentBytes && first + count < next) ++count;
  // Tries the row in one read, and goes byte by byte only when part of it is unreadable.
  if (count == 0 || platform::ReadMemory(first, bytes, static_cast<size_t>(count))) return count;
  int readable = 0;
  while (readable < count && platform::ReadMemory(first + readable, bytes + readable, 1)) {
    ++readable;
  }
  return readable;
}

int OnFault(const platform::FaultInfo& fault) {
  return CrashFilter({fault.code, fault.address, fault.frame});
}

}  // namespace

void AppendDumpLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  AppendDumpLineV(format, args);
  va_end(args);
}

String JoinDumpLines() {
  TArray<char*>& lines = dump_lines.lines();
  // Starts at 1 for the terminator.
  size_t total = 1;
  for (int32_t i = 0; i < lines.Quantity(); ++i) total += std::strlen(lines[i]);
  char* joined = new char[total];
  size_t at = 0;
  for (int32_t i = 0; i < lines.Quantity(); ++i) {
    const size_t length = std::strlen(lines[i]);
    std::memcpy(joined + at, lines[i], length);
    at += length;
  }
  joined[at] = '\0';
  String result(static_cast<int32_t>(at), joined);
  delete[] joined;
  return result;
}

void ClearDumpLinesForTesting() { dump_lines.Clear(); }

void DumpCallStack(uintptr_t fault, uintptr_t frame) {
  AppendDumpLine("%s", kStars52);
  AppendDumpLine("*** CallStack:\n");
  AppendDumpLine("%s", kStars52);
  // Has to be noted before `frame` is replaced, because the loop needs it for the banner.
  const bool no_context_frame = frame == 0;
  if (no_context_frame) {
    frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  } else {
    AppendDumpLine("\n  Fault Occured At $ADDRESS:%08" PRIXPTR "\n", fault);
  }
  uintptr_t f = frame;
  for (int n = 0; f != 0 && n < kMaxDumpFrames; ++n) {
    // A damaged chain must not fault the dump: a frame has to be aligned and
    // readable, and each caller's frame lies above its callee's.
    uintptr_t words[2];
    if (f % kWord != 0 || !platform::ReadMemory(f, words, sizeof words)) break;
    const uintptr_t next = words[0];
    const uintptr_t return_address = words[1];
    AppendDumpLine("         with ");
    unsigned char bytes[kMaxDumpArgumentBytes];
    const int count = ReadArgumentBytes(f + 2 * kWord, next, bytes);
    for (int i = 0; i < count; ++i) AppendDumpLine("%02X ", bytes[i]);
    AppendDumpLine("\n\n");
    if (n == 1 && no_context_frame) {
      AppendDumpLine("%s         Fault Occured Here:\n", kStars52);
    }
    AppendDumpLine("*** %2d called from $ADDRESS:%08" PRIXPTR "\n", n, return_address);
    // Checked after the line is printed, so a return address of 0 still appears as the last entry.
    if (return_address == 0) break;
    // The chain must climb; a frame naming itself or a lower one could loop. A `next` of 0 is left
    // to the loop condition.
    if (next != 0 && next <= f) break;
    f = next;
  }
  AppendDumpLine("%s", kStars60);
  AppendDumpLine("\n\n");
}

int CrashFilter(const ExceptionPointers& pointers) {
  if (dump_in_progress) {
    // A fault while the dump was made: log what there is, no second walk.
    LogError("%s", JoinDumpLines().c_str());
    LogError("*** Recursive Stack Dump skipped ***");
  } else {
    dump_in_progress = true;
    fault_address = pointers.address;
    AppendDumpLine("UNCAUGHT EXCEPTION, exception code=%08X, address=%08" PRIXPTR "\n",
                   pointers.code, pointers.address);
    DumpCallStack(pointers.address, pointers.frame);
    LogError("%s", JoinDumpLines().c_str());
    // Cleared because the process lives on when a debugger is attached; a later fault must get its
    // own dump.
    dump_in_progress = false;
  }
  if (platform::DebuggerAttached()) return kContinueSearch;
  // For example, address 0x401234 gives 0x08401234.
  platform::ExitAfterCrash(static_cast<uint64_t>(fault_address) | kCrashExitMark);
}

int RunProtected(int (*body)(void*), void* context) {
  platform::InstallCrashHandler(&OnFault);
  const int result = body(context);
  platform::RemoveCrashHandler();
  return result;
}

}  // namespace Du3
