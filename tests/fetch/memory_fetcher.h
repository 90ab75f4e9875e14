// A Fetcher that answers from memory, for engine tests in the quick loop: it
// serves files by path as a web server and the network client between them
// would (200, a 206 for a range, 404 for what it does not hold), and answers
// the next requests of a path with scripted faults first. It records every
// request it was asked.
//
// Owned by one test; outlives the Updater it is given. Main thread only: its
// fetches call their body sink from the thread that steps them.
#ifndef NORVANE_TESTS_FETCH_MEMORY_FETCHER_H_
#define NORVANE_TESTS_FETCH_MEMORY_FETCHER_H_

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/updater/engine/fetcher.h"

namespace fetch_test {

// How one request is answered instead of with the file.
struct Fault {
  enum Kind {
    kDrop,         // no response: the connection is gone (offline)
    kCut,          // the body ends after `bytes` of it (a short body, E408)
    kIgnoreRange,  // 200 and the whole file, whatever range was asked
    kWrongRange,   // a 206 for another range than the one asked (E409)
    kAnswer,       // this status and body in place of the file
  };
  Kind kind = kDrop;
  int64_t bytes = 0;
  int status = 200;
  std::string body;

  static Fault drop() { return of(kDrop); }
  static Fault cut(int64_t after) {
    Fault f = of(kCut);
    f.bytes = after;
    return f;
  }
  static Fault ignoreRange() { return of(kIgnoreRange); }
  static Fault wrongRange() { return of(kWrongRange); }
  static Fault answer(int status, std::string body) {
    Fault f = of(kAnswer);
    f.status = status;
    f.body = std::move(body);
    return f;
  }
  static Fault of(Kind kind) {
    Fault f;
    f.kind = kind;
    return f;
  }
};

struct Request {
  std::string host;
  int32_t port = 0;
  std::string path;  // as asked, the query included
  std::string proxyHost;
  int32_t proxyPort = 0;
  int64_t rangeStart = 0;  // set once the engine gave it
};

class MemoryFetcher final : public Fetcher {
 public:
  MemoryFetcher();
  ~MemoryFetcher() override;

  // The file at `path` ("/..."; a query is not part of it).
  void put(const std::string& path, std::string bytes);
  void remove(const std::string& path);
  // Every file below `root`, at "/" + its relative path.
  void putTree(const std::filesystem::path& root);
  const std::string* file(const std::string& path) const;
  // The next requests of `path` get these, in order, before the file again.
  void fail(const std::string& path, std::vector<Fault> faults);

  // What proxySetting() hands out: none until set.
  void setProxy(const std::string& server);

  const std::vector<std::shared_ptr<Request>>& requests() const { return requests_; }
  // The requests whose path starts with `prefix`.
  std::vector<Request> requestsOf(const std::string& prefix) const;
  int closes() const { return closes_; }

  platform::ProxySetting proxySetting() override { return proxy_; }
  std::unique_ptr<Fetch> get(const std::string& host, int32_t port, const std::string& path,
                             const std::string& proxyHost, int32_t proxyPort,
                             WakeSignal* wake) override;
  void closeConnection() override { ++closes_; }

 private:
  std::map<std::string, std::string> files_;
  std::map<std::string, std::deque<Fault>> faults_;
  platform::ProxySetting proxy_;
  std::vector<std::shared_ptr<Request>> requests_;
  int closes_ = 0;
};

}  // namespace fetch_test

#endif  // NORVANE_TESTS_FETCH_MEMORY_FETCHER_H_
