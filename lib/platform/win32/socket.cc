// Winsock 1.1: the interface the launcher was written against, enough for
// IPv4 TCP clients with non-blocking sockets and select.
#include "lib/platform/socket.h"

#include <windows.h>
#include <winsock.h>
#include <wininet.h>

#include <cstring>

namespace platform {
namespace {
SOCKET AsSocket(SocketHandle handle) { return static_cast<SOCKET>(handle); }
}  // namespace

bool SocketStartup() {
  WSADATA data;
  int rc = WSAStartup(MAKEWORD(1, 0), &data);
  // WSAStartup returns its error instead of storing it, so it is stored here for SocketLastError
  // to find.
  if (rc != 0) {
    WSASetLastError(rc);
    return false;
  }
  return true;
}

bool SocketCleanup() { return WSACleanup() == 0; }

int SocketLastError() { return WSAGetLastError(); }
void SocketClearLastError() { WSASetLastError(0); }
bool SocketWouldBlock(int error) { return error == WSAEWOULDBLOCK; }       // 10035
bool SocketMessageTooLarge(int error) { return error == WSAEMSGSIZE; }     // 10040

bool ResolveIPv4(const char* host, uint32_t* address) {
  // gethostbyname would take an empty name to mean the local machine, so it is refused before the
  // call.
  if (host == nullptr || *host == '\0') {
    WSASetLastError(WSAHOST_NOT_FOUND);
    return false;
  }
  // Winsock keeps the result per thread until the thread's next call.
  const hostent* entry = gethostbyname(host);
  if (entry == nullptr) return false;
  if (entry->h_addrtype != AF_INET || entry->h_length != 4 || entry->h_addr_list == nullptr ||
      entry->h_addr_list[0] == nullptr) {
    WSASetLastError(WSANO_DATA);
    return false;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(entry->h_addr_list[0]);
  uint32_t value;
  std::memcpy(&value, bytes, 4);
  *address = value;
  return true;
}

SocketHandle SocketCreateTcp() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  return s == INVALID_SOCKET ? kInvalidSocket : static_cast<SocketHandle>(s);
}

// port comes in host order and is swapped here; address is already in network order, as
// ResolveIPv4 delivers it. On a non-blocking socket, false with WSAEWOULDBLOCK means the
// connection is still being made.
bool SocketConnect(SocketHandle socket, uint32_t address, uint16_t port) {
  sockaddr_in peer = {};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = address;
  return connect(AsSocket(socket), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
}

bool SocketSetNonBlocking(SocketHandle socket) {
  u_long on = 1;
  return ioctlsocket(AsSocket(socket), FIONBIO, &on) == 0;
}

// May accept fewer bytes than length; the caller has to send the rest.
int SocketSend(SocketHandle socket, const char* data, int length) {
  int n = send(AsSocket(socket), data, length, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

// 0 means the peer has closed its side; -1 covers errors, including no data yet on a non-blocking
// socket.
int SocketReceive(SocketHandle socket, char* data, int length) {
  int n = recv(AsSocket(socket), data, length, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

int SocketWaitReadable(SocketHandle socket, int timeout_ms) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(AsSocket(socket), &readable);
  // A negative timeout becomes a poll, not an endless wait.
  if (timeout_ms < 0) timeout_ms = 0;
  // Split into seconds and microseconds: 2500 ms gives 2 and 500000.
  timeval wait = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  // Winsock ignores the first argument.
  int rc = select(0, &readable, nullptr, nullptr, &wait);
  if (rc == SOCKET_ERROR) return -1;
  return rc > 0 ? 1 : 0;
}

int SocketReadable(SocketHandle socket) { return SocketWaitReadable(socket, 0); }

void SocketClose(SocketHandle socket) {
  if (socket != kInvalidSocket) closesocket(AsSocket(socket));
}

bool InternetConnected(uint32_t* flags) {
  DWORD state = 0;
  BOOL connected = InternetGetConnectedState(&state, 0);
  *flags = state;
  return connected != FALSE;
}

}  // namespace platform
