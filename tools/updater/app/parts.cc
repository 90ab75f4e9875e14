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

bool initRun(const char* commandLine) { return ::initRun(commandLine); }

int runProgressWindow(bool shown) {
  ProgressWindowHooks hooks;
  hooks.prepareGameStart = &prepareGameStart;
  hooks.prepareUpdaterRestart = &prepareUpdaterRestart;
  return RunProgressWindow(shown, hooks);
}

void deleteUpdater() {
  delete activeUpdater;
  activeUpdater = nullptr;
}

void closeCurrentConnection() { HTTPConnection::closeCurrentConnection(); }
void waitForConnectionsToEnd(uint32_t timeoutMs) { HTTPConnection::waitForConnections(timeoutMs); }
void shutdownNetwork() { HTTPConnection::shutdown(); }

std::optional<std::string> programToStart() {
  if (restartProgram.empty()) return std::nullopt;
  return restartProgram;
}

void startProgramm(const std::string& program, bool supervised) {
  ::startProgramm(program, restartArguments, supervised);
}

namespace {
std::unique_ptr<Du3::WinWatchdogServer> server;
}

void createWatchdogServer() {
  server = std::make_unique<Du3::WinWatchdogServer>();
  watchdogServer = server.get();
}

void destroyWatchdogServer() {
  watchdogServer = nullptr;
  server.reset();
}

void startWatchdogServer(const char* commandLine) {
  if (server) server->Start(Du3::String("server"), Du3::String(commandLine), &ReportCrash);
}

bool updateWatchdogServer() { return server && server->Update(); }

int runProtected(int (*body)(void*), void* context) { return Du3::RunProtected(body, context); }

void createConsoleCommands() { Du3::CreateConsoleCommands(); }
void deleteConsoleCommands() { Du3::DeleteConsoleCommands(); }

}  // namespace parts
