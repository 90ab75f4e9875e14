// One bzip2 stream compressed on several threads, byte for byte what a single
// libbz2 stream makes of the same input.
//
// libbz2 compresses each block on its own: a block is the input from where the
// previous one ended to where its run-length coded form (runs of 4 to 255
// equal bytes take 5 bytes) would pass the block size, and its coded bits
// depend on nothing but its own bytes. BlockCutter finds those ends exactly as
// libbz2 does; each block is then compressed by a libbz2 stream of its own on
// a worker, its bits are taken out of that one-block stream, and the blocks
// are joined bit by bit behind one stream header, closed by the end marker and
// the stream CRC computed from the blocks' CRCs. A block that does not come
// out of its own stream as one block with the CRC it announces fails the
// stream (never a silently different one).
#ifndef NORVANE_TOOLS_UPDATER_RELEASE_BZIP2_BLOCKS_H_
#define NORVANE_TOOLS_UPDATER_RELEASE_BZIP2_BLOCKS_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "lib/core/worker_pool.h"

// bzip2 settings of every packet and size estimate.
inline constexpr int kBzipBlockSize = 9;
inline constexpr int kBzipVerbosity = 0;
inline constexpr int kBzipWorkFactor = 30;

// The coded bytes at which libbz2 closes a block of that size.
inline constexpr uint32_t kBzipBlockLimit = 100000 * kBzipBlockSize - 19;

// Follows the input as libbz2's run-length coder takes it in and says where
// a block ends. Owned by one thread.
class BlockCutter {
 public:
  // How many of the `n` bytes belong to the current block: `n`, or the index
  // of the byte before which libbz2 ends the block when more input follows
  // it. That byte has then been taken as the first of the next block.
  size_t scan(const uint8_t* data, size_t n);

 private:
  uint32_t coded_ = 0;  // coded bytes of the block's finished runs
  int run_byte_ = 256;  // the open run's byte; 256 before the first
  int run_length_ = 0;
};

struct Bzip2Job;

// The workers that compress blocks, shared by every stream of a run. At most
// `inFlight` blocks (each with a compressor of about 7.5 MiB) exist at once;
// 0 takes threads + 2. Compressor memory and block buffers are used again
// rather than given back: mapping and unmapping 7.5 MiB a block (and the page
// faults after it) would serialise the workers. Created, used and destroyed
// by one thread; streams on any thread may use it meanwhile. Without a worker
// thread (none could be started) blocks are compressed on the thread that
// hands them over.
class Bzip2Pool {
 public:
  explicit Bzip2Pool(unsigned threads, size_t inFlight = 0);
  ~Bzip2Pool();
  Bzip2Pool(const Bzip2Pool&) = delete;
  Bzip2Pool& operator=(const Bzip2Pool&) = delete;

 private:
  friend class ParallelBzip2;
  void worker();
  void submit(Bzip2Job* job);
  std::unique_ptr<Bzip2Job> take();
  void give(std::unique_ptr<Bzip2Job> job);
  static void* allocate(void* pool, int items, int size);
  static void release(void* pool, void* memory);

  std::mutex mutex_;
  std::condition_variable work_;  // a job was queued, or the pool stops
  std::condition_variable done_;  // a job finished, or a block slot came free
  std::deque<Bzip2Job*> queue_;
  size_t used_ = 0;  // blocks that exist
  const size_t limit_;
  bool stopping_ = false;
  Du3::WorkerPool threads_;
  size_t workers_ = 0;  // started; read by any stream's thread, written before any stream exists

  std::mutex memory_mutex_;  // guards the three below
  std::vector<std::unique_ptr<Bzip2Job>> spare_jobs_;
  std::unordered_map<void*, size_t> sizes_;         // every allocation of a compressor
  std::unordered_multimap<size_t, void*> spare_;  // those not in use, by size
};

// A bzip2 stream (block size 9) whose blocks are compressed on `pool`. Input
// goes in through add(), the compressed stream comes out to `sink` in order as
// blocks finish; a sink that returns false stops the stream. Owned by one
// thread; `pool` must outlive it.
class ParallelBzip2 {
 public:
  using Sink = std::function<bool(const uint8_t* data, size_t length)>;
  ParallelBzip2(Bzip2Pool* pool, Sink sink);
  ~ParallelBzip2();
  ParallelBzip2(const ParallelBzip2&) = delete;
  ParallelBzip2& operator=(const ParallelBzip2&) = delete;

  // False once a block or the sink failed; later calls do nothing.
  bool add(const uint8_t* data, size_t length);
  // Ends the stream: BZ_OK, or libbz2's code (BZ_IO_ERROR when the sink failed).
  int finish();
  uint64_t bytesOut() const { return bytes_out_; }

 private:
  bool open();
  bool feed(const uint8_t* data, size_t length);
  void hand(bool last);
  bool drain(bool wait);
  bool join(Bzip2Job& job);
  void put(uint32_t bits, int count);
  bool flush();

  Bzip2Pool* pool_;
  Sink sink_;
  BlockCutter cutter_;
  std::deque<std::unique_ptr<Bzip2Job>> jobs_;  // handed over, in stream order
  std::unique_ptr<Bzip2Job> current_;           // being filled
  bool pending_ = false;  // a block ended before pending_byte_, if more input follows
  uint8_t pending_byte_ = 0;
  bool any_block_ = false;
  uint32_t stream_crc_ = 0;
  uint64_t bits_ = 0;  // bits not yet whole bytes, in the low `live_` bits
  int live_ = 0;
  std::vector<uint8_t> out_;
  uint64_t bytes_out_ = 0;
  int error_ = 0;
};

#endif  // NORVANE_TOOLS_UPDATER_RELEASE_BZIP2_BLOCKS_H_
