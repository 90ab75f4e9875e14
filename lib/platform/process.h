// Child processes: supervised children whose standard input and output are
// pipes held by the launcher, and plain starts whose handles nobody keeps.
//
// A command is given twice: as the one command-line text (what the Windows
// loader takes) and as the tokens of that text cut by the launcher's own
// command-line tokenizer (what a POSIX exec takes). The caller makes both, so
// the platform layer needs no parser of its own.
//
// Program lookup on POSIX: a first token holding a "/" is run as given;
// otherwise the current directory is searched first, then PATH.
//
// Not thread-safe: a SupervisedChild belongs to the thread that started it
// (the watchdog server's thread).
#ifndef NORVANE_LIB_PLATFORM_PROCESS_H_
#define NORVANE_LIB_PLATFORM_PROCESS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// The exit code reported for a child that has not ended yet.
constexpr int32_t kStillActive = 259;

struct ProcessCommand {
  std::string text;               // the whole command line
  std::vector<std::string> argv;  // its tokens; argv[0] is the program
};

// Which step of a supervised start failed.
enum class StartFailure {
  kNone,
  kPipe,     // the pipes could not be made
  kProcess,  // the program was not found or could not be run
};

enum class WriteResult {
  kWritten,  // every byte went out
  kTimedOut, // the child did not take the bytes within the wait (some may be written)
  kFailed,   // the pipe is broken (the child closed its end or ended)
};

class SupervisedChild {
 public:
  // Starts `command` with its standard input reading from one pipe and its
  // standard output and standard error writing into another. The launcher's
  // ends are close-on-exec, so no other child inherits them. Returns null on
  // failure with the step in *failure and the system error in *error.
  static std::unique_ptr<SupervisedChild> Start(const ProcessCommand& command,
                                                StartFailure* failure, int* error);

  // Closes the launcher's pipe ends. Neither ends nor waits for the child.
  ~SupervisedChild();
  SupervisedChild(const SupervisedChild&) = delete;
  SupervisedChild& operator=(const SupervisedChild&) = delete;

  // kStillActive while the child runs; its exit status once it has ended;
  // 128 + the signal number when a signal ended it. Once known, the code is
  // kept, so later queries give the same answer. False when the query failed.
  bool ExitCode(int32_t* code);

  // Bytes waiting in the child's output pipe, without taking them. False
  // when the pipe cannot be asked, and also when nothing is waiting and the
  // child has closed its end, so that nothing can ever arrive again.
  bool BytesAvailable(size_t* count);

  // Reads up to `size` bytes that are waiting; never blocks. Returns the
  // number read, or -1 on failure.
  long Read(void* buffer, size_t size);

  // Writes to the child's standard input. Waits at most `timeout_ms` in all
  // for the child to make room; a child that never reads its input cannot
  // hold the caller longer. A child that has gone away gives kFailed, never
  // a signal to the launcher.
  WriteResult Write(const void* data, size_t size, int timeout_ms);

  // Writes as much of `data` as the child's input pipe takes now, without
  // waiting: the number of bytes written (0 while the pipe is full), or -1
  // when the pipe is broken or closed. Never a signal to the launcher.
  long WriteAvailable(const void* data, size_t size);

  // Closes the launcher's end of the child's input pipe: the child reads to
  // the end of what was written and then sees the end of its input. Later
  // writes give kFailed. The output pipe stays open.
  void CloseInput();

  long pid() const { return pid_; }

 private:
  SupervisedChild() = default;

  long pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  bool ended_ = false;
  int32_t exit_code_ = kStillActive;
};

// Starts `command` as an independent process that shares the launcher's
// standard streams and inherits none of its other handles. Returns the
// process id, or -1 with the system error in *error.
long StartProcess(const ProcessCommand& command, int* error);

// Waits up to `timeout_ms` for a process started by this process to end and
// returns its exit code as SupervisedChild::ExitCode does (kStillActive when
// it is still running, -1 when it cannot be waited for). For tests and tools.
int32_t WaitForProcess(long pid, int timeout_ms);

// Writes `size` bytes to the launcher's standard output.
void WriteStandardOutput(const char* data, size_t size);

}  // namespace platform

#endif  // NORVANE_LIB_PLATFORM_PROCESS_H_
