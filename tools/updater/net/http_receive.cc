#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/platform/socket.h"
#include "lib/platform/system.h"
#include "tools/updater/net/http_connection.h"
#include "tools/updater/net/http_response.h"
#include "tools/updater/net/net_log.h"
#include "tools/updater/net/net_module.h"
#include "tools/updater/net/net_settings.h"
#include "tools/updater/net/rate_limit.h"
#include "tools/updater/net/receive_rate.h"

using net_module::kBodyRefused;
using net_module::kReceiveTimeout;
using net_module::kResponseTooLarge;
using net_module::module;
using net_module::Module;
using net_module::socketLock;

// The worker's socket work: sending the request, looking for the response
// and receiving it (into one buffer, or through a response stream).

int HTTPConnection::sendData(const char* data, int length) {
  log("<HTTPConnection::sendData");
  int result;
  {
    std::lock_guard<std::mutex> lock(socketLock());
    platform::SocketClearLastError();
    result = platform::SocketSend(socket_, data, length);
    lastSocketError_ = platform::SocketLastError();
  }
  net_log::linef(id(), "result(sent): %i", result);
  return result;
}

int HTTPConnection::checkForData() {
  eSock_.store(0);
  int count;
  {
    std::lock_guard<std::mutex> lock(socketLock());
    platform::SocketClearLastError();
    count = platform::SocketReadable(socket_);
    lastSocketError_ = platform::SocketLastError();
  }
  if (count == -1) {
    net_log::linef(id(), "result(selected): %i", count);
    eSock_.store(lastSocketError_);
    setError("E405: checking for data failed (socket select)");
    return 0;
  }
  if (count != 0) net_log::linef(id(), "result(selected): %i", count);
  return count;
}

// One response on its way in, on the worker's thread. receiveData runs its
// phases in order:
//
//   receiveHeld   chunks into one buffer; with a response stream, the header
//                 is looked for as the bytes arrive (lookForHeader)
//   streamBody    once the stream takes the body: the bytes that came with
//                 the header, then the rest, go to the stream as they come
//   handOut       the buffer, NUL-terminated, becomes the response
//
// Every receive from the socket ends in arrived(), the one place that sees
// each byte as it comes off the wire (the idle and low-rate guards).
//
// The chunks of a response lie one after the other in one buffer that grows
// by doubling: realloc moves large blocks by remapping their pages, so the
// bytes are neither copied to join the chunks nor touched twice by the
// kernel. What the caller and the log see (counts per chunk, snapshots,
// the NUL-terminated result) is that of a chain of chunks. Once the stream
// takes the body, the buffer keeps only the header block, which is the
// response handed out.
class HTTPConnection::Receive {
 public:
  explicit Receive(HTTPConnection& c);
  Receive(const Receive&) = delete;
  Receive& operator=(const Receive&) = delete;

  // receiveData's result: the response's length, or -1 on a failure (whose
  // code is in eSock_).
  int run(MallocBuffer* data, int* length);

 private:
  // How a receive loop ended.
  enum class End { kDone, kStreamed, kFailed };
  // After a would-block receive: receive again, the receive ends here
  // (cancelled or stopped), or it failed (time-out).
  enum class Wait { kAgain, kStop, kFailed };

  End receiveHeld();
  // With a stream, the header's end in what came so far: the stream's answer
  // once it was found (*kept: the header bytes), -1 before, or when the
  // search ends at a NUL as findBody's would.
  int lookForHeader(int32_t* kept);
  End streamBody(int32_t kept);
  int handOut(MallocBuffer* data, int* length);

  int receiveInto(char* at, int room, int* error);
  void arrived(int n);
  Wait waitForMore(int error);
  // Room for `need` bytes and the final NUL.
  bool reserveFor(size_t need);
  // The current chunk is complete: the count, a requested snapshot and the
  // wake signal follow; room is made for the next chunk.
  bool nextChunk();
  void offerSnapshot();
  End tooLarge();
  End refused();
  // A stream that takes no more: refused, unless the receive was cancelled
  // first (a Transfer deleted in mid-body takes its stream away after
  // cancelling), which ends it like any cancel.
  End streamRefused();

  HTTPConnection& c_;
  const NetSettings& s_;
  const int64_t limit_;
  const int64_t heldLimit_;  // of a response not taken by the stream
  MallocBuffer buffer_;
  size_t capacity_ = 0;
  int64_t total_ = 0;  // bytes in completed chunks
  int32_t fill_ = 0;   // bytes in the current chunk, which starts at `total_`
  uint32_t lastByte_;
  ReceiveRate rate_;
  bool headerPending_;  // a stream waits for the header
  int64_t scanned_ = 0;  // bytes searched for the header's end
};

HTTPConnection::Receive::Receive(HTTPConnection& c)
    : c_(c),
      s_(netSettings()),
      limit_(std::min<int64_t>(c.responseLimit_.load() > 0
                                   ? std::min(c.responseLimit_.load(), s_.maxResponseBytes)
                                   : s_.maxResponseBytes,
                               INT32_MAX - 1)),
      heldLimit_(c.heldLimit_.load() > 0 ? std::min(limit_, c.heldLimit_.load()) : limit_),
      lastByte_(0),
      rate_(s_.lowRateWindowMs, s_.lowRateMinBytes, 0),
      headerPending_(c.hasResponseStream()) {
  {
    // The memory of the last response, so that its pages need not be
    // faulted in anew.
    Module& m = module();
    std::lock_guard<std::mutex> lock(m.bufferLock);
    buffer_ = std::move(m.spare);
    capacity_ = m.spareCapacity;
    m.spareCapacity = 0;
  }
  lastByte_ = platform::TickCount();
  // Under the player's bandwidth cap the floor is a quarter of what the cap
  // lets through in a window, so the cap itself never trips it.
  uint64_t floor = s_.lowRateMinBytes;
  if (const uint64_t cap = receiveRateLimit(); cap > 0) {
    floor = std::min<uint64_t>(floor, std::max<uint64_t>(1, cap * s_.lowRateWindowMs / 4000));
  }
  rate_ = ReceiveRate(s_.lowRateWindowMs, static_cast<uint32_t>(floor), lastByte_);
}

int HTTPConnection::receiveData(MallocBuffer* data, int* length) {
  log("<HTTPConnection::receiveData");
  data->reset();
  *length = 0;
  receivedCount_.store(0);
  cancel_.store(false);
  responseCut_.store(false);
  clearSnapshot();
  Receive receive(*this);
  return receive.run(data, length);
}

int HTTPConnection::Receive::run(MallocBuffer* data, int* length) {
  if (!reserveFor(static_cast<size_t>(total_) + kChunkSize)) {
    tooLarge();
    return -1;
  }
  const End end = receiveHeld();
  if (end == End::kFailed) return -1;
  total_ += fill_;
  if (end != End::kStreamed) {
    c_.receivedCount_.store(static_cast<int32_t>(total_));
    net_log::linef(c_.id(), "(received total: %i+1)", static_cast<int>(total_));
  }
  return handOut(data, length);
}

HTTPConnection::Receive::End HTTPConnection::Receive::receiveHeld() {
  for (;;) {
    int error;
    const int n = receiveInto(buffer_.get() + total_ + fill_, kChunkSize - fill_, &error);
    if (n > 0) {
      fill_ += n;
      arrived(n);
      if (total_ + fill_ > heldLimit_) {
        // A response beside the stream whose header was seen needs no more
        // than its start: what it says is in its status.
        if (heldLimit_ == limit_ || headerPending_ || !c_.hasResponseStream()) return tooLarge();
        fill_ = static_cast<int32_t>(heldLimit_ - total_);
        c_.responseCut_.store(true);
        return End::kDone;
      }
      int32_t kept = 0;
      const int answer = headerPending_ ? lookForHeader(&kept) : -1;
      if (answer == ResponseStream::kRefuse) return refused();
      if (answer == ResponseStream::kStream) return streamBody(kept);
      if (fill_ == kChunkSize && !nextChunk()) return tooLarge();
      continue;
    }
    if (n == 0 || (n < 0 && error == 0)) {
      if (fill_ == 0) return End::kDone;
      if (!nextChunk()) return tooLarge();
      continue;
    }
    c_.lastSocketError_ = error;
    if (platform::SocketWouldBlock(error)) {
      const Wait next = waitForMore(error);
      if (next == Wait::kFailed) return End::kFailed;
      if (next == Wait::kStop) return End::kDone;
      continue;
    }
    if (platform::SocketMessageTooLarge(error)) {
      c_.log("size error");
      if (!nextChunk()) return tooLarge();
      continue;
    }
    c_.log("(bad error)");
    return End::kFailed;
  }
}

int HTTPConnection::Receive::lookForHeader(int32_t* kept) {
  // As findBody reads the response: the search ends at a NUL.
  const int64_t from = std::max<int64_t>(0, scanned_ - 3);
  const int64_t fresh = total_ + fill_ - scanned_;
  const bool nul = std::memchr(buffer_.get() + scanned_, '\0', static_cast<size_t>(fresh));
  const int32_t at =
      findHeaderEnd(buffer_.get() + from, static_cast<int32_t>(total_ + fill_ - from));
  scanned_ = total_ + fill_;
  if (at < 0) {
    if (nul) headerPending_ = false;
    return -1;
  }
  headerPending_ = false;
  *kept = static_cast<int32_t>(from + at + 4);
  return c_.streamHeader(buffer_.get(), *kept);
}

// The body goes to the stream from here on: `kept` header bytes stay.
HTTPConnection::Receive::End HTTPConnection::Receive::streamBody(int32_t kept) {
  int64_t received = total_ + fill_;
  const int32_t early = static_cast<int32_t>(received - kept);
  bool ended = false;  // cancelled while the stream took no more
  if (early > 0 && !c_.streamBytes(buffer_.get() + kept, static_cast<size_t>(early))) {
    if (streamRefused() == End::kFailed) return End::kFailed;
    ended = true;
  }
  total_ = kept;
  fill_ = 0;
  if (!reserveFor(static_cast<size_t>(kept) + kChunkSize)) return tooLarge();
  c_.receivedCount_.store(static_cast<int32_t>(received));
  c_.notifyWakeTarget();
  while (!ended) {
    int error;
    const int n = receiveInto(buffer_.get() + kept, kChunkSize, &error);
    if (n > 0) {
      arrived(n);
      const int64_t before = received;
      received += n;
      if (received > limit_) return tooLarge();
      if (!c_.streamBytes(buffer_.get() + kept, static_cast<size_t>(n))) {
        if (streamRefused() == End::kFailed) return End::kFailed;
        break;
      }
      c_.receivedCount_.store(static_cast<int32_t>(received));
      if (before / kChunkSize != received / kChunkSize) c_.notifyWakeTarget();
      continue;
    }
    if (n == 0 || (n < 0 && error == 0)) break;
    if (platform::SocketWouldBlock(error)) {
      const Wait next = waitForMore(error);
      if (next == Wait::kFailed) return End::kFailed;
      if (next == Wait::kStop) break;
      continue;
    }
    c_.lastSocketError_ = error;
    if (platform::SocketMessageTooLarge(error)) {
      c_.log("size error");
      continue;
    }
    c_.log("(bad error)");
    return End::kFailed;
  }
  net_log::linef(c_.id(), "(received total: %i+1)", static_cast<int>(received));
  c_.receivedCount_.store(static_cast<int32_t>(received));
  return End::kStreamed;
}

// The buffer keeps its capacity, so that it can serve the next response.
int HTTPConnection::Receive::handOut(MallocBuffer* data, int* length) {
  buffer_.get()[total_] = '\0';
  {
    Module& m = module();
    std::lock_guard<std::mutex> lock(m.bufferLock);
    m.handedOut = buffer_.get();
    m.handedOutCapacity = capacity_;
  }
  *data = std::move(buffer_);
  *length = static_cast<int>(total_);
  return static_cast<int>(total_);
}

int HTTPConnection::Receive::receiveInto(char* at, int room, int* error) {
  // The player's bandwidth cap; stopped while waiting, the receive ends as
  // at the end of the stream, which a cancel or stop then explains.
  const int allowed = receiveAllowance(room, [&] { return c_.cancel_.load() || c_.stop_.load(); });
  if (allowed == 0) {
    *error = 0;
    return 0;
  }
  int n;
  {
    std::lock_guard<std::mutex> lock(socketLock());
    platform::SocketClearLastError();
    n = platform::SocketReceive(c_.socket_, at, allowed);
    *error = platform::SocketLastError();
  }
  returnAllowance(allowed, n);
  return n;
}

void HTTPConnection::Receive::arrived(int n) {
  lastByte_ = platform::TickCount();
  rate_.add(lastByte_, static_cast<size_t>(n));
}

HTTPConnection::Receive::Wait HTTPConnection::Receive::waitForMore(int error) {
  c_.lastSocketError_ = error;
  // Stopping the connection ends the receive like a cancel, so that
  // shutdown never waits for a server that keeps sending.
  if (c_.cancel_.load() || c_.stop_.load()) return Wait::kStop;
  const uint32_t now = platform::TickCount();
  if (now - lastByte_ >= s_.receiveIdleTimeoutMs || rate_.tooSlow(now)) {
    c_.log("(timeout)");
    c_.eSock_.store(kReceiveTimeout);
    return Wait::kFailed;
  }
  // At most receivePollMs, but over as soon as the next bytes arrive.
  platform::SocketWaitReadable(c_.socket_, static_cast<int>(s_.receivePollMs));
  return Wait::kAgain;
}

bool HTTPConnection::Receive::reserveFor(size_t need) {
  ++need;
  if (need <= capacity_) return true;
  const size_t grown = std::max(need, capacity_ * 2);
  char* bigger = static_cast<char*>(std::realloc(buffer_.get(), grown));
  if (bigger == nullptr) return false;
  // realloc has freed the old block (or it is `bigger`).
  static_cast<void>(buffer_.release());
  buffer_.reset(bigger);
  capacity_ = grown;
  return true;
}

bool HTTPConnection::Receive::nextChunk() {
  total_ += fill_;
  fill_ = 0;
  c_.receivedCount_.store(static_cast<int32_t>(total_));
  offerSnapshot();
  // The progress figure moved and a copy may be ready: the engine looks.
  c_.notifyWakeTarget();
  return reserveFor(static_cast<size_t>(total_) + kChunkSize);
}

void HTTPConnection::Receive::offerSnapshot() {
  std::lock_guard<std::mutex> lock(c_.snapshotLock_);
  if (!c_.snapshotRequested_) return;
  c_.snapshot_.reset(static_cast<char*>(std::malloc(static_cast<size_t>(total_) + 1)));
  if (c_.snapshot_) {
    std::memcpy(c_.snapshot_.get(), buffer_.get(), static_cast<size_t>(total_));
    c_.snapshotSize_ = static_cast<int32_t>(total_);
    c_.snapshotReady_ = true;
  }
  c_.snapshotRequested_ = false;
}

HTTPConnection::Receive::End HTTPConnection::Receive::tooLarge() {
  c_.log("(too large)");
  c_.eSock_.store(kResponseTooLarge);
  return End::kFailed;
}

HTTPConnection::Receive::End HTTPConnection::Receive::refused() {
  c_.log("(body refused)");
  c_.eSock_.store(kBodyRefused);
  return End::kFailed;
}

HTTPConnection::Receive::End HTTPConnection::Receive::streamRefused() {
  return c_.cancel_.load() || c_.stop_.load() ? End::kDone : refused();
}

void HTTPConnection::setResponseStream(ResponseStream* stream) {
  std::lock_guard<std::mutex> lock(streamLock_);
  stream_ = stream;
}

bool HTTPConnection::hasResponseStream() {
  std::lock_guard<std::mutex> lock(streamLock_);
  return stream_ != nullptr;
}

int HTTPConnection::streamHeader(const char* header, int32_t length) {
  std::lock_guard<std::mutex> lock(streamLock_);
  return stream_ ? stream_->header(header, length) : ResponseStream::kKeep;
}

// A stream taken away in mid-body (its Transfer was deleted) ends the
// receive like a refusal: the rest of the body has nowhere to go.
bool HTTPConnection::streamBytes(const char* data, size_t length) {
  std::lock_guard<std::mutex> lock(streamLock_);
  return stream_ != nullptr && stream_->body(data, length);
}
