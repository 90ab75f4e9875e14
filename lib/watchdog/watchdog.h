// The watchdog interfaces: `Watchdog` (what a program or a supervised child
// may ask of a watchdog) and `WatchdogServer` (the supervising side, driven
// by start-up), with the records they share.
//
// Everything runs on the thread that calls Update (start-up's main thread);
// no operation may be called from another thread.
#ifndef NORVANE_LIB_WATCHDOG_WATCHDOG_H_
#define NORVANE_LIB_WATCHDOG_WATCHDOG_H_

#include <cstdint>
#include <memory>
#include <string>

#include "lib/core/array.h"
#include "lib/core/string.h"
#include "lib/platform/process.h"

namespace Du3 {

// Whoever sent a command line: a supervised process, or the server itself
// for the "command" options of its own command line. The commands do not
// look at it.
struct Caller {
  String name;
};

// One started or scheduled program. Owned by the server's lists.
struct Process : Caller {
  String program;
  // Scheduled: as given. Started: the server's command line, a blank, then
  // the arguments as given.
  String arguments;
  String logName;  // handed to the exit report hook
  // The pipes and the process; null for a scheduled record.
  std::unique_ptr<platform::SupervisedChild> child;
  std::string lineBuffer;  // the line being received, without CR and LF

  // Housekeeping of the POSIX server beyond the record itself.
  bool peekFailureLogged = false;  // a closed pipe is reported once, not every poll
  bool inputClosed = false;        // a line could not be written whole; input closed
  // Bytes for the child's input that its pipe has not taken yet, in order
  // (replies and requests); those before `queuedSent` have gone out.
  std::string queuedInput;
  size_t queuedSent = 0;
  bool lineTooLong = false;        // the current line is being dropped
};

// A request sent to a child and, once its reply has arrived, the answer.
struct Request {
  int32_t id = 0;
  String process;
  String command;
  bool failed = false;
  bool answered = false;
  TArray<String> results{1, 1};
};

// Called when a supervised program ends with a non-zero exit code, or with
// -1000 when it cannot be started.
using ExitReportHook = void (*)(const String& program, const String& arguments, int32_t exitCode,
                                const String& logName);

class Watchdog {
 public:
  virtual ~Watchdog() = default;
  virtual void SetTimeout(int32_t value) = 0;
  virtual void SetParameter(const String& key, const String& value) = 0;
  // An unknown key gives "".
  virtual void GetParameter(const String& key, String& value) = 0;
  // Starts a supervised process now.
  virtual bool Execute(const String& name, const String& program, const String& arguments,
                       const String& logName) = 0;
  // Adds a process that is started whenever nothing else runs.
  virtual void Schedule(const String& name, const String& program, const String& arguments,
                        const String& logName) = 0;
  // Keeps its place among the operations; nothing calls it.
  virtual void Reserved() = 0;
  // The text and a line feed on the standard output.
  virtual void LogToConsole(const std::u16string& text) = 0;
  // The request id, or -1 when it could not be sent.
  virtual int32_t SendRequest(const String& process, const String& command,
                              const TArray<String>& arguments) = 0;
  // True once the reply has arrived; the request is then forgotten.
  virtual bool QueryRequest(int32_t id, bool& failed, TArray<String>& results) = 0;
  virtual bool IsServer() = 0;
};

class WatchdogServer : public Watchdog {
 public:
  // Stores the three and executes every "command" option of `commandLine`.
  virtual void Start(const String& name, const String& commandLine, ExitReportHook hook) = 0;
  // One poll of every process; true while something is supervised.
  virtual bool Update() = 0;
  virtual bool Dispatch(const Caller& caller, const String& command, TArray<String>& arguments,
                        TArray<String>& results) = 0;
  virtual bool ProcessLine(const Caller& caller, const String& line, TArray<String>& results) = 0;
  virtual bool ExecuteCommandLine(const Caller& caller, const String& line, String& response) = 0;
  // A new record, or null when the program could not be started.
  virtual std::unique_ptr<Process> CreateChildProcess(const String& name, const String& program,
                                                      const String& arguments,
                                                      const String& logName) = 0;
};

}  // namespace Du3

#endif  // NORVANE_LIB_WATCHDOG_WATCHDOG_H_
