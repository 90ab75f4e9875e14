#include "lib/platform/crash.h"

#include <windows.h>

#include <cstdlib>

namespace platform {
namespace {

CrashCallback g_callback = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER g_previous = nullptr;
DWORD g_main_thread = 0;
PVOID g_nested_handler = nullptr;

bool IsFault(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_STACK_OVERFLOW:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
      return true;
  }
  return false;
}

FaultInfo FaultOf(const EXCEPTION_POINTERS* pointers) {
  FaultInfo fault = {};
  fault.code = pointers->ExceptionRecord->ExceptionCode;
  fault.address = reinterpret_cast<uintptr_t>(pointers->ExceptionRecord->ExceptionAddress);
#if defined(__i386__)
  fault.frame = pointers->ContextRecord->Ebp;
#elif defined(__x86_64__)
  fault.frame = pointers->ContextRecord->Rbp;
#endif
  return fault;
}

LONG RunCallback(EXCEPTION_POINTERS* pointers) {
  CrashCallback callback = g_callback;
  int decision = callback ? callback(FaultOf(pointers)) : 1;
  if (decision != 0) ExitAfterCrash(0xFF);
  return EXCEPTION_CONTINUE_SEARCH;  // the debugger's turn
}

// A fault while the callback runs is not given to the unhandled-exception
// filter again (the system treats it as a nested exception and ends the
// process). A vectored handler, present only while the callback runs, hands
// it to the callback instead, which sees that a dump was in progress.
LONG CALLBACK NestedFault(EXCEPTION_POINTERS* pointers) {
  if (!IsFault(pointers->ExceptionRecord->ExceptionCode)) return EXCEPTION_CONTINUE_SEARCH;
  if (GetCurrentThreadId() != g_main_thread) return EXCEPTION_CONTINUE_SEARCH;
  return RunCallback(pointers);
}

LONG WINAPI UnhandledFault(EXCEPTION_POINTERS* pointers) {
  // Only the main thread's faults are the launcher's to dump; the others
  // take the system's way.
  if (g_callback == nullptr || GetCurrentThreadId() != g_main_thread) {
    return g_previous ? g_previous(pointers) : EXCEPTION_CONTINUE_SEARCH;
  }
  if (g_nested_handler == nullptr) g_nested_handler = AddVectoredExceptionHandler(1, NestedFault);
  LONG result = RunCallback(pointers);
  if (g_nested_handler != nullptr) {
    RemoveVectoredExceptionHandler(g_nested_handler);
    g_nested_handler = nullptr;
  }
  return result;
}

// Every page of the range must be committed and readable. Wine reads even
// no-access pages through ReadProcessMemory; Windows refuses them.
bool Readable(uintptr_t address, size_t size) {
  const uintptr_t end = address + size;
  while (address < end) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<LPCVOID>(address), &info, sizeof info) != sizeof info) {
      return false;
    }
    if (info.State != MEM_COMMIT || (info.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0 ||
        info.Protect == 0) {
      return false;
    }
    const uintptr_t region_end = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
    if (region_end <= address) return false;
    address = region_end;
  }
  return true;
}

}  // namespace

bool InstallCrashHandler(CrashCallback callback) {
  g_callback = callback;
  g_main_thread = GetCurrentThreadId();
  // Room for the dump after a stack overflow.
  ULONG guarantee = 64 * 1024;
  SetThreadStackGuarantee(&guarantee);
  LPTOP_LEVEL_EXCEPTION_FILTER before = SetUnhandledExceptionFilter(UnhandledFault);
  if (before != UnhandledFault) g_previous = before;
  return true;
}

void RemoveCrashHandler() {
  SetUnhandledExceptionFilter(g_previous);
  g_previous = nullptr;
  g_callback = nullptr;
}

bool ReadMemory(uintptr_t address, void* out, size_t size) {
  if (size == 0) return true;
  if (address == 0 || address + size < address) return false;
  if (!Readable(address, size)) return false;
  SIZE_T got = 0;
  return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<LPCVOID>(address), out, size,
                           &got) &&
         got == size;
}

// Systems before 4.10 cannot tell; there the fault is never handed on.
bool DebuggerAttached() {
  OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = sizeof version;  // 276 bytes
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (!GetVersionExW(&version)) return false;
#pragma GCC diagnostic pop
  bool recent = version.dwMajorVersion > 4 ||
                (version.dwMajorVersion == 4 && version.dwMinorVersion >= 10);
  return recent && IsDebuggerPresent();
}

// The whole code: a Windows exit code has 32 bits. 0 would read as success.
int CrashExitStatus(uint64_t code) {
  uint32_t status = static_cast<uint32_t>(code);
  return status == 0 ? 0xFF : static_cast<int>(status);
}

void ExitAfterCrash(uint64_t code) { std::exit(CrashExitStatus(code)); }

}  // namespace platform
