// Start-up's seams, connected to the parts that this build has.
#include "tools/updater/app/parts.h"

#include "tools/updater/app/options.h"
#include "tools/updater/app/run_state.h"

namespace parts {

bool initRun(const char* commandLine) {
  // Until the update run lands, a run ends after its options have been read.
  readOptions(commandLine);
  return false;
}

int runProgressWindow(bool) { return -1; }

void deleteUpdater() {}
void closeCurrentConnection() {}
void shutdownNetwork() {}
std::optional<std::string> programToStart() { return std::nullopt; }
void startProgramm(const std::string&, bool) {}

void createWatchdogServer() {}
void destroyWatchdogServer() {}
void startWatchdogServer(const char*) {}
bool updateWatchdogServer() { return false; }

int runProtected(int (*body)(void*), void* context) { return body(context); }

void createConsoleCommands() {}
void deleteConsoleCommands() {}

}  // namespace parts
