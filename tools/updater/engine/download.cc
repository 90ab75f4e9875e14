#include "tools/updater/engine/download.h"

#include <algorithm>
#include <cstring>

#include "lib/core/logger.h"
#include "lib/platform/system.h"
#include "tools/updater/engine/fetcher.h"
#include "tools/updater/engine/proxy.h"
#include "tools/updater/formats/digest.h"
#include "tools/updater/run/localized_texts.h"
#include "tools/updater/run/run_state.h"

namespace {

uint32_t retryPauseMs = 100;

// The settings store hands out at most this much of the ProxyServer text.
constexpr size_t kProxyServerCapacity = 4095;

}  // namespace

Download::Download(Fetcher& fetcher, WakeSignal* wake, const LocalizedTexts* texts)
    : fetcher_(fetcher), wake_(wake), texts_(texts) {
  readSystemProxy();
}

Download::~Download() { reset(); }

Du3::StatusOr<Fetch*> Download::start(const char* url, DownloadBounds bounds) {
  thread_.check();
  if (url == nullptr) {
    return Du3::Status(Du3::StatusCode::kBadInput, u"Couldn't download URL: no url.\n");
  }
  currentUrl_ = url;
  WriteUpdaterLog("download " + currentUrl_);
  DownloadAddress address;
  if (!splitDownloadUrl(currentUrl_, &address)) {
    return Du3::Status(Du3::StatusCode::kBadInput,
                       u"Couldn't download URL: bad format.\n" + widen(currentUrl_));
  }
  // The previous transfer goes first, so that its response's memory is back
  // with the network module for the next one to receive into, and nothing
  // of it (nor of its body sink) is held beside the new one.
  reset();
  transfer_ = fetcher_.get(address.host, address.port, address.path,
                           useProxy_ ? proxyHost_ : std::string(), useProxy_ ? proxyPort_ : 0,
                           wake_);
  if (transfer_ && (bounds.cap >= 0 || bounds.deadlineMs > 0)) {
    transfer_->setBounds(bounds.cap, bounds.deadlineMs);
    // However much of its cap a server sends, only the first part of it
    // stays in memory while it comes.
    expectedSha256_ = std::move(bounds.sha256);
    spilling_ = bounds.cap > static_cast<int64_t>(SpillingBody::kInMemoryBytes) ||
                !expectedSha256_.empty();
    if (spilling_) {
      transfer_->setBodySink(expectedSha256_.empty() ? static_cast<BodySink*>(&spill_) : &hashing_);
    }
  }
  return transfer_.get();
}

void Download::reset() {
  transfer_.reset();
  spill_.reset();
  spilling_ = false;
  expectedSha256_.clear();
}

std::string_view Download::body() const {
  if (spilling_ && spill_.begun()) return spill_.bytes();
  Fetch* transfer = transfer_.get();
  if (transfer == nullptr || transfer->getBody() == nullptr) return {};
  return std::string_view(transfer->getBody(), bodyLengthOf(transfer));
}

void Download::readSystemProxy() {
  proxyHost_.clear();
  proxyPort_ = 0;
  useProxy_ = false;
  platform::ProxySetting setting = fetcher_.proxySetting();
  if (!setting.enabled) return;
  useProxy_ = true;
  if (!setting.hasServer) return;
  if (setting.server.size() > kProxyServerCapacity) setting.server.resize(kProxyServerCapacity);
  ProxyAddress address = parseProxyServer(setting.server);
  proxyHost_ = address.host;
  proxyPort_ = address.port;
}

Download::Poll Download::poll(const std::vector<uint8_t>* sunk) {
  thread_.check();
  Poll poll;
  // A step that took the response in has more to do at once; any other
  // unfinished step waits for the network worker, which raises the signal.
  const char* response = transfer_->getResponse();
  if (!transfer_->step()) {
    poll.unmoved = transfer_->getResponse() == response;
    return poll;
  }
  poll.finished = true;
  poll.rangeRefused = transfer_->getRangeAnswer() == Transfer::kRangeRefused;
  poll.check = check(sunk);
  return poll;
}

DownloadCheck Download::check(const std::vector<uint8_t>* sunk) {
  Fetch* transfer = transfer_.get();
  DownloadCheck result;
  bool retried = transfer->isOffline();
  if (!retried && transfer->getBody() == nullptr) {
    result.reason = Du3::Status(Du3::StatusCode::kNoData, texts_->text("no data"));
    retried = true;
  }
  if (!retried) {
    int status = transfer->getStatusCode();
    // A 206 reaches here only as the continuation of the range asked for.
    if (status == 200 ||
        (status == 206 && transfer->getRangeAnswer() == Transfer::kRangeContinued)) {
      // The body has come whole, so the network worker is done with the
      // sink (after a failure it may still be on it until the transfer goes).
      if (sunk == nullptr && spilling_ && spill_.begun()) sunk = &spill_.head();
      // The error page a login portal answers with under status 200.
      const bool errorPage =
          sunk != nullptr
              ? sunk->size() >= 9 && std::memcmp(sunk->data(), "<!DOCTYPE", 9) == 0
              : std::strncmp(transfer->getBody(), "<!DOCTYPE", 9) == 0;  // NUL-terminated
      if (errorPage) {
        result.reason = Du3::Status(Du3::StatusCode::kNoData, texts_->text("no data"));
        result.verdict = DownloadVerdict::kFailed;
        return result;
      }
      // A body that went to its file is read back now (but never one that is
      // not the file expected); one that cannot be is an attempt that
      // brought nothing.
      if (spilling_ && spill_.begun() && !expectedSha256_.empty()) {
        uint8_t digest[32];
        if (!hashing_.digest(digest) || digestToHex(digest) != expectedSha256_) return result;
      }
      if (spilling_ && spill_.begun() && !spill_.join()) {
        result.reason = Du3::Status(Du3::StatusCode::kNoData, texts_->text("no data"));
        result.verdict = retry() ? DownloadVerdict::kRetried : DownloadVerdict::kOffline;
      }
      return result;
    }
    result.reason = Du3::Status(Du3::StatusCode::kRefused,
                                u"Server did not have the file:\n" + widen(currentUrl_) +
                                    u"\nHTTP " + widen(std::to_string(status)));
    if (status > 0) {
      result.verdict = DownloadVerdict::kServerRefused;
      return result;
    }
  }
  result.verdict = retry() ? DownloadVerdict::kRetried : DownloadVerdict::kOffline;
  return result;
}

void Download::logResponse() const {
  const char* response = transfer_ ? transfer_->getResponse() : nullptr;
  WriteUpdaterLog(response != nullptr ? response : "");
}

bool Download::retry() {
  if (retriesSpent_ >= kRetryBudget) {
    WriteUpdaterLog("offline");
    return false;
  }
  if (retriesSpent_ >= kRetriesThroughProxy) useProxy_ = false;
  ++retriesSpent_;
  WriteUpdaterLog(useProxy_ ? "retry with proxy" : "retry without proxy");
  reset();
  platform::SleepMs(retryPauseMs);
  fetcher_.closeConnection();
  platform::SleepMs(retryPauseMs);
  return true;
}

size_t bodyLengthOf(Fetch* transfer) {
  if (transfer->getBody() == nullptr) return 0;
  int32_t announced = std::max(0, transfer->getContentLength());
  return static_cast<size_t>(std::min(announced, std::max(0, transfer->getBodyLength())));
}

void setRetryPauseForTesting(uint32_t ms) { retryPauseMs = ms; }
