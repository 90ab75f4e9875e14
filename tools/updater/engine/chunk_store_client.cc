/*
 * Fetches whole files and byte ranges of packs from one store over a shared ParallelGet, and reads
 * ahead of its callers. expect() turns announced requests into ranges kept in plan_, and
 * pumpPlan() submits them in that order while held_, the bytes in flight or waiting in memory,
 * leaves room. getChunks() serves what it can from those ranges and fetches the rest itself. Both
 * calls draw results from one queue, so each offers a finished job to takePlanned() before looking
 * for its own. An entry goes from waiting to running to arrived or failed, and is gone once
 * released.
 */
#include "tools/updater/engine/chunk_store_client.h"

#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "tools/updater/engine/chunk_formats.h"
#include "tools/updater/engine/download.h"

namespace {

// Chunks of one pack fetched in one request: bytes [first, end) of the pack.
struct PackRange {
  ChunkDigest pack{};
  uint64_t first = 0, end = 0;
  std::vector<size_t> members;  // requests that lie in it
};

// A range must fit the request line's signed numbers.
bool usable(const ChunkRequest& r) {
  // Written as a subtraction because offset + storedLength could wrap. A length of zero is refused
  // since rangeJob() takes one off the end.
  return r.storedLength != 0 && r.offset <= uint64_t{INT64_MAX} - r.storedLength;
}

// Puts the requests `order` names, in that order, into ranges: a request joins
// the range before it when both lie in one pack, at most `gap` apart, and the
// range stays within `max` bytes.
std::vector<PackRange> coalesce(const std::vector<ChunkRequest>& requests,
                                const std::vector<size_t>& order, uint64_t gap, uint64_t max) {
  std::vector<PackRange> ranges;
  for (const size_t i : order) {
    const ChunkRequest& r = requests[i];
    const uint64_t end = r.offset + r.storedLength;
    if (!ranges.empty() && ranges.back().pack == r.pack) {
      PackRange& last = ranges.back();
      const uint64_t first = std::min(last.first, r.offset);
      const uint64_t grown = std::max(last.end, end);
      // With a gap of 100 and a range [0, 400), a request for [450, 600) joins and makes it [0,
      // 600); one starting at 550 opens a new range. The second test lets a request that lies
      // before the range join as well.
      if (r.offset <= last.end + gap && end + gap >= last.first && grown - first <= max) {
        last.first = first;
        last.end = grown;
        last.members.push_back(i);
        continue;
      }
    }
    ranges.push_back(PackRange{r.pack, r.offset, end, {i}});
  }
  return ranges;
}

GetJob rangeJob(std::string path, uint64_t first, uint64_t end) {
  // The end becomes inclusive here: [100, 300) is asked for as 100 to 299.
  return GetJob{std::move(path), static_cast<int64_t>(first), static_cast<int64_t>(end - 1), 0};
}

}  // namespace

ChunkStoreClient::ChunkStoreClient(std::string_view store, std::string proxyHost,
                                   int32_t proxyPort)
    : ChunkStoreClient(store, std::move(proxyHost), proxyPort, Settings()) {}

ChunkStoreClient::ChunkStoreClient(std::string_view store, std::string proxyHost,
                                   int32_t proxyPort, const Settings& settings)
    : settings_(settings) {
  DownloadAddress address;
  valid_ = splitDownloadUrl(store, &address) && !address.host.empty() && address.port > 0 &&
           address.port <= 65535;
  // A bad address leaves get_ null, which is why cancel() and the counters test it and the calls
  // check valid_ first.
  if (!valid_) return;
  host_ = address.host;
  path_ = address.path;
  if (path_.back() != '/') path_ += '/';
  settings_.connections = std::max(1, settings_.connections);
  settings_.rangeMax = std::max<uint64_t>(1, settings_.rangeMax);
  get_ = std::make_unique<ParallelGet>(host_, address.port, proxyHost.empty() ? "" : proxyHost,
                                       proxyHost.empty() ? 0 : proxyPort, settings_.connections);
}

ChunkStoreClient::~ChunkStoreClient() = default;

void ChunkStoreClient::cancel() {
  // Set before the transfers are ended, so that a call broken off by this finds the flag and
  // reports the cancel.
  cancelled_.store(true);
  if (get_) get_->cancel();
}

uint64_t ChunkStoreClient::bytesFetched() const { return get_ ? get_->bodyBytes() : 0; }

uint64_t ChunkStoreClient::requestsSent() const { return get_ ? get_->requests() : 0; }

bool ChunkStoreClient::fail(std::string why) {
  // The first reason of a call is kept, as later ones often follow from it; getFiles() and
  // getChunks() clear it when they begin.
  if (failure_.empty()) failure_ = std::move(why);
  return false;
}

std::string ChunkStoreClient::packPath(const ChunkDigest& pack) const {
  return path_ + chunkPackPath(pack);
}

ChunkFetch ChunkStoreClient::fetch() {
  return [this](const std::vector<ChunkRequest>& requests, const Deliver& deliver) {
    return getChunks(requests, deliver);
  };
}

// --- The plan of announced requests

void ChunkStoreClient::expect(const std::vector<ChunkRequest>& requests) {
  if (!valid_ || cancelled_.load()) return;
  std::vector<size_t> order;
  for (size_t i = 0; i < requests.size(); ++i) {
    const ChunkRequest& r = requests[i];
    if (!usable(r)) continue;
    const auto known = announced_.find({r.pack, r.offset});
    // A chunk already in a live entry is not planned twice; one whose entry failed or was released
    // may be announced again.
    if (known != announced_.end() && plan_[known->second.plan].state != Planned::kGone &&
        plan_[known->second.plan].state != Planned::kFailed) {
      continue;
    }
    order.push_back(i);
  }
  // The order is left as announced, not sorted by offset, because getChunks() takes the plan's
  // order for the order of the calls when it releases entries.
  for (const PackRange& range : coalesce(requests, order, settings_.rangeGap, settings_.rangeMax)) {
    Planned entry;
    entry.pack = range.pack;
    entry.first = range.first;
    entry.end = range.end;
    for (const size_t i : range.members) {
      // plan_.size() is the index this entry gets when it is pushed below.
      auto [at, added] = announced_.try_emplace({requests[i].pack, requests[i].offset},
                                                 Announced{plan_.size(), false});
      if (!added) {
        // Announced twice for this range: one delivery counts.
        if (at->second.plan == plan_.size()) continue;
        // The chunk still pointed at an older entry that is gone or failed; it now belongs to this
        // one.
        at->second = Announced{plan_.size(), false};
      }
      ++entry.undelivered;
    }
    plan_.push_back(std::move(entry));
  }
  pumpPlan();
}

void ChunkStoreClient::submitPlanned(size_t p) {
  Planned& e = plan_[p];
  if (e.state != Planned::kWaiting) return;
  planJobs_[get_->submit(rangeJob(packPath(e.pack), e.first, e.end))] = p;
  e.state = Planned::kRunning;
  // The whole range is charged at submission, gaps included, and given back when it fails or is
  // released.
  held_ += e.end - e.first;
}

// Entries below `through` are submitted regardless of the bound. With a bound of 100 and 80 held,
// an entry of 30 waits unless it lies below `through`. When nothing is held, an entry larger than
// the whole bound still goes out, or the plan would stall on it.
void ChunkStoreClient::pumpPlan(size_t through) {
  for (; planNext_ < plan_.size(); ++planNext_) {
    const Planned& e = plan_[planNext_];
    const bool room = held_ == 0 || held_ + (e.end - e.first) <= settings_.readAhead;
    if (!room && planNext_ >= through) break;
    submitPlanned(planNext_);
  }
}

// Gives up an entry's bytes. A running one is only marked, since its job is still out and its
// bytes stay charged until takePlanned() sees the result.
void ChunkStoreClient::release(size_t p) {
  Planned& e = plan_[p];
  switch (e.state) {
    case Planned::kRunning:
      e.stale = true;  // released when it arrives
      return;
    case Planned::kArrived:
      held_ -= e.end - e.first;
      break;
    default:
      break;
  }
  e.state = Planned::kGone;
  // Swapping with an empty string gives the memory back, where clear() may keep the capacity.
  std::string().swap(e.body);
}

// Files a finished job under its plan entry and sets *plan; false means the job is not the plan's
// and `done` is untouched, so the caller can look it up among its own.
bool ChunkStoreClient::takePlanned(ParallelGet::Done& done, size_t* plan) {
  const auto job = planJobs_.find(done.job);
  if (job == planJobs_.end()) return false;
  const size_t p = job->second;
  planJobs_.erase(job);
  Planned& e = plan_[p];
  if (done.ok) {
    e.state = Planned::kArrived;
    e.body = std::move(done.body);
  } else {
    e.state = Planned::kFailed;
    e.failure = std::move(done.failure);
    held_ -= e.end - e.first;
  }
  if (e.stale) release(p);
  *plan = p;
  return true;
}

// --- Calls

bool ChunkStoreClient::getFiles(const std::vector<std::string>& paths, size_t maxBytesEach,
                                const Deliver& deliver) {
  failure_.clear();
  if (!valid_) return fail("bad store address");
  if (cancelled_.load()) return fail("cancelled");
  std::unordered_map<size_t, size_t> jobs;  // job -> path
  for (size_t i = 0; i < paths.size(); ++i) {
    jobs[get_->submit(GetJob{path_ + paths[i], -1, -1, maxBytesEach})] = i;
  }
  bool ok = true;
  ParallelGet::Done done;
  size_t plan = 0;
  while (!jobs.empty() && get_->next(&done)) {
    if (takePlanned(done, &plan)) {
      // A failed or stale range has just given its bytes back, so the next entries may fit.
      pumpPlan();
      continue;
    }
    const auto job = jobs.find(done.job);
    if (job == jobs.end()) continue;
    const size_t i = job->second;
    jobs.erase(job);
    if (!done.ok) {
      ok = fail(paths[i] + ": " + done.failure);
      // Only this call's queued files are dropped: erase() finds nothing for a job of the plan,
      // which stays queued.
      get_->dropQueued([&](size_t id) { return jobs.erase(id) != 0; });
      continue;
    }
    delivered_.fetch_add(done.body.size());
    deliver(i, done.body);
  }
  if (cancelled_.load()) return fail("cancelled");
  if (!jobs.empty()) return fail("lost requests");
  return ok;
}

bool ChunkStoreClient::getChunks(const std::vector<ChunkRequest>& requests,
                                 const Deliver& deliver) {
  failure_.clear();
  if (!valid_) return fail("bad store address");
  if (cancelled_.load()) return fail("cancelled");
  bool ok = true;

  // Which requests the plan holds, and which this call fetches itself.
  std::vector<size_t> direct;
  std::unordered_map<size_t, std::vector<size_t>> fromPlan;  // entry -> requests
  // SIZE_MAX in `lowest` stands for a call that needs nothing from the plan.
  size_t lowest = SIZE_MAX, highest = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    const ChunkRequest& r = requests[i];
    if (!usable(r)) {
      ok = fail("chunk request out of range");
      continue;
    }
    const auto known = announced_.find({r.pack, r.offset});
    if (known != announced_.end()) {
      const Planned& e = plan_[known->second.plan];
      // The entry is found by pack and offset alone, so its end is checked too: a request for
      // [200, 500) cannot be served from a range that ends at 400 and is fetched directly.
      if (e.state != Planned::kGone && e.state != Planned::kFailed && !e.stale &&
          r.offset + r.storedLength <= e.end) {
        fromPlan[known->second.plan].push_back(i);
        lowest = std::min(lowest, known->second.plan);
        highest = std::max(highest, known->second.plan);
        continue;
      }
    }
    direct.push_back(i);
  }
  std::vector<PackRange> ranges;
  std::unordered_map<size_t, size_t> jobs;  // job -> range of this call
  // Requests this call fetches itself, in ranges of their own.
  auto fetchDirect = [&](std::vector<size_t> members) {
    // Sorted by pack and offset so that neighbours meet in coalesce(), which compares a request
    // only with the last range.
    std::stable_sort(members.begin(), members.end(), [&](size_t a, size_t b) {
      const ChunkRequest& x = requests[a];
      const ChunkRequest& y = requests[b];
      return x.pack != y.pack ? x.pack < y.pack : x.offset < y.offset;
    });
    for (PackRange& range : coalesce(requests, members, settings_.rangeGap, settings_.rangeMax)) {
      // The job maps to an index, not a pointer, because a retry in the loop below can still grow
      // `ranges`.
      jobs[get_->submit(rangeJob(packPath(range.pack), range.first, range.end))] = ranges.size();
      ranges.push_back(std::move(range));
    }
  };

  auto deliverPlanned = [&](size_t p) {
    Planned& e = plan_[p];
    for (const size_t i : fromPlan[p]) {
      const ChunkRequest& r = requests[i];
      Announced& a = announced_[{r.pack, r.offset}];
      // A chunk requested twice is delivered twice but counted once, so `undelivered` reaches zero
      // only when each announced chunk has gone out.
      if (!a.delivered && a.plan == p) {
        a.delivered = true;
        --e.undelivered;
      }
      delivered_.fetch_add(r.storedLength);
      // A chunk at offset 1200 in a range that begins at 1000 starts 200 bytes into the body. The
      // view points into that body, which may be released before this call returns.
      deliver(i, std::string_view(e.body).substr(r.offset - e.first, r.storedLength));
    }
  };
  // What this call waits for: its own ranges and the plan's entries it needs,
  // which start now whatever the read-ahead bound says.
  std::unordered_set<size_t> waiting;
  if (!fromPlan.empty()) pumpPlan(highest + 1);
  for (const auto& [p, members] : fromPlan) {
    // The range may have arrived during an earlier call; then there is nothing to wait for.
    if (plan_[p].state == Planned::kArrived) {
      deliverPlanned(p);
    } else {
      waiting.insert(p);
    }
  }
  fetchDirect(std::move(direct));
  ParallelGet::Done done;
  size_t p = 0;
  while ((!jobs.empty() || !waiting.empty()) && get_->next(&done)) {
    if (takePlanned(done, &p)) {
      if (waiting.erase(p) != 0) {
        // A range that failed ahead of its call is asked once more by the call.
        if (plan_[p].state == Planned::kArrived) {
          deliverPlanned(p);
        } else {
          // The retry runs as this call's own job, so a second failure fails the call.
          fetchDirect(fromPlan[p]);
        }
      }
      pumpPlan();
      continue;
    }
    const auto job = jobs.find(done.job);
    if (job == jobs.end()) continue;
    const PackRange& range = ranges[job->second];
    jobs.erase(job);
    if (!done.ok) {
      ok = fail(packPath(range.pack) + " bytes " + std::to_string(range.first) + "-" +
                std::to_string(range.end - 1) + ": " + done.failure);
      // The caller falls back for this batch; what is running still arrives.
      get_->dropQueued([&](size_t id) { return jobs.erase(id) != 0; });
      continue;
    }
    for (const size_t i : range.members) {
      const ChunkRequest& r = requests[i];
      delivered_.fetch_add(r.storedLength);
      deliver(i, std::string_view(done.body).substr(r.offset - range.first, r.storedLength));
    }
  }

  // The plan's entries before the first one this call needed will not be
  // asked for any more; those delivered in full neither.
  if (lowest != SIZE_MAX) {
    // If the floor is 2 and the lowest entry needed is 5, entries 2, 3 and 4 are released. Entry 5
    // stays, as later calls may want the rest of it.
    for (; planFloor_ < lowest; ++planFloor_) release(planFloor_);
  }
  for (const auto& entry : fromPlan) {
    if (plan_[entry.first].undelivered == 0) release(entry.first);
  }
  // The releases above made room, so reading ahead goes on for the next call before this one
  // returns.
  pumpPlan();
  if (cancelled_.load()) return fail("cancelled");
  // next() gave no more results while some were still owed, so the batch is incomplete even if no
  // job reported a failure.
  if (!jobs.empty() || !waiting.empty()) return fail("lost requests");
  return ok;
}
