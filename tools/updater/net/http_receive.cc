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

// The chunks of a response lie one after the other in one buffer that grows
// by doubling: realloc moves large blocks by remapping their pages, so the
// bytes are neither copied to join the chunks nor touched twice by the
// kernel. What the caller and the log see (counts per chunk, snapshots,
// the NUL-terminated result) is that of a chain of chunks.
//
// With a response stream, the header is looked for as the bytes arrive;
// once the stream takes the body, the body goes to it as it comes and the
// buffer keeps only the header block, which is the response handed out.
int HTTPConnection::receiveData(MallocBuffer* data, int* length) {
  log("<HTTPConnection::receiveData");
  data->reset();
  *length = 0;
  receivedCount_.store(0);
  cancel_.store(false);
  clearSnapshot();

  const NetSettings& s = netSettings();
  const int64_t limit = std::min<int64_t>(s.maxResponseBytes, INT32_MAX - 1);
  MallocBuffer buffer;
  size_t capacity = 0;
  {
    Module& m = module();
    std::lock_guard<std::mutex> lock(m.bufferLock);
    buffer = std::move(m.spare);
    capacity = m.spareCapacity;
    m.spareCapacity = 0;
  }
  int64_t total = 0;  // bytes in completed chunks
  int32_t fill = 0;   // bytes in the current chunk, which starts at `total`
  uint32_t lastByte = platform::TickCount();
  ReceiveRate rate(s.lowRateWindowMs, s.lowRateMinBytes, lastByte);
  bool headerPending = hasResponseStream();  // a stream waits for the header
  int64_t scanned = 0;                       // bytes searched for the header's end

  // Room for `need` bytes and the final NUL.
  auto reserveFor = [&](size_t need) -> bool {
    ++need;
    if (need <= capacity) return true;
    const size_t grown = std::max(need, capacity * 2);
    char* bigger = static_cast<char*>(std::realloc(buffer.get(), grown));
    if (bigger == nullptr) return false;
    // realloc has freed the old block (or it is `bigger`).
    static_cast<void>(buffer.release());
    buffer.reset(bigger);
    capacity = grown;
    return true;
  };
  auto reserve = [&] { return reserveFor(static_cast<size_t>(total) + kChunkSize); };
  auto tooLarge = [&] {
    log("(too large)");
    eSock_.store(kResponseTooLarge);
    return -1;
  };
  auto refused = [&] {
    log("(body refused)");
    eSock_.store(kBodyRefused);
    return -1;
  };
  auto complete = [&] {
    total += fill;
    fill = 0;
    receivedCount_.store(static_cast<int32_t>(total));
    {
      std::lock_guard<std::mutex> lock(snapshotLock_);
      if (snapshotRequested_) {
        snapshot_.reset(static_cast<char*>(std::malloc(static_cast<size_t>(total) + 1)));
        if (snapshot_) {
          std::memcpy(snapshot_.get(), buffer.get(), static_cast<size_t>(total));
          snapshotSize_ = static_cast<int32_t>(total);
          snapshotReady_ = true;
        }
        snapshotRequested_ = false;
      }
    }
    // The progress figure moved and a copy may be ready: the engine looks.
    notifyWakeTarget();
  };
  // After a would-block receive: 0 to receive again, 1 when the receive ends
  // here (cancelled or stopped), -1 when it failed (time-out).
  auto waitForMore = [&](int error) -> int {
    lastSocketError_ = error;
    // Stopping the connection ends the receive like a cancel, so that
    // shutdown never waits for a server that keeps sending.
    if (cancel_.load() || stop_.load()) return 1;
    const uint32_t now = platform::TickCount();
    if (now - lastByte >= s.receiveIdleTimeoutMs || rate.tooSlow(now)) {
      log("(timeout)");
      eSock_.store(kReceiveTimeout);
      return -1;
    }
    // At most receivePollMs, but over as soon as the next bytes arrive.
    platform::SocketWaitReadable(socket_, static_cast<int>(s.receivePollMs));
    return 0;
  };
  auto receiveInto = [&](char* at, int room, int* error) {
    // The player's bandwidth cap; stopped while waiting, the receive ends as
    // at the end of the stream, which a cancel or stop then explains.
    const int allowed = receiveAllowance(room, [&] { return cancel_.load() || stop_.load(); });
    if (allowed == 0) {
      *error = 0;
      return 0;
    }
    int n;
    {
      std::lock_guard<std::mutex> lock(socketLock());
      platform::SocketClearLastError();
      n = platform::SocketReceive(socket_, at, allowed);
      *error = platform::SocketLastError();
    }
    returnAllowance(allowed, n);
    return n;
  };

  // A stream that takes no more: refused, unless the receive was cancelled
  // first (a Transfer deleted in mid-body takes its stream away after
  // cancelling), which ends it like any cancel.
  auto streamRefused = [&] { return cancel_.load() || stop_.load() ? 1 : refused(); };
  // The body goes to the stream from here on: `kept` header bytes stay.
  auto streamBody = [&](int32_t kept) -> int {
    int64_t received = total + fill;
    const int32_t early = static_cast<int32_t>(received - kept);
    bool ended = false;  // cancelled while the stream took no more
    if (early > 0 && !streamBytes(buffer.get() + kept, static_cast<size_t>(early))) {
      if (streamRefused() < 0) return -1;
      ended = true;
    }
    total = kept;
    fill = 0;
    if (!reserveFor(static_cast<size_t>(kept) + kChunkSize)) return tooLarge();
    receivedCount_.store(static_cast<int32_t>(received));
    notifyWakeTarget();
    while (!ended) {
      int error;
      const int n = receiveInto(buffer.get() + kept, kChunkSize, &error);
      if (n > 0) {
        lastByte = platform::TickCount();
        rate.add(lastByte, static_cast<size_t>(n));
        const int64_t before = received;
        received += n;
        if (received > limit) return tooLarge();
        if (!streamBytes(buffer.get() + kept, static_cast<size_t>(n))) {
          if (streamRefused() < 0) return -1;
          break;
        }
        receivedCount_.store(static_cast<int32_t>(received));
        if (before / kChunkSize != received / kChunkSize) notifyWakeTarget();
        continue;
      }
      if (n == 0 || (n < 0 && error == 0)) break;
      if (platform::SocketWouldBlock(error)) {
        const int next = waitForMore(error);
        if (next < 0) return -1;
        if (next > 0) break;
        continue;
      }
      lastSocketError_ = error;
      if (platform::SocketMessageTooLarge(error)) {
        log("size error");
        continue;
      }
      log("(bad error)");
      return -1;
    }
    net_log::linef(id(), "(received total: %i+1)", static_cast<int>(received));
    receivedCount_.store(static_cast<int32_t>(received));
    return 0;
  };

  if (!reserve()) return tooLarge();
  bool streamed = false;
  for (;;) {
    int error;
    const int n = receiveInto(buffer.get() + total + fill, kChunkSize - fill, &error);
    if (n > 0) {
      fill += n;
      lastByte = platform::TickCount();
      rate.add(lastByte, static_cast<size_t>(n));
      if (total + fill > limit) return tooLarge();
      if (headerPending) {
        // As findBody reads the response: the search ends at a NUL.
        const int64_t from = std::max<int64_t>(0, scanned - 3);
        const int64_t fresh = total + fill - scanned;
        const bool nul = std::memchr(buffer.get() + scanned, '\0', static_cast<size_t>(fresh));
        const int32_t at =
            findHeaderEnd(buffer.get() + from, static_cast<int32_t>(total + fill - from));
        scanned = total + fill;
        if (at < 0 && nul) headerPending = false;
        if (at >= 0) {
          headerPending = false;
          const int32_t kept = static_cast<int32_t>(from + at + 4);
          const int answer = streamHeader(buffer.get(), kept);
          if (answer == ResponseStream::kRefuse) return refused();
          if (answer == ResponseStream::kStream) {
            if (streamBody(kept) < 0) return -1;
            streamed = true;
            break;
          }
        }
      }
      if (fill == kChunkSize) {
        complete();
        if (!reserve()) return tooLarge();
      }
      continue;
    }
    if (n == 0 || (n < 0 && error == 0)) {
      if (fill == 0) break;
      complete();
      if (!reserve()) return tooLarge();
      continue;
    }
    lastSocketError_ = error;
    if (platform::SocketWouldBlock(error)) {
      const int next = waitForMore(error);
      if (next < 0) return -1;
      if (next > 0) break;
      continue;
    }
    if (platform::SocketMessageTooLarge(error)) {
      log("size error");
      complete();
      if (!reserve()) return tooLarge();
      continue;
    }
    log("(bad error)");
    return -1;
  }
  total += fill;
  if (!streamed) {
    receivedCount_.store(static_cast<int32_t>(total));
    net_log::linef(id(), "(received total: %i+1)", static_cast<int>(total));
  }
  // The buffer keeps its capacity, so that it can serve the next response.
  buffer.get()[total] = '\0';
  {
    Module& m = module();
    std::lock_guard<std::mutex> lock(m.bufferLock);
    m.handedOut = buffer.get();
    m.handedOutCapacity = capacity;
  }
  *data = std::move(buffer);
  *length = static_cast<int>(total);
  return static_cast<int>(total);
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
