#include "tools/updater/engine/updater.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "build_config.h"
#include "lib/core/logger.h"
#include "lib/platform/system.h"
#include "tools/updater/engine/digest.h"
#include "tools/updater/engine/download.h"
#include "tools/updater/engine/file_digests.h"
#include "tools/updater/engine/paket_install.h"
#include "tools/updater/engine/paket_install_queue.h"
#include "tools/updater/engine/paket_names.h"
#include "tools/updater/engine/partial_download.h"
#include "tools/updater/engine/release_trust.h"
#include "tools/updater/engine/rsa.h"
#include "tools/updater/engine/version_file.h"
#include "tools/updater/net/transfer.h"
#include "tools/updater/run/localized_texts.h"
#include "tools/updater/run/run_state.h"

namespace {

int32_t clampToInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// The body bytes a finished transfer really holds: its content length, but
// never more than arrived (a server may announce more than it sends).
size_t bodyLengthOf(Transfer* transfer) {
  if (transfer->getBody() == nullptr) return 0;
  int32_t announced = std::max(0, transfer->getContentLength());
  return static_cast<size_t>(std::min(announced, std::max(0, transfer->getBodyLength())));
}

// Far above any real version file; keeps a mistaken -local path (a device, a
// huge file) from exhausting memory.
constexpr std::streamoff kMaxLocalVersionFileBytes = 64 << 20;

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

Updater::Updater(RunContext& run, const char* serverHost, std::string ownPath, int32_t serverPort)
    : run_(run),
      serverHost_(serverHost),
      serverPort_(serverPort),
      download_(&wake_, &run.texts),
      currentFile_(std::move(ownPath)),
      rsaKey_(std::make_unique<RsaKey>()),
      trust_(std::make_unique<ReleaseTrust>(build_config::kManifestKey)),
      digests_(std::make_unique<FileDigests>(run.options.verify ? FileDigests::CacheUse::kRebuild
                                                                : FileDigests::CacheUse::kUse)) {
  run_.fileDigests = digests_.get();
  partials_ = std::make_unique<PartialDownloads>();
  if (download_.useProxy()) {
    WriteUpdaterLog("proxy " + download_.proxyHost() + ":" + std::to_string(download_.proxyPort()));
  }
  startTick_ = platform::TickCount();
  lastStepTick_ = startTick_;
}

Updater::~Updater() {
  digests_->save();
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
  if (state == UPDATER_FINISHED) recordInstalledRelease();
  if (state != UPDATER_VERSION && state != UPDATER_PAKET_DOWNLOAD && state != UPDATER_PAKET_SAVED) {
    digests_->save();
  }
}

void Updater::setManifestKeyForTesting(std::string_view keyText) {
  trust_ = std::make_unique<ReleaseTrust>(keyText);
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

Transfer* Updater::startDownload(const char* url) {
  Du3::Status failure;
  Transfer* transfer = download_.start(url, &failure);
  if (!failure.ok()) fail(failure);
  return transfer;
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
  startDownload(url.c_str());
  if (state_ == UPDATER_START) setState(UPDATER_VERSION);
  return false;
}

Updater::DownloadPoll Updater::pollDownload(const char16_t* noTransferText, bool restartPaket) {
  Transfer* transfer = download_.transfer();
  if (transfer == nullptr) {
    fail(noTransferText);
    return kPollEnded;
  }
  // A step that took the response in has more to do at once; any other
  // unfinished step waits for the network worker, which raises the signal.
  const char* response = transfer->getResponse();
  if (!transfer->step()) {
    waiting_ = transfer->getResponse() == response;
    return kPollWaiting;
  }
  // Held bytes the server would not continue are not asked for again.
  if (transfer->getRangeAnswer() == Transfer::kRangeRefused) partials_->dropCurrent();
  const DownloadCheck check = download_.check();
  switch (check.verdict) {
    case DownloadVerdict::kUsable:
      return kPollReady;
    case DownloadVerdict::kRetried:
    case DownloadVerdict::kOffline:
      // Not a failure yet: the reason is kept so that an offline end still
      // names the last attempt's.
      check.reason.applyTo(&errorText_);
      if (check.verdict == DownloadVerdict::kOffline) {
        setState(UPDATER_OFFLINE);
        return kPollEnded;
      }
      if (restartPaket) {
        startPaketDownload(static_cast<size_t>(downloadOffset_));
      } else {
        const std::string url = download_.currentUrl();  // start() replaces it
        startDownload(url.c_str());
      }
      return kPollWaiting;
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
  const DownloadPoll poll = pollDownload(run_.texts.text("no connection"), false);
  if (poll == kPollEnded && state_ == UPDATER_FAILED && trust_->holdingVersionFile()) {
    WriteUpdaterLog("no manifest: " + download_.currentUrl());
    // The missing manifest, not the download's reason, is what the user is told.
    fail(trust_->manifestMissing());
  }
  if (poll != kPollReady) return poll;
  const char* body = download_.transfer()->getBody();
  const size_t length = bodyLengthOf(download_.transfer());
  if (!trust_->manifestsRequired()) {
    version->assign(body, body + length);
    return kPollReady;
  }
  if (!trust_->holdingVersionFile()) {
    // Nothing of the version file is used before its manifest vouches for it.
    const std::string manifestUrl = trust_->holdVersionFile(body, length, download_.currentUrl());
    deleteTransfer();
    startDownload(manifestUrl.c_str());
    return state_ == UPDATER_FAILED ? kPollEnded : kPollWaiting;
  }
  const Du3::Status accepted = trust_->acceptManifest(body, length, version);
  if (!accepted.ok()) {
    WriteUpdaterLog("manifest refused: " + download_.currentUrl());
    deleteTransfer();
    fail(accepted);
    return kPollEnded;
  }
  return kPollReady;
}

void Updater::recordInstalledRelease() {
  if (run_.options.localFlag || !run_.windowMode || newestUpdateNumber_ < 0) return;
  if (!raiseInstalledRelease(newestUpdateNumber_)) {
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
  int64_t total = 0;
  for (const Paket& paket : installList_) total += paket.size;
  totalBytes_ = clampToInt32(total);
  paketCount_ = clampToInt32(int64_t{paketCount_} + static_cast<int64_t>(installList_.size()));
  if (run_.windowMode) partials_->keepOnly(installList_);
  startNextPaket();
  return false;
}

bool Updater::stepNewUpdater() {
  switch (pollDownload(run_.texts.text("fail down updater"), false)) {
    case kPollWaiting: return false;
    case kPollEnded: return true;
    case kPollReady: break;
  }
  const char* body = download_.transfer()->getBody();
  size_t length = bodyLengthOf(download_.transfer());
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

template <typename Action>
bool Updater::deferEndBehindHead(bool inDownloadStep, Action action) {
  // The one place besides fail() that writes the state and the error text
  // for a failure: it takes an end back (and applyDeferredEnd brings it back)
  // unchanged, so both are saved and restored as they are.
  const int32_t state = state_;
  std::u16string errorText = errorText_;
  const bool ended = action();
  if (downloadOffset_ <= 0 || (state_ == state && !ended)) return ended;
  // A later packet's download ended the run: the packets before it are
  // installed first, and the end comes when its turn does.
  deferredEnd_.set = true;
  deferredEnd_.inDownloadStep = inDownloadStep;
  deferredEnd_.state = state_;
  deferredEnd_.errorText = std::move(errorText_);
  errorText_ = std::move(errorText);
  setState(state);
  deleteTransfer();
  downloadOffset_ = -1;
  return false;
}

void Updater::refetchHead() {
  deleteTransfer();
  installQueue_.reset();  // removes the staging files of the packets not taken
  paketsAhead_ = 0;
  downloadOffset_ = -1;
  deferredEnd_ = DeferredEnd();
  setState(UPDATER_PAKET_DOWNLOAD);
  waiting_ = false;
  pumpDownloads();
}

bool Updater::applyDeferredEnd(bool inDownloadStep, bool* stepResult) {
  if (!deferredEnd_.set || paketsAhead_ != 0 || deferredEnd_.inDownloadStep != inDownloadStep) {
    return false;
  }
  deferredEnd_.set = false;
  setState(deferredEnd_.state);
  errorText_ = std::move(deferredEnd_.errorText);
  *stepResult = inDownloadStep;
  return true;
}

void Updater::startPaketDownload(size_t offset) {
  downloadOffset_ = static_cast<int64_t>(offset);
  deferEndBehindHead(false, [&] {
    startDownload(installList_[offset].url.c_str());
    partials_->attach(download_.transfer(), installList_[offset]);
    return false;
  });
}

void Updater::pumpDownloads() {
  const size_t maxInFlight = static_cast<size_t>(PaketInstallQueue::defaultWorkers()) + 2;
  if (downloadOffset_ >= 0 || deferredEnd_.set || paketsAhead_ >= installList_.size() ||
      paketsAhead_ >= maxInFlight) {
    return;
  }
  startPaketDownload(paketsAhead_);
}

void Updater::takeFinishedBody(DownloadPoll* poll) {
  const Paket& paket = installList_[static_cast<size_t>(downloadOffset_)];
  finishedBody_.clear();
  if (!partials_->takeBody(paket, &finishedBody_)) {
    const char* body = download_.transfer()->getBody();
    finishedBody_.assign(body, body + bodyLengthOf(download_.transfer()));
  }
  // The error page a login portal answers with under status 200 went to the
  // partial download, where the download's check did not see it.
  if (finishedBody_.size() >= 9 && std::memcmp(finishedBody_.data(), "<!DOCTYPE", 9) == 0) {
    finishedBody_.clear();
    partials_->failed(paket);
    deleteTransfer();
    fail(run_.texts.text("no data"));
    *poll = kPollEnded;
  }
}

void Updater::handOverDownload() {
  const Paket& paket = installList_[static_cast<size_t>(downloadOffset_)];
  std::vector<uint8_t> bytes = std::move(finishedBody_);
  finishedBody_ = {};
  const size_t length = bytes.size();
  doneBytes_ = clampToInt32(int64_t{doneBytes_} + static_cast<int64_t>(length));
  deleteTransfer();
  if (!installQueue_) {
    installQueue_ = std::make_unique<PaketInstallQueue>(&wake_, PaketInstallQueue::defaultWorkers(),
                                                        &run_.texts);
  }
  const uint64_t sequence = headSequence_ + static_cast<uint64_t>(downloadOffset_);
  // Every packet is vouched for by a manifest (a local version file's by the
  // one beside it); a legacy build checks none. A refused packet is never
  // unpacked; its failure waits for its turn like any packet's.
  Du3::Status vouched = trust_->checkPaket(paket.url, bytes.data(), bytes.size());
  if (!vouched.ok()) {
    PreparedPaket refused;
    refused.status = std::move(vouched.append(u"\nArchive: " + widen(fileNameOf(paket.url))));
    installQueue_->submitPrepared(sequence, std::move(refused));
  } else {
    installQueue_->submit(sequence, paket, fileNameOf(paket.url), std::move(bytes));
  }
  ++paketsAhead_;
  downloadOffset_ = -1;
}

bool Updater::stepPaketDownload() {
  bool stepResult = false;
  if (applyDeferredEnd(true, &stepResult)) return stepResult;
  if (downloadOffset_ >= 0) {
    DownloadPoll poll = kPollWaiting;
    const bool ended = deferEndBehindHead(true, [&] {
      poll = pollDownload(run_.texts.text("no connection"), true);
      if (poll == kPollReady) takeFinishedBody(&poll);
      return poll == kPollEnded;
    });
    if (ended) return true;
    if (poll == kPollReady) {
      handOverDownload();
      waiting_ = false;
    } else if (poll == kPollEnded) {
      waiting_ = false;  // kept for later by deferEndBehindHead
    }
  } else {
    waiting_ = true;  // on the install queue
  }
  if (downloadOffset_ < 0) {
    pumpDownloads();
    if (downloadOffset_ >= 0 || deferredEnd_.set) waiting_ = false;
  }

  PreparedPaket prepared;
  if (paketsAhead_ == 0 || !installQueue_->take(headSequence_, &prepared)) return false;
  waiting_ = false;
  setState(UPDATER_PAKET_SAVED);
  const Du3::Status committed = commitPaket(run_, &prepared);
  installQueue_->done(headSequence_);
  if (committed.ok()) {
    partials_->installed(installList_.front());
  } else if (partials_->failed(installList_.front())) {
    // A resumed packet gets one whole fetch more before its failure counts.
    refetchHead();
    return false;
  } else {
    fail(committed);
  }
  installList_.erase(installList_.begin());
  ++headSequence_;
  --paketsAhead_;
  if (downloadOffset_ > 0) --downloadOffset_;
  return false;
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
  if (installList_.empty()) {
    setState(UPDATER_FINISHED);
    return;
  }
  setState(UPDATER_PAKET_DOWNLOAD);
  currentFile_ = fileNameOf(installList_.front().url);
  bool ignored = false;
  if (applyDeferredEnd(false, &ignored)) return;
  pumpDownloads();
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
      startDownload(file.updaterUrl.c_str());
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
      if (first != nullptr) installList_.insert(installList_.begin(), *first);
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
    startDownload(url.c_str());
    return;
  }
  const VersionFile& newest = storedVersionFiles_.front();
  installList_.insert(installList_.end(), newest.pendingPakets.begin(), newest.pendingPakets.end());
  setState(UPDATER_PAKETS_FOUND);
}

// --- read-only operations ------------------------------------------------------

int32_t Updater::getState() const { return state_; }

bool Updater::isNothingToInstall() const { return installList_.empty(); }

std::string Updater::getCurrentFile() const { return currentFile_; }

std::string Updater::getVersionHash() const { return versionHash_; }

std::u16string Updater::getErrorText() const { return errorText_; }

int32_t Updater::getTotalBytes() const {
  if (state_ == UPDATER_NEW_UPDATER) {
    Transfer* transfer = download_.transfer();
    return transfer ? transfer->getContentLength() : 1;
  }
  return std::max(1, totalBytes_);
}

int32_t Updater::getDoneBytes() const {
  int64_t done = doneBytes_;
  if (Transfer* transfer = download_.transfer()) {
    done += std::max(0, transfer->getReceivedBodyBytes());
    if (state_ == UPDATER_PAKET_DOWNLOAD) done += partials_->currentFrom();
  }
  return clampToInt32(done);
}

int32_t Updater::getElapsedMs() const { return static_cast<int32_t>(lastStepTick_ - startTick_); }

int32_t Updater::getPaketsDone() const {
  return paketCount_ - static_cast<int32_t>(installList_.size());
}

const Paket* Updater::getCurrentPaket() const {
  return installList_.empty() ? nullptr : &installList_.front();
}

const std::vector<Paket>& Updater::installList() const { return installList_; }
