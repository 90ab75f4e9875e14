/*
 * Starts threads up to a cap and joins them; a thread keeps its slot until join(), even after its
 * function has returned.
 */
#include "lib/core/worker_pool.h"

#include <system_error>
#include <utility>

namespace Du3 {

WorkerPool::WorkerPool(size_t maxThreads) : maxThreads_(maxThreads) {}

WorkerPool::~WorkerPool() { join(); }

bool WorkerPool::add(std::function<void()> work) {
  thread_.check();
  if (threads_.size() >= maxThreads_) return false;
  try {
    threads_.emplace_back(std::move(work));
  } catch (const std::system_error&) {
    return false;  // as many threads as the system gives
  }
  return true;
}

// The count is a total, not an increment: with one thread started and a cap of 3, asking for 5
// starts two more and returns 3.
size_t WorkerPool::addUpTo(size_t count, const std::function<void()>& work) {
  thread_.check();
  while (threads_.size() < count && add(work)) {
  }
  return threads_.size();
}

size_t WorkerPool::size() const {
  thread_.check();
  return threads_.size();
}

void WorkerPool::join() {
  thread_.check();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void WorkerPool::runShared(size_t threads, const std::function<void()>& work) {
  // The caller is one of the threads: 4 asks for three workers, 0 or 1 for none.
  WorkerPool pool(threads > 1 ? threads - 1 : 0);
  pool.addUpTo(threads > 1 ? threads - 1 : 0, work);
  work();
  pool.join();
}

}  // namespace Du3
