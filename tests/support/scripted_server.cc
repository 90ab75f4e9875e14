/*
 * Plays a fixed list of actions on accepted TCP connections and records the request bytes it
 * reads; a separate listener makes connects hang. The static builders turn common cases into
 * scripts, Start hands Play to the acceptor, and Play walks the script until it ends, the
 * connection is finished or Stop is called. Connection threads read the script without a lock
 * because it does not change after construction, while the recorded requests are shared under the
 * mutex.
 */
#include "tests/support/scripted_server.h"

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
#include "tests/support/temp_dir.h"

namespace test_support {

namespace {

constexpr int kAttempts = 5;
constexpr int kReadTimeoutMs = 5000;

// Bytes of a request: the header up to its blank line, and as many body
// bytes as its Content-Length names.
std::string ReadRequest(int fd, const std::atomic<bool>& stop) {
  std::string got;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
  // Stays npos until the blank line is found, then holds the full request size. For "POST /
  // HTTP/1.0", "Content-Length: 3" and body "abc", the blank line starts at offset 34, so want is
  // 34 + 4 + 3 = 41.
  size_t want = std::string::npos;
  while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
    if (want == std::string::npos) {
      const size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        want = end + 4;
        const size_t cl = got.find("Content-Length: ");
        if (cl != std::string::npos && cl < end)
          want += std::strtoul(got.c_str() + cl + 16, nullptr, 10);
      }
    }
    // Tested before receiving again: with a complete request in hand, another receive would wait
    // for bytes the client has no reason to send.
    if (want != std::string::npos && got.size() >= want) break;
    if (!ReceiveSome(fd, &got)) break;
  }
  return got;
}

}  // namespace

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {}

ScriptedServer::~ScriptedServer() { Stop(); }

Script ScriptedServer::Respond(std::string response) {
  return {Action::ReadRequest(), Action::Send(std::move(response)), Action::Close()};
}

// Pauses go between pieces, so three pieces give two pauses. An empty list reads the request and
// closes.
Script ScriptedServer::RespondInPieces(std::vector<std::string> pieces, int pause_ms) {
  Script s{Action::ReadRequest()};
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) s.push_back(Action::Pause(pause_ms));
    s.push_back(Action::Send(std::move(pieces[i])));
  }
  s.push_back(Action::Close());
  return s;
}

Script ScriptedServer::DropMidBody(size_t announced, size_t sent, bool reset) {
  const std::string body = PatternBytes(sent);
  // For `sent` = 100000 the first send carries 65536 body bytes and the second 34464. Up to 65536
  // everything goes with the header and the second send is empty.
  const size_t first = std::min<size_t>(sent, 65536);
  return {Action::ReadRequest(),
          Action::Send("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(announced) +
                       "\r\n\r\n" + body.substr(0, first)),
          Action::Pause(100),
          Action::Send(body.substr(first)),
          Action::Pause(50),
          reset ? Action::Reset() : Action::Close()};
}

// `header` must include its own blank line, because the drip adds nothing but body bytes.
Script ScriptedServer::DripBody(std::string header, size_t count, int interval_ms) {
  return {Action::ReadRequest(), Action::Send(std::move(header)), Action::Drip(count, interval_ms),
          Action::Close()};
}

bool ScriptedServer::Start(std::string* error) {
  return acceptor_.Start([this](int fd) { Play(fd); }, error);
}

void ScriptedServer::Stop() { acceptor_.Stop(); }

void ScriptedServer::Play(int fd) {
  const int one = 1;
  // Turns off Nagle's algorithm, which could hold back a small write until earlier data is
  // acknowledged and so merge pieces or dripped bytes meant to arrive apart.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool open = true;
  for (const Action& a : script_) {
    if (!open || acceptor_.stopping().load()) break;
    switch (a.kind) {
      case Action::kReadRequest: {
        std::string request = ReadRequest(fd, acceptor_.stopping());
        // The lock is taken after the read, so a slow client does not block Requests(). A request
        // cut short by a timeout or disconnect is recorded too, as far as it came.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(std::move(request));
        break;
      }
      case Action::kSend:
        open = SendAll(fd, a.bytes.data(), a.bytes.size(), acceptor_.stopping());
        break;
      case Action::kSendPattern: {
        const std::string bytes = PatternBytes(a.count);
        open = SendAll(fd, bytes.data(), bytes.size(), acceptor_.stopping());
        break;
      }
      case Action::kSendForever: {
        const std::string bytes = PatternBytes(1 << 16);
        while (SendAll(fd, bytes.data(), bytes.size(), acceptor_.stopping())) {
        }
        open = false;
        break;
      }
      case Action::kPause:
        acceptor_.Pause(a.ms);
        break;
      case Action::kClose:
        // Sends FIN but keeps reading. Closing a socket with unread input makes TCP send a reset,
        // which could cost the peer data it has not read yet. A peer that stays quiet is given
        // about 250 x 20 ms = 5 s.
        shutdown(fd, SHUT_WR);
        // Let the peer read everything before the socket goes away.
        for (int i = 0; i < 250 && !acceptor_.stopping().load(); ++i) {
          pollfd p{fd, POLLIN, 0};
          if (poll(&p, 1, 20) <= 0) continue;
          char sink[4096];
          if (recv(fd, sink, sizeof sink, 0) <= 0) break;
        }
        open = false;
        break;
      case Action::kReset: {
        // Linger on with zero seconds makes the close at the end of this method send RST instead
        // of FIN and drop unsent data.
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        open = false;
        break;
      }
      case Action::kStaySilent:
        while (acceptor_.Pause(20)) {
        }
        break;
      case Action::kDrip: {
        const std::string bytes = PatternBytes(a.count);
        for (size_t i = 0; open && i < bytes.size(); ++i) {
          // No wait before the first byte: 5 bytes at 100 ms take about 400 ms, not 500.
          if (i > 0 && !acceptor_.Pause(a.ms)) break;
          open = SendAll(fd, bytes.data() + i, 1, acceptor_.stopping());
        }
        break;
      }
    }
  }
  // The one place that closes the descriptor, reached by every way out of the script.
  close(fd);
}

std::vector<std::string> ScriptedServer::Requests(size_t at_least, int wait_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (requests_.size() >= at_least || std::chrono::steady_clock::now() >= deadline) {
        return requests_;
      }
    }
    // Sleeps with the mutex released, so that connection threads can add their entries meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool StalledListener::Start(std::string* error) {
  Stop();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string address = RandomLoopbackAddress();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    socklen_t len = sizeof sa;
    // Port 0 lets the kernel choose; getsockname writes the choice back into `sa`, which the
    // fillers below connect to.
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 0) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      close(fd);
      continue;
    }
    listen_fd_ = fd;
    address_ = address;
    port_ = ntohs(sa.sin_port);
    // Fill the accept queue with connections nobody accepts.
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, because once the queue is full a blocking connect would hang right here. The
      // fillers stay open until Stop.
      const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers_.push_back(filler);
    }
    // Gives the handshakes time to fill the queue before the test makes its own connect.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return true;
  }
  if (error) *error = std::string("cannot listen on a loopback address: ") + std::strerror(errno);
  return false;
}

// Can be repeated: the cleared list and the -1 keep a second call from closing descriptor numbers
// that may have been reused since.
void StalledListener::Stop() {
  for (int fd : fillers_) close(fd);
  fillers_.clear();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

}  // namespace test_support
