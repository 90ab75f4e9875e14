#include "tools/updater/net/transfer.h"

#include <cstdlib>
#include <cstring>

#include "lib/core/wake_signal.h"
#include "lib/platform/system.h"
#include "tools/updater/net/http_connection.h"
#include "tools/updater/net/http_response.h"
#include "tools/updater/net/net_settings.h"

Transfer::Transfer(const char* serverHost, int serverPort, const char* path, const char* formBody,
                   const char* proxyHost, int proxyPort)
    : path_(path ? path : ""),
      creationTick_(platform::TickCount()),
      lastStepTick_(creationTick_ + 1),
      formBody_(formBody ? formBody : "") {
  const std::string host = serverHost ? serverHost : "";
  const std::string proxy = proxyHost ? proxyHost : "";
  HTTPConnection* current = HTTPConnection::currentConnection();
  if (current && current->serverHost() == host && current->serverPort() == serverPort &&
      current->viaHost() == proxy && current->viaPort() == proxyPort) {
    return;
  }
  if (current) HTTPConnection::destroyConnection(current);
  HTTPConnection::setCurrentConnection(nullptr);
  HTTPConnection::setCurrentConnection(
      HTTPConnection::createConnection(host.c_str(), serverPort, proxy.c_str(), proxyPort));
}

Transfer::~Transfer() {
  if (HTTPConnection* c = HTTPConnection::currentConnection()) {
    if (wake_) c->setWakeTarget(nullptr);
    c->cancelReceive();
    c->disconnect();
    c->getError();
  }
  HTTPConnection::releaseResponse(response_);
}

void Transfer::setWakeSignal(WakeSignal* signal) {
  wake_ = signal;
  if (HTTPConnection* c = HTTPConnection::currentConnection()) c->setWakeTarget(signal);
}

bool Transfer::step() {
  lastStepTick_ = platform::TickCount();
  HTTPConnection* c = HTTPConnection::currentConnection();
  if (c == nullptr) return true;
  if (waiting_ && (lastStepTick_ - creationTick_) / 1000 > netSettings().connectWindowSeconds) {
    return true;
  }
  if (requestRefused_) return true;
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
      const char* request = formBody_.empty()
                                ? c->buildGetHeader(path_.c_str())
                                : c->buildPostHeader(path_.c_str(), formBody_.c_str());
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
      if (!headerParsed_) {
        c->requestSnapshot();
        char* copy = nullptr;
        int size = 0;
        if (c->takeSnapshot(&copy, &size)) {
          headerParsed_ = parseHeader(copy, size);
          std::free(copy);  // only its header was wanted
        }
      }
      return false;
    case STATE_RECEIVED: {
      waiting_ = false;
      char* data = nullptr;
      int size = 0;
      c->receive(&data, &size);
      HTTPConnection::releaseResponse(response_);
      response_ = data;
      responseSize_ = data ? size : 0;
      if (!headerParsed_) {
        parseHeader(response_, responseSize_);
        headerParsed_ = true;
      }
      findBody(response_, responseSize_);
      if (contentLength_ >= 0 && (body_ == nullptr || getBodyLength() < contentLength_)) {
        // The connection closed before the body it announced was complete.
        failed_ = true;
        c->reportError("E408: receiving failed (body shorter than Content-Length)");
      }
      if (contentLength_ < 0) {
        contentLength_ =
            body_ ? responseSize_ - static_cast<int32_t>(body_ - response_) : responseSize_;
      }
      // The next step finishes the transfer; the worker has nothing to add.
      if (wake_) wake_->notify();
      return false;
    }
    default:
      return true;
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
  HTTPConnection* c = HTTPConnection::currentConnection();
  return c == nullptr || c->getState() == STATE_OFFLINE;
}

const char* Transfer::getResponse() { return response_; }

int Transfer::getStatusCode() { return statusCode_; }

const char* Transfer::getBody() {
  if (failed_) return nullptr;
  if (body_) return body_;
  if (responseSize_ > 0) return response_;
  return nullptr;
}

int Transfer::getBodyLength() const {
  if (failed_) return 0;
  if (body_) return responseSize_ - static_cast<int32_t>(body_ - response_);
  return responseSize_ > 0 ? responseSize_ : 0;
}

int Transfer::getContentLength() { return contentLength_ < 0 ? 0 : contentLength_; }

int Transfer::getReceivedBodyBytes() {
  if (failed_) return body_ ? responseSize_ - static_cast<int32_t>(body_ - response_) : 0;
  if (body_) return contentLength_;
  HTTPConnection* c = HTTPConnection::currentConnection();
  return (c ? c->getReceivedBytes() : 0) - headerLength_;
}

int Transfer::getElapsedMs() { return static_cast<int>(lastStepTick_ - creationTick_); }

const char* Transfer::getErrorText() {
  HTTPConnection* c = HTTPConnection::currentConnection();
  if (c == nullptr) return "an unspecified error occured.";
  return c->getError();
}
