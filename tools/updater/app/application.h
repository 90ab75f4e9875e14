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

// The whole process after the entry point: returns the exit code.
int processMain();

// The application main (`runApplication`): update run, window phase, finish,
// clean-up, hand-over to the watchdog server and the wait for supervised
// programs. `commandLine` is the 8-bit process command line.
int runApplication(const std::string& commandLine);

// Closes the network, releases the single-instance guard and starts the
// program the window chose.
void finishRun();
// Deletes the Updater and releases every option value.
void cleanupRun();

// The watchdog server's exit report for a supervised program that ended with
// a non-zero exit code.
void ReportCrash(const Du3::String& program, const Du3::String& arguments, int32_t exitCode,
                 const Du3::String& logName);

#endif  // NORVANE_TOOLS_UPDATER_APP_APPLICATION_H_
