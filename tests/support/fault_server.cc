/*
 * Answers HTTP/1.0 requests on loopback, one response per connection, and lets a test's policy
 * spoil a chosen response. LoopbackAcceptor runs Serve on a thread for each connection: it reads
 * the head, parses it, logs the request and asks the policy for a Fault, then builds the headers
 * and hands a slice of the file to SendBody. The request log, the per-request byte counts and the
 * policy share mutex_. Files, rate and range setting are read without it, so they must be in place
 * before Start.
 */
#include "tests/support/fault_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "tests/support/loopback.h"

namespace test_support {

namespace {

constexpr int kReadTimeoutMs = 5000;

using Clock = std::chrono::steady_clock;

// The request head up to its blank line; empty when none came in time.
std::string ReadHead(int fd, const std::atomic<bool>& stop) {
  std::string got;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
  // ReceiveSome comes back after 20 ms even when nothing arrived, so a silent client cannot keep
  // this loop from noticing stop or the deadline.
  while (!stop.load() && Clock::now() < deadline) {
    const size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) return got.substr(0, end + 4);
    if (!ReceiveSome(fd, &got)) break;
  }
  return std::string();
}

// The header's value, matched without regard to case; empty when absent.
std::string HeaderValue(const std::string& head, const std::string& name) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The leading newline ties the name to the start of a line: "Range" does not match inside
  // "If-Range:". The lowered copy is as long as head, so an offset found in it also holds in head.
  std::string key = "\n" + name + ":";
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const size_t at = lower.find(key);
  if (at == std::string::npos) return std::string();
  size_t from = at + key.size();
  while (from < head.size() && head[from] == ' ') ++from;
  const size_t to = head.find_first_of("\r\n", from);
  return head.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

FaultRequest Parse(const std::string& head) {
  FaultRequest r;
  r.head = head;
  const size_t sp = head.find(' ');
  if (sp != std::string::npos) {
    // "GET /r/p.gar?v=1 HTTP/1.0" gives the path "/r/p.gar".
    const size_t end = head.find_first_of(" ?\r", sp + 1);
    r.path = head.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1);
  }
  const std::string range = HeaderValue(head, "Range");
  // Takes only the open form: "bytes=100-" gives 100, as strtoll must stop exactly at the final
  // dash. "bytes=0-99" leaves rangeStart at -1 and is answered like a request without a range.
  if (range.rfind("bytes=", 0) == 0 && range.size() > 6 && range.back() == '-') {
    char* end = nullptr;
    const long long n = std::strtoll(range.c_str() + 6, &end, 10);
    if (end == range.c_str() + range.size() - 1 && n >= 0) r.rangeStart = n;
  }
  return r;
}

std::string Head(int status, const char* reason, int64_t length, const std::string& range) {
  std::string h = "HTTP/1.0 " + std::to_string(status) + " " + reason +
                  "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                  std::to_string(length) + "\r\n";
  if (!range.empty()) h += "Content-Range: " + range + "\r\n";
  return h + "\r\n";
}

}  // namespace

FaultServer::FaultServer() = default;

FaultServer::~FaultServer() { Stop(); }

void FaultServer::AddFile(const std::string& path, std::string bytes) {
  files_[path] = std::move(bytes);
}

void FaultServer::SetPolicy(Policy policy) {
  // Serve holds this mutex while it runs the policy, so a policy must not call SetPolicy, Requests
  // or bodyBytesSentFrom: it would wait for itself.
  std::lock_guard<std::mutex> lock(mutex_);
  policy_ = std::move(policy);
}

void FaultServer::SetHonourRange(bool honour) { honourRange_ = honour; }

void FaultServer::SetRate(int64_t bytesPerSecond) { rate_ = bytesPerSecond; }

std::string FaultServer::hostPort() const { return address() + ":" + std::to_string(port()); }

bool FaultServer::Start(std::string* error) {
  // The log and the counters are not cleared, so after a restart request numbers carry on from the
  // earlier run.
  return acceptor_.Start([this](int fd) { Serve(fd); }, error);
}

void FaultServer::Stop() { acceptor_.Stop(); }

std::vector<FaultRequest> FaultServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

int64_t FaultServer::bodyBytesSentFrom(int first) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t sum = 0;
  for (size_t i = static_cast<size_t>(std::max(0, first)); i < sentFor_.size(); ++i)
    sum += sentFor_[i];
  return sum;
}

// Sends body[from, to), paced to rate_ when one is set; counts what the
// socket took.
bool FaultServer::SendBody(int fd, int index, const std::string& body, size_t from, size_t to) {
  // A paced body goes out in pieces of a hundredth of a second's worth, at least 1024 bytes: 10000
  // at a rate of 1000000, 1024 at 50000.
  const size_t piece = rate_ > 0 ? std::max<size_t>(1024, static_cast<size_t>(rate_ / 100))
                                 : size_t{64} << 10;
  const auto start = Clock::now();
  size_t sent = 0;
  for (size_t at = from; at < to;) {
    const size_t n = std::min(piece, to - at);
    if (!SendAll(fd, body.data() + at, n, acceptor_.stopping())) return false;
    bodyBytes_ += static_cast<int64_t>(n);
    {
      // Needed even though each connection writes its own slot: a new request's push_back may move
      // the whole vector.
      std::lock_guard<std::mutex> lock(mutex_);
      sentFor_[static_cast<size_t>(index)] += static_cast<int64_t>(n);
    }
    at += n;
    sent += n;
    if (rate_ > 0) {
      // Due times count from the start of the body, not from the last piece, so rounding and late
      // wake-ups do not add up. At 1000000 bytes per second, 30000 sent bytes are due at 30 ms.
      const auto due = start + std::chrono::microseconds(static_cast<int64_t>(sent) * 1000000 /
                                                         rate_);
      const auto now = Clock::now();
      if (due > now &&
          !acceptor_.Pause(static_cast<int>(
              std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count())))
        return false;
    }
  }
  return true;
}

void FaultServer::Serve(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string head = ReadHead(fd, acceptor_.stopping());
  // A connection without a complete head is not logged and uses up no request number.
  if (head.empty()) {
    close(fd);
    return;
  }
  FaultRequest request = Parse(head);
  Fault fault;
  {
    // Number, log entry, byte counter and policy call form one step under the lock, so index
    // matches the position in both vectors and policies see requests in log order.
    std::lock_guard<std::mutex> lock(mutex_);
    request.index = static_cast<int>(requests_.size());
    requests_.push_back(request);
    sentFor_.push_back(0);
    if (policy_) fault = policy_(request);
  }
  // Handled before the file lookup, so it works for any path. With no Content-Length the client
  // can only take the close as the end.
  if (fault.kind == Fault::kEndless) {
    const std::string h = "HTTP/1.0 " + std::to_string(fault.status) + " Endless\r\n\r\n";
    const std::string piece(size_t{64} << 10, 'x');
    for (bool open = SendAll(fd, h.data(), h.size(), acceptor_.stopping()); open;) {
      open = SendAll(fd, piece.data(), piece.size(), acceptor_.stopping());
      if (open) bodyBytes_ += static_cast<int64_t>(piece.size());
    }
    close(fd);
    return;
  }
  const auto file = files_.find(request.path);
  if (fault.kind == Fault::kStatus || file == files_.end()) {
    // An unknown path gets 404 even when the policy chose another status.
    const int status = file == files_.end() ? 404 : fault.status;
    const std::string h = Head(status, "Fault", 0, "");
    SendAll(fd, h.data(), h.size(), acceptor_.stopping());
    close(fd);
    return;
  }
  const std::string& body = file->second;
  const int64_t size = static_cast<int64_t>(body.size());
  const bool ranged = honourRange_ && request.rangeStart >= 0;
  // A start equal to the size is already out of range: 100 for a file of 100 bytes gets 416,
  // whatever cut the policy asked for.
  if (ranged && request.rangeStart >= size) {
    const std::string h = Head(416, "Range Not Satisfiable", 0, "bytes */" + std::to_string(size));
    SendAll(fd, h.data(), h.size(), acceptor_.stopping());
    close(fd);
    return;
  }
  int64_t start = ranged ? request.rangeStart : 0;
  std::string header;
  if (fault.kind == Fault::kWrongContentRange) {
    // Asked for 100 of 1000 bytes, it sends "bytes 101-999/1000" and 899 bytes from 101 on:
    // headers and body agree with each other, but not with the request.
    start = std::min(start + 1, size);
    header = Head(206, "Partial Content", size - start,
                  "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" +
                      std::to_string(size));
  } else if (ranged) {
    header = Head(206, "Partial Content", size - start,
                  "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" +
                      std::to_string(size));
  } else {
    header = Head(200, "OK", size, "");
  }
  int64_t end = size;
  const bool cut = fault.kind == Fault::kDieAt || fault.kind == Fault::kResetAt ||
                   fault.kind == Fault::kStallAt;
  // The offset counts from the first byte sent, not from the start of the file: start 100 and
  // offset 50 end at 150. The header still promises the full length, which is how the client can
  // tell that the body is short.
  if (cut) end = std::min(size, start + std::max<int64_t>(0, fault.offset));
  bool open =
      SendAll(fd, header.data(), header.size(), acceptor_.stopping()) &&
      SendBody(fd, request.index, body, static_cast<size_t>(start), static_cast<size_t>(end));
  if (open && fault.kind == Fault::kStallAt) {
    while (acceptor_.Pause(20)) {
    }
  }
  if (fault.kind == Fault::kResetAt) {
    // A zero linger time makes close drop unsent data and send a reset, so the client may receive
    // fewer bytes than were counted.
    const linger abortive{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  } else {
    shutdown(fd, SHUT_WR);
  }
  close(fd);
}

}  // namespace test_support
