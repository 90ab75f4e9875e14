#include "tools/updater/engine/file_digests.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "lib/core/worker_pool.h"
#include "lib/platform/file_identity.h"
#include "tools/updater/formats/digest.h"

namespace {

// Looking at a file costs a few microseconds, so looks are spread over
// threads only in batches of this many.
constexpr size_t kLooksPerThread = 256;

int64_t wallClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

unsigned coreCount() { return std::max(1u, std::thread::hardware_concurrency()); }

// Runs work(0) .. work(count - 1) on up to `threads` threads, the calling
// one included. A thread that cannot be started leaves its share to the
// others.
template <typename Work>
void runParallel(size_t count, unsigned threads, const Work& work) {
  const size_t n = std::min<size_t>(threads, count);
  if (n <= 1) {
    for (size_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::atomic<size_t> next{0};
  Du3::WorkerPool::runShared(n, [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) work(i);
  });
}

bool sameIdentity(const platform::FileIdentity& a, const platform::FileIdentity& b) {
  return a.kind == b.kind && a.size == b.size && a.mtime_ns == b.mtime_ns &&
         a.ctime_ns == b.ctime_ns && a.file_id == b.file_id && a.volume == b.volume;
}

// The outcome of reading the file: the digest, or unusable when it cannot be
// opened or a read fails part-way (sha256File's digest of zeros).
void readFile(const std::string& name, FileDigests::Outcome* out) {
  out->usable = sha256File(name, out->digest);
  if (!out->usable) return;
  bool allZero = true;
  for (uint8_t b : out->digest) allZero = allZero && b == 0;
  out->usable = !allZero;
}

}  // namespace

FileDigests::FileDigests(CacheUse use, std::string cachePath)
    : use_(use), cachePath_(std::move(cachePath)) {
  if (use_ == CacheUse::kUse) cache_.load(cachePath_);
  if (use_ == CacheUse::kRebuild) cache_.reset();
}

FileDigests::~FileDigests() = default;

void FileDigests::hashAll(const std::vector<const std::string*>& names) {
  struct Job {
    const std::string* name;
    platform::FileIdentity before;
    Outcome outcome;
    bool fromCache = false;
    bool record = false;
  };
  thread_.check();
  std::vector<Job> jobs;
  cache_.flush();
  std::unordered_map<std::string_view, bool> queued;
  for (const std::string* name : names) {
    if (known_.count(*name) != 0 || !queued.emplace(*name, true).second) continue;
    Job job;
    job.name = name;
    jobs.push_back(job);
  }
  if (jobs.empty()) return;
  const unsigned cores = threads_ != 0 ? threads_ : coreCount();
  const bool trust = use_ == CacheUse::kUse;

  // First look at every file; what the cache vouches for needs no read.
  runParallel(jobs.size(), std::min<size_t>(cores, jobs.size() / kLooksPerThread + 1),
              [&](size_t i) {
                Job& job = jobs[i];
                platform::QueryFileIdentity(*job.name, &job.before);
                if (!trust || job.before.kind != platform::FileKind::kRegular) return;
                if (const uint8_t* d = cache_.find(*job.name, job.before)) {
                  job.outcome.usable = true;
                  std::memcpy(job.outcome.digest, d, 32);
                  job.fromCache = true;
                }
              });

  std::vector<Job*> reads;
  for (Job& job : jobs) {
    if (job.fromCache) continue;
    switch (job.before.kind) {
      case platform::FileKind::kRegular:
        reads.push_back(&job);
        break;
      case platform::FileKind::kLink: {
        // Followed, as opening the name follows it; never cached.
        std::error_code ec;
        if (std::filesystem::is_regular_file(std::filesystem::path(*job.name), ec)) {
          reads.push_back(&job);
        }
        break;
      }
      default:
        break;  // missing, a directory, a device: unusable
    }
  }
  // Largest first, so that one big file read last does not hold the batch.
  std::stable_sort(reads.begin(), reads.end(),
                   [](const Job* a, const Job* b) { return a->before.size > b->before.size; });
  const bool recording = use_ != CacheUse::kNone;
  runParallel(reads.size(), cores, [&](size_t i) {
    Job& job = *reads[i];
    const int64_t began = wallClockNs();
    readFile(*job.name, &job.outcome);
    if (!recording || !job.outcome.usable || job.before.kind != platform::FileKind::kRegular) {
      return;
    }
    platform::FileIdentity after;
    platform::QueryFileIdentity(*job.name, &after);
    job.record = sameIdentity(job.before, after) &&
                 std::max(after.mtime_ns, after.ctime_ns) < began - settleNs_;
  });

  for (Job& job : jobs) {
    if (job.fromCache) {
      ++counts_.fromCache;
    } else if (job.outcome.usable) {
      ++counts_.read;
    } else {
      ++counts_.unusable;
    }
    if (job.record) {
      cache_.put(*job.name, job.before, job.outcome.digest);
    } else if (recording && !job.fromCache) {
      // Whatever the cache said about it is not to be believed any more.
      cache_.erase(*job.name);
    }
    known_.emplace(*job.name, job.outcome);
  }
  cache_.flush();
}

const FileDigests::Outcome* FileDigests::find(const std::string& name) const {
  thread_.check();
  auto it = known_.find(name);
  return it == known_.end() ? nullptr : &it->second;
}

void FileDigests::noteWritten(const std::string& name, const uint8_t* storedDigest) {
  platform::FileIdentity identity;
  thread_.check();
  if (storedDigest != nullptr) platform::QueryFileIdentity(name, &identity);
  known_.erase(name);
  if (storedDigest != nullptr && identity.kind == platform::FileKind::kRegular) {
    Outcome outcome;
    outcome.usable = true;
    std::memcpy(outcome.digest, storedDigest, 32);
    known_.emplace(name, outcome);
  }
  if (use_ == CacheUse::kNone) return;
  if (storedDigest != nullptr && identity.kind == platform::FileKind::kRegular) {
    cache_.put(name, identity, storedDigest);
  } else {
    cache_.erase(name);
  }
}

void FileDigests::save() {
  thread_.check();
  if (use_ == CacheUse::kNone || !cache_.changed()) return;
  cache_.save(cachePath_);
}
