// An HTTP/1.0 file server on loopback that misbehaves when told to: for each
// response a test picks what goes wrong (the server dies part-way through the
// body, stalls there, answers with a Content-Range that does not match the
// request, or answers with another status). It honours `Range: bytes=N-`
// unless told not to, and can pace its bodies so that a client is caught in
// the middle of a download. It counts what it sends, so a test can tell how
// much a client fetched again.
//
//   test_support::FaultServer server;
//   server.AddFile("/r/p.gar", bytes);
//   server.SetPolicy([](const test_support::FaultRequest& r) {
//     return r.index == 0 ? test_support::Fault::DieAt(1000) : test_support::Fault();
//   });
//   NORVANE_START_OR_SKIP(server);
//
// Owned by one test. AddFile, SetHonourRange and SetRate before Start,
// SetPolicy at any time (a new policy decides the responses that follow); Start/Stop/destructor from the owning thread; the counters and the
// request log from any thread. The policy runs on the connection threads, one
// call at a time. Stop (and the destructor) end every connection, also a
// stalled one, and join their threads.
#ifndef NORVANE_TESTS_SUPPORT_FAULT_SERVER_H_
#define NORVANE_TESTS_SUPPORT_FAULT_SERVER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/nginx_server.h"  // NORVANE_START_OR_SKIP

namespace test_support {

// What one response does.
struct Fault {
  enum Kind {
    kNone,               // the response, whole
    kDieAt,              // `offset` body bytes, then an orderly close (FIN)
    kResetAt,            // `offset` body bytes, then an abortive close (RST)
    kStallAt,            // `offset` body bytes, then silence until Stop
    kWrongContentRange,  // 206 whose Content-Range starts one byte past the asked start
    kStatus,             // `status` with an empty body
    kEndless,            // `status` without a length, then bytes until the peer goes (any path)
  };
  Kind kind = kNone;
  int64_t offset = 0;
  int status = 0;

  static Fault DieAt(int64_t n) { return {kDieAt, n, 0}; }
  static Fault ResetAt(int64_t n) { return {kResetAt, n, 0}; }
  static Fault StallAt(int64_t n) { return {kStallAt, n, 0}; }
  static Fault WrongContentRange() { return {kWrongContentRange, 0, 0}; }
  static Fault Status(int code) { return {kStatus, 0, code}; }
  static Fault Endless(int code = 200) { return {kEndless, 0, code}; }
};

// A request as the policy and the log see it.
struct FaultRequest {
  int index = 0;            // 0 for the first request the server read
  std::string head;         // request line and headers as received
  std::string path;         // from the request line, query cut off
  int64_t rangeStart = -1;  // N of "Range: bytes=N-"; -1 without one
};

class FaultServer {
 public:
  using Policy = std::function<Fault(const FaultRequest&)>;

  FaultServer();
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  // Serves `bytes` under `path` ("/dir/name"); other paths get 404.
  void AddFile(const std::string& path, std::string bytes);
  // Decides each response from now on; without one every response is whole.
  void SetPolicy(Policy policy);
  // False: a Range header is ignored and the whole body sent with 200.
  void SetHonourRange(bool honour);
  // Body bytes per second of each response; 0 (the default) sends at once.
  void SetRate(int64_t bytesPerSecond);

  bool Start(std::string* error);
  void Stop();

  const std::string& address() const { return acceptor_.address(); }
  int port() const { return acceptor_.port(); }
  // "address:port", as a version file's URL names a server.
  std::string hostPort() const;

  // Body bytes written to the sockets so far, over all responses.
  int64_t bodyBytesSent() const { return bodyBytes_.load(); }
  // Body bytes written in answer to the requests from number `first` on
  // (FaultRequest::index), so a figure for one run leaves out what an earlier
  // run's response still sent after its client was gone.
  int64_t bodyBytesSentFrom(int first) const;
  // Every request read so far, in order.
  std::vector<FaultRequest> Requests() const;

 private:
  void Serve(int fd);
  bool SendBody(int fd, int index, const std::string& body, size_t from, size_t to);

  std::map<std::string, std::string> files_;
  Policy policy_;
  bool honourRange_ = true;
  int64_t rate_ = 0;
  std::atomic<int64_t> bodyBytes_{0};
  mutable std::mutex mutex_;  // guards requests_, sentFor_ and policy calls
  std::vector<FaultRequest> requests_;
  std::vector<int64_t> sentFor_;  // body bytes by request index
  // Last: its threads use the members above.
  LoopbackAcceptor acceptor_;
};

}  // namespace test_support

#endif  // NORVANE_TESTS_SUPPORT_FAULT_SERVER_H_
