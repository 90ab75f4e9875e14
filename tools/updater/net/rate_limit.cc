/*
 * Paces receives by earning tokens, one per byte, as time passes and spending them on each grant.
 * A worker loops in waitForAllowance: it takes from the shared bucket under bucketLock and, when
 * refused, sleeps unlocked and tries again. Setting or clearing the cap takes the same lock, so a
 * waiting worker meets the change on its next turn.
 */
#include "tools/updater/net/rate_limit.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

namespace {

// The longest single sleep of a worker waiting for the bucket: a cancel or
// shutdown is seen within it.
constexpr auto kLongestWait = std::chrono::milliseconds(10);

std::mutex bucketLock;
std::optional<TokenBucket> bucket;  // under bucketLock

}  // namespace

TokenBucket::TokenBucket(uint64_t bytesPerSecond, Clock::time_point now)
    : rate_(std::max<uint64_t>(1, bytesPerSecond)),
      capacity_(static_cast<double>(rate_)),
      quantum_(std::max<uint64_t>(1, rate_ / 50)),
      last_(now) {}

void TokenBucket::refill(Clock::time_point now) {
  if (now <= last_) return;
  const double seconds = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(capacity_, tokens_ + seconds * static_cast<double>(rate_));
  last_ = now;
}

uint64_t TokenBucket::take(uint64_t want, Clock::time_point now, Clock::duration* wait) {
  refill(now);
  const double needed = static_cast<double>(std::min(want, quantum_));
  if (tokens_ < needed) {
    // At 1000 bytes/s the quantum is 20, so an empty bucket names 20 ms for a larger want; the
    // extra clock tick makes up for the cast rounding down.
    const double seconds = (needed - tokens_) / static_cast<double>(rate_);
    *wait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)) +
            Clock::duration(1);
    return 0;
  }
  // The fraction cut off here stays in tokens_ and counts towards the next grant.
  const uint64_t granted = std::min(want, static_cast<uint64_t>(std::floor(tokens_)));
  tokens_ -= static_cast<double>(granted);
  *wait = Clock::duration::zero();
  return granted;
}

void TokenBucket::giveBack(uint64_t bytes) {
  tokens_ = std::min(capacity_, tokens_ + static_cast<double>(bytes));
}

namespace rate_limit_detail {

std::atomic<bool> active{false};

int32_t waitForAllowance(int32_t want, const std::function<bool()>& stopped) {
  if (want <= 0) return 0;
  for (;;) {
    TokenBucket::Clock::duration wait{};
    {
      std::lock_guard<std::mutex> lock(bucketLock);
      if (!bucket) return want;  // the cap went off meanwhile
      const uint64_t granted =
          bucket->take(static_cast<uint64_t>(want), TokenBucket::Clock::now(), &wait);
      if (granted > 0) return static_cast<int32_t>(granted);
    }
    // Asked on both sides of the sleep, so a stop ends the wait before another grant is taken.
    if (stopped()) return 0;
    std::this_thread::sleep_for(std::min<TokenBucket::Clock::duration>(wait, kLongestWait));
    if (stopped()) return 0;
  }
}

void giveBack(int32_t bytes) {
  std::lock_guard<std::mutex> lock(bucketLock);
  if (bucket) bucket->giveBack(static_cast<uint64_t>(bytes));
}

}  // namespace rate_limit_detail

void setReceiveRateLimit(uint64_t bytesPerSecond) {
  std::lock_guard<std::mutex> lock(bucketLock);
  if (bytesPerSecond == 0) {
    bucket.reset();
  } else {
    bucket.emplace(bytesPerSecond, TokenBucket::Clock::now());
  }
  // Relaxed is enough: the flag only picks the path, and waitForAllowance looks at the bucket
  // again under the lock.
  rate_limit_detail::active.store(bucket.has_value(), std::memory_order_relaxed);
}

uint64_t receiveRateLimit() {
  std::lock_guard<std::mutex> lock(bucketLock);
  return bucket ? bucket->rate() : 0;
}
