#include "tools/updater/net/rate_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tools/updater/net/net_test_env.h"
#include "tools/updater/net/transfer.h"

namespace {

using Clock = TokenBucket::Clock;
using std::chrono::milliseconds;

TEST(TokenBucket, GrantsWhatTimeHasEarnedUpToOneSecondsWorth) {
  struct Case {
    const char* name;
    uint64_t rate;
    milliseconds after;
    uint64_t want;
    uint64_t granted;
  };
  const Case cases[] = {
      {"empty at the start", 1000, milliseconds(0), 100, 0},
      {"half a second earns half the rate", 1000, milliseconds(500), 10000, 500},
      {"no more than asked", 1000, milliseconds(500), 100, 100},
      {"a long pause buys one second, not more", 1000, milliseconds(60000), 1u << 20, 1000},
      {"the highest cap", uint64_t{10000000} * 1024, milliseconds(1), 131070, 131070},
      {"below a quantum nothing is granted", 5000, milliseconds(10), 1000, 0},
      {"a small want needs only itself", 5000, milliseconds(10), 40, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point start = Clock::now();
    TokenBucket bucket(c.rate, start);
    Clock::duration wait{};
    EXPECT_EQ(bucket.take(c.want, start + c.after, &wait), c.granted);
    EXPECT_EQ(wait > Clock::duration::zero(), c.granted == 0);
  }
}

TEST(TokenBucket, TheWaitItNamesIsEnoughAndTheLongRunRateHolds) {
  // 10 KiB/s, drawn by a reader that takes what it may and waits as long as
  // the bucket says: 100 KiB take ten seconds.
  const uint64_t rate = 10 * 1024;
  Clock::time_point now = Clock::now();
  const Clock::time_point start = now;
  TokenBucket bucket(rate, now);
  uint64_t received = 0;
  while (received < 100 * 1024) {
    Clock::duration wait{};
    uint64_t granted = bucket.take(4096, now, &wait);
    if (granted == 0) {
      ASSERT_GT(wait, Clock::duration::zero());
      now += wait;
      granted = bucket.take(4096, now, &wait);
      ASSERT_GT(granted, 0u) << "the named wait was too short";
    }
    received += granted;
  }
  const double seconds = std::chrono::duration<double>(now - start).count();
  EXPECT_NEAR(seconds, 10.0, 0.05);
  EXPECT_LE(received, 100u * 1024 + 4096);
}

TEST(TokenBucket, UnusedAllowanceComesBackButNotBeyondOneSecond) {
  const Clock::time_point start = Clock::now();
  TokenBucket bucket(1000, start);
  Clock::duration wait{};
  ASSERT_EQ(bucket.take(1000, start + milliseconds(1000), &wait), 1000u);
  bucket.giveBack(600);  // the receive took 400
  EXPECT_EQ(bucket.take(1000, start + milliseconds(1000), &wait), 600u);
  bucket.giveBack(5000);
  EXPECT_EQ(bucket.take(100000, start + milliseconds(1000), &wait), 1000u);
}

TEST(ReceiveRateLimit, WithoutACapTheWholeRoomAtOnceAndAStopEndsTheWait) {
  setReceiveRateLimit(0);
  EXPECT_EQ(receiveRateLimit(), 0u);
  EXPECT_EQ(receiveAllowance(131070, [] { return false; }), 131070);

  // One byte a second: the bucket is empty, so only the stop ends the wait.
  setReceiveRateLimit(1);
  EXPECT_EQ(receiveRateLimit(), 1u);
  EXPECT_EQ(receiveAllowance(4096, [] { return true; }), 0);
  setReceiveRateLimit(0);
  EXPECT_EQ(receiveAllowance(4096, [] { return false; }), 4096);
}

// Receives under a cap, on the connection's worker: the body arrives whole
// in allowances smaller than a chunk, and a transfer deleted while its
// worker waits for the bucket ends at once.
class CappedTransferTest : public net_test::NetTest {
 protected:
  void TearDown() override {
    setReceiveRateLimit(0);
    NetTest::TearDown();
  }
};

TEST_F(CappedTransferTest, TheBodyComesWholeAndADeletedTransferStopsWaiting) {
  test_support::TempDir root;
  root.WritePatternFile("f.bin", 300000);
  test_support::NginxServer server(root.str());
  NORVANE_START_OR_SKIP(server);

  setReceiveRateLimit(16 << 20);
  for (int round = 0; round < 2; ++round) {
    Transfer t(server.address().c_str(), 80, "/f.bin", "", "", 0);
    ASSERT_TRUE(net_test::RunTransfer(t));
    ASSERT_EQ(t.getStatusCode(), 200);
    ASSERT_EQ(t.getBodyLength(), 300000);
    EXPECT_TRUE(std::string(t.getBody(), 300000) == test_support::PatternBytes(300000));
  }

  // A kilobyte a second: the worker waits on the bucket for most of the body.
  struct CountingSink : BodySink {
    bool begin(int64_t, int64_t) override { return true; }
    bool write(const char*, size_t length) override {
      bytes += static_cast<int64_t>(length);
      return true;
    }
    std::atomic<int64_t> bytes{0};
  } sink;
  setReceiveRateLimit(1024);
  auto slow = std::make_unique<Transfer>(server.address().c_str(), 80, "/f.bin", "", "", 0);
  slow->setBodySink(&sink);
  ASSERT_TRUE(net_test::WaitFor([&] {
    slow->step();
    return sink.bytes.load() > 0;
  }));
  slow.reset();
  EXPECT_LT(sink.bytes.load(), 300000);
}

}  // namespace
