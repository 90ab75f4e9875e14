// IPv4 TCP client sockets: name resolution, connect, non-blocking mode,
// send, receive, a readability test and close. Errors are reported through
// SocketLastError() in the platform's own numbers (errno on POSIX, the socket
// library's codes on Windows); the two conditions the network client treats
// specially are recognised with SocketWouldBlock()/SocketMessageTooLarge().
//
// Every function may be called from any thread; a socket handle is used by
// one thread at a time (its owner). The caller serialises calls the way it
// needs to; nothing here takes a lock.
#ifndef NORVANE_LIB_PLATFORM_SOCKET_H_
#define NORVANE_LIB_PLATFORM_SOCKET_H_

#include <cstdint>

namespace platform {

using SocketHandle = intptr_t;
constexpr SocketHandle kInvalidSocket = -1;

// Starts and stops the socket library (always succeed on POSIX). False with
// SocketLastError() set on failure.
bool SocketStartup();
bool SocketCleanup();

// The calling thread's last socket error, and its reset to 0.
int SocketLastError();
void SocketClearLastError();
bool SocketWouldBlock(int error);
bool SocketMessageTooLarge(int error);

// The first IPv4 address of `host` (a name or a dotted address), in network
// byte order. False with SocketLastError() set when it does not resolve.
bool ResolveIPv4(const char* host, uint32_t* address);

// A new blocking IPv4 stream socket, or kInvalidSocket.
SocketHandle SocketCreateTcp();
// Blocking connect to address (network order) and port (host order).
bool SocketConnect(SocketHandle socket, uint32_t address, uint16_t port);
bool SocketSetNonBlocking(SocketHandle socket);
// Bytes sent or received, or -1 with SocketLastError() set. A receive of 0
// means the peer closed. Sending never raises a signal.
int SocketSend(SocketHandle socket, const char* data, int length);
int SocketReceive(SocketHandle socket, char* data, int length);
// Readability with a zero time-out: 1 readable (data or end of stream),
// 0 not, -1 error.
int SocketReadable(SocketHandle socket);
// Waits up to `timeout_ms` until the socket is readable: 1, 0 (time-out),
// -1 error. Lets a waiting thread wake as soon as data arrives instead of
// sleeping out a fixed interval.
int SocketWaitReadable(SocketHandle socket, int timeout_ms);
void SocketClose(SocketHandle socket);

// The system's connectivity query: true when the machine reports a
// connection, with the query's flags. POSIX always reports a LAN connection.
bool InternetConnected(uint32_t* flags);

}  // namespace platform

#endif  // NORVANE_LIB_PLATFORM_SOCKET_H_
