/*
 * Tests the check for a receive that is too slow: arrivals go in as ticks and byte counts, and
 * tooSlow() is then asked at a chosen tick. The ticks are plain numbers from the test, so 300 s of
 * traffic is just a loop. The limits are given by hand at first and come from a default
 * NetSettings at the end.
 */
#include "tools/updater/net/receive_rate.h"

#include "tools/updater/net/net_settings.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// Across the counter's wrap, tick 920 is 971 ms after UINT32_MAX - 50, so that burst still counts;
// tick 1000 is 1051 ms after it and the burst is out.
TEST(ReceiveRate, FiresOnlyWhenAWholeWindowHeldTooFewBytes) {
  struct Case {
    const char* name;
    uint32_t start;
    std::vector<std::pair<uint32_t, size_t>> arrivals;  // (tick, bytes)
    uint32_t at;
    bool tooSlow;
  };
  // Window 1000 ms, minimum 1024 bytes.
  const Case cases[] = {
      {"nothing yet, window not over", 100, {}, 1099, false},
      {"nothing in the first window", 100, {}, 1100, true},
      {"enough in the first window", 100, {{150, 1024}}, 1100, false},
      {"a drip below the minimum", 100, {{200, 1}, {400, 1}, {600, 1}, {800, 1}}, 1100, true},
      {"enough, but it has aged out", 100, {{150, 2000}}, 1200, true},
      {"an old burst and a recent trickle", 100, {{150, 2000}, {1150, 10}}, 1160, true},
      {"a steady stream", 100, {{300, 600}, {700, 600}, {1100, 600}, {1500, 600}}, 1650, false},
      {"the tick counter wraps", UINT32_MAX - 100, {{UINT32_MAX - 50, 2000}}, 920, false},
      {"wrapped and aged out", UINT32_MAX - 100, {{UINT32_MAX - 50, 2000}}, 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveRate rate(1000, 1024, c.start);
    for (const auto& [tick, bytes] : c.arrivals) rate.add(tick, bytes);
    EXPECT_EQ(rate.tooSlow(c.at), c.tooSlow);
  }
}

TEST(ReceiveRate, AZeroWindowOrMinimumTurnsItOff) {
  ReceiveRate noWindow(0, 1024, 0);
  ReceiveRate noMinimum(1000, 0, 0);
  EXPECT_FALSE(noWindow.tooSlow(100000));
  EXPECT_FALSE(noMinimum.tooSlow(100000));
}

TEST(ReceiveRate, ALongStreamThenSilence) {
  ReceiveRate rate(1000, 1024, 0);
  for (uint32_t t = 0; t < 100000; ++t) rate.add(t, 2);
  EXPECT_FALSE(rate.tooSlow(100000));
  // Silence is judged one bucket's share of the window later than 101000, which leaves room for
  // bytes being counted by bucket.
  EXPECT_TRUE(rate.tooSlow(101000 + 1000 / ReceiveRate::kBuckets));
}

// The client's own floor: a real slow link (16 KiB/s, in 1 KiB pieces)
// never trips it, also with a stall of a few seconds; a drip of 20 B/s
// does, 20 s into the attempt.
TEST(ReceiveRate, TheDefaultFloorSparesASlowLinkAndEndsADrip) {
  const NetSettings s;
  ReceiveRate link(s.lowRateWindowMs, s.lowRateMinBytes, 0);
  bool tripped = false;
  for (uint32_t t = 0; t < 300000; t += 62) {
    const bool stalled = t > 100000 && t < 105000;
    if (!stalled) link.add(t, 1024);
    tripped = tripped || link.tooSlow(t);
  }
  EXPECT_FALSE(tripped);

  ReceiveRate drip(s.lowRateWindowMs, s.lowRateMinBytes, 0);
  uint32_t endedAt = 0;
  // Zero in endedAt means not ended yet, so a drip that never trips within 60 s fails the
  // EXPECT_GT below.
  for (uint32_t t = 0; t < 60000 && endedAt == 0; t += 50) {
    drip.add(t, 1);
    if (drip.tooSlow(t)) endedAt = t;
  }
  EXPECT_GT(endedAt, 0u);
  EXPECT_LE(endedAt, 21000u);
}

}  // namespace
