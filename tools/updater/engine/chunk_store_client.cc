#include "tools/updater/engine/chunk_store_client.h"

#include <algorithm>
#include <numeric>

#include "tools/updater/engine/chunk_formats.h"
#include "tools/updater/engine/download.h"
#include "tools/updater/net/parallel_get.h"

namespace {

// Chunks of one pack fetched in one request: bytes [first, end) of the pack.
struct PackRange {
  size_t pack = 0;  // into the call's pack paths
  uint64_t first = 0, end = 0;
  std::vector<size_t> members;  // requests that lie in it
};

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
  cancelled_.store(true);
  if (get_) get_->cancel();
}

uint64_t ChunkStoreClient::bytesFetched() const { return get_ ? get_->bodyBytes() : 0; }

uint64_t ChunkStoreClient::requestsSent() const { return get_ ? get_->requests() : 0; }

bool ChunkStoreClient::fail(std::string why) {
  if (failure_.empty()) failure_ = std::move(why);
  return false;
}

ChunkFetch ChunkStoreClient::fetch() {
  return [this](const std::vector<ChunkRequest>& requests, const Deliver& deliver) {
    return getChunks(requests, deliver);
  };
}

bool ChunkStoreClient::getFiles(const std::vector<std::string>& paths, size_t maxBytesEach,
                                const Deliver& deliver) {
  failure_.clear();
  if (!valid_) return fail("bad store address");
  if (cancelled_.load()) return fail("cancelled");
  size_t base = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    const size_t id = get_->submit(GetJob{path_ + paths[i], -1, -1, maxBytesEach});
    if (i == 0) base = id;
  }
  bool ok = true;
  ParallelGet::Done done;
  while (get_->next(&done)) {
    const size_t i = done.job - base;
    if (!done.ok) {
      ok = fail(paths[i] + ": " + done.failure);
      get_->dropQueued();
      continue;
    }
    delivered_.fetch_add(done.body.size());
    deliver(i, done.body);
  }
  if (get_->cancelled()) return fail("cancelled");
  return ok;
}

bool ChunkStoreClient::getChunks(const std::vector<ChunkRequest>& requests,
                                 const Deliver& deliver) {
  failure_.clear();
  if (!valid_) return fail("bad store address");
  if (cancelled_.load()) return fail("cancelled");
  bool ok = true;
  std::vector<size_t> order(requests.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const ChunkRequest& x = requests[a];
    const ChunkRequest& y = requests[b];
    return x.pack != y.pack ? x.pack < y.pack : x.offset < y.offset;
  });
  std::vector<std::string> packs;
  std::vector<PackRange> ranges;
  for (const size_t i : order) {
    const ChunkRequest& r = requests[i];
    // A range must fit the request line's signed numbers.
    if (r.storedLength == 0 || r.offset > uint64_t{INT64_MAX} - r.storedLength) {
      ok = fail("chunk request out of range");
      continue;
    }
    const uint64_t end = r.offset + r.storedLength;
    if (!ranges.empty() && requests[ranges.back().members.front()].pack == r.pack) {
      PackRange& last = ranges.back();
      const uint64_t grown = std::max(last.end, end);
      if (r.offset <= last.end + settings_.rangeGap && grown - last.first <= settings_.rangeMax) {
        last.end = grown;
        last.members.push_back(i);
        continue;
      }
    } else {
      packs.push_back(path_ + chunkPackPath(r.pack));
    }
    ranges.push_back(PackRange{packs.size() - 1, r.offset, end, {i}});
  }
  size_t base = 0;
  for (size_t k = 0; k < ranges.size(); ++k) {
    const PackRange& range = ranges[k];
    const size_t id = get_->submit(GetJob{packs[range.pack], static_cast<int64_t>(range.first),
                                          static_cast<int64_t>(range.end - 1), 0});
    if (k == 0) base = id;
  }
  ParallelGet::Done done;
  while (get_->next(&done)) {
    const PackRange& range = ranges[done.job - base];
    if (!done.ok) {
      ok = fail(packs[range.pack] + " bytes " + std::to_string(range.first) + "-" +
                std::to_string(range.end - 1) + ": " + done.failure);
      // The caller falls back for this batch; what is running still arrives.
      get_->dropQueued();
      continue;
    }
    for (const size_t i : range.members) {
      const ChunkRequest& r = requests[i];
      delivered_.fetch_add(r.storedLength);
      deliver(i, std::string_view(done.body).substr(r.offset - range.first, r.storedLength));
    }
  }
  if (get_->cancelled()) return fail("cancelled");
  return ok;
}
