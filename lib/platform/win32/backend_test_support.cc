/*
 * Windows helpers for the platform tests: guarded memory, a loopback TCP peer, a redirected proxy
 * setting, directory links and handles on other processes. The classes acquire their resource in
 * the constructor and release it in the destructor; a constructor that fails returns early and
 * leaves members that tell the destructor what there is to release.
 */
#include "lib/platform/backend_test_support.h"

#include "lib/platform/process.h"

#include <windows.h>
#include <winsock.h>

#include <string>

namespace platform::backend_test {

Backend CurrentBackend() { return Backend::kWin32; }

// Reserves two pages and makes the second inaccessible, so that a read or write just past the end
// of the first faults at once. block_ is set only when both steps have worked.
GuardedPages::GuardedPages() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  page_ = info.dwPageSize;
  void* block = VirtualAlloc(nullptr, 2 * page_, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (block == nullptr) return;
  DWORD old = 0;
  if (!VirtualProtect(static_cast<char*>(block) + page_, page_, PAGE_NOACCESS, &old)) {
    VirtualFree(block, 0, MEM_RELEASE);
    return;
  }
  block_ = block;
}

GuardedPages::~GuardedPages() {
  // MEM_RELEASE requires size 0 and frees the whole reservation.
  if (block_ != nullptr) VirtualFree(block_, 0, MEM_RELEASE);
}

LoopbackPeer::LoopbackPeer() {
  const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return;
  // Stored before the steps that can fail, so the destructor closes the socket after an early
  // return too.
  listener_ = static_cast<intptr_t>(listener);
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof local;
  // The port is still 0 here, which lets the system pick a free one; getsockname then reads back
  // its choice.
  if (bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    return;
  }
  port_ = ntohs(local.sin_port);
}

LoopbackPeer::~LoopbackPeer() {
  ClosePeer();
  CloseListener();
}

void LoopbackPeer::CloseListener() {
  if (listener_ != -1) closesocket(static_cast<SOCKET>(listener_));
  listener_ = -1;
}

// Blocks until a connection is queued. An earlier peer is closed only after the new one has been
// accepted, so a failure keeps it.
bool LoopbackPeer::Accept() {
  if (listener_ == -1) return false;
  const SOCKET peer = accept(static_cast<SOCKET>(listener_), nullptr, nullptr);
  if (peer == INVALID_SOCKET) return false;
  ClosePeer();
  peer_ = static_cast<intptr_t>(peer);
  return true;
}

int LoopbackPeer::Send(const char* data, int length) {
  return send(static_cast<SOCKET>(peer_), data, length, 0);
}

int LoopbackPeer::Receive(char* data, int length) {
  return recv(static_cast<SOCKET>(peer_), data, length, 0);
}

void LoopbackPeer::ClosePeer() {
  if (peer_ != -1) closesocket(static_cast<SOCKET>(peer_));
  peer_ = -1;
}

namespace {
constexpr char kInternetSettings[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
}  // namespace

// HKEY_CURRENT_USER is redirected to a scratch key for this process, so that
// the prefix's real setting (which other tests and programs read at the same
// time) is never touched.
ScratchProxySetting::ScratchProxySetting() {
  // The process id keeps test programs running at the same time out of each other's key.
  scratch_name_ = "Software\\NorvaneTest\\ProxyHive" + std::to_string(GetCurrentProcessId());
  HKEY scratch = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, scratch_name_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                      nullptr, &scratch, nullptr) != ERROR_SUCCESS) {
    return;
  }
  // Kept even if the redirection below fails, so that the destructor still deletes the key.
  scratch_key_ = reinterpret_cast<intptr_t>(scratch);
  ok_ = RegOverridePredefKey(HKEY_CURRENT_USER, scratch) == ERROR_SUCCESS;
}

ScratchProxySetting::~ScratchProxySetting() {
  if (scratch_key_ == 0) return;
  // The redirection must end first: scratch_name_ is relative to the real HKEY_CURRENT_USER and
  // would otherwise be looked up inside the scratch key itself.
  RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  RegCloseKey(reinterpret_cast<HKEY>(scratch_key_));
  RegDeleteTreeA(HKEY_CURRENT_USER, scratch_name_.c_str());
}

void ScratchProxySetting::Enable(const std::string& server) {
  HKEY key = nullptr;
  // Opens the key if it exists, so a second call overwrites the values of the first.
  if (RegCreateKeyExA(HKEY_CURRENT_USER, kInternetSettings, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  DWORD one = 1;
  RegSetValueExA(key, "ProxyEnable", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), sizeof one);
  // The size of a REG_SZ value includes the terminating null: "proxy:80" is stored as 9 bytes.
  RegSetValueExA(key, "ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                 DWORD(server.size() + 1));
  RegCloseKey(key);
}

void SetEnvironment(const char* name, const char* value) {
  // A null value removes the variable. The C runtime's own copy, which getenv reads, is not
  // updated.
  SetEnvironmentVariableA(name, value);
}

std::string SelfPath() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  return path;
}

bool MakeDirectoryLink(const std::string& target, const std::string& link) {
  // Unprivileged creation where the system allows it (developer mode, Wine).
  constexpr DWORD kAllowUnprivileged = 0x2;
  return CreateSymbolicLinkA(link.c_str(), target.c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY | kAllowUnprivileged) != 0;
}

// The open handle keeps the exit code readable after the process has ended, and its pid from being
// reused.
HeldProcess::HeldProcess(long pid) : pid_(pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, DWORD(pid));
  handle_ = reinterpret_cast<intptr_t>(process);
  ok_ = process != nullptr;
}

HeldProcess::~HeldProcess() {
  if (ok_) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Gives the exit code, kStillActive on a time-out, or -1 on failure. A timeout_ms of -1 converts
// to INFINITE and waits without limit.
int32_t HeldProcess::Wait(int timeout_ms) {
  if (!ok_) return -1;
  HANDLE process = reinterpret_cast<HANDLE>(handle_);
  const DWORD waited = WaitForSingleObject(process, DWORD(timeout_ms));
  if (waited == WAIT_TIMEOUT) return kStillActive;
  DWORD code = 0;
  if (waited != WAIT_OBJECT_0 || !GetExitCodeProcess(process, &code)) return -1;
  return int32_t(code);
}

// Returns the exit code that a process ended this way reports, for comparison with
// HeldProcess::Wait. The same value comes back when the process could not be opened. Termination
// may still be under way on return.
int32_t KillProcess(long pid) {
  constexpr UINT kCode = 4;
  if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid))) {
    TerminateProcess(process, kCode);
    CloseHandle(process);
  }
  return kCode;
}

}  // namespace platform::backend_test
