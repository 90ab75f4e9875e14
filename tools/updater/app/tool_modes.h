// The tool modes of the launcher, which do one job and end the run with exit
// code 4 instead of opening the window: -hash prints the hashes of the files
// named on the command line, -install installs a local packet, -release builds
// a release (see release_builder.h).
//
// Main thread only. `run` is used during the call only; its parsed command
// line must be there (readOptions made it) for the modes that take file names.
#ifndef NORVANE_TOOLS_UPDATER_APP_TOOL_MODES_H_
#define NORVANE_TOOLS_UPDATER_APP_TOOL_MODES_H_

#include "lib/core/status.h"

struct Options;
struct RunContext;

// Whether the options select a tool mode.
bool isToolMode(const Options& options);

// Runs the tool mode the options of `run` select: -hash before -install before
// -release. A failure carries the text the caller shows in the error box, once;
// the hash mode cannot fail (an unreadable file gets lines of its own), and the
// release mode does nothing outside window mode, where its inputs were not read.
Du3::Status runToolMode(RunContext& run);

#endif  // NORVANE_TOOLS_UPDATER_APP_TOOL_MODES_H_
