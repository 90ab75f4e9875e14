#include "tools/updater/engine/chunk_packets.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "lib/core/text.h"
#include "lib/core/wake_signal.h"
#include "tools/updater/formats/digest.h"

namespace {

PreparedPaket notBuilt(std::string reason) {
  PreparedPaket out;
  out.status = Du3::Status(Du3::StatusCode::kNoData, Du3::Latin1ToWide(reason));
  return out;
}

bool isInstalledFile(const std::string& name) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(name, ec));
}

}  // namespace

ChunkPackets::ChunkPackets(ChunkList list, std::unique_ptr<ChunkStoreAccess> source,
                           std::string stashDir, WakeSignal* wake)
    : list_(std::move(list)),
      source_(std::move(source)),
      wake_(wake),
      stashDir_(std::move(stashDir)) {
  for (const ChunkListEntry& entry : list_.files) byName_.emplace(entry.name, &entry);
}

ChunkPackets::~ChunkPackets() {
  {
    // Under the lock: the worker ends the source under it too.
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    cancelled_ = true;
    if (source_) source_->cancel();
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
  // A finished build nobody took leaves no staging files.
  if (result_) discardPaket(&*result_);
  // The cuts it took are still worth remembering.
  if (cuts_ != nullptr) cuts_->take(std::move(seedsDone_), false);
}

bool ChunkPackets::covers(const Paket& paket) const {
  thread_.check();
  if (paket.files.empty()) return false;
  uint8_t sum[32] = {};
  bool installed = false;
  for (const std::string& name : paket.files) {
    const auto it = byName_.find(name);
    if (it == byName_.end()) return false;
    // An empty file adds nothing to a packet's hash, as the release builder counts it.
    if (it->second->size > 0) {
      for (int k = 0; k < 32; ++k) sum[k] ^= it->second->stored[k];
    }
    installed = installed || isInstalledFile(name);
  }
  return installed && digestToHex(sum) == paket.hash;
}

void ChunkPackets::start(const Paket& paket, std::string currentFile) {
  thread_.check();
  started_ = true;
  built_.reset();
  startedUrl_ = paket.url;
  std::vector<std::string> installed;
  for (const std::string& name : paket.files)
    if (isInstalledFile(name)) installed.push_back(name);
  SeedPlan seeds = cuts_ != nullptr ? cuts_->plan(installed) : SeedPlan(installed);
  {
    std::lock_guard<std::mutex> hold(lock_);
    job_ = Job{paket, std::move(currentFile), std::move(seeds), known_};
  }
  changed_.notify_all();
  if (!worker_.joinable()) {
    try {
      worker_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
      // No thread to build on: the packet is downloaded.
      std::lock_guard<std::mutex> hold(lock_);
      job_.reset();
      result_ = notBuilt("no thread to build on");
    }
  }
}

bool ChunkPackets::poll(PreparedPaket* out) {
  thread_.check();
  std::lock_guard<std::mutex> hold(lock_);
  if (!result_) return false;
  *out = std::move(*result_);
  result_.reset();
  started_ = false;
  if (out->status.ok()) built_ = Built{startedUrl_, std::move(resultCuts_)};
  resultCuts_.clear();
  if (cuts_ != nullptr) cuts_->take(std::move(seedsDone_), !out->status.ok());
  seedsDone_ = SeedPlan();
  return true;
}

void ChunkPackets::committed(const Paket& paket, const PreparedPaket& prepared) {
  thread_.check();
  if (built_ && built_->url == paket.url) {
    for (auto& [name, cut] : built_->cuts) known_[name] = std::move(cut);
    built_.reset();
    return;
  }
  built_.reset();
  for (size_t i = 0; i < prepared.names.size(); ++i) {
    const auto known = known_.find(prepared.names[i]);
    if (known == known_.end()) continue;
    // The same bytes again (a packet of an earlier release step that holds
    // the file as it is now): the cut still holds.
    const bool same = prepared.storedDigests.size() >= 32 * (i + 1) &&
                      std::equal(known->second.stored.begin(), known->second.stored.end(),
                                 prepared.storedDigests.begin() + 32 * i) &&
                      known->second.stored != ChunkDigest{};
    if (!same) known_.erase(known);
  }
}

void ChunkPackets::work() {
  std::unique_lock<std::mutex> hold(lock_);
  while (true) {
    changed_.wait(hold, [&] { return stopping_ || job_.has_value(); });
    if (stopping_) break;
    Job job = std::move(*job_);
    job_.reset();
    hold.unlock();
    KnownCuts cuts;
    PreparedPaket built = build(job, &cuts);
    hold.lock();
    seedsDone_ = std::move(job.seeds);
    if (stopping_) {
      discardPaket(&built);
      break;
    }
    result_ = std::move(built);
    resultCuts_ = std::move(cuts);
    wake_->notify();
  }
  // The source's connections belong to the thread that used them.
  source_.reset();
}

std::string ChunkPackets::withFailure(const std::string& reason) const {
  const std::string why = source_->lastFailure();
  return why.empty() ? reason : reason + " (" + why + ")";
}

bool ChunkPackets::fetchIndexes(const std::vector<const ChunkListEntry*>& entries,
                                std::vector<ChunkIndex>* indexes, std::string* reason) {
  std::vector<std::string> paths;
  paths.reserve(entries.size());
  for (const ChunkListEntry* entry : entries) paths.push_back(chunkIndexPath(entry->index));
  indexes->assign(entries.size(), ChunkIndex());
  std::vector<bool> got(entries.size(), false);
  const bool done = source_->getFiles(paths, kMaxChunkIndexBytes, [&](size_t i, std::string_view bytes) {
    fetched_.fetch_add(bytes.size(), std::memory_order_relaxed);
    if (i >= entries.size() || got[i]) return;
    // Only an index that is the one the list names is used.
    ChunkDigest digest{};
    sha256Buffer(bytes.data(), bytes.size(), digest.data());
    got[i] = digest == entries[i]->index && parseChunkIndex(bytes, &(*indexes)[i]);
  });
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!got[i]) {
      *reason = std::string(done ? "damaged or missing index " : "fetch failed for index ") +
                chunkDigestHex(entries[i]->index);
      return false;
    }
  }
  return true;
}

PreparedPaket ChunkPackets::build(Job& job, KnownCuts* cuts) {
  std::vector<const ChunkListEntry*> entries;
  std::vector<uint8_t> digests;
  for (const std::string& name : job.paket.files) {
    const ChunkListEntry* entry = byName_.at(name);
    entries.push_back(entry);
    const uint8_t zeros[32] = {};
    const uint8_t* d = entry->size > 0 ? entry->stored.data() : zeros;
    digests.insert(digests.end(), d, d + 32);
  }
  std::vector<ChunkIndex> indexes;
  std::string reason;
  if (!fetchIndexes(entries, &indexes, &reason)) return notBuilt(withFailure(reason));

  // The packet is at the head of the install list: every packet before it is
  // committed, so the installed files are what its seeds read, and nothing
  // renames them while it builds. A fresh assembly for each packet never
  // reads a file that an earlier commit replaced.
  ChunkAssembly assembly(stashDir_);
  // A cancel ends the build between two units of a file, or two pieces of
  // a seed's cut, not at the end of a large file.
  assembly.setCancel([this] { return cancelled_.load(std::memory_order_relaxed); });
  job.seeds.addSeeds(&assembly);
  // The files built by the run's earlier packets under other names, by the
  // cut of their index (a file changed since fails the assembly's checks,
  // never gives a wrong file).
  const std::unordered_set<std::string> own(job.paket.files.begin(), job.paket.files.end());
  for (const auto& [name, cut] : job.known) {
    if (own.count(name) == 0 && isInstalledFile(name))
      static_cast<void>(assembly.addSeed(name, name, *cut.chunks));
  }
  // Every chunk the packet's files will fetch is asked for at once, so that
  // the source keeps its connections full across the files' calls.
  std::vector<const ChunkIndex*> order;
  for (const ChunkIndex& index : indexes) order.push_back(&index);
  source_->expect(assembly.missing(order));
  const ChunkFetch fetch = [this](const std::vector<ChunkRequest>& requests,
                                  const std::function<void(size_t, std::string_view)>& deliver) {
    return source_->getChunks(requests, [&](size_t i, std::string_view bytes) {
      fetched_.fetch_add(bytes.size(), std::memory_order_relaxed);
      deliver(i, bytes);
    });
  };
  PreparedPaket out = prepareBuiltPaket(
      job.currentFile, job.paket, digests,
      [&](size_t i, const std::string& stagingPath, std::string* why) {
        if (cancelled_.load()) {
          *why = "cancelled";
          return false;
        }
        if (!assembly.build(*entries[i], indexes[i], stagingPath, fetch, why)) return false;
        job.seeds.noteBuilt(*entries[i], indexes[i]);
        return true;
      });
  reused_.fetch_add(assembly.reusedBytes(), std::memory_order_relaxed);
  if (out.status.ok()) {
    for (size_t i = 0; i < entries.size(); ++i) {
      (*cuts)[entries[i]->name] = Cut{
          std::make_shared<const std::vector<CutChunk>>(ChunkAssembly::cutOfIndex(indexes[i])),
          entries[i]->stored};
    }
  }
  if (!out.status.ok()) out.status = notBuilt(withFailure(Du3::NarrowText(out.status.text()))).status;
  return out;
}
