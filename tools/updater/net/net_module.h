// Internal to the network client: the module state that the module
// operations and workers (http_connection.cc) and the socket work
// (http_receive.cc) share. Locks and threads as in http_connection.h.
#ifndef NORVANE_TOOLS_UPDATER_NET_NET_MODULE_H_
#define NORVANE_TOOLS_UPDATER_NET_NET_MODULE_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/updater/net/connection.h"

class HTTPConnection;

namespace net_module {

// The connection's own ESock values.
constexpr int kReceiveTimeout = -5;
constexpr int kResponseTooLarge = -6;
constexpr int kBodyRefused = -7;

struct Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// Module state. Never destroyed: a worker may still be finishing while the
// process runs its exit handlers.
struct Module {
  std::atomic<bool> started{false};
  std::mutex listLock;
  std::condition_variable listChanged;
  std::list<HTTPConnection*> live;    // guarded by listLock
  int runningWorkers = 0;             // guarded by listLock; counts until the thread's last line
  std::vector<Worker> workers;        // guarded by listLock
  HTTPConnection* current = nullptr;  // the caller's thread only
  // The memory of the last response handed back by its owner, kept for the
  // next one so that its pages need not be faulted in anew; and the last
  // response handed out, to know its capacity. Guarded by bufferLock.
  std::mutex bufferLock;
  MallocBuffer spare;
  size_t spareCapacity = 0;
  char* handedOut = nullptr;  // only compared, never freed here
  size_t handedOutCapacity = 0;
};

inline Module& module() {
  static Module* m = new Module;
  return *m;
}

inline std::mutex& socketLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

}  // namespace net_module

#endif  // NORVANE_TOOLS_UPDATER_NET_NET_MODULE_H_
