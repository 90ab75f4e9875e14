#include "tools/updater/engine/download.h"

#include <cstring>

#include "lib/core/logger.h"
#include "lib/platform/proxy.h"
#include "lib/platform/system.h"
#include "tools/updater/app/run_state.h"
#include "tools/updater/engine/partial_download.h"
#include "tools/updater/engine/proxy.h"
#include "tools/updater/engine/updater.h"
#include "tools/updater/net/http_connection.h"
#include "tools/updater/net/transfer.h"
#include "tools/updater/window/localized_texts.h"

namespace {

uint32_t retryPauseMs = 100;

// The settings store hands out at most this much of the ProxyServer text.
constexpr size_t kProxyServerCapacity = 4095;

std::u16string wide(std::string_view text) { return std::u16string(widen(text)); }

}  // namespace

Transfer* startDownload(const char* url, Updater* updater) {
  if (url == nullptr) {
    updater->fail(u"Couldn't download URL: no url.\n");
    return nullptr;
  }
  updater->currentUrl_ = url;
  WriteUpdaterLog("download " + updater->currentUrl_);
  DownloadAddress address;
  if (!splitDownloadUrl(updater->currentUrl_, &address)) {
    updater->fail(u"Couldn't download URL: bad format.\n" + wide(updater->currentUrl_));
    return nullptr;
  }
  const bool viaProxy = updater->useProxy_;
  updater->transfer_.reset(new (std::nothrow) Transfer(
      address.host.c_str(), address.port, address.path.c_str(), "",
      viaProxy ? updater->proxyHost_.c_str() : "", viaProxy ? updater->proxyPort_ : 0));
  if (updater->transfer_) updater->transfer_->setWakeSignal(&updater->wake_);
  return updater->transfer_.get();
}

void readSystemProxy(Updater* updater) {
  updater->proxyHost_.clear();
  updater->proxyPort_ = 0;
  updater->useProxy_ = false;
  platform::ProxySetting setting = platform::ReadProxySetting();
  if (!setting.enabled) return;
  updater->useProxy_ = true;
  if (!setting.hasServer) return;
  if (setting.server.size() > kProxyServerCapacity) setting.server.resize(kProxyServerCapacity);
  ProxyAddress address = parseProxyServer(setting.server);
  updater->proxyHost_ = address.host;
  updater->proxyPort_ = address.port;
}

int checkDownload(Updater* updater) {
  Transfer* transfer = updater->transfer_.get();
  // Held bytes the server would not continue are not asked for again.
  if (transfer->getRangeAnswer() == Transfer::kRangeRefused) updater->partials_->dropCurrent();
  bool retry = transfer->isOffline();
  if (!retry && transfer->getBody() == nullptr) {
    updater->errorText_ = localizedText("no data");
    retry = true;
  }
  if (!retry) {
    int status = transfer->getStatusCode();
    // A 206 reaches here only as the continuation of the range asked for.
    if (status == 200 ||
        (status == 206 && transfer->getRangeAnswer() == Transfer::kRangeContinued)) {
      const char* body = transfer->getBody();
      // The body is NUL-terminated by the network client.
      if (std::strncmp(body, "<!DOCTYPE", 9) == 0) {
        updater->fail(localizedText("no data"));
        return kDownloadGivenUp;
      }
      return kDownloadUsable;
    }
    updater->errorText_ = u"Server did not have the file:\n" + wide(updater->currentUrl_) +
                          u"\nHTTP " + wide(std::to_string(status));
    if (status > 0) {
      updater->setState(UPDATER_FAILED);
      const char* response = transfer->getResponse();
      WriteUpdaterLog(response != nullptr ? response : "");
      return kDownloadGivenUp;
    }
  }
  if (retryDownload(updater)) return kDownloadRetried;
  updater->setState(UPDATER_OFFLINE);
  return kDownloadGivenUp;
}

bool retryDownload(Updater* updater) {
  if (updater->retriesSpent_ >= kRetryBudget) {
    WriteUpdaterLog("offline");
    updater->setState(UPDATER_OFFLINE);
    return false;
  }
  if (updater->retriesSpent_ >= kRetriesThroughProxy) updater->useProxy_ = false;
  ++updater->retriesSpent_;
  WriteUpdaterLog(updater->useProxy_ ? "retry with proxy" : "retry without proxy");
  updater->deleteTransfer();
  platform::SleepMs(retryPauseMs);
  closeCurrentConnection();
  platform::SleepMs(retryPauseMs);
  return true;
}

void setRetryPauseForTesting(uint32_t ms) { retryPauseMs = ms; }
