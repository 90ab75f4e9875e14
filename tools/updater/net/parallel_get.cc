#include "tools/updater/net/parallel_get.h"

#include <algorithm>
#include <cstring>

#include "lib/platform/system.h"
#include "tools/updater/net/http_connection.h"
#include "tools/updater/net/http_response.h"
#include "tools/updater/net/net_settings.h"
#include "tools/updater/net/rate_limit.h"

namespace {

// What a response may hold beside the body asked for: its header block.
constexpr int64_t kHeaderRoom = 64 * 1024;
// The rate a job must keep up on average, past its first minute: a real slow link.
constexpr uint64_t kSlowLinkBytesPerSecond = 16 * 1024;
// The owner looks again this often while it waits on the connections' signal,
// for what only it measures (the connect window, the deadlines).
constexpr uint32_t kLookMs = 100;

}  // namespace

// One connection and the job it runs. The ResponseStream half is called on
// the connection's worker thread while the response comes in; everything
// else is the owner's. What the worker writes (verdict, body) is read by the
// owner only once the connection's public state says the receive is over.
class ParallelGet::Slot final : public ResponseStream {
 public:
  enum Phase { kIdle, kConnecting, kSent };

  explicit Slot(std::atomic<uint64_t>* bodyBytes) : bodyBytes_(bodyBytes) {}

  ~Slot() { drop(); }

  // Gives the connection back to its worker to stop; the worker no longer
  // calls the stream or the signal once this returns.
  void drop() {
    if (connection == nullptr) return;
    connection->setWakeTarget(nullptr);
    connection->setResponseStream(nullptr);
    connection->cancelReceive();
    HTTPConnection::destroyConnection(connection);
    connection = nullptr;
  }

  // Ready for the next job: nothing of the last one is left.
  void begin(size_t id, GetJob job, uint32_t deadline) {
    jobId = id;
    this->job = std::move(job);
    phase = kConnecting;
    startTick = platform::TickCount();
    deadlineMs = deadline;
    headerSeen_ = false;
    streaming_ = false;
    verdict_.clear();
    body_.clear();
    contentLength_ = -1;
    expected_ = this->job.first >= 0 ? this->job.last - this->job.first + 1 : -1;
    if (expected_ > 0) body_.reserve(static_cast<size_t>(expected_));
  }

  int64_t responseLimit() const {
    return kHeaderRoom + (expected_ >= 0 ? expected_ : static_cast<int64_t>(job.maxBytes));
  }

  HeaderAnswer header(const char* data, int32_t length) override {
    ResponseHeader h;
    parseResponseHeader(data, length, &h);
    headerSeen_ = true;
    contentLength_ = h.contentLength;
    if (job.first >= 0) {
      ContentRange r;
      if (h.statusCode != 206) return refuse("HTTP " + std::to_string(h.statusCode));
      if (findContentRange(data, length, &r) != 1 || r.first != job.first || r.last != job.last) {
        return refuse("Content-Range is not the range asked for");
      }
      if (h.contentLength >= 0 && h.contentLength != expected_) {
        return refuse("Content-Length is not the range's length");
      }
    } else {
      if (h.statusCode != 200) return refuse("HTTP " + std::to_string(h.statusCode));
      if (h.contentLength > static_cast<int64_t>(job.maxBytes)) return refuse("file too large");
      if (h.contentLength > 0) body_.reserve(static_cast<size_t>(h.contentLength));
    }
    streaming_ = true;
    return kStream;
  }

  bool body(const char* data, size_t length) override {
    const size_t cap = expected_ >= 0 ? static_cast<size_t>(expected_) : job.maxBytes;
    if (length > cap - body_.size()) {
      verdict_ = expected_ >= 0 ? "body longer than the range" : "file too large";
      return false;
    }
    body_.append(data, length);
    bodyBytes_->fetch_add(length, std::memory_order_relaxed);
    return true;
  }

  // Once the receive is over: why the response is not the job's, or empty.
  std::string judge() const {
    if (!verdict_.empty()) return verdict_;
    if (!headerSeen_ || !streaming_) return "no response header";
    if (expected_ >= 0 && static_cast<int64_t>(body_.size()) != expected_) {
      return "body shorter than the range";
    }
    if (contentLength_ >= 0 && static_cast<int64_t>(body_.size()) != contentLength_) {
      return "body shorter than Content-Length";
    }
    return std::string();
  }
  // Why the worker refused the response, if it did.
  const std::string& verdict() const { return verdict_; }
  std::string takeBody() { return std::move(body_); }

  HTTPConnection* connection = nullptr;
  Phase phase = kIdle;
  size_t jobId = 0;
  GetJob job;
  uint32_t startTick = 0;
  uint32_t deadlineMs = 0;

 private:
  HeaderAnswer refuse(std::string why) {
    verdict_ = std::move(why);
    return kRefuse;
  }

  std::atomic<uint64_t>* const bodyBytes_;
  // Written by the worker during a receive.
  bool headerSeen_ = false;
  bool streaming_ = false;
  std::string verdict_;
  std::string body_;
  int64_t contentLength_ = -1;
  int64_t expected_ = -1;  // a range's length; -1 for a whole file
};

ParallelGet::ParallelGet(std::string host, int port, std::string proxyHost, int proxyPort,
                         int connections)
    : host_(std::move(host)),
      proxyHost_(std::move(proxyHost)),
      port_(port),
      proxyPort_(proxyHost_.empty() ? 0 : proxyPort) {
  for (int i = 0; i < std::max(1, connections); ++i) {
    slots_.push_back(std::make_unique<Slot>(&bodyBytes_));
  }
  driver_ = std::thread([this] { drive(); });
}

ParallelGet::~ParallelGet() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    stop_ = true;
  }
  wake_.notify();
  driver_.join();
}

size_t ParallelGet::submit(GetJob job) {
  thread_.check();
  const size_t id = nextJob_++;
  {
    std::lock_guard<std::mutex> lock(lock_);
    queued_.emplace_back(id, std::move(job));
  }
  wake_.notify();
  return id;
}

void ParallelGet::cancel() {
  cancelled_.store(true);
  wake_.notify();
  std::lock_guard<std::mutex> lock(lock_);
  doneChanged_.notify_all();
}

uint32_t ParallelGet::deadlineMs(uint64_t bytes) const {
  uint64_t rate = kSlowLinkBytesPerSecond;
  if (const uint64_t cap = receiveRateLimit(); cap > 0) {
    // Every connection may be running at once, each with its share of the cap.
    rate = std::min(rate, std::max<uint64_t>(1, cap / slots_.size() / 2));
  }
  const uint64_t ms = netSettings().metadataDeadlineMs + bytes * 1000 / rate;
  return static_cast<uint32_t>(std::min<uint64_t>(ms, UINT32_MAX / 2));
}

void ParallelGet::finished(Done done) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    --running_;
    done_.push_back(std::move(done));
  }
  doneChanged_.notify_all();
}

void ParallelGet::startNext(Slot& slot) {
  std::pair<size_t, GetJob> next;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (queued_.empty()) return;
    next = std::move(queued_.front());
    queued_.pop_front();
    ++running_;
  }
  const uint64_t size = next.second.first >= 0
                            ? static_cast<uint64_t>(next.second.last - next.second.first + 1)
                            : next.second.maxBytes;
  slot.begin(next.first, std::move(next.second), deadlineMs(size));
  if (slot.connection == nullptr) {
    slot.connection = HTTPConnection::createConnection(host_.c_str(), port_, proxyHost_.c_str(),
                                                       proxyPort_);
    if (slot.connection != nullptr) slot.connection->setWakeTarget(&wake_);
  }
  if (slot.connection == nullptr) {
    slot.phase = Slot::kIdle;
    finished(Done{slot.jobId, false, {}, "no connection could be made"});
    return;
  }
  slot.connection->connect();
}

void ParallelGet::pump() {
  const NetSettings& settings = netSettings();
  for (auto& owned : slots_) {
    Slot& slot = *owned;
    if (slot.phase == Slot::kIdle) {
      startNext(slot);
      if (slot.phase == Slot::kIdle) continue;
    }
    const uint32_t now = platform::TickCount();
    HTTPConnection* c = slot.connection;
    const int state = c->getState();
    auto finish = [&](bool ok, std::string failure, bool keepConnection) {
      Done d{slot.jobId, ok, ok ? slot.takeBody() : std::string(), std::move(failure)};
      slot.phase = Slot::kIdle;
      // A connection whose worker may still be busy (in a blocking connect,
      // in a receive) goes; the next job makes a new one.
      if (!keepConnection) slot.drop();
      finished(std::move(d));
    };
    if (slot.phase == Slot::kConnecting) {
      if (state == STATE_CONNECTED) {
        c->setResponseStream(&slot);
        c->setResponseLimit(slot.responseLimit());
        const char* request = slot.job.first >= 0
                                  ? c->buildRangeGetHeader(slot.job.path.c_str(), slot.job.first,
                                                           slot.job.last)
                                  : c->buildGetHeader(slot.job.path.c_str());
        if (request == nullptr) {
          finish(false, "request too long", false);
          continue;
        }
        c->send(request, static_cast<int>(std::strlen(request)));
        requests_.fetch_add(1, std::memory_order_relaxed);
        slot.phase = Slot::kSent;
      } else if (state == STATE_CONNECTING) {
        if ((now - slot.startTick) / 1000 > settings.connectWindowSeconds) {
          finish(false, "not connected in time", false);
        }
      } else {
        const char* error = c->getError();
        finish(false, error ? error : "cannot connect", true);
      }
      continue;
    }
    // The request is out.
    if (state == STATE_RECEIVED) {
      MallocBuffer header;
      int length = 0;
      c->receive(&header, &length);
      HTTPConnection::releaseResponse(std::move(header));
      c->setResponseStream(nullptr);
      std::string failure = slot.judge();
      const bool ok = failure.empty();
      finish(ok, std::move(failure), true);
    } else if (state == STATE_SENDING || state == STATE_RECEIVING ||
               state == STATE_DISCONNECTING) {
      if (now - slot.startTick > slot.deadlineMs) finish(false, "deadline passed", false);
    } else {
      c->setResponseStream(nullptr);
      const char* error = c->getError();
      std::string failure = !slot.verdict().empty() ? slot.verdict()
                            : error                 ? std::string(error)
                                                    : std::string("receiving failed");
      finish(false, std::move(failure), true);
    }
  }
}

void ParallelGet::drive() {
  for (;;) {
    const uint64_t seen = wake_.generation();
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (stop_) break;
    }
    if (cancelled_.load()) {
      for (auto& slot : slots_) {
        slot->drop();
        slot->phase = Slot::kIdle;
      }
      {
        std::lock_guard<std::mutex> lock(lock_);
        queued_.clear();
        running_ = 0;
      }
      doneChanged_.notify_all();
    } else {
      pump();
    }
    wake_.waitFor(seen, kLookMs);
  }
  for (auto& slot : slots_) slot->drop();
}

bool ParallelGet::next(Done* out) {
  thread_.check();
  std::unique_lock<std::mutex> lock(lock_);
  doneChanged_.wait(lock, [&] {
    return cancelled_.load() || !done_.empty() || (queued_.empty() && running_ == 0);
  });
  if (cancelled_.load() || done_.empty()) return false;
  *out = std::move(done_.front());
  done_.pop_front();
  return true;
}
