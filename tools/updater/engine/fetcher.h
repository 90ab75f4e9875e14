// What the engine fetches through. A Fetcher makes one Fetch per GET; the
// Download asks it for every file of a run (version files, manifests, the
// updater, packets) and for the proxy setting it starts from. The launcher's
// own, TransferFetcher, wraps the network client's Transfer on the one shared
// connection; engine tests give the Updater one that answers from memory, so
// that the retry budget, the proxy fallback, range resumes and the manifest
// rules run without a server.
//
// Ownership: whoever makes the Updater owns the Fetcher it gives (the Updater
// makes a TransferFetcher itself when given none), and it must outlive the
// Updater; a Fetch belongs to the Download that started it. Threads: the
// engine's thread. A Fetch may call its body sink and raise its wake signal
// from another thread (the network worker) while it runs.
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_FETCHER_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_FETCHER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "lib/platform/proxy.h"
#include "tools/updater/net/transfer.h"

class WakeSignal;

// One GET and its response; the functions mean what Transfer's mean
// (transfer.h), which the launcher's own Fetch forwards to.
class Fetch {
 public:
  virtual ~Fetch() = default;

  // Before the first step().
  virtual void setRangeStart(int64_t offset) = 0;
  // Signed metadata: the body ends at `maxBodyBytes` and the attempt after
  // `deadlineMs` (Transfer::setBounds). Before the first step.
  virtual void setBounds(int64_t maxBodyBytes, uint32_t deadlineMs) = 0;
  virtual void setBodySink(BodySink* sink) = 0;

  virtual bool step() = 0;
  virtual bool isOffline() = 0;
  virtual const char* getResponse() = 0;
  virtual int getStatusCode() = 0;
  virtual const char* getBody() = 0;
  virtual int getBodyLength() = 0;
  virtual int getContentLength() = 0;
  virtual int getReceivedBodyBytes() = 0;
  virtual Transfer::RangeAnswer getRangeAnswer() = 0;
};

class Fetcher {
 public:
  virtual ~Fetcher() = default;

  // Where the connections go: the system's proxy setting.
  virtual platform::ProxySetting proxySetting() = 0;
  // A GET of `path` from `host`:`port`, through `proxyHost`:`proxyPort`
  // unless that host is empty; `wake` (which must outlive the Fetch) is
  // raised whenever it may have moved. Null when none could be made.
  virtual std::unique_ptr<Fetch> get(const std::string& host, int32_t port,
                                     const std::string& path, const std::string& proxyHost,
                                     int32_t proxyPort, WakeSignal* wake) = 0;
  // A retry connects anew: the connection the failed attempt used is closed.
  virtual void closeConnection() = 0;
};

// The network client's: Transfers on HTTPConnection's current connection.
class TransferFetcher final : public Fetcher {
 public:
  platform::ProxySetting proxySetting() override;
  std::unique_ptr<Fetch> get(const std::string& host, int32_t port, const std::string& path,
                             const std::string& proxyHost, int32_t proxyPort,
                             WakeSignal* wake) override;
  void closeConnection() override;
};

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_FETCHER_H_
