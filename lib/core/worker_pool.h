// WorkerPool: up to a fixed number of worker threads, each running the
// function it was started with until that returns. The pool hands out no
// work of its own: every user's function takes its work from the user's own
// state (an index counter, a job list under the user's lock), so the
// launcher's pools differ only in their loops and their sizes. A thread the
// system will not give is no error: the pool runs with fewer, and a user
// that got none does the work on its own thread.
//
// Ownership: the pool owns its threads; join() and the destructor wait for
// every function to return (what they use must outlive that).
//
// Threads: add(), addUpTo(), size(), join() and the destructor on the thread
// that owns the pool (debug builds check it); the functions run on the
// workers.
#ifndef NORVANE_LIB_CORE_WORKER_POOL_H_
#define NORVANE_LIB_CORE_WORKER_POOL_H_

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "lib/core/thread_checker.h"

namespace Du3 {

class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts one more thread running `work`: false when maxThreads run already
  // or the system gives no thread.
  bool add(std::function<void()> work);
  // Starts threads running `work` until `count` run (at most maxThreads) or
  // no more can be started; the number running then.
  size_t addUpTo(size_t count, const std::function<void()>& work);
  // Threads started and not yet joined.
  size_t size() const;
  // Waits until every thread's function has returned; the pool is empty
  // again afterwards and may be used anew.
  void join();

  // Runs `work` on the calling thread and on up to `threads` - 1 workers
  // besides, and returns once every one of them has returned.
  static void runShared(size_t threads, const std::function<void()>& work);

 private:
  ThreadChecker thread_{"WorkerPool"};
  const size_t maxThreads_;
  std::vector<std::thread> threads_;
};

}  // namespace Du3

#endif  // NORVANE_LIB_CORE_WORKER_POOL_H_
