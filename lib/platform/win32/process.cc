#include "lib/platform/process.h"

#include <windows.h>

#include <cstdio>
#include <map>
#include <mutex>

namespace platform {
namespace {

// Handles are 32-bit values on this target; the class keeps them as ints.
HANDLE AsHandle(int value) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value)); }
int FromHandle(HANDLE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }

// Process handles of the children this process started, by process id: the
// class has no room for one, and a plain start must stay waitable even after
// the child has ended (a closed handle would let the system reuse the id).
std::mutex handles_mutex;
std::map<long, HANDLE>& ProcessHandles() {
  static std::map<long, HANDLE> handles;
  return handles;
}

void KeepProcessHandle(long pid, HANDLE process) {
  std::lock_guard<std::mutex> lock(handles_mutex);
  HANDLE& slot = ProcessHandles()[pid];
  if (slot != nullptr) CloseHandle(slot);
  slot = process;
}

HANDLE FindProcessHandle(long pid) {
  std::lock_guard<std::mutex> lock(handles_mutex);
  auto it = ProcessHandles().find(pid);
  return it == ProcessHandles().end() ? nullptr : it->second;
}

void ForgetProcessHandle(long pid) {
  std::lock_guard<std::mutex> lock(handles_mutex);
  auto it = ProcessHandles().find(pid);
  if (it == ProcessHandles().end()) return;
  CloseHandle(it->second);
  ProcessHandles().erase(it);
}

// The launcher's byte-to-UTF-16 rule for command lines: ASCII and the German
// letters of the Western code page keep their value, anything else is '?'.
std::wstring WidenCommand(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool kept = c < 0x80 || c == 0xC4 || c == 0xD6 || c == 0xDC || c == 0xDF || c == 0xE4 ||
                c == 0xF6 || c == 0xFC;
    out.push_back(kept ? wchar_t(c) : L'?');
  }
  return out;
}

// An ended process's code. GetExitCodeProcess also says 259 for a process
// that runs; the handle being signalled is what tells that it has ended. A
// child that really ended with 259 is reported as -1, so that no caller
// polls it for ever as "still active".
int32_t EndedOrStillActive(HANDLE process, int wait_ms, bool* failed) {
  *failed = false;
  DWORD waited = WaitForSingleObject(process, DWORD(wait_ms < 0 ? 0 : wait_ms));
  if (waited == WAIT_TIMEOUT) return kStillActive;
  if (waited != WAIT_OBJECT_0) {
    *failed = true;
    return kStillActive;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) {
    *failed = true;
    return kStillActive;
  }
  if (code == DWORD(kStillActive)) return -1;
  return int32_t(code);
}

// Bounded write into a pipe: the pipe is switched to non-waiting mode, so a
// full pipe takes nothing and we sleep a little until the deadline.
WriteResult WriteWithDeadline(HANDLE pipe, const char* data, size_t size, int timeout_ms) {
  const DWORD start = GetTickCount();
  const DWORD limit = DWORD(timeout_ms < 0 ? 0 : timeout_ms);
  while (size > 0) {
    DWORD chunk = size > 4096 ? 4096 : DWORD(size);
    DWORD written = 0;
    if (!WriteFile(pipe, data, chunk, &written, nullptr)) return WriteResult::kFailed;
    data += written;
    size -= written;
    if (size == 0) break;
    if (written == 0) {
      if (GetTickCount() - start >= limit) return WriteResult::kTimedOut;
      Sleep(1);
    }
  }
  return WriteResult::kWritten;
}

// Duplicates `source` as a non-inheritable handle of this process and closes
// the inheritable original.
bool MakePrivate(HANDLE* handle) {
  HANDLE copy = nullptr;
  HANDLE self = GetCurrentProcess();
  if (!DuplicateHandle(self, *handle, self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return false;
  }
  CloseHandle(*handle);
  *handle = copy;
  return true;
}

long CreateChild(const ProcessCommand& command, STARTUPINFOW* startup, bool inherit,
                 HANDLE* process, int* error) {
  std::wstring line = WidenCommand(command.text);
  PROCESS_INFORMATION info = {};
  if (line.empty() || !CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit, 0,
                                      nullptr, nullptr, startup, &info)) {
    *error = line.empty() ? ERROR_FILE_NOT_FOUND : int(GetLastError());
    return -1;
  }
  CloseHandle(info.hThread);  // the child's thread is never used
  *process = info.hProcess;
  return long(info.dwProcessId);
}

}  // namespace

std::unique_ptr<SupervisedChild> SupervisedChild::Start(const ProcessCommand& command,
                                                        StartFailure* failure, int* error) {
  *failure = StartFailure::kNone;
  *error = 0;
  SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr;  // child's stdout and stderr -> launcher
  HANDLE in_read = nullptr, in_write = nullptr;    // launcher -> child's stdin
  if (!CreatePipe(&out_read, &out_write, &inheritable, 0)) {
    *failure = StartFailure::kPipe;
    *error = int(GetLastError());
    return nullptr;
  }
  if (!CreatePipe(&in_read, &in_write, &inheritable, 0)) {
    *failure = StartFailure::kPipe;
    *error = int(GetLastError());
    CloseHandle(out_read);
    CloseHandle(out_write);
    return nullptr;
  }
  // The launcher's ends must not reach this child (it would never see its
  // input end) nor any later one.
  if (!MakePrivate(&out_read) || !MakePrivate(&in_write)) {
    *failure = StartFailure::kPipe;
    *error = int(GetLastError());
    for (HANDLE h : {out_read, out_write, in_read, in_write}) CloseHandle(h);
    return nullptr;
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = out_write;
  HANDLE process = nullptr;
  long pid = CreateChild(command, &startup, true, &process, error);
  // The child's ends are the child's now (or nobody's after a failure).
  CloseHandle(in_read);
  CloseHandle(out_write);
  if (pid < 0) {
    *failure = StartFailure::kProcess;
    CloseHandle(in_write);
    CloseHandle(out_read);
    return nullptr;
  }
  DWORD no_wait = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  SetNamedPipeHandleState(in_write, &no_wait, nullptr, nullptr);
  KeepProcessHandle(pid, process);
  std::unique_ptr<SupervisedChild> child(new SupervisedChild());
  child->pid_ = pid;
  child->to_child_ = FromHandle(in_write);
  child->from_child_ = FromHandle(out_read);
  return child;
}

SupervisedChild::~SupervisedChild() {
  if (to_child_ != -1) CloseHandle(AsHandle(to_child_));
  if (from_child_ != -1) CloseHandle(AsHandle(from_child_));
  ForgetProcessHandle(pid_);
}

bool SupervisedChild::ExitCode(int32_t* code) {
  if (!ended_) {
    HANDLE process = FindProcessHandle(pid_);
    if (process == nullptr) return false;
    bool failed = false;
    int32_t result = EndedOrStillActive(process, 0, &failed);
    if (failed) return false;
    if (result == kStillActive) {
      *code = kStillActive;
      return true;
    }
    ended_ = true;
    exit_code_ = result;
  }
  *code = exit_code_;
  return true;
}

bool SupervisedChild::BytesAvailable(size_t* count) {
  if (from_child_ == -1) return false;
  DWORD available = 0;
  // Fails with ERROR_BROKEN_PIPE once the child's end is closed and nothing
  // is left to read.
  if (!PeekNamedPipe(AsHandle(from_child_), nullptr, 0, nullptr, &available, nullptr)) {
    return false;
  }
  *count = available;
  return true;
}

long SupervisedChild::Read(void* buffer, size_t size) {
  if (from_child_ == -1) return -1;
  HANDLE pipe = AsHandle(from_child_);
  DWORD available = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }
  if (available == 0 || size == 0) return 0;  // reading now would block
  DWORD want = available < size ? available : DWORD(size > 0x7FFFFFFF ? 0x7FFFFFFF : size);
  DWORD got = 0;
  if (!ReadFile(pipe, buffer, want, &got, nullptr)) {
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }
  return long(got);
}

WriteResult SupervisedChild::Write(const void* data, size_t size, int timeout_ms) {
  if (to_child_ == -1) return WriteResult::kFailed;
  return WriteWithDeadline(AsHandle(to_child_), static_cast<const char*>(data), size, timeout_ms);
}

long SupervisedChild::WriteAvailable(const void* data, size_t size) {
  if (to_child_ == -1) return -1;
  // The pipe does not wait (see WriteWithDeadline): a full one takes nothing.
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    const DWORD chunk = size - done > 4096 ? 4096 : DWORD(size - done);
    DWORD written = 0;
    if (!WriteFile(AsHandle(to_child_), bytes + done, chunk, &written, nullptr)) return -1;
    if (written == 0) break;
    done += written;
  }
  return long(done);
}

void SupervisedChild::CloseInput() {
  if (to_child_ != -1) CloseHandle(AsHandle(to_child_));
  to_child_ = -1;
}

long StartProcess(const ProcessCommand& command, int* error) {
  *error = 0;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  HANDLE process = nullptr;
  long pid = CreateChild(command, &startup, false, &process, error);
  if (pid >= 0) KeepProcessHandle(pid, process);
  return pid;
}

int32_t WaitForProcess(long pid, int timeout_ms) {
  HANDLE process = FindProcessHandle(pid);
  bool opened = false;
  if (process == nullptr) {
    process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, DWORD(pid));
    if (process == nullptr) return -1;
    opened = true;
  }
  bool failed = false;
  int32_t code = EndedOrStillActive(process, timeout_ms, &failed);
  if (opened) CloseHandle(process);
  return failed ? -1 : code;
}

void WriteStandardOutput(const char* data, size_t size) {
  std::fflush(stdout);  // keeps the order with text written through stdio
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  while (size > 0) {
    DWORD chunk = size > 65536 ? 65536 : DWORD(size);
    DWORD written = 0;
    if (!WriteFile(out, data, chunk, &written, nullptr) || written == 0) return;
    data += written;
    size -= written;
  }
}

}  // namespace platform
