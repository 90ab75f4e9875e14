// The low-rate guard of a receive: how many bytes arrived in the last
// window, so that a server that sends a byte now and then (which keeps the
// idle time-out from firing) still ends the receive.
//
// The window is kept in a fixed number of buckets, so memory stays constant
// however fast the bytes come. A bucket counts as inside the window until its
// last byte is older than the window: the guard may fire up to one bucket
// (window / kBuckets) late, never early.
//
// A value type for one thread (the connection's worker); ticks are the
// wrapping millisecond counter of platform::TickCount.
#ifndef NORVANE_TOOLS_UPDATER_NET_RECEIVE_RATE_H_
#define NORVANE_TOOLS_UPDATER_NET_RECEIVE_RATE_H_

#include <cstddef>
#include <cstdint>
#include <deque>

class ReceiveRate {
 public:
  static constexpr uint32_t kBuckets = 32;

  // A window of 0 ms or a minimum of 0 bytes turns the guard off.
  ReceiveRate(uint32_t windowMs, uint32_t minBytes, uint32_t startTick)
      : windowMs_(windowMs), minBytes_(minBytes), start_(startTick) {}

  void add(uint32_t tick, size_t bytes) {
    if (!enabled() || bytes == 0) return;
    const uint32_t width = windowMs_ / kBuckets;
    if (buckets_.empty() || tick - buckets_.back().first > width) {
      buckets_.push_back(Bucket{tick, tick, 0});
    }
    buckets_.back().last = tick;
    buckets_.back().bytes += bytes;
    sum_ += bytes;
  }

  // True once a whole window has passed since the start and fewer than the
  // minimum arrived within the last window.
  bool tooSlow(uint32_t tick) {
    if (!enabled() || tick - start_ < windowMs_) return false;
    while (!buckets_.empty() && tick - buckets_.front().last >= windowMs_) {
      sum_ -= buckets_.front().bytes;
      buckets_.pop_front();
    }
    return sum_ < minBytes_;
  }

 private:
  struct Bucket {
    uint32_t first;
    uint32_t last;
    uint64_t bytes;
  };
  bool enabled() const { return windowMs_ > 0 && minBytes_ > 0; }

  uint32_t windowMs_;
  uint32_t minBytes_;
  uint32_t start_;
  uint64_t sum_ = 0;
  std::deque<Bucket> buckets_;
};

#endif  // NORVANE_TOOLS_UPDATER_NET_RECEIVE_RATE_H_
