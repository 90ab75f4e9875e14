/*
 * Answers download requests from a map of files and a queue of scripted faults per path, with no
 * socket involved. Each get() records the request and builds a MemoryFetch, which takes its fault
 * at once but works out its answer only when stepped. The recorded request is shared with the
 * fetch, so a range start set later shows up in the record. Bodies go to the sink if one is set
 * and the answer is usable, and otherwise stay readable through getBody(). The sink and the range
 * start must be set before the second step.
 */
#include "tests/fetch/memory_fetcher.h"

#include <fstream>
#include <iterator>

#include "lib/core/wake_signal.h"

namespace fetch_test {

namespace {

// Without a '?', find() gives npos and substr() keeps the whole path.
std::string withoutQuery(const std::string& path) { return path.substr(0, path.find('?')); }

// One answer, made when the fetch is asked for and given on its second step,
// as a response would arrive after the request went out.
class MemoryFetch final : public Fetch {
 public:
  MemoryFetch(std::shared_ptr<Request> request, const std::string* file, std::deque<Fault>* faults,
              WakeSignal* wake)
      : request_(std::move(request)), wake_(wake) {
    // The fault is used up here, even if the fetch is never stepped, so faults follow the order of
    // the get() calls. The queue stays in the map once it is empty, hence the second check.
    if (faults != nullptr && !faults->empty()) {
      fault_ = faults->front();
      hasFault_ = true;
      faults->pop_front();
    }
    // A copy, so a later put() or remove() does not change an answer already under way.
    if (file != nullptr) file_ = *file;
    found_ = file != nullptr;
  }

  void setRangeStart(int64_t offset) override { request_->rangeStart = offset; }
  // Bodies here are the test's own: the bounds belong to the network client,
  // which the loopback tests hold to them.
  void setBounds(int64_t, uint32_t) override {}
  void setBodySink(BodySink* sink) override { sink_ = sink; }

  // The first step only notifies the wake signal, so a caller waiting on it comes back for the
  // second. Further steps return true without answering again, so the sink gets a body once.
  bool step() override {
    if (steps_++ == 0) {
      if (wake_ != nullptr) wake_->notify();
      return false;
    }
    if (!answered_) answer();
    return true;
  }
  bool isOffline() override { return offline_; }
  const char* getResponse() override { return answered_ && !offline_ ? header_.c_str() : nullptr; }
  int getStatusCode() override { return status_; }
  const char* getBody() override {
    if (failed_ || !answered_ || offline_) return nullptr;
    // A body that went to the sink reads as empty, not null, because null stands for a failed or
    // absent answer.
    return sunk_ ? "" : body_.c_str();
  }
  int getBodyLength() override {
    return failed_ || sunk_ || !answered_ ? 0 : static_cast<int>(body_.size());
  }
  // The full length even after a cut; getReceivedBodyBytes() tells how much of it arrived.
  int getContentLength() override { return static_cast<int>(body_.size()); }
  int getReceivedBodyBytes() override { return static_cast<int>(received_); }
  Transfer::RangeAnswer getRangeAnswer() override { return range_; }

 private:
  void answer() {
    answered_ = true;
    const int64_t start = request_->rangeStart;
    const Fault::Kind kind = hasFault_ ? fault_.kind : Fault::kAnswer;
    if (hasFault_ && kind == Fault::kDrop) {
      offline_ = true;
      return;
    }
    if (hasFault_ && kind == Fault::kAnswer) {
      status_ = fault_.status;
      body_ = fault_.body;
    } else if (!found_) {
      status_ = 404;
      body_ = "<html>404 Not Found</html>";
    } else if (start > 0 && kind != Fault::kIgnoreRange &&
               start < static_cast<int64_t>(file_.size())) {
      // A start at or past the end of the file does not come here: it gets a 200 with the whole
      // file, like an ignored range.
      status_ = 206;
      body_ = file_.substr(static_cast<size_t>(start));
    } else {
      status_ = 200;
      body_ = file_;
    }
    header_ = "HTTP/1.0 " + std::to_string(status_) + " \r\n\r\n";
    if (start > 0) {
      // Provisional: the check below turns every answer but a 200 or a proper 206 into a refusal,
      // a scripted 404 included.
      range_ = status_ == 200 ? Transfer::kRangeIgnored : Transfer::kRangeContinued;
      if (status_ != 200 && (status_ != 206 || kind == Fault::kWrongRange)) {
        // Another range, or no range at all: refused, and no body.
        range_ = Transfer::kRangeRefused;
        failed_ = true;
        return;
      }
    }
    size_t sent = body_.size();
    if (hasFault_ && kind == Fault::kCut) {
      // The cut counts from the start of this answer, not of the file, and cannot exceed the body.
      sent = std::min(sent, static_cast<size_t>(fault_.bytes));
      failed_ = true;
    }
    received_ = static_cast<int64_t>(sent);
    // Other statuses, such as a 404 page, never reach the sink and stay readable through
    // getBody().
    const bool streamed = status_ == 200 || (status_ == 206 && range_ == Transfer::kRangeContinued);
    if (sink_ == nullptr || !streamed) return;
    sunk_ = true;
    // The size of the whole file for a continued range: 1000 bytes asked from 400 give a body of
    // 600, and begin(400, 1000). A 200 begins at 0 with its own size, even when a range was asked.
    // A cut body still announces its full size and then writes fewer bytes.
    const int64_t total = static_cast<int64_t>(start + body_.size());
    if (!sink_->begin(status_ == 206 ? start : 0, status_ == 206 ? total : body_.size()) ||
        !sink_->write(body_.data(), sent)) {
      failed_ = true;  // E410
    }
  }

  std::shared_ptr<Request> request_;
  WakeSignal* wake_;
  BodySink* sink_ = nullptr;
  Fault fault_;
  bool hasFault_ = false;
  std::string file_;
  bool found_ = false;
  int steps_ = 0;
  bool answered_ = false;
  bool offline_ = false;
  bool failed_ = false;
  bool sunk_ = false;
  int status_ = 0;
  std::string header_;
  std::string body_;
  int64_t received_ = 0;
  Transfer::RangeAnswer range_ = Transfer::kRangeNotAsked;
};

}  // namespace

MemoryFetcher::MemoryFetcher() = default;
MemoryFetcher::~MemoryFetcher() = default;

void MemoryFetcher::put(const std::string& path, std::string bytes) {
  files_[path] = std::move(bytes);
}

void MemoryFetcher::remove(const std::string& path) { files_.erase(path); }

void MemoryFetcher::putTree(const std::filesystem::path& root) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // generic_string() gives forward slashes on every platform, matching request paths.
    put("/" + std::filesystem::relative(entry.path(), root).generic_string(),
        std::string(std::istreambuf_iterator<char>(in), {}));
  }
}

const std::string* MemoryFetcher::file(const std::string& path) const {
  const auto at = files_.find(path);
  return at == files_.end() ? nullptr : &at->second;
}

void MemoryFetcher::fail(const std::string& path, std::vector<Fault> faults) {
  // Appended after faults still waiting for this path. The key must carry no query, since get()
  // looks it up without one.
  for (Fault& f : faults) faults_[path].push_back(std::move(f));
}

void MemoryFetcher::setProxy(const std::string& server) {
  proxy_.enabled = true;
  proxy_.hasServer = true;
  proxy_.server = server;
}

std::vector<Request> MemoryFetcher::requestsOf(const std::string& prefix) const {
  std::vector<Request> found;
  for (const auto& r : requests_) {
    // A prefix match, so "/v.txt" also finds "/v.txt.manifest" and any query. The results are
    // copies and miss a range start set afterwards.
    if (r->path.rfind(prefix, 0) == 0) found.push_back(*r);
  }
  return found;
}

std::unique_ptr<Fetch> MemoryFetcher::get(const std::string& host, int32_t port,
                                          const std::string& path, const std::string& proxyHost,
                                          int32_t proxyPort, WakeSignal* wake) {
  auto request = std::make_shared<Request>(Request{host, port, path, proxyHost, proxyPort, 0});
  requests_.push_back(request);
  const std::string plain = withoutQuery(path);
  const auto faults = faults_.find(plain);
  return std::make_unique<MemoryFetch>(request, file(plain),
                                       faults == faults_.end() ? nullptr : &faults->second, wake);
}

}  // namespace fetch_test
