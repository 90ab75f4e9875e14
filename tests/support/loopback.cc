/*
 * Gives the test servers their addresses, socket helpers and connection threads. LoopbackAcceptor
 * listens through ListenOnRandomLoopback, accepts on one thread and starts another for each
 * connection, which runs the server's own function. Waiting is done in short polls or sleeps, so
 * that stop_ is looked at again and again. Stop relies on this: it raises the flag and then joins
 * the threads, so a serving function has to return once stopping() is true.
 */
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

namespace test_support {

namespace {
sockaddr_in MakeAddress(const std::string& address, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  return sa;
}
}  // namespace

std::string RandomLoopbackAddress() {
  // The engine is shared by all callers and is not thread-safe by itself, hence the lock. Seeding
  // from random_device lets test processes running side by side draw different addresses.
  static std::mutex mutex;
  static std::mt19937 engine{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  std::uniform_int_distribution<int> part(1, 254);
  return "127." + std::to_string(part(engine)) + "." + std::to_string(part(engine)) + "." +
         std::to_string(part(engine));
}

bool WaitForListening(const std::string& address, int port, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const sockaddr_in sa = MakeAddress(address, port);
  do {
    // Each try takes a new socket, since one whose connect failed cannot be relied on for another.
    // The loop tests the time last, so even a timeout of 0 tries once.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

bool CanBind(const std::string& address, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in sa = MakeAddress(address, port);
  // Holds for this moment only: the socket is closed again, and another process may take the port
  // before the caller does.
  const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

std::string Exchange(const std::string& address, int port, const std::string& request,
                     int timeout_ms) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  const sockaddr_in sa = MakeAddress(address, port);
  std::string out;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // Short polls let the deadline be checked while the server is silent; when it passes,
      // whatever has arrived so far is returned.
      if (poll(&p, 1, 20) <= 0) continue;
      char buffer[65536];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return out;
}

int ListenOnRandomLoopback(std::string* address, int* port, std::string* error) {
  constexpr int kAttempts = 5;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string candidate = RandomLoopbackAddress();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    // Port 0 lets the kernel choose a free port; getsockname then reads the choice back into sa.
    // The outputs are written only on success, and the caller owns the returned socket.
    sockaddr_in sa = MakeAddress(candidate, 0);
    socklen_t len = sizeof sa;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      close(fd);
      continue;
    }
    *address = candidate;
    *port = ntohs(sa.sin_port);
    return fd;
  }
  if (error) *error = std::string("cannot listen on a loopback address: ") + std::strerror(errno);
  return -1;
}

bool SendAll(int fd, const char* data, size_t size, const std::atomic<bool>& stop) {
  while (size > 0 && !stop.load()) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    // MSG_NOSIGNAL turns a vanished peer into an error return; without it SIGPIPE would end the
    // test process. send may take only part of the data, so the loop moves on by n.
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return size == 0;
}

bool ReceiveSome(int fd, std::string* got) {
  pollfd p{fd, POLLIN, 0};
  // A quiet 20 ms counts as success with nothing added, so callers need a deadline of their own.
  if (poll(&p, 1, 20) <= 0) return true;
  char buffer[4096];
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  got->append(buffer, static_cast<size_t>(n));
  return true;
}

bool LoopbackAcceptor::Start(Serve serve, std::string* error) {
  Stop();
  stop_ = false;
  serve_ = std::move(serve);
  // serve_ and the socket must be set before the thread starts, because AcceptLoop reads them
  // without a lock.
  listen_fd_ = ListenOnRandomLoopback(&address_, &port_, error);
  if (listen_fd_ < 0) return false;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void LoopbackAcceptor::Stop() {
  stop_ = true;
  // The accepting thread goes first: after that nothing can add to servers_, and the socket it
  // polls can be closed. The serving threads are joined outside the lock. A second Stop finds
  // nothing left to do.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> servers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    servers.swap(servers_);
  }
  for (std::thread& t : servers) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

bool LoopbackAcceptor::Pause(int ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // Sleeping in 1 ms steps lets a long pause end soon after Stop.
    if (stop_.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return !stop_.load();
}

void LoopbackAcceptor::AcceptLoop() {
  while (!stop_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard<std::mutex> lock(mutex_);
    // The serving function owns fd and must close it. Finished threads stay in servers_ until Stop
    // joins them.
    servers_.emplace_back([this, fd] { serve_(fd); });
  }
}

}  // namespace test_support
