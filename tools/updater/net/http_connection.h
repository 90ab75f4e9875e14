// The HTTP/1.0 client connection and the network module around it.
//
// Threads: each connection has one worker thread that performs the socket
// work of the current internal state, one step at a time; the caller (one
// thread, the update engine's) asks for state changes that are accepted only
// in idle states and polls getState(). The worker wakes at once when it is
// handed work and otherwise steps every NetSettings::stepMs.
//
// Ownership: the module owns every connection; only its worker deletes it,
// after destroyConnection() (or shutdown()) asked it to stop. A connection
// must not be used after destroyConnection().
//
// Locks: one socket lock for the module (around every socket call, never
// held with another lock), the list lock (live connections), the log lock
// (innermost, inside net_log). Each connection adds its own locks for its
// state pair, its error text and its snapshot; they are never held while a
// socket call runs.
#ifndef NORVANE_TOOLS_UPDATER_NET_HTTP_CONNECTION_H_
#define NORVANE_TOOLS_UPDATER_NET_HTTP_CONNECTION_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/platform/socket.h"
#include "tools/updater/net/connection.h"

// Internal states, driven by the worker.
enum {
  INTERNALSTATE_OFFLINE = 1,
  INTERNALSTATE_OFFLINE_TOCONNECT = 3,
  INTERNALSTATE_ONLINE = 4,
  INTERNALSTATE_ONLINE_TOCONNECT = 5,
  INTERNALSTATE_ONLINE_CONNECTED = 6,
  INTERNALSTATE_ONLINE_TOSEND = 7,
  INTERNALSTATE_ONLINE_TORECEIVE = 8,
  INTERNALSTATE_ONLINE_TODISCONNECT = 9,
};

class WakeSignal;

// Takes a response apart as it arrives, on the connection's worker thread:
// the header block first, then (if it asked for it) the body in pieces, in
// place of the whole response in one buffer. Made and owned by the caller;
// see HTTPConnection::setResponseStream.
class ResponseStream {
 public:
  enum HeaderAnswer {
    kKeep,    // keep the body in the response buffer as without a stream
    kStream,  // hand the body to body() as it comes
    kRefuse,  // end the receive as failed (E410)
  };
  // The header block, up to and including its blank line (CR LF CR LF).
  virtual HeaderAnswer header(const char* data, int32_t length) = 0;
  // The next bytes of the body; false ends the receive as failed (E410).
  virtual bool body(const char* data, size_t length) = 0;

 protected:
  ~ResponseStream() = default;
};

class HTTPConnection final : public Connection {
 public:
  // Responses are received in chunks of this size.
  static constexpr int kChunkSize = 131070;
  // Capacities of the host names (with their NUL) and of the request text.
  static constexpr size_t kHostCapacity = 1024;
  static constexpr size_t kRequestCapacity = 32768;

  // --- Module operations (the caller's thread) ---
  static void startup();
  static bool isStartedUp();
  // Stops every live connection and returns when every worker has ended.
  static void shutdown();
  // An empty (or null) via host means no proxy. nullptr when not started up
  // or when the worker thread cannot be made.
  static HTTPConnection* createConnection(const char* serverHost, int serverPort,
                                          const char* viaHost, int viaPort);
  static void destroyConnection(HTTPConnection* connection);
  // The one connection that all Transfers share; shutdown() forgets it too.
  static HTTPConnection* currentConnection();
  static void setCurrentConnection(HTTPConnection* connection);
  static void closeCurrentConnection();
  // Takes back a response that receive() handed out (dropping it frees it
  // just as well); the last one handed out is kept to receive the next
  // response into, until shutdown().
  static void releaseResponse(MallocBuffer data);
  // Connections whose worker has not finished yet.
  static int liveConnections();
  // Waits until no connection lives, at most `timeoutMs`; true when none does.
  static bool waitForConnections(uint32_t timeoutMs);

  ~HTTPConnection() override;

  // The signal the worker raises after each of its steps, so that the engine
  // wakes when something may have changed; null for none. The caller's
  // thread; the signal must stay valid until it is replaced or cleared.
  void setWakeTarget(WakeSignal* signal);

  // --- Connection ---
  bool hasStepped() override;
  int getState() override;
  const char* getError() override;
  void connect() override;
  void disconnect() override;
  void send(const char* data, int length) override;
  void receive(MallocBuffer* data, int* length) override;
  int getReceivedBytes() override;
  void cancelReceive() override;
  bool isReceiveCancelled() override;

  // Texts in buffers of the connection, valid until the next call.
  const char* getStateText();
  const char* getServerText();
  // One step of the worker (its thread only).
  void step();
  // Socket work of the worker (its thread only).
  int sendData(const char* data, int length);
  // *data becomes the received response (also the bytes so far on a failure).
  int receiveData(MallocBuffer* data, int* length);
  int checkForData();

  // Hand-over of the bytes received so far while a response is coming in.
  bool requestSnapshot();
  // *data takes the copy; false (and *data untouched) while none is ready.
  bool takeSnapshot(MallocBuffer* data, int* size);

  // The stream the next responses are taken apart by; null for none (the
  // whole response in one buffer). The caller's thread. When it returns, the
  // worker no longer calls the stream it replaced, so that one may go; a
  // stream taken away in mid-body ends that receive as failed (E410).
  void setResponseStream(ResponseStream* stream);
  // The most the next responses may hold, header included (a larger one
  // ends as too large, E407, while it arrives); 0 for the client's own cap
  // (NetSettings::maxResponseBytes), which bounds any value. `heldBytes` > 0
  // bounds, the same way, a response that is held in the buffer rather than
  // taken by the response stream (an error page beside a body that would go
  // to a sink). The caller's thread, before the request is sent.
  void setResponseLimit(int64_t bytes, int64_t heldBytes = 0) {
    responseLimit_.store(bytes);
    heldLimit_.store(heldBytes);
  }
  // True when the last response was held beside the stream and reached
  // `heldBytes`: its header and the first part of its body were kept, the
  // rest was not read. Such a response is only looked at (its status, a
  // refused range), never used. Any thread, once the response was received.
  bool responseCut() const { return responseCut_.load(); }

  // Makes `message` (with the state texts appended) the pending error, for
  // failures that only the Transfer can see in a response it took.
  void reportError(const char* message);

  // The request text, built in the connection's request buffer (valid until
  // the next build). nullptr with a pending error when it does not fit.
  const char* buildGetHeader(const char* path);
  const char* buildPostHeader(const char* path, const char* formBody);
  // A GET that asks for the bytes from `offset` on ("Range: bytes=offset-"
  // after the Host line), or up to `last` when that is not negative
  // ("bytes=offset-last"); logged like buildGetHeader.
  const char* buildRangeGetHeader(const char* path, int64_t offset, int64_t last = -1);

  const std::string& serverHost() const { return serverHost_; }
  int serverPort() const { return serverPort_; }
  const std::string& viaHost() const { return viaHost_; }
  int viaPort() const { return viaPort_; }
  bool proxyInUse() const { return proxyInUse_.load(); }
  int internalState() const { return internalState_.load(); }
  uintptr_t id() const { return reinterpret_cast<uintptr_t>(this); }

 private:
  HTTPConnection(const char* serverHost, int serverPort, const char* viaHost, int viaPort);
  // The worker owns its connection and deletes it when it ends.
  static void workerMain(std::unique_ptr<HTTPConnection> connection);

  void wake(bool stop = false);
  // Waits, at most `timeoutMs`, for a busy worker to reach an idle state;
  // false at once when it is idle already.
  bool waitForIdleWorker(uint32_t timeoutMs);
  void pauseAfterStep();
  void log(const char* text) const;
  std::string stateText() const;
  std::string stateText(int publicState) const;
  void setError(const char* message);
  // Where connect, disconnect and send end: the worker is woken for the
  // accepted change, or `refusal` becomes the pending error.
  void handOver(bool accepted, const char* refusal);
  void addErrorState();
  void addErrorState(int publicState);
  void failTo(int publicState, int internalState);
  void setPending() { errorPending_.store(true); }
  void setStates(int publicState, int internalState);
  void clearSnapshot();
  void closeSocket();
  void beginActive(int state);
  const char* buildHeader(const char* method, const char* path, const char* formBody,
                          const std::string& extraLines = std::string());
  // One response on its way in: the phases of receiveData over the state they
  // share (http_receive.cc). The worker's thread.
  class Receive;
  bool hasResponseStream();
  int streamHeader(const char* header, int32_t length);
  bool streamBytes(const char* data, size_t length);

  void workOfflineToConnect();
  void workConnect();
  void workSend();
  void workReceive();
  void workDisconnect();

  std::string serverHost_;
  int serverPort_;
  std::string viaHost_;
  int viaPort_;
  bool hostTooLong_ = false;
  std::mutex wakeTargetLock_;
  WakeSignal* wakeTarget_ = nullptr;  // guarded by wakeTargetLock_
  void notifyWakeTarget();
  std::atomic<bool> proxyInUse_{false};
  std::atomic<int32_t> internalState_{INTERNALSTATE_OFFLINE};
  std::atomic<int32_t> lastActiveState_{0};
  std::atomic<int32_t> connSt_{0};
  std::atomic<bool> online_{false};
  int32_t probeCountdown_ = 0;  // worker only
  std::atomic<bool> errorPending_{false};
  std::atomic<bool> go_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> stepDone_{false};
  std::time_t sendTime_ = 0;  // worker only
  uint32_t sendTick_ = 0;     // worker only
  std::atomic<int32_t> receivedCount_{0};
  std::atomic<bool> cancel_{false};
  std::atomic<int64_t> responseLimit_{0};
  std::atomic<int64_t> heldLimit_{0};
  std::atomic<bool> responseCut_{false};
  std::atomic<int32_t> eSock_{0};
  int lastSocketError_ = 0;  // worker only: the error of its last socket call

  // The pair (public, internal) changes under this lock on both sides; the
  // worker signals stateChanged_ after each of its steps.
  std::mutex stateLock_;
  std::condition_variable stateChanged_;

  // Held by the worker around each call of the stream, and by
  // setResponseStream: a replaced stream is never called again.
  std::mutex streamLock_;
  ResponseStream* stream_ = nullptr;  // guarded by streamLock_

  std::mutex errorLock_;  // guards errorText_
  std::string errorText_;
  std::string handedOutError_;  // caller only

  std::mutex snapshotLock_;  // guards the four snapshot fields
  MallocBuffer snapshot_;
  int32_t snapshotSize_ = 0;
  bool snapshotRequested_ = false;
  bool snapshotReady_ = false;

  char stateText_[4096] = {};   // caller only
  char serverText_[4096] = {};  // caller only

  platform::SocketHandle socket_ = platform::kInvalidSocket;  // worker only
  // The request until the worker has sent it, then the response until the
  // caller takes it: handed over through the state pair.
  MallocBuffer data_;
  int32_t dataLength_ = 0;
  char requestText_[kRequestCapacity] = {};  // caller only

  // The worker's wake-up: work handed over, or the stop flag set.
  std::mutex wakeLock_;
  std::condition_variable wakeSignal_;
  bool woken_ = false;
};

// The start-up and retry code call it without the class name.
inline void closeCurrentConnection() { HTTPConnection::closeCurrentConnection(); }

#endif  // NORVANE_TOOLS_UPDATER_NET_HTTP_CONNECTION_H_
