// Many GETs to one server at once: whole small files and byte ranges, each
// over a connection of its own (HTTP/1.0, one request per connection), at
// most a fixed number of them open at a time.
//
// Each response is bounded by what was asked for: a range must come back as
// a 206 that carries exactly the asked bytes (its one Content-Range naming
// them, its Content-Length and its body their length); a whole file as a 200
// of at most its cap. Anything else (another status, a 200 for a range, a
// body that is short or long, a response without a header) fails that job and
// never reaches the caller. Every job has a deadline that grows with its
// size, beside the client's own guards (response time-out, idle time-out and
// rate floor of NetSettings, the player's bandwidth cap of rate_limit.h).
//
// Threads: made, used and destroyed by one thread (the owner's); cancel()
// and the counters from any thread. The pool drives its connections from a
// thread of its own, so that they go on from one job to the next while the
// owner is busy with what it was handed; the connections' workers stream the
// bodies into the pool's buffers, and a finished job is handed out on the
// owner's thread. Needs HTTPConnection::startup() before it is made, and must
// be destroyed before HTTPConnection::shutdown() (its destructor hands its
// connections to their workers to stop, and shutdown joins them). The pool
// does not use the connection that Transfers share, so the engine may run a
// Transfer at the same time on its own thread.
#ifndef NORVANE_TOOLS_UPDATER_NET_PARALLEL_GET_H_
#define NORVANE_TOOLS_UPDATER_NET_PARALLEL_GET_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/core/thread_checker.h"
#include "lib/core/wake_signal.h"

// One GET: the whole file at `path` (`first` < 0), of at most `maxBytes`; or
// its bytes first..last (inclusive).
struct GetJob {
  std::string path;
  int64_t first = -1;
  int64_t last = -1;
  size_t maxBytes = 0;
};

class ParallelGet {
 public:
  // A job that finished: its body (the asked range exactly, or the whole
  // file), or a failure with the reason.
  struct Done {
    size_t job = 0;  // the number submit() returned
    bool ok = false;
    std::string body;
    std::string failure;
  };

  // An empty proxy host means no proxy (port 0). `connections` >= 1.
  ParallelGet(std::string host, int port, std::string proxyHost, int proxyPort, int connections);
  ~ParallelGet();
  ParallelGet(const ParallelGet&) = delete;
  ParallelGet& operator=(const ParallelGet&) = delete;

  // Queues a job; jobs start in the order they were queued, at once when a
  // connection is free.
  size_t submit(GetJob job);
  // Waits until a job has finished and hands it out; false when none is
  // queued or running any more, or once cancelled (running jobs are then
  // dropped). Waits on the pool's thread, never a fixed time.
  bool next(Done* out);
  // Forgets the jobs that have not started for which `which(job)` holds;
  // running ones go on.
  template <typename Which>
  void dropQueued(Which&& which) {
    std::lock_guard<std::mutex> lock(lock_);
    std::erase_if(queued_, [&](const std::pair<size_t, GetJob>& q) { return which(q.first); });
  }

  // Ends every running job and every later next() at once. Any thread.
  void cancel();
  bool cancelled() const { return cancelled_.load(); }

  // Body bytes received so far (of finished and running jobs), and the
  // number of requests sent. Any thread.
  uint64_t bodyBytes() const { return bodyBytes_.load(); }
  uint64_t requests() const { return requests_.load(); }

  // How long a job of `bytes` may take at most: a minute
  // (NetSettings::metadataDeadlineMs) and the time a slow link (16 KiB/s,
  // or a share of the bandwidth cap when that is lower) needs for them.
  uint32_t deadlineMs(uint64_t bytes) const;

 private:
  class Slot;
  // The pool's thread: advances every connection until the destructor stops it.
  void drive();
  // One look at every connection: finished jobs go to done_, free
  // connections take queued jobs. The pool's thread.
  void pump();
  void startNext(Slot& slot);
  void finished(Done done);

  Du3::ThreadChecker thread_{"ParallelGet"};
  const std::string host_, proxyHost_;
  const int port_, proxyPort_;
  std::vector<std::unique_ptr<Slot>> slots_;  // the pool's thread only
  size_t nextJob_ = 0;                        // the owner's

  // Between the owner and the pool's thread.
  std::mutex lock_;
  std::condition_variable doneChanged_;
  std::deque<std::pair<size_t, GetJob>> queued_;  // guarded by lock_
  std::deque<Done> done_;                         // guarded by lock_
  size_t running_ = 0;                            // guarded by lock_: jobs on connections
  bool stop_ = false;                             // guarded by lock_
  WakeSignal wake_;  // raised by the connections, submit, cancel and the destructor
  std::atomic<bool> cancelled_{false};
  std::atomic<uint64_t> bodyBytes_{0};
  std::atomic<uint64_t> requests_{0};
  std::thread driver_;  // last: it uses everything above
};

#endif  // NORVANE_TOOLS_UPDATER_NET_PARALLEL_GET_H_
