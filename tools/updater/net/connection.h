// A network connection as its user sees it: state changes are asked for and
// performed later by the connection's own worker; the user polls getState().
//
// All operations are for the one user thread (the update engine's), never
// for the worker. Connections are made and destroyed only through the
// module operations of HTTPConnection; only their worker deletes them.
#ifndef NORVANE_TOOLS_UPDATER_NET_CONNECTION_H_
#define NORVANE_TOOLS_UPDATER_NET_CONNECTION_H_

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>

// Memory from std::malloc or std::realloc, released with std::free: the
// form in which requests, responses and snapshots are held and change hands.
struct FreeDeleter {
  void operator()(char* data) const { std::free(data); }
};
using MallocBuffer = std::unique_ptr<char, FreeDeleter>;

// Public states, as getState() reports them.
enum {
  STATE_OFFLINE = 0,
  STATE_ONLINE = 1,
  STATE_CONNECTING = 2,
  STATE_CONNECTED = 3,
  STATE_SENDING = 4,
  STATE_RECEIVING = 5,
  STATE_RECEIVED = 6,
  STATE_DISCONNECTING = 7,
  STATE_RELEASED = 8,
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual bool hasStepped() = 0;
  virtual int getState() = 0;
  // The pending error text, handed out once; nullptr when none is pending.
  // Valid until the next getError() call.
  virtual const char* getError() = 0;
  virtual void connect() = 0;
  virtual void disconnect() = 0;
  virtual void send(const char* data, int length) = 0;
  // In STATE_RECEIVED: *data takes the response (NUL-terminated) and
  // *length its size; else *data is emptied and *length is 0.
  virtual void receive(MallocBuffer* data, int* length) = 0;
  virtual int getReceivedBytes() = 0;
  virtual void cancelReceive() = 0;
  virtual bool isReceiveCancelled() = 0;

 protected:
  // Written by the connection's own operations only.
  std::atomic<int32_t> publicState_{0};
};

#endif  // NORVANE_TOOLS_UPDATER_NET_CONNECTION_H_
