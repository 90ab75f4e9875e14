/*
 * Connects the engine's fetch interface to the network client. A get builds a Transfer inside a
 * Fetch, attaches the caller's wake signal and hands the object over; from then on each call on
 * the Fetch goes straight to that Transfer. The adapter keeps no state of its own, so the order of
 * calls that Transfer needs is the order the engine must follow.
 */
#include "tools/updater/engine/fetcher.h"

#include <new>

#include "tools/updater/net/http_connection.h"

namespace {

// A Transfer as the engine's Fetch.
class TransferFetch final : public Fetch {
 public:
  TransferFetch(const std::string& host, int32_t port, const std::string& path,
                const std::string& proxyHost, int32_t proxyPort)
      : transfer_(host.c_str(), port, path.c_str(), "", proxyHost.c_str(), proxyPort) {}

  // Not part of Fetch, which is why get() holds the concrete type until the signal is attached.
  void setWakeSignal(WakeSignal* wake) { transfer_.setWakeSignal(wake); }

  void setRangeStart(int64_t offset) override { transfer_.setRangeStart(offset); }
  void setBounds(int64_t maxBodyBytes, uint32_t deadlineMs) override {
    transfer_.setBounds(maxBodyBytes, deadlineMs);
  }
  void setBodySink(BodySink* sink) override { transfer_.setBodySink(sink); }
  bool step() override { return transfer_.step(); }
  bool isOffline() override { return transfer_.isOffline(); }
  const char* getResponse() override { return transfer_.getResponse(); }
  int getStatusCode() override { return transfer_.getStatusCode(); }
  const char* getBody() override { return transfer_.getBody(); }
  int getBodyLength() override { return transfer_.getBodyLength(); }
  int getContentLength() override { return transfer_.getContentLength(); }
  int getReceivedBodyBytes() override { return transfer_.getReceivedBodyBytes(); }
  Transfer::RangeAnswer getRangeAnswer() override { return transfer_.getRangeAnswer(); }

 private:
  Transfer transfer_;
};

}  // namespace

platform::ProxySetting TransferFetcher::proxySetting() { return platform::ReadProxySetting(); }

std::unique_ptr<Fetch> TransferFetcher::get(const std::string& host, int32_t port,
                                            const std::string& path, const std::string& proxyHost,
                                            int32_t proxyPort, WakeSignal* wake) {
  // The nothrow form turns a failed allocation into the null that callers are told to expect,
  // instead of an exception.
  std::unique_ptr<TransferFetch> fetch(
      new (std::nothrow) TransferFetch(host, port, path, proxyHost, proxyPort));
  if (fetch) fetch->setWakeSignal(wake);
  return fetch;
}

// Takes no Fetch: it acts on the current connection, whichever transfer used it.
void TransferFetcher::closeConnection() { closeCurrentConnection(); }
