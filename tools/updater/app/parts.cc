// Start-up's seams, connected to the parts of the launcher.
#include "tools/updater/app/parts.h"

#include <memory>

#include "lib/core/crash_handler.h"
#include "lib/core/string.h"
#include "lib/watchdog/console_command.h"
#include "lib/watchdog/win_watchdog_server.h"
#include "tools/updater/app/application.h"
#include "tools/updater/app/game_launch.h"
#include "tools/updater/app/init_run.h"
#include "tools/updater/engine/updater.h"
#include "tools/updater/net/http_connection.h"
#include "tools/updater/run/run_state.h"
#include "tools/updater/window/progress_window.h"

namespace parts {

// The leading :: is needed: without it the call would find this function again and recurse without
// end.
bool initRun(RunContext& run, SingleInstance& instance, const char* commandLine) {
  return ::initRun(run, instance, commandLine);
}

// The hooks can live on the stack because the message loop runs inside RunProgressWindow and ends
// before it returns.
int runProgressWindow(RunContext& run, bool shown) {
  ProgressWindowHooks hooks;
  hooks.prepareGameStart = &prepareGameStart;
  hooks.prepareUpdaterRestart = &prepareUpdaterRestart;
  return RunProgressWindow(run, shown, hooks);
}

// Leaves a null pointer behind, so a second call does nothing and shutdownNetwork can still test
// for it.
void deleteUpdater(RunContext& run) {
  run.updater.reset();
}

void closeCurrentConnection() { HTTPConnection::closeCurrentConnection(); }
void waitForConnectionsToEnd(uint32_t timeoutMs) { HTTPConnection::waitForConnections(timeoutMs); }
// Call it before deleteUpdater: once the Updater is gone, its releaseNetwork step is skipped and
// only the shared shutdown runs.
void shutdownNetwork(RunContext& run) {
  // The chunk worker's connections end before the network's do.
  if (run.updater) run.updater->releaseNetwork();
  HTTPConnection::shutdown();
}

// An empty name in the run means that nothing was chosen, and becomes nullopt.
std::optional<std::string> programToStart(const RunContext& run) {
  if (run.programToStart.empty()) return std::nullopt;
  return run.programToStart;
}

// The program comes from the caller, but its arguments are always those stored in the run.
void startProgramm(const RunContext& run, const std::string& program, bool supervised) {
  ::startProgramm(run, program, run.programArguments, supervised);
}

std::unique_ptr<Du3::WinWatchdogServer> createWatchdogServer() {
  return std::make_unique<Du3::WinWatchdogServer>();
}

void startWatchdogServer(Du3::WinWatchdogServer* server, const char* commandLine) {
  if (server) server->Start(Du3::String("server"), Du3::String(commandLine), &ReportCrash);
}

// A null server reports false, the same as no supervised program left running.
bool updateWatchdogServer(Du3::WinWatchdogServer* server) { return server && server->Update(); }

int runProtected(int (*body)(void*), void* context) { return Du3::RunProtected(body, context); }

void createConsoleCommands() { Du3::CreateConsoleCommands(); }
void deleteConsoleCommands() { Du3::DeleteConsoleCommands(); }

}  // namespace parts
