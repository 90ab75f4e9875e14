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
// and the counters from any thread. The connections' workers stream the
// bodies into the pool's buffers; a finished job is handed out on the
// owner's thread only. Needs HTTPConnection::startup() before the first job
// and its connections are gone before the pool's destructor returns (it
// hands them to their workers to stop; HTTPConnection::shutdown() joins them).
// The pool does not use the connection that Transfers share, so the engine
// may run a Transfer at the same time on its own thread.
#ifndef NORVANE_TOOLS_UPDATER_NET_PARALLEL_GET_H_
#define NORVANE_TOOLS_UPDATER_NET_PARALLEL_GET_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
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

  // Queues a job; jobs start in the order they were queued.
  size_t submit(GetJob job);
  // Waits until a job has finished and hands it out; false when none is
  // queued or running any more, or once cancelled (running jobs are then
  // dropped). Waits on the connections' signal, never a fixed time.
  bool next(Done* out);
  // Starts queued jobs on free connections and takes in what finished,
  // without waiting; next() does the same before it waits.
  void poll() {
    thread_.check();
    pump();
  }
  // Forgets the jobs that have not started for which `which(job)` holds;
  // running ones go on.
  template <typename Which>
  void dropQueued(Which&& which) {
    std::erase_if(queued_, [&](const std::pair<size_t, GetJob>& q) { return which(q.first); });
  }
  // Jobs queued or running that next() has not handed out.
  size_t pending() const { return queued_.size() + running(); }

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
  size_t running() const;
  // Advances every connection; finished jobs go to done_.
  void pump();
  void startNext(Slot& slot);

  Du3::ThreadChecker thread_{"ParallelGet"};
  const std::string host_, proxyHost_;
  const int port_, proxyPort_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::deque<std::pair<size_t, GetJob>> queued_;
  size_t nextJob_ = 0;
  std::deque<Done> done_;
  WakeSignal wake_;
  std::atomic<bool> cancelled_{false};
  std::atomic<uint64_t> bodyBytes_{0};
  std::atomic<uint64_t> requests_{0};
};

#endif  // NORVANE_TOOLS_UPDATER_NET_PARALLEL_GET_H_
