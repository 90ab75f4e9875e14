// How a check run (the hidden window's check mode and the exported version
// check alike) turns the engine's state into its answer, so that both give
// the same status for the same installation.
//
// Pure reads of the Updater; the thread that drives it.
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_CHECK_RESULT_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_CHECK_RESULT_H_

#include <cstdint>

class Updater;

// In UPDATER_PAKETS_FOUND: STATUS_NEW_PACKETS (1) when anything is pending,
// i.e. the paket count is not 0 or the install list is not empty (a check
// without the window stops at the first pending version file with a link and
// only counts; without a link it fills the list and counts later), else
// STATUS_UP_TO_DATE (0).
int32_t packetsFoundStatus(const Updater& updater);

// The check's reading of the engine after a step that did not report the end:
// false while the check must go on polling (UPDATER_START, UPDATER_VERSION);
// otherwise true with *status set: 3 offline, packetsFoundStatus() for
// UPDATER_PAKETS_FOUND, 5 for a new updater, 2 for every other state.
bool checkOutcome(const Updater& updater, int32_t* status);

// After step() returned true (the engine has ended): 3 when it is offline,
// else 2.
int32_t endedStatus(const Updater& updater);

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_CHECK_RESULT_H_
