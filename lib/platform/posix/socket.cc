// BSD sockets, IPv4 only. The error numbers the core sees are errno values;
// resolver failures, which have no errno of their own, are translated here.
#include "lib/platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {
// Maps the socket interface onto POSIX descriptors, leaving the reason for a failure in errno,
// where SocketLastError reads it. A client resolves a host, creates a TCP socket, connects, then
// sends and receives, with SocketWaitReadable to wait for input. The address goes from ResolveIPv4
// to SocketConnect in network byte order, while the port is passed in host order. Sends, receives
// and waits interrupted by a signal are repeated here, so callers do not see EINTR from them.
int Fd(SocketHandle socket) { return static_cast<int>(socket); }
}  // namespace

bool SocketStartup() { return true; }
bool SocketCleanup() { return true; }

int SocketLastError() { return errno; }
void SocketClearLastError() { errno = 0; }
bool SocketWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
bool SocketMessageTooLarge(int error) { return error == EMSGSIZE; }

// Takes the first address of the list; *address is written only on success.
bool ResolveIPv4(const char* host, uint32_t* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type the resolver may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int rc = getaddrinfo(host, nullptr, &hints, &result);
  if (rc != 0 || result == nullptr) {
    // Only EAI_SYSTEM makes errno meaningful. If it is 0 even then, the last branch sets
    // EHOSTUNREACH, so a failure does not report error 0.
    if (rc == EAI_SYSTEM && errno != 0) {
      // errno already tells why.
    } else if (rc == EAI_AGAIN) {
      errno = EAGAIN;
    } else if (rc == EAI_MEMORY) {
      errno = ENOMEM;
    } else {
      errno = EHOSTUNREACH;  // no such host, or no IPv4 address for it
    }
    if (result) freeaddrinfo(result);
    return false;
  }
  *address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(result);
  return true;
}

SocketHandle SocketCreateTcp() {
  // Setting close-on-exec at creation leaves no moment in which another thread's exec could
  // inherit the socket.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return fd < 0 ? kInvalidSocket : fd;
}

bool SocketConnect(SocketHandle socket, uint32_t address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = address;
  int rc;
  do {
    rc = ::connect(Fd(socket), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool SocketSetNonBlocking(SocketHandle socket) {
  // The current flags are read first because F_SETFL replaces the whole set.
  const int flags = fcntl(Fd(socket), F_GETFL, 0);
  return flags >= 0 && fcntl(Fd(socket), F_SETFL, flags | O_NONBLOCK) == 0;
}

int SocketSend(SocketHandle socket, const char* data, int length) {
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE. The count
    // returned may be less than length.
    n = ::send(Fd(socket), data, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int SocketReceive(SocketHandle socket, char* data, int length) {
  ssize_t n;
  do {
    n = ::recv(Fd(socket), data, static_cast<size_t>(length), 0);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int SocketWaitReadable(SocketHandle socket, int timeout_ms) {
  pollfd p{Fd(socket), POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  // poll reports a descriptor that is not open through revents, with a positive result, so it has
  // to be turned into a failure here.
  if (rc > 0 && (p.revents & POLLNVAL)) {
    errno = EBADF;
    return -1;
  }
  // A hang-up or socket error also gives 1; the next receive then tells which it was.
  return rc < 0 ? -1 : (rc > 0 ? 1 : 0);
}

int SocketReadable(SocketHandle socket) { return SocketWaitReadable(socket, 0); }

void SocketClose(SocketHandle socket) {
  if (socket != kInvalidSocket) ::close(Fd(socket));
}

bool InternetConnected(uint32_t* flags) {
  *flags = 0x02;  // a LAN connection
  return true;
}

}  // namespace platform
