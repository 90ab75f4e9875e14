// Reading the launcher's options from its command line, in their fixed order.
// Main thread only; fills the options, the mode and the parsed command line of
// the run context it is handed.
#ifndef NORVANE_TOOLS_UPDATER_APP_OPTIONS_H_
#define NORVANE_TOOLS_UPDATER_APP_OPTIONS_H_

#include <cstdint>

#include "lib/core/status.h"

struct Options;
struct RunContext;

// True when the run may go on. False when a required option is missing or no
// mode is selected; the run then ends with exit code 4 and no message. The
// check option turns the window mode of `run` off; the other values are read
// as far as the window mode `run` had on entry asks for.
bool readOptions(RunContext& run, const char* commandLineText);

// The bandwidth cap of -maxrate in bytes per second (0 when the option is
// absent), or an option error whose text names the value.
inline constexpr uint64_t kMaxRateLimitKib = 10000000;
Du3::Status maxRateOption(const Options& options, uint64_t* bytesPerSecond);

// Releases the option values and the parsed command line (part of cleanupRun).
void releaseOptions(RunContext& run);

#endif  // NORVANE_TOOLS_UPDATER_APP_OPTIONS_H_
