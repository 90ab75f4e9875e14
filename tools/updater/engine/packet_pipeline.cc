#include "tools/updater/engine/packet_pipeline.h"

#include <algorithm>

#include "lib/core/logger.h"
#include "lib/core/text.h"
#include "tools/updater/engine/chunk_packets.h"
#include "tools/updater/engine/disk_space.h"
#include "tools/updater/engine/download.h"
#include "tools/updater/engine/fetcher.h"
#include "tools/updater/engine/paket_install.h"
#include "tools/updater/engine/paket_install_queue.h"
#include "tools/updater/engine/partial_download.h"
#include "tools/updater/engine/release_trust.h"
#include "tools/updater/formats/paket_names.h"
#include "tools/updater/run/localized_texts.h"
#include "tools/updater/run/run_state.h"

namespace {
bool buildOverlap = true;
}  // namespace

void setBuildOverlapForTesting(bool overlap) { buildOverlap = overlap; }

PacketPipeline::PacketPipeline(RunContext& run, Download& download, WakeSignal* wake)
    : run_(run), download_(download), wake_(wake), partials_(std::make_unique<PartialDownloads>()) {}

PacketPipeline::~PacketPipeline() = default;

// --- the install list ----------------------------------------------------------

void PacketPipeline::queueFront(const Paket& paket) {
  records_.emplace_front();
  records_.front().paket = paket;
}

void PacketPipeline::queueBack(const std::vector<Paket>& pakets) {
  for (const Paket& paket : pakets) {
    records_.emplace_back();
    records_.back().paket = paket;
  }
}

const Paket* PacketPipeline::head() const {
  return records_.empty() ? nullptr : &records_.front().paket;
}

std::vector<Paket> PacketPipeline::packets() const {
  std::vector<Paket> list;
  list.reserve(records_.size());
  for (const PacketRecord& record : records_) list.push_back(record.paket);
  return list;
}

void PacketPipeline::settle(const ReleaseTrust* trust, bool dropStrayPartials) {
  trust_ = trust;
  if (dropStrayPartials) partials_->keepOnly(packets());
}

int64_t PacketPipeline::heldOfFetch() const { return partials_->currentFrom(); }

void PacketPipeline::setChunkPackets(std::unique_ptr<ChunkPackets> chunks) {
  chunks_ = std::move(chunks);  // the one before cancels its build, which leaves nothing staged
  for (PacketRecord& record : records_) {
    if (record.stage == PacketStage::kBuilding) record.stage = PacketStage::kQueued;
    if (!chunks_) record.buildable = false;
  }
}

int64_t PacketPipeline::heldOfBuild() const {
  if (!chunks_ || records_.empty() || records_.front().stage != PacketStage::kBuilding) return 0;
  const uint64_t fetched = chunks_->fetchedBytes() - buildFetchedFrom_;
  return static_cast<int64_t>(
      std::min<uint64_t>(fetched, static_cast<uint64_t>(std::max(0, records_.front().paket.size))));
}

size_t PacketPipeline::handedOver() const {
  size_t n = 0;
  while (n < records_.size() && (records_[n].stage == PacketStage::kStaging ||
                                 records_[n].stage == PacketStage::kStaged)) {
    ++n;
  }
  return n;
}

size_t PacketPipeline::fetchingAt() const {
  for (size_t at = 0; at < records_.size() && at < maxInFlight(); ++at) {
    if (records_[at].stage == PacketStage::kFetching) return at;
  }
  return records_.size();
}

bool PacketPipeline::building() const {
  return !records_.empty() && records_.front().stage == PacketStage::kBuilding;
}

size_t PacketPipeline::maxInFlight() {
  return static_cast<size_t>(PaketInstallQueue::defaultWorkers()) + 2;
}

PaketInstallQueue& PacketPipeline::queue() {
  if (!queue_) {
    queue_ = std::make_unique<PaketInstallQueue>(wake_, PaketInstallQueue::defaultWorkers(),
                                                 &run_.texts);
  }
  return *queue_;
}

// --- one step ------------------------------------------------------------------

PacketPipeline::Turn PacketPipeline::next() {
  thread_.check();
  Turn turn;
  if (headEndDue(false, &turn)) return turn;
  static_cast<void>(pump(&turn));
  return turn;
}

PacketPipeline::Turn PacketPipeline::step() {
  thread_.check();
  Turn turn;
  if (headEndDue(true, &turn)) return turn;
  // The head's build and one fetch run side by side: the fetch is on the
  // connection, the build on the chunk worker and its own connections.
  bool moved = false;
  if (building()) {
    moved = pollBuild(&turn) || moved;
    if (turn.end) return turn;
  }
  const size_t at = fetchingAt();
  if (at < records_.size()) {
    moved = pollFetch(at, &turn) || moved;
    if (turn.end) return turn;
  }
  moved = pump(&turn) || moved;
  if (turn.end) return turn;
  // Else it waits on the install queue, the build or the fetch, each of
  // which raises the wake signal.
  turn.waiting = !moved;
  commitHead(&turn);
  return turn;
}

bool PacketPipeline::headEndDue(bool whileFetching, Turn* turn) const {
  if (records_.empty()) return false;
  const PacketRecord& head = records_.front();
  if (head.stage != PacketStage::kFailed || head.end.whileFetching != whileFetching) return false;
  turn->end = head.end;
  return true;
}

bool PacketPipeline::pump(Turn* turn) {
  bool moved = false;
  // The head is built when the chunk list vouches for it; a packet is built
  // only at the head, so that its seeds are the files the packets before it
  // left.
  if (!records_.empty() && records_.front().stage == PacketStage::kQueued &&
      buildable(records_.front())) {
    startBuild();
    moved = true;
  }
  if (fetchingAt() < records_.size()) return moved;
  // One fetch at a time on the connection: the first packet of the window
  // that is neither handed over nor built. A packet to be built keeps its
  // place in the install queue, so that a later packet that shares a file
  // with it is unpacked only once it is committed.
  const size_t window = std::min(records_.size(), maxInFlight());
  for (size_t at = 0; at < window; ++at) {
    PacketRecord& record = records_[at];
    // Nothing is fetched past a packet whose fetch ends the run.
    if (record.stage == PacketStage::kFailed) return moved;
    const bool built = record.stage == PacketStage::kBuilding ||
                       (record.stage == PacketStage::kQueued && buildable(record));
    if (built && !buildOverlap) return moved;
    if (built) reserve(at);
    if (record.stage != PacketStage::kQueued || built) continue;
    startFetch(at, turn);
    return true;
  }
  return moved;
}

void PacketPipeline::reserve(size_t at) {
  PacketRecord& record = records_[at];
  if (record.reserved) return;
  record.reserved = true;
  record.sequence = headSequence_ + at;
  queue().reserve(record.sequence, record.paket);
}

bool PacketPipeline::buildable(PacketRecord& record) {
  if (!record.buildable) record.buildable = chunks_ && chunks_->covers(record.paket);
  return *record.buildable;
}

void PacketPipeline::startBuild() {
  PacketRecord& record = records_.front();
  record.stage = PacketStage::kBuilding;
  buildFetchedFrom_ = chunks_->fetchedBytes();
  chunks_->start(record.paket, fileNameOf(record.paket.url));
}

bool PacketPipeline::pollBuild(Turn* turn) {
  PreparedPaket prepared;
  if (!chunks_->poll(&prepared)) return false;  // the worker raises the wake signal when it ends
  PacketRecord& record = records_.front();
  if (!prepared.status.ok()) {
    WriteUpdaterLog("chunks: " + fileNameOf(record.paket.url) +
                    " downloaded instead: " + Du3::NarrowText(prepared.status.text()));
    // Fetched as soon as the connection is free (the fetch ahead on it, if
    // any, ends first).
    record.buildable = false;
    record.stage = PacketStage::kQueued;
    return true;
  }
  // It counts as done like a fetched packet of its size; the bytes fetched
  // for it counted while it was built.
  turn->fetchedBytes += std::max(0, record.paket.size);
  record.sequence = headSequence_;
  record.stage = PacketStage::kStaging;
  queue().submitPrepared(record.sequence, std::move(prepared));
  return true;
}

void PacketPipeline::startFetch(size_t at, Turn* turn) {
  PacketRecord& record = records_[at];
  record.stage = PacketStage::kFetching;
  Du3::StatusOr<Fetch*> started = download_.start(record.paket.url.c_str());
  if (!started.ok()) {
    endFetch(at, PacketEnd{false, std::move(started).status(), false}, turn);
    return;
  }
  Fetch* transfer = *started;
  if (transfer == nullptr) return;  // the next look finds no transfer
  int64_t from = 0;
  PartialDownload* keep = partials_->sinkFor(record.paket, &from);
  const bool hash = trust_ != nullptr && trust_->manifestsRequired();
  record.writers = std::make_unique<PacketBodyChain>(keep, hash);
  // The body stops at its signed size: more is a failed attempt and never
  // reaches the partial file, whatever the server announces or sends.
  const int64_t signedSize =
      trust_ != nullptr ? trust_->signedSize(record.paket.url, record.paket.size) : record.paket.size;
  if (signedSize > 0) record.writers->sizeLimit().setLimit(signedSize, true);
  if (from > 0) transfer->setRangeStart(from);
  transfer->setBodySink(record.writers->head());
}

bool PacketPipeline::pollFetch(size_t at, Turn* turn) {
  PacketRecord& record = records_[at];
  if (download_.transfer() == nullptr) {
    const Du3::Status none(Du3::StatusCode::kNoData, run_.texts.text("no connection"));
    endFetch(at, PacketEnd{false, none, true}, turn);
    return true;
  }
  const Download::Poll poll = download_.poll(record.writers ? &record.writers->kept() : nullptr);
  if (!poll.finished) return !poll.unmoved;
  finishFetch(record, at, poll, turn);
  return true;
}

void PacketPipeline::finishFetch(PacketRecord& record, size_t at, const Download::Poll& poll,
                                 Turn* turn) {
  // Held bytes the server would not continue are not asked for again.
  if (poll.rangeRefused) partials_->dropCurrent();
  // The body could not be kept: its packet fails at its turn, not retried.
  if (partials_->currentLost()) {
    handOver(record, at, turn);
    return;
  }
  const DownloadCheck& check = poll.check;
  switch (check.verdict) {
    case DownloadVerdict::kUsable:
      handOver(record, at, turn);
      return;
    case DownloadVerdict::kRetried:
      turn->note = check.reason;
      startFetch(at, turn);
      return;
    case DownloadVerdict::kOffline:
      endFetch(at, PacketEnd{true, check.reason, true}, turn);
      return;
    case DownloadVerdict::kFailed:
      // An error page in place of the packet: its partial file goes.
      download_.reset();
      record.writers.reset();
      partials_->failed(record.paket);
      endFetch(at, PacketEnd{false, check.reason, true}, turn);
      return;
    case DownloadVerdict::kServerRefused:
      download_.logResponse();
      endFetch(at, PacketEnd{false, check.reason, true}, turn);
      return;
  }
}

void PacketPipeline::endFetch(size_t at, PacketEnd end, Turn* turn) {
  PacketRecord& record = records_[at];
  record.stage = PacketStage::kFailed;
  record.end = std::move(end);
  if (at == 0) {
    // The head: the run ends now. Its finished transfer stays (its received
    // bytes still count as done), and with it the chain it wrote to.
    turn->end = record.end;
    return;
  }
  // A later packet ended the run: the packets before it are installed
  // first, and the end comes when its turn does.
  download_.reset();
  record.writers.reset();
}

// --- fetching -> verifying -> staging ------------------------------------------

void PacketPipeline::handOver(PacketRecord& record, size_t at, Turn* turn) {
  record.stage = PacketStage::kVerifying;
  // What the disk-space look reads of the body: its first bytes.
  const std::vector<uint8_t> head =
      record.writers ? record.writers->kept() : std::vector<uint8_t>();
  HeldBody body;
  const bool kept = partials_->takeBody(record.paket, &body);
  if (!kept) {
    Fetch* transfer = download_.transfer();
    const char* held = transfer->getBody();
    body = HeldBody(std::vector<uint8_t>(held, held + bodyLengthOf(transfer)));
  }
  turn->fetchedBytes += static_cast<int64_t>(body.size());
  download_.reset();
  Du3::Status vouched;
  if (body.isLost()) {
    // Its partial file failed (a full disk, most likely: say so when the
    // look at the free space finds it) and it was too large to hold.
    if (stagingCheck_) vouched = stagingCheck_->beforeStaging(record.paket, head.data(), head.size());
    if (vouched.ok()) {
      vouched = Du3::Status(Du3::StatusCode::kIoError,
                            std::u16string(run_.texts.text("fail file update")) + u"\n" +
                                widen(body.lostFileName()));
    }
  } else {
    vouched = verify(record, body, kept);
    if (vouched.ok() && stagingCheck_) {
      const std::vector<uint8_t>& start = body.inMemory() && !kept ? body.bytes() : head;
      vouched = stagingCheck_->beforeStaging(record.paket, start.data(), start.size());
    }
  }
  record.writers.reset();
  record.sequence = headSequence_ + at;
  record.stage = PacketStage::kStaging;
  // A refused packet is never unpacked; its failure waits for its turn like
  // any packet's.
  if (!vouched.ok()) {
    PreparedPaket refused;
    refused.status =
        std::move(vouched.append(u"\nArchive: " + widen(fileNameOf(record.paket.url))));
    queue().submitPrepared(record.sequence, std::move(refused));
  } else {
    queue().submit(record.sequence, record.paket, fileNameOf(record.paket.url), std::move(body));
  }
}

// Every packet is vouched for by a manifest (a local version file's by the
// one beside it); a legacy build checks none.
Du3::Status PacketPipeline::verify(const PacketRecord& record, HeldBody& body, bool kept) const {
  if (trust_ == nullptr) return Du3::Status();
  uint8_t digest[32];
  if (kept && record.writers && record.writers->digest(digest)) {
    return trust_->checkPaket(record.paket.url, static_cast<size_t>(body.size()), digest,
                              run_.texts);
  }
  if (body.inMemory()) {
    return trust_->checkPaket(record.paket.url, body.bytes().data(), body.bytes().size(),
                              run_.texts);
  }
  // A body in its file is hashed as it arrives whenever a manifest is
  // required; without that digest nothing vouches for it.
  const uint8_t none[32] = {};
  return trust_->checkPaket(record.paket.url, static_cast<size_t>(body.size()), none, run_.texts);
}

// --- staging -> staged -> committed --------------------------------------------

void PacketPipeline::commitHead(Turn* turn) {
  if (handedOver() == 0) return;
  PacketRecord& head = records_.front();
  PreparedPaket prepared;
  if (!queue_->take(headSequence_, &prepared)) return;
  head.stage = PacketStage::kStaged;
  turn->waiting = false;
  const Du3::Status committed = commitPaket(run_, &prepared);
  queue_->done(headSequence_);
  if (committed.ok()) {
    head.stage = PacketStage::kCommitted;
    partials_->installed(head.paket);
    // Its files are chunks at hand for the packets built after it.
    if (chunks_) chunks_->committed(head.paket, prepared);
  } else if (partials_->failed(head.paket)) {
    // A resumed packet gets one whole fetch more before its failure counts.
    refetchAll(turn);
    return;
  } else {
    head.stage = PacketStage::kFailed;
    turn->commitFailure = committed;
    dropFetchedAhead();
  }
  turn->committed = true;
  records_.pop_front();
  ++headSequence_;
}

void PacketPipeline::dropFetchedAhead() {
  download_.reset();  // its sink is a partial file of one of them
  for (size_t at = 1; at < records_.size(); ++at) partials_->abandoned(records_[at].paket);
}

void PacketPipeline::refetchAll(Turn* turn) {
  download_.reset();
  queue_.reset();  // removes the staging files of the packets not taken
  for (PacketRecord& record : records_) {
    record.stage = PacketStage::kQueued;
    record.writers.reset();
    record.end = PacketEnd();
    record.reserved = false;
  }
  turn->waiting = false;
  pump(turn);
}
