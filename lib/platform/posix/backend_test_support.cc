/*
 * Gives the shared backend tests their POSIX helpers: memory with an inaccessible page, a loopback
 * TCP peer, proxy variables that are put back afterwards, and small process and path services. The
 * objects acquire their resource in the constructor and give it back in the destructor. A
 * constructor that fails returns early, leaving its fields to show how far it got.
 */
#include "lib/platform/backend_test_support.h"

#include "lib/platform/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace platform::backend_test {

Backend CurrentBackend() { return Backend::kPosix; }

// Maps two adjacent pages and takes all access away from the second, so a read running off the
// first one faults at a known address. block_ is set only when both steps worked, which is also
// what the destructor goes by.
GuardedPages::GuardedPages() {
  page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* block = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return;
  if (mprotect(static_cast<char*>(block) + page_, page_, PROT_NONE) != 0) {
    munmap(block, 2 * page_);
    return;
  }
  block_ = block;
}

GuardedPages::~GuardedPages() {
  if (block_ != nullptr) munmap(block_, 2 * page_);
}

LoopbackPeer::LoopbackPeer() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) return;
  listener_ = listener;
  // The port stays 0, which makes the system pick a free one; getsockname below reads back which.
  // Tests running at once thus do not compete for a fixed port.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof local;
  if (bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    // The socket is already in listener_, so the destructor still closes it.
    return;
  }
  port_ = ntohs(local.sin_port);
}

LoopbackPeer::~LoopbackPeer() {
  ClosePeer();
  CloseListener();
}

void LoopbackPeer::CloseListener() {
  if (listener_ >= 0) close(static_cast<int>(listener_));
  // Marks the descriptor as closed: a second close could hit an unrelated file that has since been
  // given the same number.
  listener_ = -1;
}

bool LoopbackPeer::Accept() {
  if (listener_ < 0) return false;
  // Blocks until a client connects. An earlier peer is closed only once the new connection is
  // there.
  const int peer = accept(static_cast<int>(listener_), nullptr, nullptr);
  if (peer < 0) return false;
  ClosePeer();
  peer_ = peer;
  return true;
}

int LoopbackPeer::Send(const char* data, int length) {
  // May send fewer bytes than asked; the count, or -1 on error, goes to the caller as it is.
  return static_cast<int>(send(static_cast<int>(peer_), data, static_cast<size_t>(length), 0));
}

int LoopbackPeer::Receive(char* data, int length) {
  return static_cast<int>(recv(static_cast<int>(peer_), data, static_cast<size_t>(length), 0));
}

void LoopbackPeer::ClosePeer() {
  if (peer_ >= 0) close(static_cast<int>(peer_));
  peer_ = -1;
}

namespace {
constexpr const char* kProxyVariables[2] = {"http_proxy", "HTTP_PROXY"};
}  // namespace

ScratchProxySetting::ScratchProxySetting() {
  for (int i = 0; i < 2; ++i) {
    if (const char* value = std::getenv(kProxyVariables[i])) {
      // Remembered apart from the text, so that a variable set to an empty string is restored as
      // empty and not removed.
      had_[i] = true;
      saved_[i] = value;
    }
    // Both spellings are removed, so a proxy configured on the machine cannot affect the test.
    unsetenv(kProxyVariables[i]);
  }
  ok_ = true;
}

ScratchProxySetting::~ScratchProxySetting() {
  for (int i = 0; i < 2; ++i) {
    SetEnvironment(kProxyVariables[i], had_[i] ? saved_[i].c_str() : nullptr);
  }
}

void ScratchProxySetting::Enable(const std::string& server) {
  setenv("http_proxy", server.c_str(), 1);
}

void SetEnvironment(const char* name, const char* value) {
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

std::string SelfPath() {
  char path[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

bool MakeDirectoryLink(const std::string& target, const std::string& link) {
  // The target is stored as text and need not exist; a relative one is resolved from the link's
  // own directory. An existing entry at `link` makes the call fail.
  return symlink(target.c_str(), link.c_str()) == 0;
}

// Keeps only the process number, with no handle to release, so the destructor has nothing to do.
HeldProcess::HeldProcess(long pid) : pid_(pid), ok_(pid > 0) {}

HeldProcess::~HeldProcess() = default;

int32_t HeldProcess::Wait(int timeout_ms) { return WaitForProcess(pid_, timeout_ms); }

int32_t KillProcess(long pid) {
  kill(static_cast<pid_t>(pid), SIGKILL);
  // The shell's convention for a process ended by a signal: 128 + 9 = 137. It is computed here,
  // not collected, so the process may not have ended yet on return.
  return 128 + SIGKILL;
}

}  // namespace platform::backend_test
