#include "lib/platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace platform {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The Windows loader looks in the current directory before PATH; so do we.
bool ResolveProgram(const std::string& program, std::string* path) {
  if (program.empty()) return false;
  if (program.find('/') != std::string::npos) {
    *path = program;
    return true;
  }
  if (IsExecutableFile("./" + program)) {
    *path = "./" + program;
    return true;
  }
  const char* env = getenv("PATH");
  std::string dirs = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t begin = 0;
  while (begin <= dirs.size()) {
    size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(begin, end - begin);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (IsExecutableFile(candidate)) {
      *path = candidate;
      return true;
    }
    begin = end + 1;
  }
  return false;
}

// Keeps descriptors 0-2 free for the child's standard streams: a launcher
// started with a closed standard stream would otherwise get a pipe end there,
// and dup2 onto the same number would leave it close-on-exec.
bool MoveAboveStandardStreams(int* fd) {
  if (*fd > 2) return true;
  int moved = fcntl(*fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  close(*fd);
  *fd = moved;
  return true;
}

bool MakePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  if (!MoveAboveStandardStreams(&fds[0]) || !MoveAboveStandardStreams(&fds[1])) {
    int saved = errno;
    close(fds[0]);
    close(fds[1]);
    errno = saved;
    return false;
  }
  return true;
}

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

std::vector<char*> ArgvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Spawns with the given standard-stream descriptors (or -1 to share the
// launcher's). Every other descriptor is closed in the child.
long Spawn(const ProcessCommand& command, int stdin_fd, int stdout_fd, int* error) {
  std::string path;
  if (command.argv.empty() || !ResolveProgram(command.argv[0], &path)) {
    *error = ENOENT;
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 2);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv = ArgvPointers(command.argv);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *error = rc;
    return -1;
  }
  return pid;
}

int32_t DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kStillActive;
}

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Writing into a pipe whose reader has gone raises SIGPIPE, which would end
// the launcher. The signal is blocked on this thread for the write and a
// SIGPIPE caused by it is taken back, so no process-wide setting changes.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeGuard() {
    if (broke_ && !was_pending_) {
      struct timespec zero = {0, 0};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void NoteBrokenPipe() { broke_ = true; }

 private:
  sigset_t set_;
  sigset_t old_;
  bool was_pending_ = false;
  bool broke_ = false;
};

WriteResult WriteWithDeadline(int fd, const char* data, size_t size, int timeout_ms) {
  SigpipeGuard guard;
  const int64_t deadline = NowMs() + (timeout_ms < 0 ? 0 : timeout_ms);
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int64_t left = deadline - NowMs();
      if (left <= 0) return WriteResult::kTimedOut;
      struct pollfd p = {fd, POLLOUT, 0};
      int rc = poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && errno != EINTR) return WriteResult::kFailed;
      if (rc > 0 && (p.revents & (POLLERR | POLLNVAL))) {
        if (p.revents & POLLERR) guard.NoteBrokenPipe();
        return WriteResult::kFailed;
      }
      continue;
    }
    if (n < 0 && errno == EPIPE) guard.NoteBrokenPipe();
    return WriteResult::kFailed;
  }
  return WriteResult::kWritten;
}

}  // namespace

std::unique_ptr<SupervisedChild> SupervisedChild::Start(const ProcessCommand& command,
                                                        StartFailure* failure, int* error) {
  *failure = StartFailure::kNone;
  *error = 0;
  int out_pipe[2];  // child's stdout and stderr -> launcher
  int in_pipe[2];   // launcher -> child's stdin
  if (!MakePipe(out_pipe)) {
    *failure = StartFailure::kPipe;
    *error = errno;
    return nullptr;
  }
  if (!MakePipe(in_pipe)) {
    *failure = StartFailure::kPipe;
    *error = errno;
    close(out_pipe[0]);
    close(out_pipe[1]);
    return nullptr;
  }
  long pid = Spawn(command, in_pipe[0], out_pipe[1], error);
  // The child's ends are the child's now (or nobody's after a failure).
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (pid < 0) {
    *failure = StartFailure::kProcess;
    close(in_pipe[1]);
    close(out_pipe[0]);
    return nullptr;
  }
  // The launcher never waits on either end: reads take only what is there,
  // writes wait a bounded time for room.
  fcntl(in_pipe[1], F_SETFL, fcntl(in_pipe[1], F_GETFL) | O_NONBLOCK);
  fcntl(out_pipe[0], F_SETFL, fcntl(out_pipe[0], F_GETFL) | O_NONBLOCK);
  std::unique_ptr<SupervisedChild> child(new SupervisedChild());
  child->pid_ = pid;
  child->to_child_ = in_pipe[1];
  child->from_child_ = out_pipe[0];
  return child;
}

SupervisedChild::~SupervisedChild() {
  CloseFd(&to_child_);
  CloseFd(&from_child_);
}

bool SupervisedChild::ExitCode(int32_t* code) {
  if (!ended_) {
    int status = 0;
    pid_t rc;
    do {
      rc = waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) {
      *code = kStillActive;
      return true;
    }
    if (rc < 0) {
      if (errno != ECHILD) return false;
      // Someone else reaped it (the host ignores SIGCHLD): it has ended, with
      // a code nobody can know. Waiting on it for ever would hang the caller.
      ended_ = true;
      exit_code_ = -1;
    } else {
      int32_t decoded = DecodeStatus(status);
      if (decoded == kStillActive) {  // stopped or continued: still there
        *code = kStillActive;
        return true;
      }
      ended_ = true;
      exit_code_ = decoded;
    }
  }
  *code = exit_code_;
  return true;
}

bool SupervisedChild::BytesAvailable(size_t* count) {
  int n = 0;
  if (from_child_ < 0 || ioctl(from_child_, FIONREAD, &n) != 0 || n < 0) return false;
  if (n == 0) {
    struct pollfd p = {from_child_, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) &&
        !(p.revents & POLLIN)) {
      return false;
    }
  }
  *count = static_cast<size_t>(n);
  return true;
}

long SupervisedChild::Read(void* buffer, size_t size) {
  if (from_child_ < 0) return -1;
  for (;;) {
    ssize_t n = read(from_child_, buffer, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

WriteResult SupervisedChild::Write(const void* data, size_t size, int timeout_ms) {
  if (to_child_ < 0) return WriteResult::kFailed;
  return WriteWithDeadline(to_child_, static_cast<const char*>(data), size, timeout_ms);
}

long SupervisedChild::WriteAvailable(const void* data, size_t size) {
  if (to_child_ < 0) return -1;
  SigpipeGuard guard;
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(to_child_, bytes + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EPIPE) guard.NoteBrokenPipe();
    return -1;
  }
  return static_cast<long>(done);
}

void SupervisedChild::CloseInput() { CloseFd(&to_child_); }

long StartProcess(const ProcessCommand& command, int* error) {
  *error = 0;
  return Spawn(command, -1, -1, error);
}

int32_t WaitForProcess(long pid, int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    int status = 0;
    pid_t rc = waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    if (rc > 0) {
      int32_t code = DecodeStatus(status);
      if (code != kStillActive) return code;
    }
    if (NowMs() >= deadline) return kStillActive;
    usleep(2000);
  }
}

void WriteStandardOutput(const char* data, size_t size) {
  std::fflush(stdout);  // keeps the order with text written through stdio
  SigpipeGuard guard;
  while (size > 0) {
    ssize_t n = write(1, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0 && errno == EPIPE) guard.NoteBrokenPipe();
      return;
    }
  }
}

}  // namespace platform
