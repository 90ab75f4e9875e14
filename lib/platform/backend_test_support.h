// What the platform tests need from the system beneath the backend they test:
// which backend that is, so that a test can hold the backends' legitimate
// differences side by side as data, and the few fixtures that only the
// system's own calls can make (a guarded page, a peer socket, an environment
// variable, a forced end of a process). Each backend directory implements it
// once in backend_test_support.cc, so the tests of the interfaces in this
// directory are written once and hold no OS header.
//
// Test code only. Every function may be called from any test thread; a
// fixture object belongs to the test that made it and releases what it holds
// when it goes.
#ifndef NORVANE_LIB_PLATFORM_BACKEND_TEST_SUPPORT_H_
#define NORVANE_LIB_PLATFORM_BACKEND_TEST_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::backend_test {

enum class Backend { kPosix, kWin32 };
Backend CurrentBackend();

// The value of this backend's column of a table of differences.
template <class T>
T Either(T posix, T win32) {
  return CurrentBackend() == Backend::kPosix ? posix : win32;
}

// Two pages of memory, the first readable and writable, the second not
// accessible at all.
class GuardedPages {
 public:
  GuardedPages();
  ~GuardedPages();
  GuardedPages(const GuardedPages&) = delete;
  GuardedPages& operator=(const GuardedPages&) = delete;

  bool ok() const { return block_ != nullptr; }
  // The first byte of the inaccessible page; the bytes before it are readable.
  uintptr_t guard() const { return reinterpret_cast<uintptr_t>(block_) + page_; }

 private:
  void* block_ = nullptr;
  size_t page_ = 0;
};

// The far end of a loopback TCP connection, made with the system's sockets
// directly rather than the platform layer under test. Needs the socket
// library started (SocketStartup).
class LoopbackPeer {
 public:
  LoopbackPeer();  // listens on 127.0.0.1 at a free port
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  uint16_t port() const { return port_; }  // 0 when listening failed
  // Stops listening: a connect to port() is then refused.
  void CloseListener();
  // Takes the pending connection; false when there is none to take.
  bool Accept();
  // On the accepted connection: bytes moved, or -1.
  int Send(const char* data, int length);
  int Receive(char* data, int length);
  void ClosePeer();

 private:
  intptr_t listener_ = -1;
  intptr_t peer_ = -1;
  uint16_t port_ = 0;
};

// The system's proxy setting as this process alone sees it, for the test
// that makes it: POSIX the http_proxy variables, Windows a scratch user hive
// in place of the current user's. Starts with nothing configured and gives
// the real setting back when it goes.
class ScratchProxySetting {
 public:
  ScratchProxySetting();
  ~ScratchProxySetting();
  ScratchProxySetting(const ScratchProxySetting&) = delete;
  ScratchProxySetting& operator=(const ScratchProxySetting&) = delete;

  bool ok() const { return ok_; }
  // Configures an enabled proxy whose server text is `server`.
  void Enable(const std::string& server);

 private:
  bool ok_ = false;
  std::string saved_[2];
  bool had_[2] = {false, false};
  std::string scratch_name_;
  intptr_t scratch_key_ = 0;
};

// Sets the process environment variable `name` (children started later see
// it); null `value` removes it.
void SetEnvironment(const char* name, const char* value);

// The full path of the running test program, for starting it again as a child.
std::string SelfPath();

// Makes `link` a symbolic link to the directory `target` the way an
// unprivileged user can; false where the system does not allow it.
bool MakeDirectoryLink(const std::string& target, const std::string& link);

// Keeps the process `pid` (a child of this process) waitable whatever
// happens to the object that started it: Windows holds a handle of its own,
// POSIX needs nothing beyond the parent's right to wait.
class HeldProcess {
 public:
  explicit HeldProcess(long pid);
  ~HeldProcess();
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;

  bool ok() const { return ok_; }
  // The exit code once the process has ended within `timeout_ms`, else
  // kStillActive; -1 when it cannot be waited for.
  int32_t Wait(int timeout_ms);

 private:
  long pid_;
  intptr_t handle_ = 0;
  bool ok_ = false;
};

// Ends the process `pid` at once, the way the system's own kill does, and
// returns the exit code its parent then sees.
int32_t KillProcess(long pid);

}  // namespace platform::backend_test

#endif  // NORVANE_LIB_PLATFORM_BACKEND_TEST_SUPPORT_H_
