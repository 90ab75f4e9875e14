// One HTTP/1.0 request and its response as the update engine sees it: made
// for a server, a path and an optional form body (empty: GET, else POST),
// polled with step() until it reports that it has finished, then asked for
// the status code and the body.
//
// Used from one thread, the update engine's; only one Transfer is active at a
// time, because all of them share HTTPConnection's current connection (which
// outlives them). The newest one holds it: making a Transfer ends the older
// one's business on the connection there and then (as deleting it would), so
// that deleting the older one later never touches what the newer one set
// up; the older one keeps its response and acts on no connection any more.
// The Transfer owns the response buffer; the body points into it. A body
// sink, when one is set, is called on the connection's worker thread instead.
#ifndef NORVANE_TOOLS_UPDATER_NET_TRANSFER_H_
#define NORVANE_TOOLS_UPDATER_NET_TRANSFER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/core/thread_checker.h"

class HTTPConnection;
class WakeSignal;

// Where the body of a transfer goes when it should not be held in memory
// whole (see Transfer::setBodySink). Made and owned by the caller; called on
// the connection's worker thread, never after the Transfer is deleted.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Once, before the first body byte: the body that follows starts at byte
  // `offset` of the whole file, whose size is `total` (-1 when the server did
  // not say). `offset` is the range start for a 206 that continues the
  // requested range and 0 for a 200, also when a range was asked and the
  // server ignored it (the caller's earlier bytes are then to be dropped).
  // False ends the transfer as failed (E410).
  virtual bool begin(int64_t offset, int64_t total) = 0;
  // The next bytes of the body, in order; never more than the response
  // announced. False ends the transfer as failed (E410).
  virtual bool write(const char* data, size_t length) = 0;
};

class Transfer final {
 public:
  // How the server answered a range request (setRangeStart).
  enum RangeAnswer {
    kRangeNotAsked = 0,
    kRangeContinued = 1,  // 206 with the requested range up to the end: the body continues
    kRangeIgnored = 2,    // 200: the whole body; the caller starts over
    kRangeRefused = 3,    // anything else: a failed attempt, no body (E409)
  };

  // An empty (or null) proxy host means no proxy; then pass port 0.
  Transfer(const char* serverHost, int serverPort, const char* path, const char* formBody,
           const char* proxyHost, int proxyPort);
  // While it holds the connection: cancels any receive and asks the
  // connection to disconnect. Returns at once when the connection's worker is
  // idle (the usual case: the transfer has finished); waits at most
  // NetSettings::stepMs for one that is still busy with the exchange, ending
  // as soon as it settles. Once a newer Transfer holds the connection: does
  // nothing to it.
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // True when the transfer has finished, successfully or not. A send or
  // receive failure at any point, a body shorter than its Content-Length
  // (E408) and a refused range (E409) all finish it without a body
  // (getBody() null, isOffline() false), which the engine retries.
  bool step();
  bool isOffline();
  // The header block (NUL-terminated) once the body was located, else the
  // whole response; nullptr before the response arrived.
  const char* getResponse();
  int getStatusCode();
  // The body (NUL-terminated), the whole response when no blank line ended
  // a header, or nullptr.
  const char* getBody();
  int getContentLength();
  int getReceivedBodyBytes();
  int getElapsedMs();
  // The connection's pending error text, handed out once; valid until the
  // next call.
  const char* getErrorText();

  // Bytes present after the body pointer (0 without a body).
  int getBodyLength() const;

  // Asks for the body from byte `offset` on: the GET request gets the line
  // "Range: bytes=offset-" after its Host line (request line and Host line
  // unchanged). 0 asks for the whole body as usual; ignored for a POST. Call
  // before the first step().
  void setRangeStart(int64_t offset);
  // Asks only for the body's first `count` bytes ("Range: bytes=0-<count-1>");
  // 0 asks for no limit, and so does a transfer with a range start. The answer
  // is not judged as a range: a 206 is held like any response (its
  // Content-Range says what it holds), a 200 brings the whole body, to a sink
  // when one is set. Call before the first step(); ignored for a POST.
  void setRangeCount(int64_t count);
  // Once the transfer finished. A refused answer (a status other than 200
  // and 206, a Content-Range that is malformed, another range than the one
  // asked for, not up to the end, or a body of another length) makes the
  // transfer a failure: no body, the error E409 pending.
  RangeAnswer getRangeAnswer() const { return rangeAnswer_; }
  // The size of the whole file as a continuing 206 names it; else -1.
  int64_t getRangeTotal() const { return rangeTotal_; }

  // Streams the body of a 200 response, or of a 206 that continues the
  // requested range, to `sink` as it arrives instead of holding it: the
  // response then keeps only its header block, and getBody() is an empty
  // text once the body has gone to the sink in full. Other responses (a 404
  // page, a refused range) are held as usual, but to at most 1 MiB and their
  // header (more ends the transfer while it arrives, E407), and the sink sees
  // nothing of them. A body shorter than announced is a failure (E408), as without a
  // sink; the sink then has the bytes that came. Call before the first
  // step(); the sink must outlive the Transfer.
  void setBodySink(BodySink* sink);
  // Body bytes handed to the sink so far.
  int64_t getStreamedBytes() const;

  // Bounds for a file whose size is capped (signed metadata). A response
  // that announces a body of more than `maxBodyBytes` ends as soon as its
  // header is in (E410), one that brings more ends while it arrives (E407),
  // so no more than about that is ever held; -1 for no bound beyond the
  // client's own. With `deadlineMs` > 0 the transfer ends as failed (E411,
  // no body) once that long has passed since its construction without it
  // having finished; from the step that reports it on, the body sink is not
  // called any more. Each of these ends is a failed attempt, which the
  // engine retries. Call before the first step().
  void setBounds(int64_t maxBodyBytes, uint32_t deadlineMs);

  // A signal raised whenever this transfer may have made progress or ended;
  // null for none. Set once after construction; the signal must outlive the
  // Transfer (the destructor detaches it).
  //
  // What a caller that sleeps on the signal between steps may rely on:
  // - The connection's worker raises it after each of its steps, i.e. after
  //   every change of the public state that step() dispatches on (connected,
  //   receiving, received, back to idle after success or failure), and each
  //   time the received count grows by a chunk (HTTPConnection::kChunkSize;
  //   a copy of the header the step asked for is ready by then; with a sink,
  //   the header is ready before the first body byte goes to the sink).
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

 private:
  // The connection this transfer started on while it still holds it and the
  // connection lives (is the current one); else null.
  HTTPConnection* connection() const;
  // Ends this transfer's business on its connection and lets go of it.
  void release();
  bool parseHeader(const char* buffer, int length);
  void findBody(char* buffer, int length);

  Du3::ThreadChecker thread_{"Transfer"};
  HTTPConnection* connection_ = nullptr;  // not owned; see connection()
  std::string path_;
  bool connectRequested_ = false;
  // Handed back to the network module, which keeps its memory for the next.
  struct ResponseRelease {
    void operator()(char* data) const;
  };
  std::unique_ptr<char, ResponseRelease> response_;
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
  bool failed_ = false;          // a short body or a refused range: no body
  WakeSignal* wake_ = nullptr;
  int64_t rangeStart_ = 0;
  int64_t rangeCount_ = 0;  // 0: to the end
  RangeAnswer rangeAnswer_ = kRangeNotAsked;
  int64_t rangeTotal_ = -1;
  BodySink* sink_ = nullptr;
  int64_t maxBody_ = -1;
  uint32_t deadlineMs_ = 0;
  bool deadlinePassed_ = false;
  class Stream;
  std::unique_ptr<Stream> stream_;  // set with the sink

  void judgeResponse(HTTPConnection* c);
  int64_t receivedBody() const;  // body bytes held or streamed
};

#endif  // NORVANE_TOOLS_UPDATER_NET_TRANSFER_H_
