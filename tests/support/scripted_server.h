// A small TCP server of our own for what real servers will not do on request:
// close at once, accept and stay silent, send broken or split headers, reset
// the connection, send without end. Each accepted connection plays the same
// script on its own thread; the server listens on a random 127.x.y.z address
// and an ephemeral port.
//
//   test_support::ScriptedServer server(test_support::ScriptedServer::Respond(
//       "HTTP/1.0 200 OK\nContent-Length: 2\n\nhi"));
//   NORVANE_START_OR_SKIP(server);
//
// Owned by one test. Start/Stop/destructor from the owning thread; the
// accessors from any thread. Stop (and the destructor) end every connection
// thread, also one that stays silent, and join them.
#ifndef NORVANE_TESTS_SUPPORT_SCRIPTED_SERVER_H_
#define NORVANE_TESTS_SUPPORT_SCRIPTED_SERVER_H_

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/nginx_server.h"  // NORVANE_START_OR_SKIP

namespace test_support {

struct Action {
  enum Kind {
    kReadRequest,  // read up to the blank line (and a Content-Length body); 5 s at most
    kSend,         // send `bytes`
    kSendPattern,  // send `count` bytes of PatternBytes
    kSendForever,  // send pattern bytes until the peer goes away or Stop
    kPause,        // wait `ms` (ended early by Stop)
    kClose,        // orderly close (FIN)
    kReset,        // abortive close (RST)
    kStaySilent,   // keep the connection open, send nothing, until Stop
    kDrip,         // send `count` bytes of PatternBytes one at a time, `ms` apart
  };
  Kind kind;
  std::string bytes;
  size_t count = 0;
  int ms = 0;

  static Action ReadRequest() { return {kReadRequest, "", 0, 0}; }
  static Action Send(std::string b) { return {kSend, std::move(b), 0, 0}; }
  static Action SendPattern(size_t n) { return {kSendPattern, "", n, 0}; }
  static Action SendForever() { return {kSendForever, "", 0, 0}; }
  static Action Pause(int ms) { return {kPause, "", 0, ms}; }
  static Action Close() { return {kClose, "", 0, 0}; }
  static Action Reset() { return {kReset, "", 0, 0}; }
  static Action StaySilent() { return {kStaySilent, "", 0, 0}; }
  static Action Drip(size_t n, int ms) { return {kDrip, "", n, ms}; }
};
using Script = std::vector<Action>;

class ScriptedServer {
 public:
  explicit ScriptedServer(Script script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // Read the request, send `response`, close.
  static Script Respond(std::string response);
  // Read the request, send the pieces with `pause_ms` between them, close.
  static Script RespondInPieces(std::vector<std::string> pieces, int pause_ms);
  // Read the request, announce a body of `announced` pattern bytes, send the
  // first `sent` of them (the first 64 KiB with the header, 100 ms before the
  // rest, so that a client sees the header before the end), pause 50 ms and
  // drop the connection: with a reset when `reset`, else with an orderly close.
  static Script DropMidBody(size_t announced, size_t sent, bool reset);
  // Read the request, send `header`, then drip `count` body bytes one at a
  // time, `interval_ms` apart, and close.
  static Script DripBody(std::string header, size_t count, int interval_ms);

  bool Start(std::string* error);
  void Stop();

  const std::string& address() const { return acceptor_.address(); }
  int port() const { return acceptor_.port(); }

  // Connections accepted so far.
  int connections() const { return acceptor_.connections(); }
  // What kReadRequest received, one entry per connection that read, in order
  // of completion; waits up to `wait_ms` for `at_least` entries.
  std::vector<std::string> Requests(size_t at_least = 0, int wait_ms = 2000) const;

 private:
  void Play(int fd);

  Script script_;
  mutable std::mutex mutex_;  // guards requests_
  std::vector<std::string> requests_;
  // Last: its threads use the members above.
  LoopbackAcceptor acceptor_;
};

// A listener whose accept queue is full and never drained: a connect to it
// neither succeeds nor fails but waits, as a connect to an unreachable host
// does. Stop() closes it; a waiting connect is then refused at its next SYN
// retry (about a second later).
//
// Owned by one test; all calls from the owning thread.
class StalledListener {
 public:
  StalledListener() = default;
  ~StalledListener() { Stop(); }
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;

  bool Start(std::string* error);
  void Stop();
  const std::string& address() const { return address_; }
  int port() const { return port_; }

 private:
  std::string address_;
  int port_ = 0;
  int listen_fd_ = -1;
  std::vector<int> fillers_;
};

}  // namespace test_support

#endif  // NORVANE_TESTS_SUPPORT_SCRIPTED_SERVER_H_
