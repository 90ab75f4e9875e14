#include "lib/platform/crash.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
// Room for the dump's formatting and logging, also in sanitizer builds.
constexpr size_t kAltStackSize = 256 * 1024;
// A dump that deadlocks (a fault inside the allocator, say) must not keep the
// launcher alive for ever; SIGALRM's default action ends it.
constexpr unsigned kDumpTimeLimitSeconds = 30;

CrashCallback g_callback = nullptr;
void* g_alt_stack = nullptr;

uint32_t CodeOf(int signal, int si_code) {
  switch (signal) {
    case SIGSEGV:
      return kExceptionAccessViolation;
    case SIGBUS:
      return si_code == BUS_ADRALN ? kExceptionDatatypeMisalignment : kExceptionInPageError;
    case SIGILL:
      return (si_code == ILL_PRVOPC || si_code == ILL_PRVREG) ? kExceptionPrivilegedInstruction
                                                              : kExceptionIllegalInstruction;
    case SIGFPE:
      switch (si_code) {
        case FPE_INTDIV:
          return kExceptionIntDivideByZero;
        case FPE_INTOVF:
          return kExceptionIntOverflow;
        case FPE_FLTDIV:
          return kExceptionFltDivideByZero;
        case FPE_FLTOVF:
          return kExceptionFltOverflow;
        case FPE_FLTUND:
          return kExceptionFltUnderflow;
        case FPE_FLTRES:
          return kExceptionFltInexactResult;
        default:
          return kExceptionFltInvalidOperation;
      }
  }
  return kExceptionAccessViolation;
}

void ContextRegisters(void* context, siginfo_t* info, uintptr_t* pc, uintptr_t* fp) {
  *pc = reinterpret_cast<uintptr_t>(info->si_addr);
  *fp = 0;
  auto* uc = static_cast<ucontext_t*>(context);
  if (!uc) return;
#if defined(__x86_64__)
  *pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  *fp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
#elif defined(__i386__)
  *pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
  *fp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EBP]);
#elif defined(__aarch64__)
  *pc = static_cast<uintptr_t>(uc->uc_mcontext.pc);
#endif
}

void RestoreDefault(int signal) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

void OnFault(int signal, siginfo_t* info, void* context) {
  alarm(kDumpTimeLimitSeconds);
  FaultInfo fault;
  fault.code = CodeOf(signal, info->si_code);
  ContextRegisters(context, info, &fault.address, &fault.frame);
  int decision = g_callback ? g_callback(fault) : 1;
  if (decision != 0) ExitAfterCrash(0xFF);
  alarm(0);
  // The debugger's turn: with the default action back, returning re-runs the
  // faulting instruction and the debugger sees the fault. A signal that was
  // sent rather than caused by an instruction has to be raised again.
  RestoreDefault(signal);
  if (info->si_code <= 0) raise(signal);
}

// The fallback for ReadMemory where process_vm_readv is not allowed: the
// kernel reports an unreadable source of write() as EFAULT instead of
// faulting.
bool ReadThroughPipe(uintptr_t address, void* out, size_t size) {
  static int fds[2] = {-1, -1};
  if (fds[0] < 0 && pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    fds[0] = fds[1] = -1;
    return false;
  }
  auto* dest = static_cast<char*>(out);
  while (size > 0) {
    size_t chunk = size < 4096 ? size : 4096;
    ssize_t n = write(fds[1], reinterpret_cast<const void*>(address), chunk);
    if (n <= 0) return false;
    ssize_t got = read(fds[0], dest, static_cast<size_t>(n));
    if (got != n) return false;
    address += static_cast<uintptr_t>(n);
    dest += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool InstallCrashHandler(CrashCallback callback) {
  g_callback = callback;
  if (!g_alt_stack) {
    g_alt_stack = std::malloc(kAltStackSize);
    if (!g_alt_stack) return false;
  }
  stack_t stack;
  std::memset(&stack, 0, sizeof stack);
  stack.ss_sp = g_alt_stack;
  stack.ss_size = kAltStackSize;
  if (sigaltstack(&stack, nullptr) != 0) return false;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = OnFault;
  // SA_NODEFER: a fault while the dump is made must reach the handler again
  // (the recursive-dump path) instead of killing the process silently.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  bool ok = true;
  for (int signal : kSignals) ok = sigaction(signal, &action, nullptr) == 0 && ok;
  return ok;
}

void RemoveCrashHandler() {
  for (int signal : kSignals) RestoreDefault(signal);
  g_callback = nullptr;
}

bool ReadMemory(uintptr_t address, void* out, size_t size) {
  if (size == 0) return true;
  if (address + size < address) return false;  // wraps around the address space
  struct iovec local = {out, size};
  struct iovec remote = {reinterpret_cast<void*>(address), size};
  ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (n == static_cast<ssize_t>(size)) return true;
  if (n < 0 && (errno == ENOSYS || errno == EPERM)) return ReadThroughPipe(address, out, size);
  return false;
}

bool DebuggerAttached() {
  // Only async-signal-safe calls: this runs inside the fault handler.
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  size_t used = 0;
  for (;;) {
    ssize_t n = read(fd, buffer + used, sizeof buffer - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
    if (used == sizeof buffer) break;
  }
  close(fd);
  return TracerPidSet(std::string_view(buffer, used));
}

int CrashExitStatus(uint64_t code) {
  int status = static_cast<int>(code & 0xFF);
  return status == 0 ? 0xFF : status;
}

void ExitAfterCrash(uint64_t code) { std::exit(CrashExitStatus(code)); }

}  // namespace platform
