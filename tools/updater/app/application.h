// The spine of the launcher: the process start and stop order, the
// application main with its message loop, and the two closing steps that the
// exported version check shares.
//
// Main thread only.
#ifndef NORVANE_TOOLS_UPDATER_APP_APPLICATION_H_
#define NORVANE_TOOLS_UPDATER_APP_APPLICATION_H_

#include <cstdint>
#include <string>

#include "lib/core/string.h"

struct RunContext;
class SingleInstance;

// The whole process after the entry point: returns the exit code.
int processMain();

// The application main (`runApplication`): update run, window phase, finish,
// clean-up, hand-over to the watchdog server and the wait for supervised
// programs. `commandLine` is the 8-bit process command line; `run` is the
// process's run, with its watchdog server set (or null).
int runApplication(RunContext& run, const std::string& commandLine);

// Closes the network, releases the single-instance guard and, in window mode,
// starts the program the window chose.
void finishRun(RunContext& run, SingleInstance& instance);
// Deletes the Updater of `run` and releases every option value.
void cleanupRun(RunContext& run);

// The watchdog server's exit report for a supervised program that ended with
// a non-zero exit code.
void ReportCrash(const Du3::String& program, const Du3::String& arguments, int32_t exitCode,
                 const Du3::String& logName);

#endif  // NORVANE_TOOLS_UPDATER_APP_APPLICATION_H_
