// WinWatchdogServer: the launcher's watchdog server. It starts programs as
// children whose standard input and output are pipes, answers the command
// lines they write (lead byte "<"), matches their replies (">") to the
// requests it sent, keeps the named parameters they may read, and reports
// children that end with a failure code.
//
// One instance, built by start-up and deleted at the end of the run. Main
// thread only. The server owns its process records, parameters and requests;
// the records of ended processes are released and their pipes closed as soon
// as a poll sees the end. Deleting the server closes the pipes of children
// still running but neither ends nor waits for them.
#ifndef NORVANE_LIB_WATCHDOG_WIN_WATCHDOG_SERVER_H_
#define NORVANE_LIB_WATCHDOG_WIN_WATCHDOG_SERVER_H_

#include <memory>

#include "lib/core/hash_table.h"
#include "lib/watchdog/watchdog.h"

namespace Du3 {

class WinWatchdogServer : public WatchdogServer {
 public:
  // Bytes a single line may grow to; a longer line is dropped with an error.
  static constexpr size_t kMaxLineBytes = 16 * 1024 * 1024;
  // Lines to a child that its input pipe cannot take yet wait in a queue of
  // the child's, in order, and go out as the child reads (every poll); a
  // slow reader loses nothing and holds nobody. A line that would make the
  // queue larger than this instead waits, with everything queued before it,
  // up to kWriteTimeoutMs in all for the pipe to take it; what does not go
  // out whole then closes the child's input, so the child never reads a cut
  // line as a whole one.
  static constexpr size_t kMaxQueuedBytes = 16 * 1024 * 1024;
  static constexpr int kWriteTimeoutMs = 1000;
  // Keys a child may set; a further new key is answered with an error.
  static constexpr int32_t kMaxParameters = 65536;
  // Text of a child shown in a log message is cut after this many bytes.
  static constexpr size_t kMaxLoggedBytes = 4096;

  WinWatchdogServer();
  ~WinWatchdogServer() override;
  WinWatchdogServer(const WinWatchdogServer&) = delete;
  WinWatchdogServer& operator=(const WinWatchdogServer&) = delete;

  void SetTimeout(int32_t value) override { timeout = value; }
  void SetParameter(const String& key, const String& value) override;
  void GetParameter(const String& key, String& value) override;
  bool Execute(const String& name, const String& program, const String& arguments,
               const String& logName) override;
  void Schedule(const String& name, const String& program, const String& arguments,
                const String& logName) override;
  void Reserved() override {}
  void LogToConsole(const std::u16string& text) override;
  int32_t SendRequest(const String& process, const String& command,
                      const TArray<String>& arguments) override;
  bool QueryRequest(int32_t id, bool& failed, TArray<String>& results) override;
  bool IsServer() override { return true; }

  void Start(const String& name, const String& commandLine, ExitReportHook hook) override;
  bool Update() override;
  bool Dispatch(const Caller& caller, const String& command, TArray<String>& arguments,
                TArray<String>& results) override;
  bool ProcessLine(const Caller& caller, const String& line, TArray<String>& results) override;
  bool ExecuteCommandLine(const Caller& caller, const String& line, String& response) override;
  std::unique_ptr<Process> CreateChildProcess(const String& name, const String& program,
                                              const String& arguments,
                                              const String& logName) override;

  // Reads what a child has written and answers its complete lines.
  void ServiceProcess(Process& process);

  // For tests and start-up: the state the operations above work on.
  int32_t Timeout() const { return timeout; }
  const String& CommandLineText() const { return commandLine; }
  // An ended process leaves a null entry in Running(): indexes stay valid
  // while a child's command starts further processes.
  const TArray<std::unique_ptr<Process>>& Running() const { return running; }
  const TArray<std::unique_ptr<Process>>& Scheduled() const { return scheduled; }

 private:
  void HandleLine(Process& process);
  void HandleReply(Process& process, const String& payload);
  // What became of a line for a child's input.
  enum class Delivery {
    kQueued,   // written, or waiting in the child's queue
    kDropped,  // the input is closed (now or before): the child reads no more
    kFailed,   // the pipe broke: the child closed its input or ended
  };
  Delivery WriteToChild(Process& process, const String& bytes);
  // Writes what the pipe takes of the child's queue; false when it broke.
  bool DrainInput(Process& process);
  void CloseInputOf(Process& process);

  TArray<std::unique_ptr<Process>> running{1, 1};
  String commandLine;
  ExitReportHook hook = nullptr;
  static uint32_t ParameterKeyHash(const String& key);

  // Sized for kMaxParameters: a few keys per chain when full.
  THashTable<String, String> parameters{16384, &ParameterKeyHash};
  TArray<std::unique_ptr<Process>> scheduled{1, 1};
  THashTable<int32_t, std::unique_ptr<Request>> requests{128};
  // The open requests of each process, in the order sent; they point into `requests`.
  THashTable<String, TArray<Request*>> requestsByProcess{128};
  int32_t nextRequestId = 0;
  String name;
  int32_t timeout = 60000;
};

// The command of a child: the whole text `program` + `rest`, and argv with
// `program` as one name (surrounding double quotes dropped) followed by the
// tokens of `rest` as the launcher's command-line tokenizer cuts them.
platform::ProcessCommand MakeProcessCommand(const std::string& program, const std::string& rest);

// UTF-16 to UTF-8 for the console (lone surrogates become "?").
std::string WideToUtf8(const std::u16string& text);

}  // namespace Du3

#endif  // NORVANE_LIB_WATCHDOG_WIN_WATCHDOG_SERVER_H_
