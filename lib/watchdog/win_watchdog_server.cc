/*
 * Supervises child programs by polling them from a single thread. Start stores the command line
 * and runs the commands in it; each Update then sends what is still queued for a child and cuts
 * the child's output into lines. A line led by "<" is a command, which goes through ProcessLine
 * and Dispatch and is answered; one led by ">" settles the oldest open request to that process
 * name. Replies and requests share one queue per child, which keeps them in order. Start must come
 * before the first Execute, or children are started without the server's command line.
 */
#include "lib/watchdog/win_watchdog_server.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/core/command_line.h"
#include "lib/core/logger.h"
#include "lib/core/text.h"
#include "lib/watchdog/protocol.h"

namespace Du3 {
namespace {

// Given to the exit hook in place of an exit code when a program could not be started.
constexpr int32_t kStartFailedCode = -1000;

// A child's text as a log message shows it: cut when it is very long, so a
// misbehaving child cannot blow up the main log line by line.
std::string Shown(std::string_view text) {
  // The limit counts bytes, and the dots come on top of it.
  if (text.size() <= WinWatchdogServer::kMaxLoggedBytes) return std::string(text);
  return std::string(text.substr(0, WinWatchdogServer::kMaxLoggedBytes)) + "...";
}

TArray<String> OneResult(const char* text) {
  TArray<String> results(1, 1);
  results.Append(String(text));
  return results;
}

}  // namespace

// Prepares the same command in two forms: one line of text, and an argument vector whose first
// entry is the program and whose others are the blank- or tab-separated tokens of rest.
platform::ProcessCommand MakeProcessCommand(const std::string& program, const std::string& rest) {
  platform::ProcessCommand command;
  command.text = program + rest;
  // The program is known as a whole, so a path with blanks stays one name
  // (the Windows loader finds such a program by trying the longer prefixes).
  std::string name = program;
  // Quotes around the program are dropped for argv but stay in the text form. The size check keeps
  // a lone quote character from matching as both ends.
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    name = name.substr(1, name.size() - 2);
  }
  command.argv.push_back(name);
  // nextToken works on a writable, zero-terminated buffer, hence the copy and the added zero.
  std::vector<char> copy(rest.begin(), rest.end());
  copy.push_back('\0');
  char* cursor = nullptr;
  for (char* token = CommandLine::nextToken(copy.data(), " \t", &cursor); token;
       token = CommandLine::nextToken(nullptr, " \t", &cursor)) {
    command.argv.emplace_back(token);
  }
  return command;
}

// Converts UTF-16 to UTF-8. A surrogate without its partner becomes "?", so the output is valid
// UTF-8 for any input.
std::string WideToUtf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // For D83D DE00 this gives 10000 + F400 + 200 = 1F600 in hexadecimal, which is written below
      // as F0 9F 98 80. The increment skips the second half of the pair.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = '?';
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // 20AC comes out as the three bytes E2 82 AC.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

WinWatchdogServer::WinWatchdogServer() = default;

WinWatchdogServer::~WinWatchdogServer() = default;

uint32_t WinWatchdogServer::ParameterKeyHash(const String& key) {
  // FNV-1a over the bytes: the table's default takes a String's length, so
  // keys of one length would all share a chain.
  uint32_t h = 2166136261u;
  for (char c : key.view()) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

// A key already stored can be changed even when the table is full; the limit applies to new keys
// alone.
void WinWatchdogServer::SetParameter(const String& key, const String& value) {
  if (String* stored = parameters.Find(key)) {
    *stored = value;
  } else if (parameters.Quantity() < kMaxParameters) {
    parameters.Insert(key, value);
  } else {
    LogError("SetParameter: more than %d parameters, '%s' not stored", kMaxParameters,
             Shown(key.view()).c_str());
  }
}

void WinWatchdogServer::GetParameter(const String& key, String& value) {
  const String* stored = parameters.Find(key);
  // A caller cannot tell an unknown key from one stored with an empty value.
  value = stored ? *stored : String("");
}

// On success the record moves into the running list, where Update polls it. On failure the hook is
// told at once, since there is no process whose exit Update could report.
bool WinWatchdogServer::Execute(const String& name, const String& program, const String& arguments,
                                const String& logName) {
  if (std::unique_ptr<Process> process = CreateChildProcess(name, program, arguments, logName)) {
    running.Append(std::move(process));
    return true;
  }
  if (hook) hook(program, arguments, kStartFailedCode, logName);
  return false;
}

void WinWatchdogServer::Schedule(const String& name, const String& program,
                                 const String& arguments, const String& logName) {
  auto process = std::make_unique<Process>();
  process->name = name;
  process->program = program;
  // The server's command line is not added here, because CreateChildProcess adds it at each start
  // and it would otherwise appear twice.
  process->arguments = arguments;
  process->logName = logName;
  scheduled.Append(std::move(process));
}

void WinWatchdogServer::LogToConsole(const std::u16string& text) {
  // The line feed is part of the same write as the text.
  const std::string line = WideToUtf8(text) + "\n";
  platform::WriteStandardOutput(line.data(), line.size());
}

std::unique_ptr<Process> WinWatchdogServer::CreateChildProcess(const String& name,
                                                               const String& program,
                                                               const String& arguments,
                                                               const String& logName) {
  // Program, blank, the server's command line, blank, the arguments: before
  // Start the middle part is empty and leaves two blanks.
  std::string rest = " ";
  rest += commandLine.view();
  rest += ' ';
  rest += arguments.view();
  const platform::ProcessCommand command = MakeProcessCommand(std::string(program.view()), rest);
  platform::StartFailure failure = platform::StartFailure::kNone;
  int error = 0;
  std::unique_ptr<platform::SupervisedChild> child =
      platform::SupervisedChild::Start(command, &failure, &error);
  if (!child) {
    if (failure == platform::StartFailure::kPipe) {
      LogError("WinWatchdogServer: could not create pipe");
    } else {
      LogErrorW(u"WinWatchdogServer: could not create process");
    }
    return nullptr;
  }
  auto process = std::make_unique<Process>();
  process->name = name;
  process->program = program;
  // These are the arguments the exit hook later receives, so they include the server's command
  // line.
  process->arguments = commandLine + String(" ") + arguments;
  process->logName = logName;
  process->child = std::move(child);
  return process;
}

void WinWatchdogServer::Start(const String& name, const String& commandLine, ExitReportHook hook) {
  // Has to be stored before the loop below, because an Execute among the commands passes it on to
  // the child it starts.
  this->commandLine = commandLine;
  this->hook = hook;
  this->name = name;
  const Caller self{name};
  CommandLine parser(commandLine.c_str());
  std::string value;
  // getValue marks the option and its value used, so each turn finds the
  // next "command"; the first one without a usable value ends the loop.
  while (parser.getValue("command", &value)) {
    LogInfo("executing '%s'", value.c_str());
    String response;
    // The result is ignored here; a failing command shows up just in the logged response, and the
    // loop goes on to the next one.
    ExecuteCommandLine(self, String(static_cast<int32_t>(value.size()), value.data()), response);
    LogInfo("response '%s'", response.c_str());
  }
}

bool WinWatchdogServer::Update() {
  bool busy = false;
  // Indexes, not pointers: a command of a child may start further processes
  // and so grow the list while it is walked.
  for (int32_t i = 0; i < running.Quantity(); ++i) {
    // The record lives on the heap and the list holds only its owner, so this pointer stays good
    // when the list grows.
    Process* process = running[i].get();
    if (!process) continue;
    int32_t code = platform::kStillActive;
    // A failed query counts as still running, so the process stays on the list and is asked again
    // at the next poll.
    if (!process->child->ExitCode(&code) || code == platform::kStillActive) {
      busy = true;
      // Input left over from earlier polls goes out first; replies to the lines read next join the
      // queue behind it.
      if (!DrainInput(*process)) LogError("could not write response!");
      ServiceProcess(*process);
      continue;
    }
    if (code != 0 && hook) hook(process->program, process->arguments, code, process->logName);
    // Emptied rather than removed, so the indexes of the other processes do not shift during the
    // walk. Loops over this list must therefore skip null entries.
    running.SetElement(i, nullptr);
  }
  if (busy) return true;
  // Reached only when no process is running. The scheduled records stay on their list, so all of
  // them are started again the next time everything has ended.
  for (int32_t i = 0; i < scheduled.Quantity(); ++i) {
    const Process* s = scheduled[i].get();
    Execute(s->name, s->program, s->arguments, s->logName);
    // Set even if the start failed, so Update keeps returning true as long as anything is
    // scheduled.
    busy = true;
  }
  return busy;
}

// Reads what the pipe holds at this moment and no more. Output that arrives meanwhile waits for
// the next Update, so one busy child cannot keep the others from being served. An unfinished line
// stays in the record's lineBuffer between calls.
void WinWatchdogServer::ServiceProcess(Process& process) {
  size_t available = 0;
  if (!process.child->BytesAvailable(&available)) {
    if (!process.peekFailureLogged) LogError("could not peek pipe");
    process.peekFailureLogged = true;
    return;
  }
  char buffer[64 * 1024];
  while (available > 0) {
    // Never asks for more than was reported available or than the buffer holds.
    const long got = process.child->Read(buffer, std::min(available, sizeof buffer));
    if (got < 0) {
      LogError("could not read from pipe");
      return;
    }
    if (got == 0) return;
    available -= static_cast<size_t>(got);
    for (long i = 0; i < got; ++i) {
      const char c = buffer[i];
      if (c == '\r') continue;
      if (c == '\n') {
        HandleLine(process);
        continue;
      }
      if (process.lineTooLong) continue;
      if (process.lineBuffer.size() >= kMaxLineBytes) {
        // A line of exactly kMaxLineBytes still passes; the next byte marks it as too long. From
        // then on bytes are skipped up to the line feed, where HandleLine drops the line and
        // clears the mark.
        process.lineTooLong = true;
        continue;
      }
      process.lineBuffer += c;
    }
  }
}

void WinWatchdogServer::HandleLine(Process& process) {
  std::string& line = process.lineBuffer;
  if (process.lineTooLong) {
    LogError("line from client longer than %zu bytes dropped", kMaxLineBytes);
  } else if (line.empty()) {
    LogError("got empty line from client");
  } else if (line[0] == '<') {
    // A line of just "<" gives an empty payload, which decodes to one empty field and is answered
    // with "unknown command".
    const String payload(static_cast<int32_t>(line.size() - 1), line.data() + 1);
    TArray<String> results(1, 1);
    // An Execute that fails returns no results and is answered with a bare "<ERROR;", while a
    // refused command carries its reason after that.
    const bool ok = ProcessLine(process, payload, results);
    const String joined = JoinFields(results);
    if (!ok) {
      LogError("command '%s' failed, '%s'", Shown(payload.view()).c_str(),
               Shown(joined.view()).c_str());
    }
    // Only kFailed is logged here: for kDropped the input is already closed, and CloseInputOf has
    // logged that.
    if (WriteToChild(process, ResponseLine(ok, joined)) == Delivery::kFailed)
      LogError("could not write response!");
  } else if (line[0] == '>') {
    HandleReply(process, String(static_cast<int32_t>(line.size() - 1), line.data() + 1));
  } else {
    LogError("got invalid line from client '%s'", Shown(line).c_str());
  }
  // The spec'd buffer is wiped and kept; a string keeps its capacity on clear.
  std::fill(line.begin(), line.end(), '\0');
  line.clear();
  process.lineTooLong = false;
}

// Appends the bytes to the child's queue and sends as much as the pipe takes now. kQueued means
// the line is sent or will follow in order, not that the child has read it. kDropped means the
// input was closed before or had to be closed after the wait ran out.
WinWatchdogServer::Delivery WinWatchdogServer::WriteToChild(Process& process,
                                                            const String& bytes) {
  if (process.inputClosed) return Delivery::kDropped;
  std::string& queue = process.queuedInput;
  // Taken before the append, and without the bytes already sent, so the limit applies to what the
  // child has not yet taken.
  const size_t waiting = queue.size() - process.queuedSent;
  queue.append(bytes.c_str(), static_cast<size_t>(bytes.length()));
  if (waiting + static_cast<size_t>(bytes.length()) <= kMaxQueuedBytes) {
    if (DrainInput(process)) return Delivery::kQueued;
    return Delivery::kFailed;
  }
  // The queue is full: the backlog and this line get the bounded wait.
  const platform::WriteResult result = process.child->Write(
      queue.data() + process.queuedSent, queue.size() - process.queuedSent, kWriteTimeoutMs);
  // Cleared whatever the result: either everything went out, or the input is closed and the rest
  // must not be sent.
  queue.clear();
  process.queuedSent = 0;
  if (result == platform::WriteResult::kWritten) return Delivery::kQueued;
  CloseInputOf(process);
  return result == platform::WriteResult::kFailed ? Delivery::kFailed : Delivery::kDropped;
}

// Sends queued bytes without waiting for the child. False means that the write failed and the
// input is now closed; a pipe that is merely full still gives true.
bool WinWatchdogServer::DrainInput(Process& process) {
  std::string& queue = process.queuedInput;
  while (process.queuedSent < queue.size()) {
    const long n = process.child->WriteAvailable(queue.data() + process.queuedSent,
                                                 queue.size() - process.queuedSent);
    if (n < 0) {
      CloseInputOf(process);
      return false;
    }
    // The pipe takes nothing more for now; the remainder stays queued for the next Update or
    // write.
    if (n == 0) break;
    process.queuedSent += static_cast<size_t>(n);
  }
  // What went out is dropped from the front once it outweighs the rest.
  if (process.queuedSent == queue.size()) {
    queue.clear();
    process.queuedSent = 0;
  } else if (process.queuedSent > (1u << 20) && process.queuedSent > queue.size() / 2) {
    // Erasing moves the bytes behind it, so it is done rarely: with 3 MiB in the queue it happens
    // at 2 MiB sent, but not at 1.2 MiB.
    queue.erase(0, process.queuedSent);
    process.queuedSent = 0;
  }
  return true;
}

void WinWatchdogServer::CloseInputOf(Process& process) {
  // Part of a line may be in the pipe already. Anything written after it
  // would be glued onto that part, and a reply left out would pair the
  // child's next read with the wrong command: the child gets the end of its
  // input instead, so it never reads a cut line as a whole one.
  std::string().swap(process.queuedInput);
  process.queuedSent = 0;
  // Makes the message and the closing happen once per process, however often this is called.
  if (process.inputClosed) return;
  LogError("closing the input of %s: a line could not be written whole",
           Shown(process.name.view()).c_str());
  process.child->CloseInput();
  process.inputClosed = true;
}

// Replies carry no request id, so they are matched by order: each one settles the oldest
// unanswered request to this process name. A reply with nothing open is ignored.
void WinWatchdogServer::HandleReply(Process& process, const String& payload) {
  TArray<String> fields(1, 1);
  DecodeLine(payload, fields);  // used as far as decoded, also when undecodable
  TArray<Request*>* pending = requestsByProcess.Find(process.name);
  if (!pending) return;
  for (int32_t i = 0; i < pending->Quantity(); ++i) {
    Request* request = (*pending)[i];
    if (request->answered) continue;
    // An answered request stays in the list until QueryRequest fetches it, and the check above
    // passes over it.
    request->answered = true;
    // Any first field other than "OK" marks the request as failed; the fields after it are kept as
    // results in both cases.
    request->failed = fields.Quantity() < 1 || fields[0] != String("OK");
    for (int32_t f = 1; f < fields.Quantity(); ++f) request->results.Append(fields[f]);
    return;
  }
}

int32_t WinWatchdogServer::SendRequest(const String& process, const String& command,
                                       const TArray<String>& arguments) {
  Process* target = nullptr;
  for (int32_t i = 0; i < running.Quantity(); ++i) {
    // There is no break, so among running processes of the same name the one started last gets the
    // request.
    if (running[i] && running[i]->name == process) target = running[i].get();
  }
  if (!target) {
    LogError("process %s not found", Shown(process.view()).c_str());
    return -1;
  }
  // Lead byte and payload in one write: a line of up to a pipe buffer then
  // arrives whole or not at all.
  if (WriteToChild(*target, String(">") + RequestPayload(command, arguments)) !=
      Delivery::kQueued) {
    LogError("could not send request!");
    return -1;
  }
  // Recorded only after the line was accepted, so a failed send uses up no id. The reply cannot be
  // missed, since it is read by a later Update on this same thread.
  auto owned = std::make_unique<Request>();
  Request* request = owned.get();
  request->id = nextRequestId++;
  request->process = process;
  request->command = command;
  requests.Insert(request->id, std::move(owned));
  TArray<Request*>* list = requestsByProcess.Find(process);
  if (!list) {
    requestsByProcess.Insert(process, TArray<Request*>(1, 1));
    // Looked up again because Insert stored a list of its own, and the request must go into that
    // one.
    list = requestsByProcess.Find(process);
  }
  list->Append(request);
  return request->id;
}

bool WinWatchdogServer::QueryRequest(int32_t id, bool& failed, TArray<String>& results) {
  std::unique_ptr<Request>* found = requests.Find(id);
  if (!found) {
    LogError("invalid request ID queried");
    return false;
  }
  // The request stays in place until its reply arrives, so the caller can keep asking with the
  // same id.
  if (!(*found)->answered) return false;
  // Ownership is taken out of the table first, so the request outlives Remove and its process name
  // and address can still be used to clear the pending list. It is freed on return, when nothing
  // points to it any more.
  const std::unique_ptr<Request> request = std::move(*found);
  results = request->results;
  failed = request->failed;
  requests.Remove(id);
  if (TArray<Request*>* list = requestsByProcess.Find(request->process)) {
    for (int32_t i = 0; i < list->Quantity(); ++i) {
      if ((*list)[i] == request.get()) {
        list->Remove(i);
        break;
      }
    }
  }
  return true;
}

bool WinWatchdogServer::ProcessLine(const Caller& caller, const String& line,
                                    TArray<String>& results) {
  TArray<String> fields(1, 1);
  if (!DecodeLine(line, fields)) {
    results = OneResult("could not decode");
    return false;
  }
  // Always present, since splitting gives at least one field even for an empty line.
  const String command = fields[0];
  fields.Remove(0);
  return Dispatch(caller, command, fields, results);
}

// Finds the command in the table, checks the number of arguments and then calls the matching
// operation. The caller is not used.
bool WinWatchdogServer::Dispatch(const Caller&, const String& command, TArray<String>& arguments,
                                 TArray<String>& results) {
  struct Known {
    const char* name;
    int32_t argumentCount;
  };
  static constexpr Known kKnown[] = {{"Execute", 4},      {"Schedule", 4},    {"SetParameter", 2},
                                     {"GetParameter", 1}, {"LogToConsole", 1}};
  const Known* known = nullptr;
  for (const Known& k : kKnown) {
    if (command == String(k.name)) known = &k;
  }
  if (!known) {
    LogError("unknown command %s", Shown(command.view()).c_str());
    results = OneResult("unknown command");
    return false;
  }
  // The count must match exactly, so a text for LogToConsole has to carry its semicolons as "\59";
  // a raw one would split it into two arguments.
  if (arguments.Quantity() != known->argumentCount) {
    results = OneResult("invalid number of arguments");
    return false;
  }
  results = TArray<String>(1, 1);
  // A string_view makes the comparisons below compare characters; on the plain pointers == would
  // compare addresses.
  const std::string_view name = known->name;
  if (name == "Execute") return Execute(arguments[0], arguments[1], arguments[2], arguments[3]);
  if (name == "Schedule") {
    Schedule(arguments[0], arguments[1], arguments[2], arguments[3]);
    return true;
  }
  if (name == "SetParameter") {
    // Refused here so that the child hears it; the failed command is logged.
    if (parameters.Quantity() >= kMaxParameters && !parameters.Find(arguments[0])) {
      results = OneResult("too many parameters");
      return false;
    }
    SetParameter(arguments[0], arguments[1]);
    return true;
  }
  if (name == "GetParameter") {
    String value;
    GetParameter(arguments[0], value);
    // Added even when empty, but the response for it is still "<OK", since one empty entry joins
    // to nothing.
    results.Append(value);
    return true;
  }
  // LogToConsole is the one entry of the table not handled above.
  std::u16string wide;
  Utf8ToWide(arguments[0].view(), &wide);  // its success flag is ignored
  LogToConsole(wide);
  return true;
}

bool WinWatchdogServer::ExecuteCommandLine(const Caller& caller, const String& line,
                                           String& response) {
  TArray<String> results(1, 1);
  const bool ok = ProcessLine(caller, line, results);
  // The response is just the joined results, without the "<OK" or "<ERROR;" that a child is sent;
  // success is told by the return value.
  response = JoinFields(results);
  return ok;
}

}  // namespace Du3
