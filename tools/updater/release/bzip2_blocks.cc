#include "tools/updater/release/bzip2_blocks.h"

#include <bzlib.h>

#include <algorithm>
#include <cstdlib>


namespace {

// What the compressor hands out per call while a block is finished.
constexpr size_t kOutStep = 256 * 1024;

constexpr uint64_t kBlockMagic = 0x314159265359;
constexpr uint64_t kEndMagic = 0x177245385090;
// "BZh9", then the block magic (or the end marker of an empty stream) and a CRC: the shortest
// stream libbz2 writes.
constexpr size_t kHeaderBytes = 4;
constexpr size_t kEmptyStreamBytes = 14;

uint64_t bitsAt(const std::vector<uint8_t>& bytes, uint64_t position, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i, ++position)
    value = value << 1 | ((bytes[position / 8] >> (7 - position % 8)) & 1u);
  return value;
}

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

// One block: its own libbz2 stream (its memory from the pool), filled by the stream's thread with the
// block's bytes (which never fill it), then finished on a worker with `tail`,
// which leaves `out` holding a whole one-block stream. `rc` and `out` are
// written by the worker before `done` is set under the pool's lock.
struct Bzip2Job {
  bz_stream stream{};
  bool compressor = false;  // `stream` is initialised
  std::vector<uint8_t> tail;
  std::vector<uint8_t> out;
  int rc = BZ_OK;
  bool done = false;

  ~Bzip2Job() { endCompressor(); }

  void endCompressor() {
    if (compressor) BZ2_bzCompressEnd(&stream);
    compressor = false;
  }

  void finish() {
    stream.next_in = reinterpret_cast<char*>(tail.data());
    stream.avail_in = static_cast<unsigned int>(tail.size());
    size_t have = out.size();
    for (;;) {
      out.resize(have + kOutStep);
      stream.next_out = reinterpret_cast<char*>(out.data() + have);
      stream.avail_out = static_cast<unsigned int>(kOutStep);
      rc = BZ2_bzCompress(&stream, BZ_FINISH);
      have += kOutStep - stream.avail_out;
      if (rc == BZ_STREAM_END) {
        rc = BZ_OK;
        break;
      }
      if (rc != BZ_FINISH_OK) break;
    }
    out.resize(have);
    endCompressor();  // its memory goes back before the stream takes the block
  }
};

size_t BlockCutter::scan(const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const int b = data[i];
    if (b == run_byte_ && run_length_ < 255) {
      ++run_length_;
      continue;
    }
    // The open run goes into the block as libbz2 codes it; the block is full once that passes
    // the limit, and libbz2 checks that before it takes the next byte.
    if (run_byte_ < 256) coded_ += run_length_ <= 3 ? static_cast<uint32_t>(run_length_) : 5u;
    run_byte_ = b;
    run_length_ = 1;
    if (coded_ >= kBzipBlockLimit) {
      coded_ = 0;
      return i;
    }
  }
  return n;
}

Bzip2Pool::Bzip2Pool(unsigned threads, size_t inFlight)
    : limit_(inFlight != 0 ? inFlight : size_t{threads} + 2), threads_(threads) {
  workers_ = threads_.addUpTo(threads, [this] { worker(); });
}

Bzip2Pool::~Bzip2Pool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  threads_.join();
  spare_jobs_.clear();
  for (const auto& [memory, size] : sizes_) std::free(memory);
}

void* Bzip2Pool::allocate(void* opaque, int items, int size) {
  Bzip2Pool* pool = static_cast<Bzip2Pool*>(opaque);
  const size_t bytes = static_cast<size_t>(items) * static_cast<size_t>(size);
  std::lock_guard<std::mutex> lock(pool->memory_mutex_);
  const auto spare = pool->spare_.find(bytes);
  if (spare != pool->spare_.end()) {
    void* memory = spare->second;
    pool->spare_.erase(spare);
    return memory;
  }
  void* memory = std::malloc(bytes);
  if (memory != nullptr) pool->sizes_.emplace(memory, bytes);
  return memory;
}

void Bzip2Pool::release(void* opaque, void* memory) {
  Bzip2Pool* pool = static_cast<Bzip2Pool*>(opaque);
  if (memory == nullptr) return;
  std::lock_guard<std::mutex> lock(pool->memory_mutex_);
  pool->spare_.emplace(pool->sizes_.at(memory), memory);
}

std::unique_ptr<Bzip2Job> Bzip2Pool::take() {
  std::unique_ptr<Bzip2Job> job;
  {
    std::lock_guard<std::mutex> lock(memory_mutex_);
    if (!spare_jobs_.empty()) {
      job = std::move(spare_jobs_.back());
      spare_jobs_.pop_back();
    }
  }
  if (!job) job = std::make_unique<Bzip2Job>();
  job->stream = bz_stream{};
  job->stream.bzalloc = &Bzip2Pool::allocate;
  job->stream.bzfree = &Bzip2Pool::release;
  job->stream.opaque = this;
  job->tail.clear();
  job->out.clear();
  job->rc = BZ_OK;
  job->done = false;
  return job;
}

void Bzip2Pool::give(std::unique_ptr<Bzip2Job> job) {
  job->endCompressor();
  std::lock_guard<std::mutex> lock(memory_mutex_);
  spare_jobs_.push_back(std::move(job));
}

void Bzip2Pool::worker() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Bzip2Job* job = queue_.front();
    queue_.pop_front();
    lock.unlock();
    job->finish();
    lock.lock();
    job->done = true;
    done_.notify_all();
  }
}

void Bzip2Pool::submit(Bzip2Job* job) {
  if (workers_ == 0) {
    job->finish();
    std::lock_guard<std::mutex> lock(mutex_);
    job->done = true;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(job);
  }
  work_.notify_one();
}

ParallelBzip2::ParallelBzip2(Bzip2Pool* pool, Sink sink) : pool_(pool), sink_(std::move(sink)) {
  for (char c : {'B', 'Z', 'h', static_cast<char>('0' + kBzipBlockSize)})
    out_.push_back(static_cast<uint8_t>(c));
}

ParallelBzip2::~ParallelBzip2() {
  // Workers may still hold blocks of a stream that failed or was left unfinished.
  std::unique_lock<std::mutex> lock(pool_->mutex_);
  for (const std::unique_ptr<Bzip2Job>& job : jobs_)
    pool_->done_.wait(lock, [&] { return job->done; });
  pool_->used_ -= jobs_.size() + (current_ ? 1 : 0);
  pool_->done_.notify_all();
}

bool ParallelBzip2::open() {
  for (;;) {
    if (!drain(false)) return false;
    std::unique_lock<std::mutex> lock(pool_->mutex_);
    if (pool_->used_ < pool_->limit_) {
      ++pool_->used_;
      break;
    }
    // Blocks of this stream that finish free slots only once they are taken in.
    if (jobs_.empty() || !jobs_.front()->done) pool_->done_.wait(lock);
  }
  current_ = pool_->take();
  const int rc =
      BZ2_bzCompressInit(&current_->stream, kBzipBlockSize, kBzipVerbosity, kBzipWorkFactor);
  if (rc != BZ_OK) {
    error_ = rc;
    return false;
  }
  current_->compressor = true;
  return true;
}

bool ParallelBzip2::feed(const uint8_t* data, size_t length) {
  bz_stream& s = current_->stream;
  s.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
  s.avail_in = static_cast<unsigned int>(length);
  uint8_t scratch[64];
  while (s.avail_in > 0) {
    s.next_out = reinterpret_cast<char*>(scratch);
    s.avail_out = sizeof scratch;
    const int rc = BZ2_bzCompress(&s, BZ_RUN);
    // Nothing comes out while a block is filled; if it did, the block's stream check catches it.
    current_->out.insert(current_->out.end(), scratch, scratch + (sizeof scratch - s.avail_out));
    if (rc != BZ_RUN_OK) {
      error_ = rc;
      return false;
    }
  }
  return true;
}

void ParallelBzip2::hand(bool last) {
  if (last && pending_) current_->tail.push_back(pending_byte_);
  pending_ = false;
  Bzip2Job* job = current_.get();
  jobs_.push_back(std::move(current_));
  pool_->submit(job);
}

bool ParallelBzip2::drain(bool wait) {
  while (!jobs_.empty()) {
    Bzip2Job& job = *jobs_.front();
    {
      std::unique_lock<std::mutex> lock(pool_->mutex_);
      if (!job.done) {
        if (!wait) return true;
        pool_->done_.wait(lock, [&] { return job.done; });
      }
    }
    const bool joined = join(job);
    pool_->give(std::move(jobs_.front()));
    jobs_.pop_front();
    {
      std::lock_guard<std::mutex> lock(pool_->mutex_);
      --pool_->used_;
    }
    pool_->done_.notify_all();
    if (!joined) return false;
  }
  return true;
}

bool ParallelBzip2::join(Bzip2Job& job) {
  if (job.rc != BZ_OK) {
    error_ = job.rc;
    return false;
  }
  const std::vector<uint8_t>& o = job.out;
  const auto refuse = [this] {
    error_ = BZ_SEQUENCE_ERROR;
    return false;
  };
  if (o.size() < kEmptyStreamBytes || o[0] != 'B' || o[1] != 'Z' || o[2] != 'h') return refuse();
  const uint64_t magic = bitsAt(o, 32, 48);
  if (magic == kEndMagic && o.size() == kEmptyStreamBytes) return true;  // an empty stream
  if (magic != kBlockMagic) return refuse();
  const uint32_t crc = be32(o.data() + 10);
  // The block ends where the end marker and the CRC begin, followed by fewer than 8 zero bits.
  const uint64_t total = uint64_t{o.size()} * 8;
  uint64_t end = 0;
  for (uint64_t pad = 0; pad < 8 && end == 0; ++pad) {
    const uint64_t at = total - pad;
    if (bitsAt(o, at - 80, 48) == kEndMagic && bitsAt(o, at - 32, 32) == crc &&
        bitsAt(o, at, static_cast<int>(pad)) == 0)
      end = at - 80;
  }
  if (end <= kHeaderBytes * 8 + 80) return refuse();
  const uint64_t count = end - kHeaderBytes * 8;
  const uint8_t* bits = o.data() + kHeaderBytes;
  const size_t whole = static_cast<size_t>(count / 8);
  if (live_ == 0) {
    out_.insert(out_.end(), bits, bits + whole);
  } else {
    for (size_t i = 0; i < whole; ++i) put(bits[i], 8);
  }
  const int rest = static_cast<int>(count % 8);
  if (rest > 0) put(static_cast<uint32_t>(bits[whole] >> (8 - rest)), rest);
  stream_crc_ = (stream_crc_ << 1 | stream_crc_ >> 31) ^ crc;
  any_block_ = true;
  return flush();
}

void ParallelBzip2::put(uint32_t value, int count) {
  bits_ = bits_ << count | (value & ((uint64_t{1} << count) - 1));
  live_ += count;
  while (live_ >= 8) {
    live_ -= 8;
    out_.push_back(static_cast<uint8_t>(bits_ >> live_));
  }
}

bool ParallelBzip2::flush() {
  if (out_.empty()) return true;
  bytes_out_ += out_.size();
  const bool taken = sink_(out_.data(), out_.size());
  out_.clear();
  if (!taken) error_ = BZ_IO_ERROR;
  return taken;
}

bool ParallelBzip2::add(const uint8_t* data, size_t length) {
  while (error_ == BZ_OK && length > 0) {
    if (pending_) {
      // More input follows the byte before which the block ended: the block is complete.
      hand(false);
      if (!open() || !feed(&pending_byte_, 1)) break;
    }
    if (!current_ && !open()) break;
    const size_t k = cutter_.scan(data, length);
    if (!feed(data, k)) break;
    if (k == length) break;
    pending_ = true;
    pending_byte_ = data[k];
    data += k + 1;
    length -= k + 1;
  }
  if (error_ == BZ_OK) drain(false);
  return error_ == BZ_OK;
}

int ParallelBzip2::finish() {
  if (error_ == BZ_OK && (current_ || open())) hand(true);
  if (error_ == BZ_OK) drain(true);
  if (error_ != BZ_OK) return error_;
  put(static_cast<uint32_t>(kEndMagic >> 24), 24);
  put(static_cast<uint32_t>(kEndMagic & 0xffffff), 24);
  put(stream_crc_, 32);
  if (live_ > 0) put(0, 8 - live_);
  flush();
  return error_;
}
