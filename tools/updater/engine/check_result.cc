/*
 * Maps the engine's state to the status number of a check, reading the engine without changing it;
 * checkOutcome() serves while steps go on, endedStatus() once they are over.
 */
#include "tools/updater/engine/check_result.h"

#include "tools/updater/engine/updater.h"
#include "tools/updater/run/run_state.h"

int32_t packetsFoundStatus(const Updater& updater) {
  bool pending = updater.getPaketCount() != 0 || !updater.isNothingToInstall();
  return pending ? STATUS_NEW_PACKETS : STATUS_UP_TO_DATE;
}

bool checkOutcome(const Updater& updater, int32_t* status) {
  switch (updater.getState()) {
    case UPDATER_START:
    case UPDATER_VERSION:
      // *status is left unwritten here, so it means something only after a true return.
      return false;
    case UPDATER_OFFLINE:
      *status = STATUS_OFFLINE;
      return true;
    case UPDATER_PAKETS_FOUND:
      *status = packetsFoundStatus(updater);
      return true;
    case UPDATER_NEW_UPDATER:
      *status = STATUS_NEW_UPDATER;
      return true;
    default:
      *status = STATUS_OTHER;
      return true;
  }
}

int32_t endedStatus(const Updater& updater) {
  return updater.getState() == UPDATER_OFFLINE ? STATUS_OFFLINE : STATUS_OTHER;
}
