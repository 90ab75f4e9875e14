/*
 * Runs HTTP exchanges, each connection on a worker thread of its own. Caller operations such as
 * connect() and send() check the internal state, set the next one under stateLock_ and wake the
 * worker; its step() does the socket work of that state and sets the following one, while the
 * caller polls the public state. createConnection starts the worker, destroyConnection only asks
 * it to stop, and the worker deletes the connection itself. shutdown() waits for all workers
 * before it releases the socket library. Error texts are collected in errorText_ until getError()
 * hands them out.
 */
#include "tools/updater/net/http_connection.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <system_error>
#include <thread>

#include "lib/core/wake_signal.h"

#include "lib/platform/system.h"
#include "tools/updater/net/net_log.h"
#include "tools/updater/net/net_module.h"
#include "tools/updater/net/net_settings.h"

namespace {

using net_module::kBodyRefused;
using net_module::kReceiveTimeout;
using net_module::kResponseTooLarge;
using net_module::Module;
using net_module::module;
using net_module::socketLock;
using net_module::Worker;

constexpr size_t kTextCapacity = 4096;

// Joins the threads of workers that have ended; the rest stay.
void reapWorkers(std::vector<Worker>* workers) {
  // The caller holds listLock. A worker sets `done` while holding that same lock, so once the flag
  // is seen here the worker no longer needs the lock and join() cannot deadlock.
  for (auto it = workers->begin(); it != workers->end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers->erase(it);
    } else {
      ++it;
    }
  }
}

void copyText(char* out, size_t capacity, const std::string& text) {
  // Cuts the text to leave room for the NUL. The capacity must be at least 1, or the subtraction
  // would wrap.
  const size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

void boundText(std::string* text) {
  // Leaves at most 4095 characters, so the text and its NUL fit into kTextCapacity.
  if (text->size() > kTextCapacity - 1) text->resize(kTextCapacity - 1);
}

const char* internalStateName(int state) {
  switch (state) {
    case INTERNALSTATE_OFFLINE_TOCONNECT:
      return "INTERNALSTATE_OFFLINE_TOCONNECT";
    case INTERNALSTATE_ONLINE_TOCONNECT:
      return "INTERNALSTATE_ONLINE_TOCONNECT";
    case INTERNALSTATE_ONLINE_TOSEND:
      return "INTERNALSTATE_ONLINE_TOSEND";
    case INTERNALSTATE_ONLINE_TORECEIVE:
      return "INTERNALSTATE_ONLINE_TORECEIVE";
    case INTERNALSTATE_ONLINE_TODISCONNECT:
      return "INTERNALSTATE_ONLINE_TODISCONNECT";
  }
  return "?";
}

bool isActive(int state) {
  // INTERNALSTATE_ONLINE_TORECEIVE is left out on purpose: it waits for the server, and
  // pauseAfterStep gives it a wait of its own instead of an immediate next step.
  return state == INTERNALSTATE_OFFLINE_TOCONNECT || state == INTERNALSTATE_ONLINE_TOCONNECT ||
         state == INTERNALSTATE_ONLINE_TOSEND || state == INTERNALSTATE_ONLINE_TODISCONNECT;
}

}  // namespace

// ---------------------------------------------------------------------------
// Module operations

void HTTPConnection::startup() {
  // Opened before anything else, so that the lines below already reach the log.
  if (!net_log::isOpen() && net_log::open()) {
    net_log::line(0,
                  "============================== LOGFILE OPENED ==============================");
  }
  net_log::line(0, ">HTTPConnection::startup");
  Module& m = module();
  if (m.started.load()) {
    net_log::line(0, "E901: already started up");
    return;
  }
  net_log::line(0, "::WSAStartup");
  if (!platform::SocketStartup()) {
    net_log::linef(0, "E911: startup failed (socket startup) (cause: %i)",
                   platform::SocketLastError());
    return;
  }
  // Set last: createConnection refuses to work until the socket library is ready.
  m.started.store(true);
}

bool HTTPConnection::isStartedUp() {
  net_log::line(0, ">HTTPConnection::isStartedUp");
  const bool started = module().started.load();
  net_log::line(0, started ? "started up" : "not started up");
  return started;
}

void HTTPConnection::shutdown() {
  net_log::line(0, ">HTTPConnection::shutdown");
  Module& m = module();
  if (!m.started.load()) {
    net_log::line(0, "E902: not started up");
  } else {
    {
      std::lock_guard<std::mutex> lock(m.listLock);
      // This only signals the workers. A worker takes itself off the list under listLock before it
      // deletes its connection, so the pointers seen here are valid while the lock is held.
      for (HTTPConnection* c : m.live) destroyConnection(c);
    }
    // Its worker is ending; a later Transfer must not find it.
    m.current = nullptr;
    std::vector<Worker> workers;
    {
      std::unique_lock<std::mutex> lock(m.listLock);
      // An empty list is not enough: a worker leaves it before it deletes its connection and
      // lowers runningWorkers afterwards. Only at zero have the destructors closed their sockets,
      // which must come before SocketCleanup.
      while (!m.live.empty() || m.runningWorkers > 0) {
        m.listChanged.wait_for(lock, std::chrono::milliseconds(netSettings().stepMs));
      }
      // Taken out of the module under the lock, so that the joins below run without it.
      workers.swap(m.workers);
    }
    for (Worker& w : workers) w.thread.join();
    net_log::line(0, "::WSACleanup");
    if (!platform::SocketCleanup()) {
      net_log::linef(0, "E912: error during shutdown (socket cleanup) (cause: %i)",
                     platform::SocketLastError());
    }
    {
      std::lock_guard<std::mutex> lock(m.bufferLock);
      m.spare.reset();
      m.spareCapacity = 0;
      // With this cleared, a response returned later no longer matches in releaseResponse and is
      // simply freed.
      m.handedOut = nullptr;
    }
    m.started.store(false);
  }
  if (net_log::isOpen()) {
    net_log::line(0,
                  "============================== LOGFILE CLOSED ==============================");
    net_log::close();
  }
}

HTTPConnection* HTTPConnection::createConnection(const char* serverHost, int serverPort,
                                                 const char* viaHost, int viaPort) {
  net_log::line(0, ">#HTTPConnection::createConnection");
  Module& m = module();
  if (!m.started.load()) {
    net_log::line(0, "E902: not started up");
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(m.listLock);
    // Done on each creation, so that ended threads do not pile up until shutdown.
    reapWorkers(&m.workers);
  }
  // The creator's until the worker thread exists, then the worker's.
  std::unique_ptr<HTTPConnection> owned(
      new HTTPConnection(serverHost, serverPort, viaHost, viaPort));
  HTTPConnection* c = owned.get();
  net_log::line(0, "connection newed");
  net_log::line(0, "CreateThread");
  // Shared by the thread and its entry in m.workers, so it stays valid whichever of the two goes
  // first.
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> lock(m.listLock);
    // Counted before the thread exists, so that shutdown() cannot see zero while one is being
    // started; the catch block takes the count back.
    ++m.runningWorkers;
  }
  try {
    // The thread's function holds the connection from here on (a thread that
    // cannot be made drops it again); the worker cannot end before go_ or
    // stop_, which follow below.
    std::thread thread([owned = std::move(owned), done]() mutable {
      workerMain(std::move(owned));
      Module& m = module();
      std::lock_guard<std::mutex> lock(m.listLock);
      // Reached after workerMain has destroyed the connection, which is what shutdown() relies on
      // when it waits for the count.
      --m.runningWorkers;
      done->store(true);
      m.listChanged.notify_all();
    });
    std::lock_guard<std::mutex> lock(m.listLock);
    m.workers.push_back(Worker{std::move(thread), done});
  } catch (const std::system_error& e) {
    {
      std::lock_guard<std::mutex> lock(m.listLock);
      --m.runningWorkers;
    }
    net_log::linef(0, "E001: failed to create thread (cause %i)", e.code().value());
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(m.listLock);
    // Must come before go_: workerMain takes the connection off the list at its end, and an entry
    // added after that would point to a deleted object.
    m.live.push_back(c);
  }
  c->go_.store(true);
  c->wake();
  return c;
}

// Returns without waiting for the worker. The caller must not use the pointer afterwards, since
// the worker may delete the connection at any moment.
void HTTPConnection::destroyConnection(HTTPConnection* connection) {
  net_log::line(connection ? connection->id() : 0, ">#HTTPConnection::destroyConnection");
  if (connection == nullptr) return;
  connection->stepDone_.store(false);
  connection->wake(/*stop=*/true);
}

HTTPConnection* HTTPConnection::currentConnection() { return module().current; }

void HTTPConnection::setCurrentConnection(HTTPConnection* connection) {
  module().current = connection;
}

void HTTPConnection::closeCurrentConnection() {
  Module& m = module();
  destroyConnection(m.current);
  // Forgotten at once, because the pointer may dangle as soon as the worker has seen the stop.
  m.current = nullptr;
}

void HTTPConnection::releaseResponse(MallocBuffer data) {
  if (data == nullptr) return;
  Module& m = module();
  std::lock_guard<std::mutex> lock(m.bufferLock);
  // Only the buffer recorded as handed out is kept as the spare; a different one, or one returned
  // after shutdown, is freed when `data` goes out of scope.
  if (data.get() != m.handedOut || !m.started.load()) return;
  m.spare = std::move(data);
  // The capacity travels with the buffer, as the pointer alone does not tell how much it can hold.
  m.spareCapacity = m.handedOutCapacity;
  m.handedOut = nullptr;
}

bool HTTPConnection::waitForConnections(uint32_t timeoutMs) {
  Module& m = module();
  std::unique_lock<std::mutex> lock(m.listLock);
  // False means that connections were still listed at the timeout. True means that the list is
  // empty, though the last worker may still be deleting its connection; shutdown() waits for that
  // as well.
  return m.listChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return m.live.empty(); });
}

int HTTPConnection::liveConnections() {
  Module& m = module();
  std::lock_guard<std::mutex> lock(m.listLock);
  return static_cast<int>(m.live.size());
}

// ---------------------------------------------------------------------------
// Construction and the worker

HTTPConnection::HTTPConnection(const char* serverHost, int serverPort, const char* viaHost,
                               int viaPort)
    : serverHost_(serverHost ? serverHost : ""),
      serverPort_(serverPort),
      viaHost_(viaHost ? viaHost : ""),
      viaPort_(viaPort) {
  log(">HTTPConnection::HTTPConnection");
  // Without a via host the connection goes straight to the server. workConnect later compares the
  // two pairs and takes a difference to mean a proxy.
  if (viaHost_.empty()) {
    viaHost_ = serverHost_;
    viaPort_ = serverPort_;
  }
  // Longer names would not fit the host buffers; connect() refuses them.
  hostTooLong_ = serverHost_.size() >= kHostCapacity || viaHost_.size() >= kHostCapacity;
  log("########## CONNECTION CREATED ##########");
}

HTTPConnection::~HTTPConnection() {
  log(">HTTPConnection::~HTTPConnection");
  // A connection stopped in mid-exchange still holds its socket.
  closeSocket();
  log("########## CONNECTION DESTROYED ##########");
}

void HTTPConnection::workerMain(std::unique_ptr<HTTPConnection> connection) {
  HTTPConnection* c = connection.get();
  {
    std::unique_lock<std::mutex> lock(c->wakeLock_);
    // Keeps the worker from ending before createConnection has listed the connection.
    while (!c->go_.load() && !c->stop_.load()) {
      c->wakeSignal_.wait_for(lock, std::chrono::milliseconds(netSettings().stepMs));
    }
    // No work is lost by clearing this: the first step below reads the state itself before the
    // worker pauses.
    c->woken_ = false;
  }
  while (!c->stop_.load()) {
    c->step();
    // Signalled after each step, for waitForIdleWorker; the wake target follows, so both are told
    // once the new state is stored.
    c->stateChanged_.notify_all();
    c->notifyWakeTarget();
    c->pauseAfterStep();
  }
  Module& m = module();
  {
    std::lock_guard<std::mutex> lock(m.listLock);
    // Off the list before the deletion below, so that shutdown() and liveConnections() do not meet
    // a dying connection.
    m.live.remove(c);
    m.listChanged.notify_all();
  }
  { std::lock_guard<std::mutex> lastSignal(c->wakeLock_); }
  connection.reset();
}

void HTTPConnection::setWakeTarget(WakeSignal* signal) {
  // notifyWakeTarget calls the signal under this lock too. Once setWakeTarget(nullptr) has
  // returned, the worker no longer touches the old signal and its owner may destroy it.
  std::lock_guard<std::mutex> lock(wakeTargetLock_);
  wakeTarget_ = signal;
}

void HTTPConnection::notifyWakeTarget() {
  std::lock_guard<std::mutex> lock(wakeTargetLock_);
  if (wakeTarget_) wakeTarget_->notify();
}

// Everything happens under the wake lock, which the worker takes once more
// before it deletes the connection: a stopped worker cannot free the object
// while the caller is still signalling it.
void HTTPConnection::wake(bool stop) {
  std::lock_guard<std::mutex> lock(wakeLock_);
  if (stop) stop_.store(true);
  // The flag keeps a wake that arrives while the worker is busy in a step; the notification alone
  // would be lost then.
  woken_ = true;
  wakeSignal_.notify_one();
}

// The next step follows at once when the current state has work to do, as
// soon as the response starts to arrive while waiting for it, and otherwise
// after stepMs or when the caller hands over work.
void HTTPConnection::pauseAfterStep() {
  const NetSettings& s = netSettings();
  const int state = internalState_.load();
  if (isActive(state)) return;
  if (state == INTERNALSTATE_ONLINE_TORECEIVE && socket_ != platform::kInvalidSocket) {
    // Waits outside the socket lock: holding the module-wide lock for a wait
    // would stall every other connection.
    const uint32_t start = platform::TickCount();
    // At least 1 ms, even if the setting is 0. The slice also bounds how long a stop request goes
    // unnoticed during the wait.
    const int slice = static_cast<int>(std::max<uint32_t>(1, s.receivePollMs));
    // The unsigned difference stays right when the tick counter wraps around.
    while (!stop_.load() && platform::TickCount() - start < s.stepMs) {
      // Any nonzero result ends the wait; workReceive then finds out what happened on the socket.
      if (platform::SocketWaitReadable(socket_, slice) != 0) return;
    }
    return;
  }
  std::unique_lock<std::mutex> lock(wakeLock_);
  // Returns at once if woken_ was set during the step, so work handed over meanwhile does not wait
  // for stepMs.
  wakeSignal_.wait_for(lock, std::chrono::milliseconds(s.stepMs),
                       [this] { return woken_ || stop_.load(); });
  woken_ = false;
}

void HTTPConnection::step() {
  if (stop_.load()) return;
  // Reset to 5 and lowered once per step, so the probe runs on every fifth step.
  if (--probeCountdown_ < 1) {
    uint32_t flags = 0;
    bool connected;
    {
      std::lock_guard<std::mutex> lock(socketLock());
      connected = platform::InternetConnected(&flags);
    }
    // Packs both results into one number for the state text: flags of 18 show as 1018 when
    // connected and as 18 when not.
    connSt_.store(static_cast<int32_t>(flags) + (connected ? 1000 : 0));
    // The machine counts as online whatever the probe says.
    online_.store(true);
    probeCountdown_ = 5;
  }
  switch (internalState_.load()) {
    case INTERNALSTATE_OFFLINE: {
      std::lock_guard<std::mutex> lock(stateLock_);
      // Read again under the lock: connect() may have moved the state to
      // INTERNALSTATE_OFFLINE_TOCONNECT since the switch, and storing ONLINE over it would drop
      // the request.
      if (internalState_.load() == INTERNALSTATE_OFFLINE && online_.load()) {
        publicState_.store(STATE_ONLINE);
        internalState_.store(INTERNALSTATE_ONLINE);
      }
      break;
    }
    case INTERNALSTATE_OFFLINE_TOCONNECT:
      workOfflineToConnect();
      break;
    case INTERNALSTATE_ONLINE_TOCONNECT:
      workConnect();
      log("----- DONE -----");
      break;
    case INTERNALSTATE_ONLINE_TOSEND:
      workSend();
      log("----- DONE -----");
      break;
    case INTERNALSTATE_ONLINE_TORECEIVE:
      workReceive();
      log("----- DONE -----");
      break;
    case INTERNALSTATE_ONLINE_TODISCONNECT:
      workDisconnect();
      log("----- DONE -----");
      break;
    default:
      break;
  }
  // Lets hasStepped() report that a step has ended; destroyConnection clears it again.
  stepDone_.store(true);
}

void HTTPConnection::beginActive(int state) {
  net_log::linef(id(), "+++++ %s +++++", internalStateName(state));
  lastActiveState_.store(state);
  // Each active step starts without an error code, so a nonzero eSock_ later on belongs to this
  // step.
  eSock_.store(0);
}

// A failed exchange: the error is complete and pending before the caller
// can see the public state it fell back to, so that whoever reacts to that
// state finds the text.
void HTTPConnection::failTo(int publicState, int internalState) {
  std::lock_guard<std::mutex> lock(stateLock_);
  // The added text reads the internal state from the member, so that is stored first. The public
  // state is stored last and is therefore passed as an argument.
  internalState_.store(internalState);
  addErrorState(publicState);
  setPending();
  publicState_.store(publicState);
}

void HTTPConnection::setStates(int publicState, int internalState) {
  // Both change under one lock, so a caller operation that holds it never finds a mismatched pair.
  std::lock_guard<std::mutex> lock(stateLock_);
  publicState_.store(publicState);
  internalState_.store(internalState);
}

void HTTPConnection::workOfflineToConnect() {
  beginActive(INTERNALSTATE_OFFLINE_TOCONNECT);
  // Only moves the state on; the connecting itself is done by the next step, which follows without
  // a pause.
  setStates(STATE_CONNECTING, INTERNALSTATE_ONLINE_TOCONNECT);
}

void HTTPConnection::closeSocket() {
  // May be called repeatedly: after the first close the socket is marked invalid and nothing is
  // left to do.
  if (socket_ == platform::kInvalidSocket) return;
  std::lock_guard<std::mutex> lock(socketLock());
  platform::SocketClose(socket_);
  socket_ = platform::kInvalidSocket;
}

void HTTPConnection::workConnect() {
  beginActive(INTERNALSTATE_ONLINE_TOCONNECT);
  net_log::linef(id(), "connectvia = %s:%i", viaHost_.c_str(), viaPort_);
  const char* failure = nullptr;
  bool ok;
  int error;
  uint32_t address = 0;
  log("::gethostbyname");
  {
    std::lock_guard<std::mutex> lock(socketLock());
    platform::SocketClearLastError();
    ok = platform::ResolveIPv4(viaHost_.c_str(), &address);
    // Read before the lock is released and before another socket call could replace the code.
    error = platform::SocketLastError();
  }
  if (!ok) {
    failure = "E402: connection failed (socket gethostbyname)";
  } else {
    log("::socket");
    {
      std::lock_guard<std::mutex> lock(socketLock());
      socket_ = platform::SocketCreateTcp();
    }
    log("::connect");
    // Outside the socket lock: the blocking connect waits a round trip, or
    // minutes for a server that does not answer, and under the module-wide
    // lock it would stop every other connection's send and receive meanwhile.
    // The socket is this worker's alone, and the error is the thread's own.
    platform::SocketClearLastError();
    ok = platform::SocketConnect(socket_, address, static_cast<uint16_t>(viaPort_));
    error = platform::SocketLastError();
    if (!ok) {
      failure = "E401: connection failed (socket connect)";
    } else {
      const bool viaProxy = viaHost_ != serverHost_ || viaPort_ != serverPort_;
      // buildHeader reads this to choose the form of the request line, so a request has to be
      // built after the connection is made.
      proxyInUse_.store(viaProxy);
      if (viaProxy) {
        net_log::linef(id(), "proxy = %s:%i", viaHost_.c_str(), viaPort_);
      } else {
        log("no proxy");
      }
      log("::ioctlsocket");
      {
        std::lock_guard<std::mutex> lock(socketLock());
        // Set only after the connect, which is meant to block; from here on the worker does its
        // own waiting.
        ok = platform::SocketSetNonBlocking(socket_);
        error = platform::SocketLastError();
      }
      if (!ok) failure = "E411: connection failed (socket connect)";
    }
  }
  if (failure) {
    // The order counts: setError copies eSock_ into the text, so the code comes first. failTo then
    // appends the state fallen back to, giving a text like "E401: ... (State:2, ...) => (State:1,
    // ...)".
    eSock_.store(error);
    setError(failure);
    closeSocket();
    failTo(STATE_ONLINE, INTERNALSTATE_ONLINE);
    return;
  }
  log("OK");
  setStates(STATE_CONNECTED, INTERNALSTATE_ONLINE_CONNECTED);
}

void HTTPConnection::clearSnapshot() {
  std::lock_guard<std::mutex> lock(snapshotLock_);
  snapshot_.reset();
  snapshotSize_ = 0;
  // An unanswered request is dropped too, so that it does not carry over to the next response.
  snapshotRequested_ = false;
  snapshotReady_ = false;
}

void HTTPConnection::workSend() {
  beginActive(INTERNALSTATE_ONLINE_TOSEND);
  // Read without a lock: in this state send() and receive() refuse to act, so the buffer is the
  // worker's alone.
  const char* rest = data_.get();
  int remaining = dataLength_;
  bool failed = false;
  while (remaining > 0) {
    log("sendData");
    const int sent = sendData(rest, remaining);
    if (sent == -1) {
      eSock_.store(lastSocketError_);
      setError("E403: sending failed (send data)");
      failed = true;
      break;
    }
    // One call may take only part of the request: if 600 of 1000 bytes are gone, the next pass
    // sends the remaining 400.
    rest += sent;
    remaining -= sent;
  }
  data_.reset();
  dataLength_ = 0;
  if (failed) {
    // The socket is still open, so the state leads to workDisconnect. With STATE_DISCONNECTING it
    // ends at STATE_ONLINE and not at STATE_RECEIVED.
    failTo(STATE_DISCONNECTING, INTERNALSTATE_ONLINE_TODISCONNECT);
    return;
  }
  receivedCount_.store(0);
  clearSnapshot();
  sendTime_ = std::time(nullptr);
  // The response timeout in workReceive counts from here, that is, from the end of sending.
  sendTick_ = platform::TickCount();
  setStates(STATE_RECEIVING, INTERNALSTATE_ONLINE_TORECEIVE);
}

void HTTPConnection::workReceive() {
  beginActive(INTERNALSTATE_ONLINE_TORECEIVE);
  // This method runs anew on each step while the response is awaited, so these resets must not
  // discard data; nothing has been read until checkForData reports some.
  receivedCount_.store(0);
  clearSnapshot();
  data_.reset();
  dataLength_ = 0;
  if (checkForData() < 1) {
    if (platform::TickCount() - sendTick_ >= netSettings().responseTimeoutMs) {
      eSock_.store(kReceiveTimeout);
      setError("E406: receiving failed (timeout)");
    }
    // beginActive cleared eSock_, so zero means that neither an error nor the timeout has occurred
    // and the state stays as it is.
    if (eSock_.load() == 0) return;  // the next step looks again
    failTo(STATE_DISCONNECTING, INTERNALSTATE_ONLINE_TODISCONNECT);
    return;
  }
  log("receiveData");
  MallocBuffer buffer;
  int length = 0;
  // Cleared again, so that a code found after the call comes from receiveData and not from the
  // check before it.
  eSock_.store(0);
  const int received = receiveData(&buffer, &length);
  if (received < 0) {
    buffer.reset();
    if (eSock_.load() == kResponseTooLarge) {
      setError("E407: receiving failed (response too large)");
    } else if (eSock_.load() == kBodyRefused) {
      setError("E410: receiving failed (body refused)");
    } else {
      // The module's own codes are kept, as they tell the reason better; in the other cases the
      // last socket error goes into the text.
      if (eSock_.load() != kReceiveTimeout) eSock_.store(lastSocketError_);
      setError("E404: receiving failed (receive data)");
    }
    failTo(STATE_DISCONNECTING, INTERNALSTATE_ONLINE_TODISCONNECT);
    return;
  }
  // Stored before the state changes. The public state stays STATE_RECEIVING until workDisconnect
  // has closed the socket, and only then may receive() take the data.
  data_ = std::move(buffer);
  dataLength_ = received;
  std::lock_guard<std::mutex> lock(stateLock_);
  internalState_.store(INTERNALSTATE_ONLINE_TODISCONNECT);
}

void HTTPConnection::workDisconnect() {
  beginActive(INTERNALSTATE_ONLINE_TODISCONNECT);
  // beginActive cleared ESock; only the accidental-disconnect code survives.
  log("::closesocket");
  {
    std::lock_guard<std::mutex> lock(socketLock());
    platform::SocketClose(socket_);
    socket_ = platform::kInvalidSocket;
  }
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    const int p = publicState_.load();
    // A finished response becomes visible here. Failed exchanges and requested disconnects arrive
    // with STATE_DISCONNECTING and end at STATE_ONLINE.
    if (p == STATE_RECEIVING) {
      publicState_.store(STATE_RECEIVED);
    } else if (p != STATE_RECEIVED) {
      publicState_.store(STATE_ONLINE);
    }
    internalState_.store(INTERNALSTATE_ONLINE);
  }
  if (eSock_.load() != 0) {
    addErrorState();
    setPending();
  }
}

// ---------------------------------------------------------------------------
// Caller operations

void HTTPConnection::log(const char* text) const { net_log::line(id(), text); }

bool HTTPConnection::hasStepped() { return stepDone_.load(); }

int HTTPConnection::getState() { return publicState_.load(); }

const char* HTTPConnection::getError() {
  std::lock_guard<std::mutex> lock(errorLock_);
  if (!errorPending_.load()) return nullptr;
  errorPending_.store(false);
  // Copied, so that the returned pointer stays good when the worker writes a new error text
  // meanwhile.
  handedOutError_ = errorText_;
  return handedOutError_.c_str();
}

void HTTPConnection::connect() {
  log(">HTTPConnection::connect");
  if (hostTooLong_) {
    reportError("E105: cannot connect (host name too long)");
    return;
  }
  bool accepted = true;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    const int internal = internalState_.load();
    if (internal == INTERNALSTATE_OFFLINE) {
      // Set here and not left to the worker, so a caller that polls right after connect() does not
      // see the old state.
      publicState_.store(STATE_CONNECTING);
      internalState_.store(INTERNALSTATE_OFFLINE_TOCONNECT);
    } else if (internal == INTERNALSTATE_ONLINE) {
      publicState_.store(STATE_CONNECTING);
      internalState_.store(INTERNALSTATE_ONLINE_TOCONNECT);
    } else {
      accepted = false;
    }
  }
  handOver(accepted, "E101: cannot connect in this state (function call)");
}

void HTTPConnection::disconnect() {
  log(">HTTPConnection::disconnect");
  auto tryDisconnect = [this] {
    std::lock_guard<std::mutex> lock(stateLock_);
    if (internalState_.load() != INTERNALSTATE_ONLINE_CONNECTED) return false;
    publicState_.store(STATE_DISCONNECTING);
    internalState_.store(INTERNALSTATE_ONLINE_TODISCONNECT);
    return true;
  };
  bool accepted = tryDisconnect();
  // The second try serves a call made while the worker is busy: after connect(), for instance, the
  // worker may reach the connected state within stepMs, and disconnect() then succeeds.
  if (!accepted && waitForIdleWorker(netSettings().stepMs)) {
    accepted = tryDisconnect();
    if (accepted) log("retry");
  }
  handOver(accepted, "E102: cannot disconnect in this state (function call)");
}

// Only a worker that is busy can still change the answer of a second try;
// one that is idle has nothing left to do until the caller asks for more.
bool HTTPConnection::waitForIdleWorker(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(stateLock_);
  auto busy = [this] {
    const int internal = internalState_.load();
    return internal != INTERNALSTATE_ONLINE && internal != INTERNALSTATE_OFFLINE &&
           internal != INTERNALSTATE_ONLINE_CONNECTED;
  };
  // False tells the caller that a retry is pointless.
  if (!busy()) return false;
  stateChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [&] { return !busy() || stop_.load(); });
  // Also returned after a timeout; the caller's second try then decides by the state it finds.
  return true;
}

void HTTPConnection::send(const char* data, int length) {
  log(">HTTPConnection::send");
  // Null data or a negative length becomes an empty request, which still passes through sending to
  // receiving.
  if (data == nullptr || length < 0) length = 0;
  bool accepted = false;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    if (internalState_.load() == INTERNALSTATE_ONLINE_CONNECTED) {
      // The extra byte keeps the allocation above zero, so a null result does mean failure even
      // for an empty request.
      data_.reset(static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1)));
      if (data_ == nullptr) length = 0;  // sends nothing rather than failing later
      if (length > 0) std::memcpy(data_.get(), data, static_cast<size_t>(length));
      // Data and length are in place before the internal state hands them to the worker.
      dataLength_ = length;
      publicState_.store(STATE_SENDING);
      internalState_.store(INTERNALSTATE_ONLINE_TOSEND);
      accepted = true;
    }
  }
  handOver(accepted, "E103: cannot send in this state (function call)");
}

void HTTPConnection::receive(MallocBuffer* data, int* length) {
  log(">HTTPConnection::receive");
  // Emptied first, so that a refused call does not leave an old response in the caller's hands.
  data->reset();
  *length = 0;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    if (publicState_.load() == STATE_RECEIVED) {
      // The joined response already carries its NUL; it changes hands as it is.
      *length = data_ ? dataLength_ : 0;
      *data = std::move(data_);
      dataLength_ = 0;
      const int internal = internalState_.load();
      // Taking the response ends STATE_RECEIVED, so a second receive() is refused. The new public
      // state follows the internal one, normally to STATE_ONLINE.
      publicState_.store(internal == INTERNALSTATE_ONLINE    ? STATE_ONLINE
                         : internal == INTERNALSTATE_OFFLINE ? STATE_OFFLINE
                                                             : STATE_RELEASED);
      return;
    }
  }
  reportError("E104: cannot receive in this state (function call)");
}

int HTTPConnection::getReceivedBytes() {
  const int p = publicState_.load();
  // Outside these two states the counter may still hold the size of an earlier response, so 0 is
  // given.
  return p == STATE_RECEIVING || p == STATE_RECEIVED ? receivedCount_.load() : 0;
}

void HTTPConnection::cancelReceive() { cancel_.store(true); }

bool HTTPConnection::isReceiveCancelled() {
  const int p = publicState_.load();
  return (p == STATE_RECEIVING || p == STATE_RECEIVED) && cancel_.load();
}

bool HTTPConnection::requestSnapshot() {
  std::lock_guard<std::mutex> lock(snapshotLock_);
  // One snapshot at a time: a new request is refused until the last one has been taken or cleared.
  if (publicState_.load() != STATE_RECEIVING || snapshotRequested_ || snapshotReady_) {
    return false;
  }
  snapshotRequested_ = true;
  return true;
}

bool HTTPConnection::takeSnapshot(MallocBuffer* data, int* size) {
  std::lock_guard<std::mutex> lock(snapshotLock_);
  // False until a snapshot is ready; *data and *size are then left alone.
  if (!snapshotReady_) return false;
  *data = std::move(snapshot_);
  *size = snapshotSize_;
  snapshotSize_ = 0;
  snapshotRequested_ = false;
  snapshotReady_ = false;
  return true;
}

// ---------------------------------------------------------------------------
// Texts

std::string HTTPConnection::stateText() const { return stateText(publicState_.load()); }

// Takes the public state as an argument so that failTo can describe a state that callers cannot
// see yet. The other numbers come from the members at the time of the call.
std::string HTTPConnection::stateText(int publicState) const {
  char text[256];
  std::snprintf(text, sizeof text, "State:%i, IntSt.(+LastAIntSt.):%i(%i), ConnSt.:%i / ESock.:%i",
                publicState, static_cast<int>(internalState_.load()),
                static_cast<int>(lastActiveState_.load()), static_cast<int>(connSt_.load()),
                static_cast<int>(eSock_.load()));
  return text;
}

const char* HTTPConnection::getStateText() {
  // Copied into a member buffer: the returned pointer lives as long as the connection, but the
  // next call overwrites the text.
  copyText(stateText_, sizeof stateText_, stateText());
  return stateText_;
}

const char* HTTPConnection::getServerText() {
  std::string text = "Game-Server: " + serverHost_ + ":" + std::to_string(serverPort_);
  if (viaHost_ != serverHost_ || viaPort_ != serverPort_) {
    text += "   Proxy-Server: " + viaHost_ + ":" + std::to_string(viaPort_);
  } else {
    text += "   no Proxy-Server";
  }
  copyText(serverText_, sizeof serverText_, text);
  return serverText_;
}

void HTTPConnection::setError(const char* message) {
  std::lock_guard<std::mutex> lock(errorLock_);
  // Records the states at the moment of the failure, so call this before changing them.
  errorText_ = std::string(message) + " (" + stateText() + ")";
  boundText(&errorText_);
  log("[E]setE.:");
  log(errorText_.c_str());
}

void HTTPConnection::reportError(const char* message) {
  setError(message);
  // setError alone does not make the text available; getError() returns it only once it is marked
  // as pending.
  setPending();
}

void HTTPConnection::handOver(bool accepted, const char* refusal) {
  if (accepted) {
    // An accepted request has already changed the state, so the worker finds its work as soon as
    // it wakes.
    wake();
  } else {
    reportError(refusal);
  }
}

void HTTPConnection::addErrorState() { addErrorState(publicState_.load()); }

void HTTPConnection::addErrorState(int publicState) {
  std::lock_guard<std::mutex> lock(errorLock_);
  // Appends to the text of the last setError, so the error shows the states before and after the
  // failure.
  errorText_ += " => (" + stateText(publicState) + ")";
  boundText(&errorText_);
  log("[E]addESt.:");
  log(errorText_.c_str());
}

// ---------------------------------------------------------------------------
// Requests

const char* HTTPConnection::buildHeader(const char* method, const char* path, const char* formBody,
                                        const std::string& extraLines) {
  std::string port;
  // Port 80 is the default for HTTP and is left out; 8080 gives "Host: name:8080".
  if (serverPort_ != 80) port.append(":").append(std::to_string(serverPort_));
  std::string text = method;
  if (proxyInUse_.load()) text += "http://" + serverHost_ + port;
  text += path ? path : "";
  text += " HTTP/1.0\r\nHost: " + serverHost_ + port + "\r\n" + extraLines;
  // A null body means a request without one. An empty body still gets its headers, with
  // Content-Length 0.
  if (formBody) {
    text += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(std::strlen(formBody)) + "\r\n\r\n" + formBody;
  } else {
    text += "\r\n";
  }
  // Checked before the copy, because copyText would cut the text and a shortened request would be
  // sent.
  if (text.size() + 1 > kRequestCapacity) {
    reportError("E106: cannot build request (request too long)");
    return nullptr;
  }
  copyText(requestText_, sizeof requestText_, text);
  // The buffer belongs to the connection and the next build overwrites it; send() makes its own
  // copy.
  return requestText_;
}

const char* HTTPConnection::buildGetHeader(const char* path) {
  log(">HTTPConnection::buildGetHeader");
  return buildHeader("GET ", path, nullptr);
}

const char* HTTPConnection::buildRangeGetHeader(const char* path, int64_t offset, int64_t last) {
  log(">HTTPConnection::buildGetHeader");
  // A negative `last` leaves the range open: offset 100 gives "bytes=100-", and with last 199 it
  // gives "bytes=100-199", both ends included.
  const std::string end = last >= 0 ? std::to_string(last) : std::string();
  return buildHeader("GET ", path, nullptr,
                     "Range: bytes=" + std::to_string(offset) + "-" + end + "\r\n");
}

const char* HTTPConnection::buildPostHeader(const char* path, const char* formBody) {
  log(">HTTPConnection::buildPostHeader");
  // Null is turned into an empty body, since buildHeader would otherwise leave out the body
  // headers.
  return buildHeader("POST ", path, formBody ? formBody : "");
}
