// ThreadChecker: holds a class that is documented for one thread to it.
// The first thread that calls check() becomes the owner; a call from any
// other thread afterwards is a bug, reported on stderr before the process
// aborts. Checked in debug builds and in the sanitizer builds
// (NORVANE_THREAD_CHECKS); elsewhere the calls compile to nothing.
//
// A member of the class it guards; check() at the top of each function that
// the class's header says runs on its one thread. Any thread may call it.
//
// handOver() is for a driver that moves a whole engine to another thread
// (the window's engine thread, and back after joining it): afterwards every
// checker takes the next thread that calls it as its owner. The driver calls
// it where the handing over is ordered (before starting, after joining).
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
    const unsigned now = epoch().load(std::memory_order_acquire);
    if (epoch_.load(std::memory_order_relaxed) != now) {
      owner_.store(self);
      epoch_.store(now, std::memory_order_relaxed);
      return;
    }
    std::thread::id none;
    if (owner_.compare_exchange_strong(none, self) || none == self) return;
    fail();
  }
  static void handOver() { epoch().fetch_add(1, std::memory_order_acq_rel); }

 private:
  static std::atomic<unsigned>& epoch() {
    static std::atomic<unsigned> value{0};
    return value;
  }
  [[noreturn]] void fail() const;
  const char* what_;
  mutable std::atomic<std::thread::id> owner_{};
  mutable std::atomic<unsigned> epoch_{0};
#else
  explicit constexpr ThreadChecker(const char*) {}
  void check() const {}
  static void handOver() {}
#endif
};

}  // namespace Du3

#endif  // NORVANE_LIB_CORE_THREAD_CHECKER_H_
