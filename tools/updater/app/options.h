// Reading the launcher's options from its command line, in their fixed order.
// Main thread only; fills the process-wide `options` of run_state.h.
#ifndef NORVANE_TOOLS_UPDATER_APP_OPTIONS_H_
#define NORVANE_TOOLS_UPDATER_APP_OPTIONS_H_

// True when the run may go on. False when a required option is missing or no
// mode is selected; the run then ends with exit code 4 and no message.
bool readOptions(const char* commandLineText);

// Releases the option values and the parsed command line (part of cleanupRun).
void releaseOptions();

#endif  // NORVANE_TOOLS_UPDATER_APP_OPTIONS_H_
