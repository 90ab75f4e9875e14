// What the launcher starts when its run ends: the game, supervised by the
// watchdog server, or a freshly downloaded updater, as a plain process; and
// the renewal hand-over in which such a new updater puts itself in place of
// the updater file.
//
// Main thread only.
#ifndef NORVANE_TOOLS_UPDATER_APP_GAME_LAUNCH_H_
#define NORVANE_TOOLS_UPDATER_APP_GAME_LAUNCH_H_

#include <cstdint>
#include <string>

struct RunContext;

// The game is to be started: the run's programToStart becomes the `execute`
// value and the launcher's own arguments are appended to its
// programArguments. Without an `execute` value (check mode) nothing happens.
void prepareGameStart(RunContext& run);

// The new updater program (the current file of the run's Updater) has been
// saved: it becomes the run's programToStart, and the network is closed now.
void prepareUpdaterRestart(RunContext& run);

// Starts `program` with `arguments` (which bring their own leading blank).
// Supervised: handed to the run's watchdog server as "game" with the log name
// "game.log". Plain: an independent process; a failed start shows the error
// box of `run`. Returns 0 when started (or
// handed over), 1 when a plain start failed, 3 when `program` is empty.
int startProgramm(const RunContext& run, const std::string& program, const std::string& arguments,
                  bool supervised);

// The renewal hand-over, run by a new updater that was started under its
// temporary name `ownFileName`: waits until `updaterFileName` can be written
// (its previous process has ended), replaces it by a copy of the own file and
// starts it with "-delete" naming the own file. The copy is written beside
// the updater file under a temporary name and renamed over it when complete,
// so an interrupted copy never leaves a broken updater. True when the
// renewed updater was started. A failure shows the error box of `run` in its
// window mode.
bool renewUpdater(const RunContext& run, const std::string& ownFileName,
                  const std::string& updaterFileName);

// The renewal's attempts and their spacing (180 x 300 ms); tests shorten them.
void setRenewalTimingForTesting(int32_t attempts, uint32_t delayMs);

#endif  // NORVANE_TOOLS_UPDATER_APP_GAME_LAUNCH_H_
