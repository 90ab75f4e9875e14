// The watchdog server against real child processes: tests/watchdog's
// protocol_child runs a script, and what it receives is compared line by
// line.
#include "lib/watchdog/win_watchdog_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/logger.h"
#include "lib/core/text.h"

namespace Du3 {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The length comes from the view, so a NUL byte inside a std::string reaches the String; a plain
// literal still ends at its first NUL, because the view is then built by strlen.
String S(std::string_view text) { return String(static_cast<int32_t>(text.size()), text.data()); }
std::string Std(const String& s) { return std::string(s.view()); }

// Keeps the logged lines in order, narrowed to bytes, so that tests can count messages with
// LogCount. It is the only way these tests see failures that the server logs but does not return.
class CaptureLogger : public Logger {
 public:
  void Write(const char16_t* line) override { lines.push_back(NarrowText(line)); }
  std::vector<std::string> lines;
};

struct Report {
  std::string program, arguments, logName;
  int32_t code;
};
// The exit hook is a free function without an object to write to, so the reports are collected in
// a global. SetUp must clear it, or one test would count the reports of another.
std::vector<Report> reports;
void RecordReport(const String& program, const String& arguments, int32_t code,
                  const String& logName) {
  // Report holds logName before code while the hook passes code first; the braces fill by
  // position, so keep this order when adding a field.
  reports.push_back({Std(program), Std(arguments), Std(logName), code});
}

// Without NORVANE_BINARY_DIR the child is looked for below the current directory. SetUp asserts
// that it exists, so a wrong directory fails there, with the path, rather than as a puzzling
// failed start.
std::string ChildPath() {
  const char* dir = getenv("NORVANE_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/tests/watchdog/protocol_child";
}

class WatchdogServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reports.clear();
    SetCurrentLogger(&log_);
    // Process id and test name make the directory unique, so test processes running side by side
    // do not read each other's scripts and outputs. It is removed first in case a run with the
    // same id left files behind.
    dir_ = fs::temp_directory_path() /
           ("norvane_wd_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_TRUE(fs::exists(ChildPath())) << ChildPath();
  }
  void TearDown() override {
    // log_ dies with the fixture, so the current logger must stop pointing at it first. server_ is
    // destroyed after this, when no logger is set.
    SetCurrentLogger(nullptr);
    fs::remove_all(dir_);
  }

  // Starts the child with a script; returns the arguments given to Execute.
  std::string Arguments(const std::string& tag) {
    return "--script " + (dir_ / (tag + ".script")).string() + " --out " +
           (dir_ / (tag + ".out")).string();
  }
  bool Run(const std::string& tag, const std::vector<std::string>& script,
           const std::string& name = "child") {
    std::ofstream file(dir_ / (tag + ".script"));
    for (const std::string& line : script) file << line << "\n";
    // The script must be flushed before the child starts; left to the destructor, the last lines
    // would reach the disk only after Execute had returned.
    file.close();
    return server_.Execute(S(name), S(ChildPath()), S(Arguments(tag)), S(tag + ".log"));
  }
  // Polls as start-up does until nothing is supervised; false on time-out.
  bool PollUntilIdle(std::chrono::milliseconds limit = std::chrono::seconds(20),
                     int sleep_ms = 10) {
    // Update returns true while a child runs or the scheduled list has entries, so this can only
    // succeed in tests that schedule nothing. The limit is checked between polls and does not cut
    // a long Update short.
    const auto end = Clock::now() + limit;
    while (server_.Update()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
    }
    return true;
  }
  std::vector<std::string> Received(const std::string& tag) {
    // Binary mode and a split at "\n" alone leave other bytes, a stray "\r" included, visible to
    // the comparison. A file the child has not created yet gives an empty list, which lets tests
    // call this while the child is still running.
    std::ifstream in(dir_ / (tag + ".out"), std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  int LogCount(const std::string& text) const {
    int n = 0;
    // Counts lines that contain the text, not occurrences: two hits in one line add one.
    for (const std::string& line : log_.lines) n += line.find(text) != std::string::npos;
    return n;
  }
  std::string Log() const {
    std::ostringstream all;
    for (const std::string& line : log_.lines) all << line;
    return all.str();
  }
  std::string Parameter(const char* key) {
    // Starts from a value no test stores, so a lookup that leaves the output untouched for an
    // unknown key shows up as "stale" instead of passing as empty.
    String value = S("stale");
    server_.GetParameter(S(key), value);
    return Std(value);
  }

  CaptureLogger log_;
  fs::path dir_;
  // A fresh server for each test: parameters start empty, request ids start at 0 and the first
  // child started gets index 0 in Running(). Tests rely on all three.
  WinWatchdogServer server_;
};

// The cases share one server and run in order, so each GetParameter sees what earlier lines
// stored. A backslash and two decimal digits stand for a byte: \59 is ";", decoded when stored and
// encoded again in the response. A trailing ";" counts as an empty argument, so
// "SetParameter;empty;" has two and succeeds while "SetParameter;k" has one and fails.
TEST_F(WatchdogServerTest, CommandLinesAreAnsweredAsTheProtocolSays) {
  struct Case {
    std::string line;
    bool ok;
    std::string response;
  } cases[] = {
      {"SetParameter;lang;en", true, ""},
      {"GetParameter;lang", true, "en"},
      {"GetParameter;missing", true, ""},
      {"GetParameter;a;b", false, "invalid number of arguments"},
      {"getparameter;x", false, "unknown command"},
      {"", false, "unknown command"},
      {"SetParameter;k;a\\59b", true, ""},
      {"GetParameter;k", true, "a\\59b"},
      {"SetParameter;k;a\\5", false, "could not decode"},
      {"SetParameter;k;a\\07x", false, "could not decode"},
      {"SetParameter;k;x;y", false, "invalid number of arguments"},
      {"SetParameter;k", false, "invalid number of arguments"},
      {"Execute;a;b;c", false, "invalid number of arguments"},
      {"Schedule;a;b;c;d;e", false, "invalid number of arguments"},
      {"LogToConsole", false, "invalid number of arguments"},
      {"SetParameter;empty;", true, ""},
      {"GetParameter;empty", true, ""},
  };
  const Caller self{S("server")};
  for (const Case& c : cases) {
    // A successful command without results must overwrite the response with an empty text; the
    // preset value exposes one that leaves it alone.
    String response = S("stale");
    EXPECT_EQ(server_.ExecuteCommandLine(self, S(c.line), response), c.ok) << c.line;
    EXPECT_EQ(Std(response), c.response) << c.line;
  }
  // Four SetParameter lines for k fail after the one that stored a\59b; the value must still be
  // the decoded "a;b".
  EXPECT_EQ(Parameter("k"), "a;b") << "failed commands store nothing";
  EXPECT_EQ(Parameter("never set"), "");
  EXPECT_EQ(LogCount("unknown command getparameter"), 1);
  EXPECT_TRUE(server_.Scheduled().Quantity() == 0 && server_.Running().Quantity() == 0)
      << "commands with wrong argument counts execute nothing";
}

TEST_F(WatchdogServerTest, ScheduleCommandAddsAndLogToConsoleSucceeds) {
  const Caller self{S("server")};
  String response;
  EXPECT_TRUE(server_.ExecuteCommandLine(self, S("Schedule;n;prog;args;log"), response));
  ASSERT_EQ(server_.Scheduled().Quantity(), 1);
  EXPECT_EQ(Std(server_.Scheduled()[0]->arguments), "args") << "kept as given";
  EXPECT_EQ(server_.Running().Quantity(), 0) << "scheduling starts nothing";
  // The console is this process's standard output: catch it in a pipe.
  fflush(stdout);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // Descriptor 1 has to be duplicated before dup2 replaces it, or the real standard output could
  // not be restored. The few bytes printed fit in the pipe, so nothing blocks although they are
  // read only afterwards.
  const int saved_stdout = dup(1);
  dup2(pipe_fds[1], 1);
  EXPECT_TRUE(server_.ExecuteCommandLine(self, S("LogToConsole;caf\xC3\xA9 \xFF"), response));
  EXPECT_TRUE(server_.ExecuteCommandLine(self, S("LogToConsole;two\\10lines"), response));
  dup2(saved_stdout, 1);
  close(saved_stdout);
  close(pipe_fds[1]);
  // Zero-filled and read one byte short, so the text stays terminated for the string comparison.
  char printed[64] = {};
  EXPECT_GT(read(pipe_fds[0], printed, sizeof printed - 1), 0);
  close(pipe_fds[0]);
  // \10 decodes to a line feed, hence two lines from the second command; the byte FF is not valid
  // UTF-8 and prints as "?".
  EXPECT_STREQ(printed, "caf\xC3\xA9 ?\ntwo\nlines\n");
  EXPECT_EQ(WideToUtf8(u"caf\u00e9 ?"), "caf\xC3\xA9 ?");
  // D83D DE00 is a surrogate pair for U+1F600, four bytes in UTF-8; the DC00 after it has no
  // partner and becomes "?".
  EXPECT_EQ(WideToUtf8(std::u16string(u"\xD83D\xDE00") + u"\xDC00"), "\xF0\x9F\x98\x80?");
}

// Escapes pass two layers: "\\n" here is \n in the script, which the child sends as a line feed,
// and "\\\\59" goes out as \59. The split line also has its "\r" and "\n" arrive in different
// polls, so the carriage return must be dropped when the line is complete, not when a read ends.
TEST_F(WatchdogServerTest, ChildConversationOverThePipes) {
  // Stored before the child starts, as start-up would, and read back by the child's last request.
  server_.SetParameter(S("versionhash"), S("0123abcd"));
  ASSERT_TRUE(Run("talk", {
                              "send <SetParameter;lang;en\\n",
                              "expect",
                              "send <GetParameter;lang\\r\\n",
                              "expect",
                              "send <GetParameter;a;b\\n",
                              "expect",
                              "send <getparameter;x\\n",
                              "expect",
                              "send <\\n",
                              "expect",
                              "send <SetParameter;k;a\\\\59b\\n",
                              "expect",
                              "send <GetParameter;k\\n",
                              "expect",
                              "send <SetParameter;k;a\\\\5\\n",
                              "expect",
                              "send <SetParameter;k;a\\\\07x\\n",
                              "expect",
                              // One line in two parts, several polls apart.
                              "send <GetPar",
                              "sleep 80",
                              "send ameter;lang\\r",
                              "sleep 80",
                              "send \\n",
                              "expect",
                              // Neither is answered: the next answer belongs to the
                              // line after them.
                              "send \\n",
                              "send \\r\\n",
                              "send hello world\\n",
                              "send <GetParameter;versionhash\\n",
                              "expect",
                              "exit 0",
                          }));
  ASSERT_TRUE(PollUntilIdle());
  // Eleven "expect" steps, eleven answers. Were the blank lines or "hello world" answered too, the
  // last expect would take that answer and the versionhash line would be missing.
  EXPECT_EQ(Received("talk"), (std::vector<std::string>{
                                  "<OK",
                                  "<OK;en",
                                  "<ERROR;;invalid number of arguments",
                                  "<ERROR;;unknown command",
                                  "<ERROR;;unknown command",
                                  "<OK",
                                  "<OK;a\\59b",
                                  "<ERROR;;could not decode",
                                  "<ERROR;;could not decode",
                                  "<OK;en",
                                  "<OK;0123abcd",
                              }));
  EXPECT_EQ(Parameter("k"), "a;b");
  // The bare "\n" and the "\r\n" line count here. A line holding only "<" does not: it is a
  // command with an empty name and is answered as unknown.
  EXPECT_EQ(LogCount("got empty line from client"), 2);
  EXPECT_EQ(LogCount("got invalid line from client 'hello world'"), 1);
  EXPECT_EQ(LogCount("command 'GetParameter;a;b' failed, 'invalid number of arguments'"), 1);
  EXPECT_EQ(LogCount("command 'SetParameter;k;a\\07x' failed, 'could not decode'"), 1);
  EXPECT_EQ(LogCount("command '' failed, 'unknown command'"), 1);
  EXPECT_TRUE(reports.empty()) << "exit code 0 is not reported";
}

TEST_F(WatchdogServerTest, ExitCodesAreReportedWithTheLogName) {
  server_.Start(S("server"), S(""), &RecordReport);
  ASSERT_TRUE(Run("zero", {"exit 0"}));
  ASSERT_TRUE(Run("three", {"exit 3"}));
  ASSERT_TRUE(PollUntilIdle());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].code, 3);
  EXPECT_EQ(reports[0].logName, "three.log");
  EXPECT_EQ(reports[0].program, ChildPath());
  // A child is given the server's command line, a blank and its own arguments. The command line is
  // empty here, so only the blank stands in front.
  EXPECT_EQ(reports[0].arguments, " " + Arguments("three"));
  EXPECT_EQ(server_.Running()[0], nullptr) << "ended entries are cleared and stay";
  EXPECT_EQ(server_.Running().Quantity(), 2);
}

TEST_F(WatchdogServerTest, MissingProgramIsReportedAsMinus1000) {
  server_.Start(S("server"), S(""), &RecordReport);
  // A failed start is reported at once, inside Execute, without a poll. Its arguments are those
  // passed in, "a b", without the leading blank that a started child's report carries.
  EXPECT_FALSE(server_.Execute(S("x"), S("no_such_program_anywhere"), S("a b"), S("x.log")));
  EXPECT_FALSE(server_.Execute(S("x"), S(""), S(""), S("y.log")));
  EXPECT_EQ(LogCount("WinWatchdogServer: could not create process"), 2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].code, -1000);
  EXPECT_EQ(reports[0].arguments, "a b");
  EXPECT_EQ(reports[0].logName, "x.log");
  EXPECT_EQ(server_.Running().Quantity(), 0) << "no entry for a failed start";
}

TEST_F(WatchdogServerTest, NothingStartedMeansIdleAtOnce) {
  EXPECT_FALSE(server_.Update());
  EXPECT_FALSE(server_.Execute(S("x"), S("no_such_program_anywhere"), S(""), S("")))
      << "no hook before Start: nothing reported";
  EXPECT_FALSE(server_.Update());
}

TEST_F(WatchdogServerTest, ScheduledProgramsRestartWhileNothingRuns) {
  server_.Start(S("server"), S(""), &RecordReport);
  std::ofstream(dir_ / "again.script") << "args\nexit 0\n";
  // Schedule only stores the entry; the programs are started by the Update calls below.
  server_.Schedule(S("again"), S(ChildPath()), S(Arguments("again")), S("again.log"));
  server_.Schedule(S("broken"), S("no_such_program_anywhere"), S(""), S("broken.log"));
  const auto end = Clock::now() + std::chrono::seconds(20);
  int polls = 0;
  // The output grows with each run by one line per argument: --script, its path, --out and its
  // path. Three runs give 12 lines, so 15 is reached during the fourth.
  while (Received("again").size() < 3 * 5 && Clock::now() < end) {
    ASSERT_TRUE(server_.Update()) << "never idle with a scheduled list";
    ++polls;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(Received("again").size(), 15u) << "started at least three times";
  EXPECT_GE(reports.size(), 3u);
  // "again" ends with 0 and is not reported, so the reports all come from the program that cannot
  // start. It is tried anew in later rounds, and each failure reports again.
  for (const Report& r : reports) {
    EXPECT_EQ(r.code, -1000);
    EXPECT_EQ(r.logName, "broken.log");
  }
  EXPECT_EQ(server_.Scheduled().Quantity(), 2) << "entries are never removed";
}

TEST_F(WatchdogServerTest, ServerCommandLineStandsBetweenProgramAndArguments) {
  ASSERT_TRUE(Run("before", {"args", "exit 4"}));
  server_.Start(S("server"), S("/opt/updater.exe -language en \"-execute\" \"a b\""),
                &RecordReport);
  ASSERT_TRUE(Run("after", {"args", "exit 5"}));
  ASSERT_TRUE(PollUntilIdle());
  ASSERT_EQ(reports.size(), 2u);
  // The two children run side by side and may end in either order; sorting by code puts "before"
  // (4) first.
  std::sort(reports.begin(), reports.end(),
            [](const Report& a, const Report& b) { return a.code < b.code; });
  EXPECT_EQ(reports[0].arguments, " " + Arguments("before")) << "two blanks before Start";
  EXPECT_EQ(reports[1].arguments,
            "/opt/updater.exe -language en \"-execute\" \"a b\" " + Arguments("after"));
  const std::string out_before = (dir_ / "before.out").string();
  // The blank after the program and the one in front of the arguments follow each other here; the
  // tokenizer must not make an empty argument of them.
  EXPECT_EQ(Received("before"),
            (std::vector<std::string>{"arg:--script", "arg:" + (dir_ / "before.script").string(),
                                      "arg:--out", "arg:" + out_before}));
  const std::vector<std::string> after = Received("after");
  // Guards the iterator arithmetic below. The child's own --script and --out come after the five
  // tokens of the server's command line, and it still finds them.
  ASSERT_GE(after.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 5),
            (std::vector<std::string>{"arg:/opt/updater.exe", "arg:-language", "arg:en",
                                      "arg:-execute", "arg:a b"}))
      << "quoted tokens lose their quotes and keep their blanks";
}

TEST_F(WatchdogServerTest, ProgramPathWithBlanksIsOneProgram) {
  fs::create_directories(dir_ / "My Games");
  const fs::path program = dir_ / "My Games" / "the game";
  // copy_file carries the permissions over, so the copy can be executed.
  fs::copy_file(ChildPath(), program);
  std::ofstream(dir_ / "blank.script") << "args\nexit 0\n";
  ASSERT_TRUE(server_.Execute(S("game"), S(program.string()), S(Arguments("blank")), S("g.log")));
  // This child gets no script; only the successful start counts. It writes nothing to blank.out,
  // so the four lines checked below are those of the first child.
  ASSERT_TRUE(server_.Execute(S("game"), S("\"" + program.string() + "\""), S("x"), S("g.log")))
      << "a quoted program name loses its quotes";
  ASSERT_TRUE(PollUntilIdle());
  EXPECT_EQ(Received("blank").size(), 4u);
}

TEST_F(WatchdogServerTest, StartExecutesEveryCommandOption) {
  server_.Start(S("server"),
                S("updater.exe -language en -command SetParameter;k;v -command "
                  "\"SetParameter;spaced;a b\" -command GetParameter;k -command Nope"
                  " -command -command SetParameter;late;1 -command SetParameter;later;2"),
                &RecordReport);
  // Four options are executed before the one without a value: two SetParameter with an empty
  // response, GetParameter;k with "v", and Nope with an error. This accounts for the response
  // counts below.
  EXPECT_EQ(Parameter("k"), "v");
  EXPECT_EQ(Parameter("spaced"), "a b");
  EXPECT_EQ(Parameter("late"), "") << "the loop ends at a -command without a value";
  EXPECT_EQ(Parameter("later"), "");
  EXPECT_EQ(LogCount("executing 'SetParameter;k;v'"), 1);
  EXPECT_EQ(LogCount("executing 'SetParameter;spaced;a b'"), 1);
  EXPECT_EQ(LogCount("response ''"), 2);
  EXPECT_EQ(LogCount("response 'v'"), 1);
  EXPECT_EQ(LogCount("unknown command Nope"), 1);
  EXPECT_EQ(LogCount("response 'unknown command'"), 1);
  EXPECT_EQ(Std(server_.CommandLineText()).substr(0, 11), "updater.exe");
}

TEST_F(WatchdogServerTest, UnquotedCommandValueWithBlanksIsCutAndAnsweredWithAnError) {
  server_.Start(S("server"), S("updater.exe -command Execute;game;my prog;x;log -command"),
                &RecordReport);
  // The tokenizer cuts at the blank, so the value is "Execute;game;my": two arguments where
  // Execute takes four. "prog;x;log" is left as a token of its own, and the final -command has no
  // value.
  EXPECT_EQ(LogCount("executing 'Execute;game;my'"), 1);
  EXPECT_EQ(LogCount("response 'invalid number of arguments'"), 1);
  EXPECT_EQ(server_.Running().Quantity(), 0);
  EXPECT_TRUE(reports.empty());
  EXPECT_FALSE(server_.Update());
}

TEST_F(WatchdogServerTest, CommandOptionCanStartAChildWithBlanksInItsArguments) {
  std::ofstream(dir_ / "cmd.script") << "args\nexit 6\n";
  // The double quotes around the line in Start keep it one token in spite of its blanks. Decoding
  // then turns \92 into a backslash, so the child's last argument is \x.
  const std::string line = "Execute;cmd;" + ChildPath() + ";" + Arguments("cmd") +
                           " \\92x;cmd.log";
  server_.Start(S("server"), S("updater.exe -command \"" + line + "\""), &RecordReport);
  ASSERT_TRUE(PollUntilIdle());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].code, 6);
  const std::vector<std::string> args = Received("cmd");
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.back(), "arg:\\x");
}

TEST_F(WatchdogServerTest, RequestsAreMatchedToRepliesInSendingOrder) {
  // An unknown process uses up no id: the first request that is sent still gets 0.
  EXPECT_EQ(server_.SendRequest(S("nobody"), S("Ping"), TArray<String>()), -1);
  EXPECT_EQ(LogCount("process nobody not found"), 1);

  // Replies carry no id, so the first ">" line belongs to Ping and the second to Pong. The third
  // finds no open request. The last pause keeps the child alive while the loop queries.
  ASSERT_TRUE(Run("req", {"expect", "expect", "send >OK;r1\\n", "sleep 100", "send >ok;r2;x\\\\59y\\n",
                          "send >OK;unmatched\\n", "sleep 300", "exit 0"},
                  "game"));
  TArray<String> args(1, 1);
  args.Append(S("a;b"));
  const int32_t first = server_.SendRequest(S("game"), S("Ping"), args);
  const int32_t second = server_.SendRequest(S("game"), S("Pong"), TArray<String>());
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  bool failed = true;
  TArray<String> results;
  EXPECT_FALSE(server_.QueryRequest(second, failed, results)) << "pending until the reply";

  bool got_first = false, got_second = false;
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (server_.Update() && Clock::now() < end) {
    // A query that returns true hands over the results and ends the request, so each id is asked
    // only until it answers. A pending one returns false without a log line.
    if (!got_first && server_.QueryRequest(first, failed, results)) {
      got_first = true;
      EXPECT_FALSE(failed);
      ASSERT_EQ(results.Quantity(), 1);
      EXPECT_EQ(Std(results[0]), "r1");
    }
    if (got_first && !got_second && server_.QueryRequest(second, failed, results)) {
      got_second = true;
      // Any status other than exactly "OK" marks the request as failed, but its results are still
      // decoded and delivered.
      EXPECT_TRUE(failed) << "\"ok\" is not \"OK\"";
      ASSERT_EQ(results.Quantity(), 2);
      EXPECT_EQ(Std(results[0]), "r2");
      EXPECT_EQ(Std(results[1]), "x;y");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(got_first && got_second);
  // The ";" inside the argument is sent as \59, so the child does not take it for a separator; a
  // request without arguments has no ";" at all.
  EXPECT_EQ(Received("req"), (std::vector<std::string>{">Ping;a\\59b", ">Pong"}));
  EXPECT_FALSE(server_.QueryRequest(first, failed, results));
  EXPECT_EQ(LogCount("invalid request ID queried"), 1);
}

TEST_F(WatchdogServerTest, LongAndBinaryLinesAreHandled) {
  std::string binary = "send hello";
  for (int b = 1; b < 256; ++b) {
    // A line feed would end the line early, a carriage return has a meaning at the line end, and
    // the backslash introduces the script's own escapes.
    if (b == '\n' || b == '\r' || b == '\\') continue;
    char hex[8];
    snprintf(hex, sizeof hex, "\\x%02X", b);
    binary += hex;
  }
  // flood repeats its text without a line end: 100000 times 14 bytes make one line of 1.4 million
  // bytes, below kMaxLineBytes. It is therefore parsed and fails for its argument count.
  ASSERT_TRUE(Run("long", {"flood 100000 <GetParameter;", "send k\\n", "expect",
                           "send <SetParameter;k;\\x00\\xFF\\n", "expect",
                           binary + "\\n", "send <GetParameter;k\\n", "expect", "exit 0"}));
  // Setting this after the start is no race: the child's lines are answered only by the polls
  // below.
  server_.SetParameter(S("k"), S("v"));
  ASSERT_TRUE(PollUntilIdle());
  const std::vector<std::string> got = Received("long");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "<ERROR;;invalid number of arguments");
  EXPECT_EQ(got[1], "<OK");
  // The explicit length 6 keeps the NUL and the byte after it; without it the expected text would
  // end at "<OK;".
  EXPECT_EQ(got[2], std::string("<OK;\0\xFF", 6));
  EXPECT_EQ(LogCount("got invalid line from client 'hello"), 1);
  for (const std::string& line : log_.lines) EXPECT_LT(line.size(), 10000u) << "log echo is cut";
}

TEST_F(WatchdogServerTest, OverlongLineIsDroppedAndTheNextOneAnswered) {
  // 16777216 / 64 + 2 = 262146 chunks of 64 bytes, which is 128 bytes over the limit.
  const long chunks = WinWatchdogServer::kMaxLineBytes / 64 + 2;
  ASSERT_TRUE(Run("huge", {"flood " + std::to_string(chunks) +
                               " xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                           "send \\n", "send <GetParameter;k\\n", "expect", "exit 0"}));
  server_.SetParameter(S("k"), S("after"));
  // No sleep between polls: the 16 MiB pass through a pipe that holds far less, and a pause after
  // every poll would add up.
  ASSERT_TRUE(PollUntilIdle(std::chrono::seconds(60), 0));
  EXPECT_EQ(Received("huge"), std::vector<std::string>{"<OK;after"});
  EXPECT_EQ(LogCount("dropped"), 1);
}

TEST_F(WatchdogServerTest, ChildClosingItsOutputIsLoggedOnce) {
  ASSERT_TRUE(Run("closed", {"closeout", "sleep 300", "exit 0"}));
  ASSERT_TRUE(PollUntilIdle());
  // The child lives on for 300 ms and is polled many times after closing its output; only the
  // first failed peek may be logged.
  EXPECT_EQ(LogCount("could not peek pipe"), 1);
}

// A game busy for seconds (loading a level) while it sends many requests:
// its replies wait for it in order, none is lost, it goes on talking after,
// and another child is served meanwhile.
TEST_F(WatchdogServerTest, ASlowReaderGetsEveryReplyInOrderAndHoldsNobody) {
  constexpr int kRequests = 3000;
  // 40-byte values: the replies hold about twice what a pipe takes.
  const auto value = [](int i) {
    // The longest prefix, "value-2999-", has 11 characters, so the subtraction cannot wrap below
    // zero. With "<OK;" and the line end a reply is 45 bytes, 135000 for all 3000.
    std::string v = "value-" + std::to_string(i) + "-";
    return v + std::string(40 - v.size(), 'x');
  };
  for (int i = 0; i < kRequests; ++i) server_.SetParameter(S("k" + std::to_string(i)), S(value(i)));
  ASSERT_TRUE(Run("slow", {"count " + std::to_string(kRequests) + " <GetParameter;k#\\n",
                           "sleep 3000", "expect " + std::to_string(kRequests),
                           "send <GetParameter;k7\\n", "expect", "exit 0"},
                  "game"));
  ASSERT_TRUE(Run("quick", {"send <GetParameter;k1\\n", "expect", "send <GetParameter;k2\\n",
                            "expect", "exit 0"},
                  "other"));
  const auto end = Clock::now() + std::chrono::seconds(60);
  Clock::duration longest{};
  bool quickEndedFirst = false;
  while (Clock::now() < end) {
    const auto begin = Clock::now();
    const bool busy = server_.Update();
    // Times Update alone, without the sleep or the file read, to show whether a single poll waited
    // for the child.
    longest = std::max(longest, Clock::now() - begin);
    if (!busy) break;
    // Entries follow the order of starting: 0 is the slow child, 1 the quick one. The quick child
    // must be gone while the slow one still runs and has read nothing, which can be seen only
    // during its three-second pause.
    if (server_.Running()[1] == nullptr && server_.Running()[0] != nullptr &&
        Received("slow").empty())
      quickEndedFirst = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(quickEndedFirst) << "the other child waited for the slow one";
  EXPECT_EQ(Received("quick"), (std::vector<std::string>{"<OK;" + value(1), "<OK;" + value(2)}));
  const std::vector<std::string> got = Received("slow");
  // Must be fatal: the loop below indexes up to kRequests - 1.
  ASSERT_EQ(got.size(), static_cast<size_t>(kRequests + 1));
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(got[i], "<OK;" + value(i)) << i;
  EXPECT_EQ(got.back(), "<OK;" + value(7)) << "the channel lives on";
  EXPECT_EQ(LogCount("could not write response!"), 0) << Log();
  EXPECT_EQ(LogCount("closing the input"), 0) << Log();
  // Half of kWriteTimeoutMs, so a poll that sat out the timed wait for the pipe would be caught.
  EXPECT_LT(longest, std::chrono::milliseconds(500)) << "no poll waits for the slow reader";
}

// One that never reads is held to the queue's bound: beyond it the old rule
// closes its input, with its log line, and no poll waits long.
TEST_F(WatchdogServerTest, ChildThatNeverReadsCannotHoldTheServer) {
  server_.SetParameter(S("k"), S(std::string(64 * 1024, 'v')));
  // 16 MiB / 64 KiB = 256 replies fill the queue; 40 more add 2.5 MiB, well beyond what the pipe
  // itself takes.
  const size_t requests = WinWatchdogServer::kMaxQueuedBytes / (64 * 1024) + 40;
  ASSERT_TRUE(Run("deaf", {"flood " + std::to_string(requests) + " <GetParameter;k\\n",
                           "sleep 60000"}));
  // The server owns the record and releases it in the poll that sees the end. The pointer may be
  // used for the kill below because the child is still asleep then, but not after PollUntilIdle.
  const Process* process = server_.Running()[0].get();
  ASSERT_NE(process, nullptr);
  const auto end = Clock::now() + std::chrono::seconds(60);
  Clock::duration longest{};
  while (LogCount("closing the input of child") == 0 && Clock::now() < end) {
    const auto begin = Clock::now();
    ASSERT_TRUE(server_.Update());
    longest = std::max(longest, Clock::now() - begin);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(LogCount("closing the input of child"), 1);
  // The timed wait is kWriteTimeoutMs once, not per reply: after it the input is closed and the
  // remaining replies are dropped without waiting.
  EXPECT_LT(longest, std::chrono::seconds(5)) << "one poll waits a bounded time";
  // The child sleeps for 60 seconds, longer than the 20 that PollUntilIdle allows, so it has to be
  // ended here.
  kill(static_cast<pid_t>(process->child->pid()), SIGKILL);
  EXPECT_TRUE(PollUntilIdle());
  // Replies to an input the server has closed itself count as dropped, not as failed.
  EXPECT_EQ(LogCount("could not write response!"), 0) << "nothing failed to write";
}

// A reply that really cannot be written: the child has closed its input.
TEST_F(WatchdogServerTest, AReplyToAChildThatClosedItsInputIsAWriteFailure) {
  // The pauses put the two requests in different polls. The first reply breaks on the closed pipe
  // and closes the input on the server's side; the second is then dropped silently, so each
  // message appears once.
  ASSERT_TRUE(Run("gone", {"closein", "send <GetParameter;k\\n", "sleep 300",
                           "send <GetParameter;k\\n", "sleep 300", "exit 0"}));
  ASSERT_TRUE(PollUntilIdle());
  EXPECT_EQ(LogCount("could not write response!"), 1) << Log();
  EXPECT_EQ(LogCount("closing the input of child"), 1);
}

TEST_F(WatchdogServerTest, ChildKilledWhileTalkingIsReported) {
  server_.Start(S("server"), S(""), &RecordReport);
  ASSERT_TRUE(Run("killed", {"send <GetParameter;k\\n", "sleep 10000"}));
  const Process* process = server_.Running()[0].get();
  ASSERT_NE(process, nullptr);
  // About 200 ms of polling lets the child send its request and get the answer written before it
  // is killed.
  for (int i = 0; i < 20; ++i) {
    server_.Update();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(static_cast<pid_t>(process->child->pid()), SIGKILL);
  ASSERT_TRUE(PollUntilIdle());
  ASSERT_EQ(reports.size(), 1u);
  // A child ended by a signal has no exit code of its own; it is reported as 128 plus the signal
  // number, 137 for SIGKILL.
  EXPECT_EQ(reports[0].code, 128 + SIGKILL);
}

}  // namespace
}  // namespace Du3
