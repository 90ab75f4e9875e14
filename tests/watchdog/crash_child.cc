// Faults on purpose under the crash handler, for the crash-dump tests. Writes
// "watchdog.log" in the current directory. The first argument picks the
// fault:
//   chain      null write three calls deep (Body -> Level1 -> Level2 -> Level3)
//   noframe    the same with the frame-pointer register cleared first (x86 only)
//   divide     integer division by zero three calls deep
//   recursive  the chain, with a logger that faults on its first line
// Before the fault the addresses of the functions are logged as
// "functions Body=%lX Level1=%lX Level2=%lX Level3=%lX main=%lX".
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/core/crash_handler.h"
#include "lib/core/logger.h"

namespace {

std::string mode;
volatile int divisor = 0;
volatile int sink = 0;

// Faults inside the crash handler's first log line, then behaves.
class FaultingLogger : public Du3::Logger {
 public:
  explicit FaultingLogger(Du3::Logger* real) : real_(real) {}
  void Write(const char16_t* line) override {
    if (!faulted_) {
      faulted_ = true;
      *static_cast<volatile int*>(nullptr) = 1;
    }
    real_->Write(line);
  }

 private:
  Du3::Logger* real_;
  bool faulted_ = false;
};

__attribute__((noinline)) void Level3(int depth) {
  if (mode == "divide") {
    sink = depth / divisor;
    return;
  }
#if defined(__x86_64__)
  if (mode == "noframe") asm volatile("xorl %%ebp, %%ebp\n\tmovl $1, 0" ::: "memory");
#elif defined(__i386__)
  if (mode == "noframe") asm volatile("xorl %%ebp, %%ebp\n\tmovl $1, 0" ::: "memory");
#endif
  *static_cast<volatile int*>(nullptr) = depth;
}

__attribute__((noinline)) void Level2(int depth) {
  Level3(depth + 1);
  sink = sink + 1;  // keeps the call from becoming a tail call
}

__attribute__((noinline)) void Level1(int depth) {
  Level2(depth + 1);
  sink = sink + 1;
}

int Body(void*) {
  Level1(1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  mode = argc > 1 ? argv[1] : "chain";
  Du3::OpenWatchdogLog();
  Du3::LogInfo("functions Body=%" PRIXPTR " Level1=%" PRIXPTR " Level2=%" PRIXPTR
               " Level3=%" PRIXPTR " main=%" PRIXPTR,
               reinterpret_cast<uintptr_t>(&Body), reinterpret_cast<uintptr_t>(&Level1),
               reinterpret_cast<uintptr_t>(&Level2), reinterpret_cast<uintptr_t>(&Level3),
               reinterpret_cast<uintptr_t>(&main));
  if (mode == "recursive") {
    // A logger of our own on the same file, behind one that faults once.
    Du3::CloseWatchdogLog();
    static Du3::WinLogger real(std::fopen("watchdog.log", "ab+"));
    static FaultingLogger faulting(&real);
    Du3::SetCurrentLogger(&faulting);
  }
  const int result = Du3::RunProtected(&Body, nullptr);
  std::printf("no fault happened\n");
  return result + 100;
}
