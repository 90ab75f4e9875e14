#include "tools/updater/engine/download.h"

#include <algorithm>
#include <cstring>

#include "lib/core/logger.h"
#include "lib/platform/system.h"
#include "tools/updater/engine/fetcher.h"
#include "tools/updater/engine/proxy.h"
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

Download::~Download() = default;

Du3::StatusOr<Fetch*> Download::start(const char* url) {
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
  // of it is held beside the new one.
  transfer_.reset();
  transfer_ = fetcher_.get(address.host, address.port, address.path,
                           useProxy_ ? proxyHost_ : std::string(), useProxy_ ? proxyPort_ : 0,
                           wake_);
  return transfer_.get();
}

void Download::reset() { transfer_.reset(); }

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
      // The error page a login portal answers with under status 200.
      const bool errorPage =
          sunk != nullptr
              ? sunk->size() >= 9 && std::memcmp(sunk->data(), "<!DOCTYPE", 9) == 0
              : std::strncmp(transfer->getBody(), "<!DOCTYPE", 9) == 0;  // NUL-terminated
      if (errorPage) {
        result.reason = Du3::Status(Du3::StatusCode::kNoData, texts_->text("no data"));
        result.verdict = DownloadVerdict::kFailed;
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
