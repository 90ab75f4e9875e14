// ThreadChecker: holds a class that is documented for one thread to it.
// The first thread that calls check() becomes the owner; a call from any
// other thread afterwards is a bug, reported on stderr before the process
// aborts. Checked in debug builds and in the sanitizer builds
// (NORVANE_THREAD_CHECKS); elsewhere the calls compile to nothing.
//
// A member of the class it guards; check() at the top of each function that
// the class's header says runs on its one thread. Any thread may call it.
#ifndef NORVANE_LIB_CORE_THREAD_CHECKER_H_
#define NORVANE_LIB_CORE_THREAD_CHECKER_H_

#if !defined(NDEBUG) && !defined(NORVANE_THREAD_CHECKS)
#define NORVANE_THREAD_CHECKS 1
#endif

#if NORVANE_THREAD_CHECKS
#include <atomic>
#include <thread>
#endif

namespace Du3 {

class ThreadChecker {
 public:
#if NORVANE_THREAD_CHECKS
  // `what` names the guarded class in the report.
  explicit ThreadChecker(const char* what) : what_(what) {}
  void check() const {
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id none;
    if (owner_.compare_exchange_strong(none, self) || none == self) return;
    fail();
  }

 private:
  [[noreturn]] void fail() const;
  const char* what_;
  mutable std::atomic<std::thread::id> owner_{};
#else
  explicit constexpr ThreadChecker(const char*) {}
  void check() const {}
#endif
};

}  // namespace Du3

#endif  // NORVANE_LIB_CORE_THREAD_CHECKER_H_
