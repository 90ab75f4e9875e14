#include "tools/updater/engine/updater.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "build_config.h"
#include "lib/core/logger.h"
#include "lib/platform/system.h"
#include "tools/updater/engine/chunk_cut_cache.h"
#include "tools/updater/engine/chunk_packets.h"
#include "tools/updater/engine/chunk_server_store.h"
#include "tools/updater/engine/disk_space.h"
#include "tools/updater/engine/download.h"
#include "tools/updater/engine/fetcher.h"
#include "tools/updater/engine/file_digests.h"
#include "tools/updater/engine/freshness.h"
#include "tools/updater/engine/paket_install.h"
#include "tools/updater/engine/paket_install_queue.h"
#include "tools/updater/engine/pending_packets.h"
#include "tools/updater/engine/release_trust.h"
#include "tools/updater/formats/digest.h"
#include "tools/updater/formats/paket_names.h"
#include "tools/updater/formats/rsa.h"
#include "tools/updater/formats/timestamp.h"
#include "tools/updater/net/net_settings.h"
#include "tools/updater/net/transfer.h"
#include "tools/updater/run/localized_texts.h"
#include "tools/updater/run/run_state.h"

namespace {

int32_t clampToInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// A local version file is read up to the same cap as a downloaded one; a
// mistaken -local path (a device, a huge file) does not exhaust memory.
constexpr std::streamoff kMaxLocalVersionFileBytes = kMaxVersionFileBytes;

// The launcher's renewal is pinned by its SHA-256 in the version file, which
// says nothing of its size: it is received up to this (several times any
// build of the launcher), hashed as it comes (a body that is not the one
// announced is never read back whole), and spent no deadline on, since a
// slow link may take minutes for it.
constexpr int64_t kMaxUpdaterBytes = int64_t{128} << 20;

// Signed metadata: never more than its cap held, never longer than the
// deadline waited for.
DownloadBounds metadataBounds(int64_t cap) { return {cap, netSettings().metadataDeadlineMs, {}}; }

std::string hex16(const uint8_t digest[16]) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  return text;
}

// The directory part of a URL or path, up to and including its last "/" (or
// "\\" for a local path); empty when it has none.
std::string directoryOf(const std::string& path, const char* separators) {
  size_t at = path.find_last_of(separators);
  return at == std::string::npos ? std::string() : path.substr(0, at + 1);
}

}  // namespace

Updater::Updater(RunContext& run, const char* serverHost, std::string ownPath, int32_t serverPort,
                 Fetcher* fetcher)
    : run_(run),
      serverHost_(serverHost),
      serverPort_(serverPort),
      pipeline_(std::make_unique<PacketPipeline>(run, download_, &wake_)),
      ownFetcher_(fetcher != nullptr ? nullptr : std::make_unique<TransferFetcher>()),
      download_(fetcher != nullptr ? *fetcher : *ownFetcher_, &wake_, &run.texts),
      currentFile_(std::move(ownPath)),
      rsaKey_(std::make_unique<RsaKey>()),
      trust_(std::make_unique<ReleaseTrust>(build_config::kManifestKey)),
      freshness_(std::make_unique<ChainFreshness>(build_config::kManifestKey)),
      digests_(std::make_unique<FileDigests>(run.options.verify ? FileDigests::CacheUse::kRebuild
                                                                : FileDigests::CacheUse::kUse)) {
  run_.fileDigests = digests_.get();
  manifestKeyText_ = build_config::kManifestKey;
  diskSpace_ = std::make_unique<DiskSpaceCheck>(&wake_, &run.texts);
  pipeline_->setStagingCheck(diskSpace_.get());
  if (download_.useProxy()) {
    WriteUpdaterLog("proxy " + download_.proxyHost() + ":" + std::to_string(download_.proxyPort()));
  }
  startTick_ = platform::TickCount();
  lastStepTick_ = startTick_;
}

Updater::~Updater() {
  download_.reset();  // before the pipeline, which holds the transfer's sinks
  releaseNetwork();   // a build's cuts reach cuts_ before it is written
  digests_->save();
  if (cuts_) cuts_->save();
  if (run_.fileDigests == digests_.get()) run_.fileDigests = nullptr;
}

// The own program's SHA-256, read when a version file is first compared with
// it: through the run's digests, so that an unchanged updater.exe is judged
// by the hash cache like every installed file instead of read at each start.
const std::string& Updater::ownUpdaterHash() {
  if (!ownUpdaterHashKnown_) {
    ownUpdaterHashKnown_ = true;
    digests_->hashAll({&currentFile_});
    const FileDigests::Outcome* own = digests_->find(currentFile_);
    ownUpdaterHash_ = digestToHex(own != nullptr && own->usable ? own->digest : nullptr);
  }
  return ownUpdaterHash_;
}

// --- the step machine --------------------------------------------------------

bool Updater::step() {
  thread_.check();
  lastStepTick_ = platform::TickCount();
  waiting_ = false;
  using StepFunction = bool (Updater::*)();
  static constexpr StepFunction kStepOf[] = {
      /* UPDATER_START          */ &Updater::stepStart,
      /* UPDATER_OFFLINE        */ &Updater::stepIdle,
      /* UPDATER_VERSION        */ &Updater::stepVersion,
      /* UPDATER_PAKETS_FOUND   */ &Updater::stepPaketsFound,
      /* UPDATER_NEW_UPDATER    */ &Updater::stepNewUpdater,
      /* UPDATER_UPDATER_SAVED  */ &Updater::stepIdle,
      /* UPDATER_PAKET_DOWNLOAD */ &Updater::stepPaketDownload,
      /* UPDATER_PAKET_SAVED    */ &Updater::stepPaketSaved,
      /* UPDATER_FINISHED       */ &Updater::stepIdle,
  };
  if (state_ < 0 || state_ >= static_cast<int32_t>(std::size(kStepOf))) return stepFailed();
  return (this->*kStepOf[state_])();
}

void Updater::setState(int32_t state) {
  state_ = state;
  if (state == UPDATER_FINISHED || state == UPDATER_FAILED || state == UPDATER_OFFLINE ||
      state == UPDATER_UPDATER_SAVED) {
    releaseNetwork();
  }
  if (state == UPDATER_FINISHED) {
    recordInstalledRelease();
    // The chunks a killed run kept are of no use once the release is in place.
    std::error_code ec;
    std::filesystem::remove_all(kChunkStashDirectory, ec);
  }
  if (state != UPDATER_VERSION && state != UPDATER_PAKET_DOWNLOAD && state != UPDATER_PAKET_SAVED) {
    digests_->save();
    if (cuts_) cuts_->save();
  }
}

void Updater::setManifestKeyForTesting(std::string_view keyText) {
  trust_ = std::make_unique<ReleaseTrust>(keyText);
  freshness_ = std::make_unique<ChainFreshness>(keyText);
  manifestKeyText_ = std::string(keyText);
}

void Updater::releaseNetwork() { pipeline_->setChunkPackets(nullptr); }

void Updater::setChunkSourceForTesting(ChunkSourceFactory factory) {
  chunkSources_ = std::move(factory);
}

bool Updater::fail(const Du3::Status& failure) {
  failure.applyTo(&errorText_);
  if (state_ != UPDATER_FAILED) setState(UPDATER_FAILED);
  return true;
}

bool Updater::fail(std::u16string text) {
  errorText_ = std::move(text);
  if (state_ != UPDATER_FAILED) setState(UPDATER_FAILED);
  return true;
}

void Updater::deleteTransfer() { download_.reset(); }

Fetch* Updater::startDownload(const char* url, DownloadBounds bounds) {
  Du3::StatusOr<Fetch*> started = download_.start(url, bounds);
  if (!started.ok()) fail(started.status());
  currentBounds_ = bounds;
  return started.ok() ? *started : nullptr;
}

bool Updater::stepStart() {
  if (serverHost_ == nullptr || serverHost_[0] == '\0') return fail(std::u16string());
  if (run_.options.localFlag) {
    localPath_ = run_.options.local.value_or(std::string());
    setState(UPDATER_VERSION);
    return false;
  }
  std::string suffix;
  uniqueSuffix(&suffix);
  std::string url = std::string(serverHost_) + ":" + std::to_string(serverPort_) +
                    run_.versionFilePath + "?" + suffix;
  startDownload(url.c_str(), metadataBounds(kMaxVersionFileBytes));
  if (state_ == UPDATER_START) setState(UPDATER_VERSION);
  return false;
}

Updater::DownloadPoll Updater::pollDownload(const char16_t* noTransferText) {
  if (download_.transfer() == nullptr) {
    fail(noTransferText);
    return kPollEnded;
  }
  const Download::Poll poll = download_.poll();
  if (!poll.finished) {
    waiting_ = poll.unmoved;
    return kPollWaiting;
  }
  const DownloadCheck& check = poll.check;
  switch (check.verdict) {
    case DownloadVerdict::kUsable:
      return kPollReady;
    case DownloadVerdict::kRetried:
    case DownloadVerdict::kOffline: {
      // Not a failure yet: the reason is kept so that an offline end still
      // names the last attempt's.
      check.reason.applyTo(&errorText_);
      if (check.verdict == DownloadVerdict::kOffline) {
        setState(UPDATER_OFFLINE);
        return kPollEnded;
      }
      const std::string url = download_.currentUrl();  // start() replaces it
      startDownload(url.c_str(), currentBounds_);
      return kPollWaiting;
    }
    case DownloadVerdict::kFailed:
      fail(check.reason);
      return kPollEnded;
    case DownloadVerdict::kServerRefused:
      fail(check.reason);
      download_.logResponse();
      return kPollEnded;
  }
  return kPollEnded;
}

bool Updater::stepVersion() {
  if (run_.options.localFlag) return stepLocalVersion();
  std::vector<uint8_t> version;
  switch (takeVerifiedVersionFile(&version)) {
    case kPollWaiting: return false;
    case kPollEnded: return true;
    case kPollReady: break;
  }
  std::unique_ptr<char[]> text = decryptBody(version.data(), version.size());
  if (!text) return fail(u"no data decrypted");
  handleVersionFile(text.get(), versionFilesEvaluated_ == 0);
  ++versionFilesEvaluated_;
  return false;
}

Updater::DownloadPoll Updater::takeVerifiedVersionFile(std::vector<uint8_t>* version) {
  if (freshness_->holding()) return takeTimestamp(version);
  const DownloadPoll poll = pollDownload(run_.texts.text("no connection"));
  if (poll == kPollEnded && state_ == UPDATER_FAILED && trust_->holdingVersionFile()) {
    WriteUpdaterLog("no manifest: " + download_.currentUrl());
    // The missing manifest, not the download's reason, is what the user is told.
    fail(trust_->manifestMissing());
  }
  if (poll != kPollReady) return poll;
  const std::string_view bytes = download_.body();
  const char* body = bytes.data();
  const size_t length = bytes.size();
  if (!trust_->manifestsRequired()) {
    version->assign(body, body + length);
    return kPollReady;
  }
  if (!trust_->holdingVersionFile()) {
    // Nothing of the version file is used before its manifest vouches for it.
    heldVersionUrl_ = download_.currentUrl();
    if (versionFilesEvaluated_ == 0) {
      newestVersionUrl_ = heldVersionUrl_;
      sha256Buffer(body, length, newestVersionSha256_.data());
    }
    const std::string manifestUrl = trust_->holdVersionFile(body, length, download_.currentUrl());
    deleteTransfer();
    startDownload(manifestUrl.c_str(), metadataBounds(static_cast<int64_t>(kMaxManifestBytes)));
    return state_ == UPDATER_FAILED ? kPollEnded : kPollWaiting;
  }
  const Du3::Status accepted = trust_->acceptManifest(body, length, version);
  if (!accepted.ok()) {
    WriteUpdaterLog("manifest refused: " + download_.currentUrl());
    deleteTransfer();
    fail(accepted);
    return kPollEnded;
  }
  return askForTimestamp(version);
}

Updater::DownloadPoll Updater::askForTimestamp(std::vector<uint8_t>* version) {
  std::string timestampUrl;
  const Du3::Status bound = freshness_->holdVersionFile(version, heldVersionUrl_, &timestampUrl);
  if (!bound.ok()) {
    deleteTransfer();
    fail(bound);
    return kPollEnded;
  }
  if (timestampUrl.empty()) return kPollReady;
  startDownload(timestampUrl.c_str(), metadataBounds(static_cast<int64_t>(kMaxTimestampBytes)));
  return state_ == UPDATER_FAILED ? kPollEnded : kPollWaiting;
}

Updater::DownloadPoll Updater::takeTimestamp(std::vector<uint8_t>* version) {
  // A timestamp the server does not have ends its download as a failure of
  // the run; whether it is one is the judgement's, so that end is taken back.
  const int32_t state = state_;
  std::u16string errorText = errorText_;
  const DownloadPoll poll = pollDownload(run_.texts.text("no connection"));
  if (poll == kPollWaiting || (poll == kPollEnded && state_ != UPDATER_FAILED)) return poll;
  std::optional<std::string_view> body;
  if (poll == kPollEnded) {
    errorText_ = std::move(errorText);
    setState(state);
  } else {
    body = download_.body();
  }
  const bool newest = versionFilesEvaluated_ == 0;
  Du3::Status refusal;
  const ChainFreshness::Verdict verdict = freshness_->judge(
      body, newest && readInstalledRecord().timestampSeen, utcNow(), version, &refusal);
  const std::string url = download_.currentUrl();
  deleteTransfer();
  switch (verdict) {
    case ChainFreshness::Verdict::kAccepted:
      return kPollReady;
    case ChainFreshness::Verdict::kStale:
      // As offline: nothing is installed, the game starts, the check says 3.
      WriteUpdaterLog(freshness_->staleReason());
      errorText_ = run_.texts.text("update expired");
      WriteUpdaterLogW(errorText_);
      setState(UPDATER_OFFLINE);
      return kPollEnded;
    case ChainFreshness::Verdict::kRefused:
      WriteUpdaterLog("timestamp refused: " + url);
      fail(refusal);
      return kPollEnded;
  }
  return kPollEnded;
}

void Updater::recordInstalledRelease() {
  if (run_.options.localFlag || !run_.windowMode || newestUpdateNumber_ < 0) return;
  // A timestamp once seen is expected from then on (recorded with the number).
  if (!raiseInstalledRelease(newestUpdateNumber_, freshness_->newestStamped())) {
    WriteUpdaterLog(std::string("could not write ") + kInstalledReleaseFile);
  }
}

namespace {

enum class LocalRead { kRead, kMissing, kFailed };

// The whole file `path` into *out, when it opens and holds at most `limit`
// bytes.
LocalRead readLocalFile(const std::string& path, std::streamoff limit, std::vector<char>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return LocalRead::kMissing;
  in.seekg(0, std::ios::end);
  const std::streamoff length = in.tellg();
  in.seekg(0, std::ios::beg);
  if (length < 0 || length > limit) return LocalRead::kFailed;
  out->assign(static_cast<size_t>(length), '\0');
  in.read(out->data(), length);
  return in.gcount() == length ? LocalRead::kRead : LocalRead::kFailed;
}

}  // namespace

bool Updater::stepLocalVersion() {
  std::vector<char> text;
  switch (readLocalFile(localPath_, kMaxLocalVersionFileBytes, &text)) {
    case LocalRead::kRead: break;
    case LocalRead::kMissing: fail(u"local file not found: " + widen(localPath_)); return false;
    case LocalRead::kFailed: fail(u"read error from local file: " + widen(localPath_)); return false;
  }
  if (trust_->manifestsRequired()) {
    // The packets still come over the network: a strict build takes them
    // only as a signed manifest beside the local file lists them, and that
    // manifest must name the local file's very bytes.
    std::vector<char> manifest;
    const std::string manifestPath = localPath_ + ".manifest";
    trust_->holdVersionFile(text.data(), text.size(), localPath_);
    if (readLocalFile(manifestPath, static_cast<std::streamoff>(kMaxManifestBytes), &manifest) !=
        LocalRead::kRead) {
      WriteUpdaterLog("no manifest: " + manifestPath);
      fail(trust_->manifestMissing());
      return false;
    }
    std::vector<uint8_t> vouched;
    const Du3::Status accepted = trust_->acceptManifest(manifest.data(), manifest.size(), &vouched);
    if (!accepted.ok()) {
      WriteUpdaterLog("manifest refused: " + manifestPath);
      fail(accepted);
      return false;
    }
  }
  text.push_back('\0');
  handleVersionFile(text.data(), versionFilesEvaluated_ == 0);
  ++versionFilesEvaluated_;
  return false;
}

bool Updater::stepPaketsFound() {
  if (wantsChunkList()) return stepChunkList();
  int64_t total = 0;
  for (const Paket& paket : pipeline_->packets()) total += paket.size;
  totalBytes_ = clampToInt32(total);
  paketCount_ = clampToInt32(int64_t{paketCount_} + static_cast<int64_t>(pipeline_->size()));
  pipeline_->settle(trust_.get(), run_.windowMode);
  if (run_.windowMode) {
    diskSpace_->start(pipeline_->packets(), *trust_, download_,
                      static_cast<size_t>(PaketInstallQueue::defaultWorkers()) + 2);
  }
  startNextPaket();
  return false;
}

bool Updater::wantsChunkList() const {
  return chunkListStep_ != ChunkListStep::kDone && run_.windowMode &&
         trust_->manifestsRequired() && !run_.options.localFlag && !newestVersionUrl_.empty() &&
         !pipeline_->empty();
}

bool Updater::stepChunkList() {
  // Signed metadata, bounded as the manifest is; a list that cannot be asked
  // for is no list.
  const auto ask = [&](const std::string& url) {
    Du3::StatusOr<Fetch*> started =
        download_.start(url.c_str(), metadataBounds(static_cast<int64_t>(kMaxChunkListBytes)));
    if (!started.ok() || *started == nullptr) chunkListStep_ = ChunkListStep::kDone;
  };
  if (chunkListStep_ == ChunkListStep::kNotAsked) {
    chunkListStep_ = ChunkListStep::kAsking;
    deleteTransfer();
    ask(chunkListUrlOf(newestVersionUrl_));
    return false;
  }
  if (download_.transfer() == nullptr) {
    chunkListStep_ = ChunkListStep::kDone;
    return false;
  }
  const Download::Poll poll = download_.poll();
  if (!poll.finished) {
    waiting_ = poll.unmoved;
    return false;
  }
  switch (poll.check.verdict) {
    case DownloadVerdict::kUsable:
      takeChunkList(download_.body());
      break;
    case DownloadVerdict::kRetried:
      ask(std::string(download_.currentUrl()));  // start() replaces it
      if (chunkListStep_ == ChunkListStep::kAsking) return false;
      break;
    default:
      // Not there (or not to be had): the packets, as without a list.
      break;
  }
  deleteTransfer();
  chunkListStep_ = ChunkListStep::kDone;
  return false;
}

void Updater::takeChunkList(std::string_view body) {
  const std::string url = download_.currentUrl();
  ManifestPublicKey key{};
  ChunkList list;
  const char* refusal = nullptr;
  if (!parseManifestKeyText(manifestKeyText_, &key)) {
    refusal = "signature";
  } else {
    switch (verifyChunkList(body, key, newestVersionSha256_, &list)) {
      case ChunkListVerdict::kValid: break;
      case ChunkListVerdict::kFormat: refusal = "format"; break;
      case ChunkListVerdict::kSignature: refusal = "signature"; break;
      case ChunkListVerdict::kMismatch: refusal = "another version file"; break;
    }
  }
  if (refusal != nullptr) {
    WriteUpdaterLog(std::string("chunk list refused (") + refusal + "): " + url);
    return;
  }
  // The store is read as the run's downloads go: through the proxy while
  // they use one.
  std::unique_ptr<ChunkStoreAccess> source =
      chunkSources_ ? chunkSources_(list.store)
                    : serverChunkStore(list.store,
                                       download_.useProxy() ? download_.proxyHost() : std::string(),
                                       download_.useProxy() ? download_.proxyPort() : 0);
  if (!source) return;
  auto chunks = std::make_unique<ChunkPackets>(std::move(list), std::move(source),
                                               std::string(kChunkStashDirectory) + "/", &wake_);
  if (!cuts_) cuts_ = std::make_unique<SeedCutMemory>(&digests_->cache(), ChunkCutCache::kFileName);
  chunks->setCutMemory(cuts_.get());
  pipeline_->setChunkPackets(std::move(chunks));
}

bool Updater::stepNewUpdater() {
  switch (pollDownload(run_.texts.text("fail down updater"))) {
    case kPollWaiting: return false;
    case kPollEnded: return true;
    case kPollReady: break;
  }
  const std::string_view bytes = download_.body();
  const char* body = bytes.data();
  const size_t length = bytes.size();
  // The updater is a program that the launcher will start: it is taken only
  // when it is byte for byte the one the signed version file announces.
  uint8_t digest[32];
  sha256Buffer(body, length, digest);
  std::string suffix;
  uniqueSuffix(&suffix);
  std::string name = suffix + "_" + currentFile_;
  if (body == nullptr || digestToHex(digest) != ownUpdaterHash_ || !isSafeInstallName(name)) {
    deleteTransfer();
    return fail(run_.texts.text("fail down updater"));
  }
  setState(UPDATER_UPDATER_SAVED);
  currentFile_ = name;
  std::vector<uint8_t> data(body, body + length);
  const Du3::Status saved = saveFile(run_, currentFile_, data.data(), data.size());
  deleteTransfer();
  if (!saved.ok()) fail(saved);
  return false;
}

bool Updater::stepPaketDownload() {
  if (diskSpace_->pending()) return stepDiskSpace();
  return takeTurn(pipeline_->step());
}

bool Updater::stepDiskSpace() {
  Du3::Status refusal;
  switch (diskSpace_->step(&refusal)) {
    case DiskSpaceCheck::kWaiting:
      waiting_ = true;
      return false;
    case DiskSpaceCheck::kRefused:
      return fail(refusal);
    case DiskSpaceCheck::kFits:
      // The head's fetch starts now, as when it became the head.
      static_cast<void>(takeTurn(pipeline_->next()));
      return false;
    default:
      return false;
  }
}

bool Updater::takeTurn(PacketPipeline::Turn turn) {
  waiting_ = turn.waiting;
  turn.note.applyTo(&errorText_);
  doneBytes_ = clampToInt32(int64_t{doneBytes_} + turn.fetchedBytes);
  if (turn.committed) {
    setState(UPDATER_PAKET_SAVED);
    if (!turn.commitFailure.ok()) fail(turn.commitFailure);
  }
  if (!turn.end) return false;
  if (turn.end->offline) {
    turn.end->reason.applyTo(&errorText_);
    setState(UPDATER_OFFLINE);
  } else {
    fail(turn.end->reason);
  }
  return turn.end->whileFetching;
}

std::unique_ptr<char[]> Updater::decryptBody(const uint8_t* body, size_t length) {
  size_t plainLength = 0;
  std::unique_ptr<char[]> plain =
      decryptBlocks(length, body, rsaKey_.get(), nullptr, &plainLength);
  if (!plain) return nullptr;
  // Text made by the signing tool ends in a zero byte; anything else is
  // noise that must still end where the buffer ends.
  std::unique_ptr<char[]> text(new char[plainLength + 1]);
  std::memcpy(text.get(), plain.get(), plainLength);
  text[plainLength] = '\0';
  return text;
}

bool Updater::stepPaketSaved() {
  startNextPaket();
  return false;
}

bool Updater::stepIdle() {
  waiting_ = true;
  return false;
}

bool Updater::stepFailed() {
  waiting_ = true;
  return true;
}

// --- version files and packets -----------------------------------------------

void Updater::startNextPaket() {
  if (pipeline_->empty()) {
    setState(UPDATER_FINISHED);
    return;
  }
  setState(UPDATER_PAKET_DOWNLOAD);
  currentFile_ = fileNameOf(pipeline_->head()->url);
  if (diskSpace_->pending()) return;  // no packet byte before the disk is known to hold them
  // The step that makes a packet the head returns false, however it ends.
  static_cast<void>(takeTurn(pipeline_->next()));
}

void Updater::handleVersionFile(char* text, bool verify) {
  if (verify && text[0] != '\0') {
    uint8_t digest[16];
    digest128Buffer(digest, text, std::strlen(text));
    versionHash_ = hex16(digest);
  }
  VersionFile file = parseVersionFile(text, digests_.get());
  WriteUpdaterLog("version " + std::to_string(file.updateNumber));
  if (file.bad) {
    fail(file.errorText);
    return;
  }
  if (verify && !run_.options.localFlag) {
    // A replayed older version file would take the installation, and the
    // updater it names, back to a release it has left.
    newestUpdateNumber_ = file.updateNumber;
    const int32_t installed = readInstalledRelease();
    if (file.updateNumber < installed) {
      fail(u"Bad VersionFile! (older than the installed release " +
           widen(std::to_string(installed)) + u")");
      return;
    }
  }
  if (!verify && followedUpdateNumber_ > 0 && file.updateNumber >= followedUpdateNumber_) {
    // A link must lead to an older release; anything else would be fetched
    // again and again.
    fail(u"Bad VersionFile! (previous version) line 3");
    return;
  }
  if (verify && !run_.options.nohash && file.updaterHash != ownUpdaterHash()) {
    deleteTransfer();
    setState(UPDATER_NEW_UPDATER);
    if (run_.windowMode) {
      ownUpdaterHash_ = file.updaterHash;
      currentFile_ = file.updaterFileName;
      startDownload(file.updaterUrl.c_str(), {kMaxUpdaterBytes, 0, file.updaterHash});
    }
    return;
  }
  deleteTransfer();

  if (file.pendingPakets.empty()) {
    // The installation matches this release: step forward through the newer
    // releases, installing packet 0 of each, oldest first.
    for (const VersionFile& newer : storedVersionFiles_) {
      const Paket* first = nullptr;
      if (!newer.pendingPakets.empty() && newer.pendingPakets.front().index == 0) {
        first = &newer.pendingPakets.front();
      } else if (!newer.currentPakets.empty()) {
        first = &newer.currentPakets.front();
      }
      if (first != nullptr) pipeline_->queueFront(*first);
    }
    setState(UPDATER_PAKETS_FOUND);
    return;
  }

  storedVersionFiles_.push_back(file);
  if (!file.previousVersion.empty() && file.updateNumber != 0) {
    if (!run_.windowMode) {
      paketCount_ = static_cast<int32_t>(file.pendingPakets.size());
      setState(UPDATER_PAKETS_FOUND);
      return;
    }
    followedUpdateNumber_ = file.updateNumber;
    std::string suffix;
    uniqueSuffix(&suffix);
    if (run_.options.localFlag) {
      // A local version file's link names a file beside it, read as it is.
      localPath_ = directoryOf(localPath_, "/\\") + file.previousVersion;
      return;
    }
    std::string url = directoryOf(download_.currentUrl(), "/");
    if (!url.empty()) url.pop_back();
    url += "/" + file.previousVersion + "?" + suffix;
    startDownload(url.c_str(), metadataBounds(kMaxVersionFileBytes));
    return;
  }
  const VersionFile& newest = storedVersionFiles_.front();
  pipeline_->queueBack(newest.pendingPakets);
  setState(UPDATER_PAKETS_FOUND);
}

// --- read-only operations ------------------------------------------------------

int32_t Updater::getState() const { return state_; }

bool Updater::isNothingToInstall() const { return pipeline_->empty(); }

std::string Updater::getCurrentFile() const { return currentFile_; }

std::string Updater::getVersionHash() const { return versionHash_; }

std::u16string Updater::getErrorText() const { return errorText_; }

int32_t Updater::getTotalBytes() const {
  if (state_ == UPDATER_NEW_UPDATER) {
    Fetch* transfer = download_.transfer();
    return transfer ? transfer->getContentLength() : 1;
  }
  return std::max(1, totalBytes_);
}

int32_t Updater::getDoneBytes() const {
  int64_t done = doneBytes_;
  if (Fetch* transfer = download_.transfer()) {
    done += std::max(0, transfer->getReceivedBodyBytes());
    if (state_ == UPDATER_PAKET_DOWNLOAD) done += pipeline_->heldOfFetch();
  }
  if (state_ == UPDATER_PAKET_DOWNLOAD) done += pipeline_->heldOfBuild();
  return clampToInt32(done);
}

int32_t Updater::getElapsedMs() const { return static_cast<int32_t>(lastStepTick_ - startTick_); }

int32_t Updater::getPaketsDone() const {
  return paketCount_ - static_cast<int32_t>(pipeline_->size());
}

const Paket* Updater::getCurrentPaket() const {
  return pipeline_->head();
}

std::vector<Paket> Updater::installList() const { return pipeline_->packets(); }

void destroyUpdater(Updater* updater) { delete updater; }
