#include "tools/updater/net/transfer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lib/core/wake_signal.h"
#include "lib/platform/system.h"
#include "tools/updater/net/http_connection.h"
#include "tools/updater/net/http_response.h"
#include "tools/updater/net/net_settings.h"

namespace {
// What a bounded response may hold beside its body: the header block.
constexpr int64_t kHeaderRoom = 64 * 1024;
// What a transfer with a body sink holds of a response the sink does not take.
constexpr int64_t kHeldBesideSink = kHeaderRoom + (int64_t{1} << 20);
}  // namespace

// Runs on the connection's worker thread while the response comes in; the
// caller reads what it found once headerSeen_ / the received state says so.
class Transfer::Stream final : public ResponseStream {
 public:
  // A null sink keeps the body in the response (the stream then only looks
  // at the announced size); `maxBody` < 0 bounds nothing.
  Stream(BodySink* sink, int64_t rangeStart, int64_t maxBody)
      : sink_(sink), rangeStart_(rangeStart), maxBody_(maxBody) {}

  HeaderAnswer header(const char* data, int32_t length) override {
    ResponseHeader h;
    parseResponseHeader(data, length, &h);
    status_ = h.statusCode;
    contentLength_ = h.contentLength;
    headerLength_ = length;
    if (maxBody_ >= 0 && h.contentLength > maxBody_) {
      headerSeen_.store(true);
      return kRefuse;
    }
    if (sink_ == nullptr) {
      headerSeen_.store(true);
      return kKeep;
    }
    int64_t offset = 0;
    int64_t total = -1;
    bool take = false;
    if (h.statusCode == 200) {
      take = true;
      total = expected_ = h.contentLength >= 0 ? h.contentLength : -1;
    } else if (h.statusCode == 206 && rangeStart_ > 0) {
      ContentRange r;
      if (continuesRange(data, length, h.contentLength, rangeStart_, &r)) {
        take = true;
        offset = r.first;
        total = r.total;
        expected_ = r.last - r.first + 1;
      }
    }
    headerSeen_.store(true);
    if (!take) return kKeep;
    streaming_.store(true);
    return sink_->begin(offset, total) ? kStream : kRefuse;
  }

  bool body(const char* data, size_t length) override {
    int64_t n = static_cast<int64_t>(length);
    const int64_t done = streamed_.load();
    if (expected_ >= 0 && n > expected_ - done) {
      overrun_.store(true);
      n = expected_ - done;
    }
    if (n <= 0) return true;  // past the announced end: not part of the body
    if (!sink_->write(data, static_cast<size_t>(n))) return false;
    streamed_.store(done + n);
    return true;
  }

  // The header's figures once the worker has seen it.
  bool takeHeader(int32_t* status, int32_t* contentLength, int32_t* headerLength) const {
    if (!headerSeen_.load()) return false;
    *status = status_;
    *contentLength = contentLength_;
    *headerLength = headerLength_;
    return true;
  }
  bool streaming() const { return streaming_.load(); }
  int64_t streamed() const { return streamed_.load(); }
  // Bytes came after the announced end (they were not passed on).
  bool overrun() const { return overrun_.load(); }

  // A 206 that carries exactly the bytes from `start` to the end.
  static bool continuesRange(const char* header, int32_t length, int32_t contentLength,
                             int64_t start, ContentRange* range) {
    ContentRange r;
    if (findContentRange(header, length, &r) != 1) return false;
    if (r.first != start || r.last != r.total - 1) return false;
    if (contentLength >= 0 && contentLength != r.last - r.first + 1) return false;
    *range = r;
    return true;
  }

 private:
  BodySink* const sink_;
  const int64_t rangeStart_;
  const int64_t maxBody_;
  // Written by the worker before headerSeen_ is set, read after.
  int32_t status_ = 0;
  int32_t contentLength_ = -1;
  int32_t headerLength_ = 0;
  std::atomic<bool> headerSeen_{false};
  std::atomic<bool> streaming_{false};
  int64_t expected_ = -1;  // worker only
  std::atomic<int64_t> streamed_{0};
  std::atomic<bool> overrun_{false};
};

namespace {
// The transfer that holds the current connection: the last one made, until
// it is deleted or a newer one takes the connection over. The engine's
// thread, like the current connection itself.
Transfer* holder = nullptr;
}  // namespace

Transfer::Transfer(const char* serverHost, int serverPort, const char* path, const char* formBody,
                   const char* proxyHost, int proxyPort)
    : path_(path ? path : ""),
      creationTick_(platform::TickCount()),
      lastStepTick_(creationTick_ + 1),
      formBody_(formBody ? formBody : "") {
  // An older transfer that is still held ends its business on the connection
  // now, not when it is deleted: by then the connection is this one's.
  if (holder != nullptr) holder->release();
  holder = this;
  const std::string host = serverHost ? serverHost : "";
  const std::string proxy = proxyHost ? proxyHost : "";
  HTTPConnection* current = HTTPConnection::currentConnection();
  if (current && current->serverHost() == host && current->serverPort() == serverPort &&
      current->viaHost() == proxy && current->viaPort() == proxyPort) {
    connection_ = current;
    return;
  }
  if (current) HTTPConnection::destroyConnection(current);
  HTTPConnection::setCurrentConnection(nullptr);
  connection_ = HTTPConnection::createConnection(host.c_str(), serverPort, proxy.c_str(), proxyPort);
  HTTPConnection::setCurrentConnection(connection_);
}

Transfer::~Transfer() {
  if (holder == this) {
    release();
    holder = nullptr;
  }
  response_.reset();
}

HTTPConnection* Transfer::connection() const {
  // Closed from outside (closeCurrentConnection, shutdown) the connection
  // is no longer the current one, and may be gone.
  return connection_ != nullptr && connection_ == HTTPConnection::currentConnection() ? connection_
                                                                                       : nullptr;
}

void Transfer::release() {
  if (HTTPConnection* c = connection()) {
    if (wake_) c->setWakeTarget(nullptr);
    c->cancelReceive();
    // From here on the worker no longer calls the stream, nor the sink.
    if (stream_) c->setResponseStream(nullptr);
    c->disconnect();
    c->getError();
    // An exchange still under way, or a response nobody took, is this
    // transfer's alone: the connection goes with it, so that the next
    // transfer sharing it (through a proxy) never takes that response for
    // its own. The next one makes a connection of its own.
    const int state = c->getState();
    if (state == STATE_SENDING || state == STATE_RECEIVING || state == STATE_RECEIVED)
      HTTPConnection::closeCurrentConnection();
  }
  connection_ = nullptr;
}

void Transfer::ResponseRelease::operator()(char* data) const {
  HTTPConnection::releaseResponse(MallocBuffer(data));
}

void Transfer::setRangeStart(int64_t offset) { rangeStart_ = std::max<int64_t>(0, offset); }

void Transfer::setRangeCount(int64_t count) { rangeCount_ = std::max<int64_t>(0, count); }

void Transfer::setBodySink(BodySink* sink) { sink_ = sink; }

void Transfer::setBounds(int64_t maxBodyBytes, uint32_t deadlineMs) {
  maxBody_ = maxBodyBytes;
  deadlineMs_ = deadlineMs;
}

int64_t Transfer::getStreamedBytes() const { return stream_ ? stream_->streamed() : 0; }

void Transfer::setWakeSignal(WakeSignal* signal) {
  wake_ = signal;
  if (HTTPConnection* c = connection()) c->setWakeTarget(signal);
}

bool Transfer::step() {
  thread_.check();
  lastStepTick_ = platform::TickCount();
  HTTPConnection* c = connection();
  if (c == nullptr) return true;
  if (waiting_ && (lastStepTick_ - creationTick_) / 1000 > netSettings().connectWindowSeconds) {
    return true;
  }
  if (requestRefused_) return true;
  if (deadlineMs_ > 0 && !deadlinePassed_ && lastStepTick_ - creationTick_ > deadlineMs_ &&
      c->getState() != STATE_RECEIVED) {
    // However slowly the bytes come: the rest of this attempt is not waited for.
    deadlinePassed_ = true;
    failed_ = true;
    c->cancelReceive();
    // A finished transfer's sink is the caller's to read: the worker, which
    // may still be in this receive, calls it no more.
    if (stream_) c->setResponseStream(nullptr);
    c->reportError("E411: receiving failed (deadline passed)");
  }
  if (deadlinePassed_) return true;
  switch (c->getState()) {
    case STATE_OFFLINE:
    case STATE_ONLINE:
      if (!connectRequested_) {
        c->connect();
        connectRequested_ = true;
        // A refused connect leaves the worker idle: nobody else would raise
        // the signal for the step that finishes the transfer.
        if (wake_ && c->getState() <= STATE_ONLINE) wake_->notify();
        return false;
      }
      // The exchange is over, taken or failed: a receive that failed after
      // the header was seen leaves a negative received figure, and waiting
      // for it to grow would wait for ever.
      return true;
    case STATE_CONNECTING:
      return false;
    case STATE_CONNECTED: {
      waiting_ = false;
      if (!formBody_.empty()) rangeStart_ = 0;
      if ((sink_ || maxBody_ >= 0) && !stream_) {
        stream_ = std::make_unique<Stream>(sink_, rangeStart_, maxBody_);
      }
      c->setResponseStream(stream_.get());
      // Room for the header block beside the bounded body. A response that
      // does not go to the sink is only looked at (a status, an error
      // page), never used: it is held to much less.
      c->setResponseLimit(maxBody_ >= 0 ? maxBody_ + kHeaderRoom : 0,
                          sink_ ? kHeldBesideSink : 0);
      const char* request = !formBody_.empty()
                                ? c->buildPostHeader(path_.c_str(), formBody_.c_str())
                            : rangeCount_ > 0 && rangeStart_ == 0
                                ? c->buildRangeGetHeader(path_.c_str(), 0, rangeCount_ - 1)
                            : rangeStart_ > 0 ? c->buildRangeGetHeader(path_.c_str(), rangeStart_)
                                              : c->buildGetHeader(path_.c_str());
      if (request == nullptr) {
        requestRefused_ = true;
        return true;
      }
      c->send(request, static_cast<int>(std::strlen(request)));
      return false;
    }
    case STATE_SENDING:
      waiting_ = false;
      return false;
    case STATE_RECEIVING:
      waiting_ = false;
      if (!headerParsed_ && stream_) {
        headerParsed_ = stream_->takeHeader(&statusCode_, &contentLength_, &headerLength_);
      }
      if (!headerParsed_) {
        c->requestSnapshot();
        MallocBuffer snapshot;  // only its header is wanted
        int size = 0;
        if (c->takeSnapshot(&snapshot, &size)) headerParsed_ = parseHeader(snapshot.get(), size);
      }
      return false;
    case STATE_RECEIVED: {
      waiting_ = false;
      MallocBuffer data;
      int size = 0;
      c->receive(&data, &size);
      responseSize_ = data ? size : 0;
      response_.reset(data.release());
      if (!headerParsed_) {
        parseHeader(response_.get(), responseSize_);
        headerParsed_ = true;
      }
      findBody(response_.get(), responseSize_);
      judgeResponse(c);
      if (contentLength_ < 0) {
        contentLength_ = static_cast<int32_t>(receivedBody());
        if (body_ == nullptr) contentLength_ = responseSize_;
      }
      // The next step finishes the transfer; the worker has nothing to add.
      if (wake_) wake_->notify();
      return false;
    }
    default:
      return true;
  }
}

int64_t Transfer::receivedBody() const {
  if (stream_ && stream_->streaming()) return stream_->streamed();
  return body_ ? responseSize_ - static_cast<int32_t>(body_ - response_.get()) : 0;
}

// A response taken in is a failure, with no body, when its body fell short of
// what it announced or when it does not answer the range that was asked for.
void Transfer::judgeResponse(HTTPConnection* c) {
  int64_t expected = contentLength_;
  // Only the start of a response the sink did not take was read: enough for
  // its status, never a body to use.
  const bool cut = c->responseCut();
  if (rangeStart_ > 0) {
    ContentRange r;
    if (statusCode_ == 200 && !cut) {
      rangeAnswer_ = kRangeIgnored;
    } else if (statusCode_ == 206 && body_ != nullptr && !cut &&
               Stream::continuesRange(response_.get(), headerLength_, contentLength_, rangeStart_, &r)) {
      rangeAnswer_ = kRangeContinued;
      rangeTotal_ = r.total;
      expected = r.last - r.first + 1;
    } else {
      rangeAnswer_ = kRangeRefused;
      failed_ = true;
      c->reportError("E409: receiving failed (range not satisfied)");
      return;
    }
  }
  if (cut) {
    if (statusCode_ >= 200 && statusCode_ < 300) {
      failed_ = true;
      c->reportError("E407: receiving failed (response too large)");
    }
    return;
  }
  const int64_t received = receivedBody();
  if (expected >= 0 && (body_ == nullptr || received < expected)) {
    // The connection closed before the body it announced was complete.
    failed_ = true;
    c->reportError("E408: receiving failed (body shorter than Content-Length)");
  } else if (rangeAnswer_ == kRangeContinued &&
             (received != expected || (stream_ && stream_->overrun()))) {
    rangeAnswer_ = kRangeRefused;
    rangeTotal_ = -1;
    failed_ = true;
    c->reportError("E409: receiving failed (range not satisfied)");
  }
}

bool Transfer::parseHeader(const char* buffer, int length) {
  ResponseHeader header{contentLength_, statusCode_, headerLength_};
  const bool found = parseResponseHeader(buffer, length, &header);
  contentLength_ = header.contentLength;
  statusCode_ = header.statusCode;
  headerLength_ = header.headerLength;
  return found;
}

void Transfer::findBody(char* buffer, int length) {
  body_ = nullptr;
  if (buffer == nullptr || length == 0) return;
  const int32_t at = findHeaderEnd(buffer, length);
  if (at < 0) return;
  buffer[at + 2] = '\0';
  body_ = buffer + at + 4;
}

bool Transfer::isOffline() {
  HTTPConnection* c = connection();
  return c == nullptr || c->getState() == STATE_OFFLINE;
}

const char* Transfer::getResponse() { return response_.get(); }

int Transfer::getStatusCode() { return statusCode_; }

const char* Transfer::getBody() {
  if (failed_) return nullptr;
  if (body_) return body_;
  if (responseSize_ > 0) return response_.get();
  return nullptr;
}

int Transfer::getBodyLength() const {
  if (failed_) return 0;
  if (body_) return responseSize_ - static_cast<int32_t>(body_ - response_.get());
  return responseSize_ > 0 ? responseSize_ : 0;
}

int Transfer::getContentLength() { return contentLength_ < 0 ? 0 : contentLength_; }

int Transfer::getReceivedBodyBytes() {
  if (failed_) return static_cast<int>(receivedBody());
  if (body_) return contentLength_;
  HTTPConnection* c = connection();
  return (c ? c->getReceivedBytes() : 0) - headerLength_;
}

int Transfer::getElapsedMs() { return static_cast<int>(lastStepTick_ - creationTick_); }

const char* Transfer::getErrorText() {
  HTTPConnection* c = connection();
  if (c == nullptr) return "an unspecified error occured.";
  return c->getError();
}
