// One HTTP/1.0 request and its response as the update engine sees it: made
// for a server, a path and an optional form body (empty: GET, else POST),
// polled with step() until it reports that it has finished, then asked for
// the status code and the body.
//
// Used from one thread, the update engine's; only one Transfer may be active
// at a time, because all of them share HTTPConnection's current connection
// (which outlives them). The Transfer owns the response buffer; the body
// points into it.
#ifndef NORVANE_TOOLS_UPDATER_NET_TRANSFER_H_
#define NORVANE_TOOLS_UPDATER_NET_TRANSFER_H_

#include <cstdint>
#include <string>

class HTTPConnection;
class WakeSignal;

class Transfer {
 public:
  // An empty (or null) proxy host means no proxy; then pass port 0.
  Transfer(const char* serverHost, int serverPort, const char* path, const char* formBody,
           const char* proxyHost, int proxyPort);
  // Cancels any receive and asks the connection to disconnect. Returns at once
  // when the connection's worker is idle (the usual case: the transfer has
  // finished); waits at most NetSettings::stepMs for one that is still busy
  // with the exchange, ending as soon as it settles.
  virtual ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // True when the transfer has finished, successfully or not.
  virtual bool step();
  virtual bool isOffline();
  // The header block (NUL-terminated) once the body was located, else the
  // whole response; nullptr before the response arrived.
  virtual const char* getResponse();
  virtual int getStatusCode();
  // The body (NUL-terminated), the whole response when no blank line ended
  // a header, or nullptr.
  virtual const char* getBody();
  virtual int getContentLength();
  virtual int getReceivedBodyBytes();
  virtual int getElapsedMs();
  // The connection's pending error text, handed out once; valid until the
  // next call.
  virtual const char* getErrorText();

  // Bytes present after the body pointer (0 without a body).
  int getBodyLength() const;

  // A signal raised whenever this transfer may have made progress or ended;
  // null for none. Set once after construction; the signal must outlive the
  // Transfer (the destructor detaches it).
  //
  // What a caller that sleeps on the signal between steps may rely on:
  // - The connection's worker raises it after each of its steps, i.e. after
  //   every change of the public state that step() dispatches on (connected,
  //   receiving, received, back to idle after success or failure), and each
  //   time the received count grows (a chunk of HTTPConnection::kChunkSize,
  //   which is also when a requested copy of the header becomes ready).
  // - It is raised after the change is visible: read generation() before
  //   step(), then waitFor(seen, timeout) misses nothing.
  // - It is not raised for what only step() measures: the connect window
  //   (NetSettings::connectWindowSeconds, counted in whole seconds from the
  //   construction). A caller that waits must use a time-out (100 ms or
  //   a second both keep that limit to within the time-out) and step again.
  // - A step() that leaves more to do at once without the worker (it took
  //   the response, or its connect was refused) raises it itself, so the
  //   step that finishes the transfer follows without a wait.
  // - Raised from the worker thread (or by step() itself); spurious raises
  //   are possible (a step that changed nothing), so step() decides, not the
  //   signal.
  void setWakeSignal(WakeSignal* signal);

 protected:
  bool parseHeader(const char* buffer, int length);
  void findBody(char* buffer, int length);

 private:
  std::string path_;
  bool connectRequested_ = false;
  char* response_ = nullptr;
  int32_t responseSize_ = -1;
  char* body_ = nullptr;
  uint32_t creationTick_;
  uint32_t lastStepTick_;
  bool headerParsed_ = false;
  int32_t contentLength_ = -1;
  int32_t statusCode_ = 0;
  int32_t headerLength_ = 0;
  std::string formBody_;
  bool waiting_ = true;
  bool requestRefused_ = false;  // the request did not fit; the error is pending
  bool failed_ = false;          // the body fell short of its Content-Length
  WakeSignal* wake_ = nullptr;
};

#endif  // NORVANE_TOOLS_UPDATER_NET_TRANSFER_H_
