#include "lib/core/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace {

using Du3::WorkerPool;

// The cap holds, every started function runs on a thread of its own, and
// join() (and the destructor) wait for all of them; a joined pool starts anew.
TEST(WorkerPoolTest, StartsUpToItsCapAndJoinsEveryThread) {
  std::mutex lock;
  std::condition_variable changed;
  int waiting = 0;
  bool release = false;
  std::set<std::thread::id> ids;
  auto work = [&] {
    std::unique_lock<std::mutex> hold(lock);
    ids.insert(std::this_thread::get_id());
    ++waiting;
    changed.notify_all();
    changed.wait(hold, [&] { return release; });
  };
  WorkerPool pool(3);
  EXPECT_TRUE(pool.add(work));
  EXPECT_EQ(pool.addUpTo(5, work), 3u);
  EXPECT_FALSE(pool.add(work));
  EXPECT_EQ(pool.size(), 3u);
  {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return waiting == 3; });  // all three run at once
    release = true;
  }
  changed.notify_all();
  pool.join();
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);

  std::atomic<int> ran{0};
  {
    WorkerPool again(2);
    EXPECT_EQ(again.addUpTo(2, [&] { ran.fetch_add(1); }), 2u);
  }  // the destructor joins
  EXPECT_EQ(ran.load(), 2);
}

// runShared runs the function on the calling thread too, and only there for
// one thread (or none asked for).
TEST(WorkerPoolTest, RunSharedIncludesTheCallingThread) {
  for (size_t threads : {0u, 1u, 4u}) {
    std::mutex lock;
    std::set<std::thread::id> ids;
    std::atomic<int> next{0};
    WorkerPool::runShared(threads, [&] {
      while (next.fetch_add(1) < 1000) {
        std::lock_guard<std::mutex> hold(lock);
        ids.insert(std::this_thread::get_id());
      }
    });
    EXPECT_GE(next.load(), 1000) << threads;
    EXPECT_LE(ids.size(), std::max<size_t>(threads, 1)) << threads;
    if (threads <= 1) {
      EXPECT_EQ(ids.count(std::this_thread::get_id()), 1u) << threads;
    }
  }
}

}  // namespace
