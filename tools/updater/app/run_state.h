// Process-wide state of one update run: the option values, the run mode, the
// run status that becomes the exit code, and the helpers every part of the
// launcher uses to widen text and to report an error to the user.
//
// Owned by start-up; released by cleanupRun(). Main thread only, except where
// a declaration says otherwise.
#ifndef NORVANE_TOOLS_UPDATER_APP_RUN_STATE_H_
#define NORVANE_TOOLS_UPDATER_APP_RUN_STATE_H_

#endif  // NORVANE_TOOLS_UPDATER_APP_RUN_STATE_H_
