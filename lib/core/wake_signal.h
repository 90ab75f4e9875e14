// A counter that producers raise and one consumer waits on: the update engine
// sleeps on it until a download made progress, a transfer ended or a
// background unpack finished, instead of looking again after a fixed time.
//
// Usage: the consumer reads generation(), does its work, then calls
// waitFor(seen, timeoutMs), which returns at once when notify() was called
// since `seen` was read (nothing is lost between the look and the wait).
//
// Threads: notify() from any thread; waitFor() and generation() from any
// thread. The object must outlive every producer that holds a pointer to it.
#ifndef NORVANE_LIB_CORE_WAKE_SIGNAL_H_
#define NORVANE_LIB_CORE_WAKE_SIGNAL_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class WakeSignal {
 public:
  WakeSignal() = default;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void notify() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      ++generation_;
    }
    changed_.notify_all();
  }

  uint64_t generation() const {
    std::lock_guard<std::mutex> lock(lock_);
    return generation_;
  }

  // True when the generation moved past `seen` (at once or within the
  // time-out), false on time-out.
  bool waitFor(uint64_t seen, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return generation_ != seen; });
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  uint64_t generation_ = 0;
};

#endif  // NORVANE_LIB_CORE_WAKE_SIGNAL_H_
