// The player's bandwidth cap: one token bucket for the whole process, shared
// by every connection's receive loop, so that all downloads together stay
// under the cap.
//
// TokenBucket is the arithmetic (a value type for one thread, time passed in);
// the free functions hold the process's bucket behind a mutex. The bucket
// starts empty and holds at most one second's worth, so no more than the cap
// arrives in any second after the start, and a pause (a new connection, a
// packet being installed) buys a burst of at most one second.
//
// Threads: setReceiveRateLimit from the thread that starts the run, before or
// between transfers; receiveAllowance and returnAllowance from any worker.
// Without a cap receiveAllowance is one atomic load: it adds no wait.
#ifndef NORVANE_TOOLS_UPDATER_NET_RATE_LIMIT_H_
#define NORVANE_TOOLS_UPDATER_NET_RATE_LIMIT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // `bytesPerSecond` > 0. Empty at `now`.
  TokenBucket(uint64_t bytesPerSecond, Clock::time_point now);

  // Takes up to `want` bytes' worth (want > 0) and returns how many; 0 when
  // fewer than a quantum (1/50 s worth, or `want` if smaller) are there, and
  // then *wait says how long until they will be.
  uint64_t take(uint64_t want, Clock::time_point now, Clock::duration* wait);
  // Hands back what a receive did not use (at most one second's worth stays).
  void giveBack(uint64_t bytes);

  uint64_t rate() const { return rate_; }

 private:
  void refill(Clock::time_point now);

  uint64_t rate_;
  double capacity_;
  double tokens_ = 0;
  uint64_t quantum_;
  Clock::time_point last_;
};

// 0 turns the cap off. A new cap starts with an empty bucket.
void setReceiveRateLimit(uint64_t bytesPerSecond);
uint64_t receiveRateLimit();

namespace rate_limit_detail {
extern std::atomic<bool> active;
int32_t waitForAllowance(int32_t want, const std::function<bool()>& stopped);
void giveBack(int32_t bytes);
}  // namespace rate_limit_detail

// How many of `want` (> 0) bytes a receive may take now: `want` at once
// without a cap; with one, at least one byte after waiting for the bucket, or
// 0 when `stopped()` turned true meanwhile (the receive then ends as a
// cancelled one does). What the receive did not use goes back with
// returnAllowance.
template <typename Stopped>
int32_t receiveAllowance(int32_t want, Stopped&& stopped) {
  if (!rate_limit_detail::active.load(std::memory_order_relaxed)) return want;
  return rate_limit_detail::waitForAllowance(want, std::function<bool()>(stopped));
}

// After a receive of `received` bytes (negative: none) on an allowance of
// `allowed`: the unused part goes back into the bucket.
inline void returnAllowance(int32_t allowed, int32_t received) {
  if (!rate_limit_detail::active.load(std::memory_order_relaxed)) return;
  const int32_t unused = allowed - (received > 0 ? received : 0);
  if (unused > 0) rate_limit_detail::giveBack(unused);
}

#endif  // NORVANE_TOOLS_UPDATER_NET_RATE_LIMIT_H_
