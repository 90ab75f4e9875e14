/*
 * Packets pass through a list of jobs kept in install order and shared, under one lock, by the
 * engine's thread and the workers. submit() or reserve() adds a job, a worker prepares it with the
 * lock released, take() moves the result out, and done() erases the job. Until that last step a
 * job holds back later ones that share a file with it, so each packet taken has to be reported
 * done.
 */
#include "tools/updater/engine/paket_install_queue.h"

#include <algorithm>
#include <thread>

#include "lib/core/wake_signal.h"
#include "tools/updater/run/localized_texts.h"

namespace {

// The form under which two names are one file on every system the launcher
// runs on (Windows folds ASCII case and takes "\" for "/").
std::string fileKey(const std::string& name) {
  std::string key = name;
  for (char& c : key) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::vector<std::string> stagingKeysOf(const Paket& paket) {
  std::vector<std::string> keys;
  for (const std::string& name : paket.files) keys.push_back(fileKey(name));
  // shareAFile() searches its second list by halving, which needs sorted keys.
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool shareAFile(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const std::string& x : a) {
    if (std::binary_search(b.begin(), b.end(), x)) return true;
  }
  return false;
}

const LocalizedTexts& defaultTexts() {
  static const LocalizedTexts texts;
  return texts;
}

}  // namespace

PaketInstallQueue::PaketInstallQueue(WakeSignal* wake, int workers, const LocalizedTexts* texts)
    : wake_(wake),
      texts_(texts != nullptr ? texts : &defaultTexts()),
      maxWorkers_(std::max(1, workers)),
      workers_(static_cast<size_t>(maxWorkers_)) {}

PaketInstallQueue::~PaketInstallQueue() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  // Workers finish the packet they are on and start no other. Only after the join are the jobs
  // free of writers; a taken job holds an empty packet by then, so its files are left to the
  // caller.
  changed_.notify_all();
  workers_.join();
  for (Job& job : jobs_) discardPaket(&job.prepared);
}

int PaketInstallQueue::defaultWorkers() {
  // The core count may be reported as 0, which gives 2 workers; 64 cores give 12.
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 2u, 12u));
}

void PaketInstallQueue::submit(uint64_t sequence, const Paket& paket, std::string currentFile,
                               HeldBody body) {
  thread_.check();
  {
    std::lock_guard<std::mutex> hold(lock_);
    Job& job = placeFor(sequence);
    job.paket = paket;
    job.currentFile = std::move(currentFile);
    job.body = std::move(body);
    job.stagingKeys = stagingKeysOf(paket);
    job.reserved = false;
    // With 3 threads of which 2 are preparing, 1 is idle; a second unstarted job makes 2 > 1 and
    // asks for another thread.
    const size_t idle = workers_.size() - running_;
    const size_t unstarted = static_cast<size_t>(
        std::count_if(jobs_.begin(), jobs_.end(), [](const Job& j) { return !j.started && !j.reserved; }));
    // Fewer workers than wanted when the system gives no more; with none at
    // all the engine's thread prepares the packet itself below.
    if (unstarted > idle) workers_.add([this] { work(); });
    if (workers_.size() != 0) {
      changed_.notify_one();
      return;
    }
  }
  prepareWithoutWorkers();
}

void PaketInstallQueue::prepareWithoutWorkers() {
  std::unique_lock<std::mutex> hold(lock_);
  while (workers_.size() == 0) {
    Job* job = nextJob();
    if (job == nullptr) return;
    job->started = true;
    hold.unlock();  // only this thread adds or removes jobs, so *job stays
    PreparedPaket prepared = preparePaket(*texts_, &job->body, job->currentFile, job->paket);
    job->body.release();
    hold.lock();
    job->prepared = std::move(prepared);
    job->done = true;
  }
}

void PaketInstallQueue::submitPrepared(uint64_t sequence, PreparedPaket prepared) {
  thread_.check();
  std::lock_guard<std::mutex> hold(lock_);
  Job& job = placeFor(sequence);
  // The staging keys stay as reserve() set them, so later packets go on waiting; a job newly added
  // here has none and holds back nothing. Either way no job becomes free to start, so no worker is
  // woken.
  job.reserved = false;
  job.started = true;
  job.done = true;
  job.prepared = std::move(prepared);
}

void PaketInstallQueue::reserve(uint64_t sequence, const Paket& paket) {
  thread_.check();
  std::lock_guard<std::mutex> hold(lock_);
  Job& job = placeFor(sequence);
  job.reserved = true;
  job.stagingKeys = stagingKeysOf(paket);
}

PaketInstallQueue::Job& PaketInstallQueue::placeFor(uint64_t sequence) {
  for (Job& job : jobs_) {
    if (job.sequence == sequence && job.reserved) return job;
  }
  // New jobs go to the end whatever their number, so a packet that will come late must be reserved
  // before those behind it are submitted.
  jobs_.emplace_back();
  jobs_.back().sequence = sequence;
  return jobs_.back();
}

bool PaketInstallQueue::take(uint64_t sequence, PreparedPaket* out) {
  thread_.check();
  std::lock_guard<std::mutex> hold(lock_);
  for (Job& job : jobs_) {
    if (job.sequence != sequence || job.taken) continue;
    if (!job.done) return false;
    *out = std::move(job.prepared);
    job.prepared = PreparedPaket();
    // The job stays listed, because its keys must block later packets until the renames are over.
    job.taken = true;
    return true;
  }
  return false;
}

void PaketInstallQueue::done(uint64_t sequence) {
  thread_.check();
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      if (it->sequence != sequence || !it->taken) continue;
      jobs_.erase(it);
      break;
    }
  }
  // A packet held back by this one may start now.
  changed_.notify_all();
  prepareWithoutWorkers();
}

size_t PaketInstallQueue::size() const {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<size_t>(
      std::count_if(jobs_.begin(), jobs_.end(), [](const Job& j) { return !j.taken; }));
}

PaketInstallQueue::Job* PaketInstallQueue::nextJob() {
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    if (it->started || it->reserved) continue;
    bool blocked = false;
    // Earlier jobs block in any state, even reserved or taken. With files {a}, {a}, {b} and the
    // first one running, the second is passed over and the third is returned.
    for (auto earlier = jobs_.begin(); earlier != it && !blocked; ++earlier) {
      blocked = shareAFile(it->stagingKeys, earlier->stagingKeys);
    }
    if (!blocked) return &*it;
  }
  return nullptr;
}

void PaketInstallQueue::work() {
  std::unique_lock<std::mutex> hold(lock_);
  while (true) {
    Job* job = nullptr;
    changed_.wait(hold, [&] { return stopping_ || (job = nextJob()) != nullptr; });
    if (stopping_) return;
    // Marked before the lock is released, so that no other worker picks the same job.
    job->started = true;
    ++running_;
    hold.unlock();
    PreparedPaket prepared = preparePaket(*texts_, &job->body, job->currentFile, job->paket);
    job->body.release();  // the body is not needed any more
    hold.lock();
    job->prepared = std::move(prepared);
    job->done = true;
    --running_;
    if (wake_ != nullptr) wake_->notify();
  }
}
