// The update run before the progress window: the self-renewal hand-over, the
// options, the tool modes (hash, install, release), the single-instance
// guard, the deletion of a temporary file left by a previous run, the network
// start and the creation of the Updater.
//
// Main thread only. The waits of the hand-over and of the delete step (up to
// 180 x 300 ms each) block the caller; no window exists yet.
#ifndef NORVANE_TOOLS_UPDATER_APP_INIT_RUN_H_
#define NORVANE_TOOLS_UPDATER_APP_INIT_RUN_H_

#include <cstdint>
#include <string>
#include <string_view>

struct RunContext;
class SingleInstance;

// Fills `run` from the command line and prepares it. True when the window
// phase may follow (run.updater is then set, or null when no memory could be
// had for it; `instance` is held). False ends the run with exit 4.
bool initRun(RunContext& run, SingleInstance& instance, const char* commandLineText);

// The version file path for an edition and endowment; false when it does not
// fit the 255 characters the run keeps for it.
bool formatVersionFilePath(std::string_view edition, std::string_view endowment, std::string* out);

// The last path component (after the last "\\" or "/"), or the whole path.
std::string fileNameOfPath(std::string_view path);

// Test hooks: the attempts and pause of the two waits (180 x 300 ms), and the
// update server the Updater is created for (null host: the build's hosts).
void setRunWaitForTesting(int32_t attempts, uint32_t pauseMs);
void setUpdateServerForTesting(const char* host, int32_t port);

#endif  // NORVANE_TOOLS_UPDATER_APP_INIT_RUN_H_
