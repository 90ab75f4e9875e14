// The seams through which start-up drives the other parts of the launcher:
// the update run, the progress window, the network, the game launch, the
// watchdog server, the crash handler and the console commands. Each is one
// call here so that start-up reads as its fixed order and nothing else.
//
// Main thread only.
#ifndef NORVANE_TOOLS_UPDATER_APP_PARTS_H_
#define NORVANE_TOOLS_UPDATER_APP_PARTS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct RunContext;
class SingleInstance;
namespace Du3 {
class WinWatchdogServer;
}

namespace parts {

// The update run before the window: options, tool modes, single-instance
// guard, network start, the Updater, all in `run`. False: the run ends with
// exit 4.
bool initRun(RunContext& run, SingleInstance& instance, const char* commandLine);

// Creates the progress window (shown or hidden) over `run`, runs the message
// loop until the window is destroyed and returns the quit code; negative when
// the window cannot be created.
int runProgressWindow(RunContext& run, bool shown);

// Deletes the Updater of the run, if there is one.
void deleteUpdater(RunContext& run);

// The network client's shared current connection, and its shutdown (which
// waits for every worker thread).
void closeCurrentConnection();
// Returns when no connection's worker is left, or after `timeoutMs`: lets a
// closed connection say goodbye to its server before the shutdown.
void waitForConnectionsToEnd(uint32_t timeoutMs);
void shutdownNetwork(RunContext& run);

// The program chosen by the window to start after the run, if any, and its
// start (supervised under the watchdog server, or plain).
std::optional<std::string> programToStart(const RunContext& run);
void startProgramm(const RunContext& run, const std::string& program, bool supervised);

// The watchdog server of the process, owned by the caller.
std::unique_ptr<Du3::WinWatchdogServer> createWatchdogServer();
// Hands the command line to `server` ("server", with the exit report hook)
// and reports whether supervised programs are still running. A null server
// does nothing and supervises nothing.
void startWatchdogServer(Du3::WinWatchdogServer* server, const char* commandLine);
bool updateWatchdogServer(Du3::WinWatchdogServer* server);

// Runs `body` under the crash handler; returns its result.
int runProtected(int (*body)(void*), void* context);

void createConsoleCommands();
void deleteConsoleCommands();

}  // namespace parts

#endif  // NORVANE_TOOLS_UPDATER_APP_PARTS_H_
