#include "tests/support/delay_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

// The sender's window towards the client: what may leave in the current
// round trip, doubling from round to round (slow start) up to its cap.
class Window {
 public:
  Window(size_t initial, size_t cap, Clock::duration rtt)
      : cwnd_(std::max<size_t>(1, initial)), cap_(std::max(cap, initial)), rtt_(rtt) {}

  // Bytes that may be read from the server now; 0 until *next.
  size_t room(Clock::time_point now, Clock::time_point* next) {
    if (!started_) return cwnd_;
    while (now >= roundStart_ + rtt_) {
      roundStart_ += rtt_;
      cwnd_ = std::min(cwnd_ * 2, cap_);
      used_ = 0;
    }
    *next = roundStart_ + rtt_;
    return cwnd_ - used_;
  }
  void take(size_t n, Clock::time_point now) {
    if (!started_) {
      started_ = true;
      roundStart_ = now;
    }
    used_ += n;
  }

 private:
  size_t cwnd_, cap_;
  Clock::duration rtt_;
  bool started_ = false;
  Clock::time_point roundStart_{};
  size_t used_ = 0;
};

// One direction of a relayed connection: a reader that takes bytes off `from`
// and stamps them with the time they are due at the other end, and a writer
// that hands them to `to` then.
class Pipe {
 public:
  Pipe(int from, int to, Clock::duration delay, Clock::time_point notBefore, Window* window,
       const std::atomic<bool>& stop)
      : from_(from), to_(to), delay_(delay), notBefore_(notBefore), window_(window), stop_(stop) {}

  void Run() {
    std::thread writer([this] { Write(); });
    Read();
    writer.join();
  }

 private:
  struct Piece {
    Clock::time_point due;
    std::string bytes;
    bool end = false;
  };

  bool Ended() const { return stop_.load() || broken_.load(); }

  void Push(Piece piece) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(piece));
    }
    changed_.notify_one();
  }

  void Read() {
    std::string buffer(256 * 1024, '\0');
    while (!Ended()) {
      size_t room = buffer.size();
      if (window_ != nullptr) {
        Clock::time_point next;
        room = std::min(room, window_->room(Clock::now(), &next));
        if (room == 0) {
          // The link's round trip, not a poll: the window opens then.
          std::this_thread::sleep_until(std::min(next, Clock::now() + std::chrono::milliseconds(20)));
          continue;
        }
      }
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = recv(from_, buffer.data(), room, 0);
      const Clock::time_point now = Clock::now();
      if (n <= 0) {
        Push(Piece{std::max(now, notBefore_) + delay_, {}, true});
        return;
      }
      if (window_ != nullptr) window_->take(static_cast<size_t>(n), now);
      Push(Piece{std::max(now, notBefore_) + delay_, buffer.substr(0, static_cast<size_t>(n))});
    }
    Push(Piece{Clock::now(), {}, true});
  }

  void Write() {
    for (;;) {
      Piece piece;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !queue_.empty(); });
        piece = std::move(queue_.front());
        queue_.pop_front();
      }
      while (!stop_.load() && Clock::now() < piece.due) {
        std::this_thread::sleep_until(std::min(piece.due, Clock::now() + std::chrono::milliseconds(20)));
      }
      if (piece.end || stop_.load()) {
        shutdown(to_, SHUT_WR);
        return;
      }
      if (!SendAll(to_, piece.bytes.data(), piece.bytes.size(), stop_)) {
        // The peer went away: the reader stops too.
        broken_.store(true);
      }
    }
  }

  const int from_, to_;
  const Clock::duration delay_;
  const Clock::time_point notBefore_;
  Window* const window_;
  const std::atomic<bool>& stop_;
  std::atomic<bool> broken_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece> queue_;
};

int ConnectTo(const std::string& address, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

DelayProxy::DelayProxy(std::string targetAddress, int targetPort, Link link)
    : target_(std::move(targetAddress)), targetPort_(targetPort), link_(link) {}

DelayProxy::~DelayProxy() { Stop(); }

bool DelayProxy::Start(std::string* error) {
  return acceptor_.Start([this](int fd) { Relay(fd); }, error);
}

void DelayProxy::Stop() { acceptor_.Stop(); }

std::string DelayProxy::hostPort() const { return address() + ":" + std::to_string(port()); }

void DelayProxy::Relay(int client) {
  const Clock::time_point accepted = Clock::now();
  const int server = ConnectTo(target_, targetPort_);
  if (server < 0) {
    close(client);
    return;
  }
  const int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const Clock::duration delay = std::chrono::milliseconds(link_.oneWayMs);
  Window window(link_.initialWindow, link_.maxWindow, 2 * delay);
  // The request leaves the client once the handshake's round trip is over.
  Pipe up(client, server, delay, accepted + 2 * delay, nullptr, acceptor_.stopping());
  Pipe down(server, client, delay, accepted, &window, acceptor_.stopping());
  std::thread upThread([&] { up.Run(); });
  down.Run();
  upThread.join();
  close(server);
  close(client);
}

}  // namespace test_support
