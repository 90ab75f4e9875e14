#include "tools/updater/app/check_version.h"

#include <atomic>
#include <cstdint>

#include "lib/core/logger.h"
#include "lib/platform/system.h"
#include "tools/updater/app/application.h"
#include "tools/updater/app/parts.h"
#include "tools/updater/app/run_state.h"
#include "tools/updater/engine/check_result.h"
#include "tools/updater/engine/updater.h"

namespace {

// Written by the check and by CancelCheckVersion on another thread.
std::atomic<bool> checkStop{false};

constexpr uint32_t kPollMs = 100;
// The pause between polls is cut into slices so that a cancel ends it early.
constexpr uint32_t kPollSliceMs = 10;

void PauseBetweenPolls() {
  for (uint32_t waited = 0; waited < kPollMs && !checkStop.load(); waited += kPollSliceMs) {
    platform::SleepMs(kPollSliceMs);
  }
}

// The engine has an answer: the log line that names it, and the status.
void TakeOutcome(const Updater& updater, int32_t status, std::string& result) {
  switch (updater.getState()) {
    case UPDATER_OFFLINE:
      WriteUpdaterLog("offline\n");
      break;
    case UPDATER_PAKETS_FOUND:
      if (status == STATUS_UP_TO_DATE) {
        WriteUpdaterLog("up to date\n");
        result = updater.getVersionHash();
      } else {
        WriteUpdaterLog("new Paket\n");
      }
      break;
    case UPDATER_NEW_UPDATER:
      WriteUpdaterLog("new Updater\n");
      break;
    default:
      break;
  }
  runStatus = status;
}

}  // namespace

bool CheckVersion(std::string& result, const char* commandLine) {
  checkStop.store(false);
  result.clear();
  runStatus = STATUS_OTHER;
  windowMode = false;
  if (!parts::initRun(commandLine ? commandLine : "")) {
    runStatus = STATUS_NOT_STARTED;
    checkStop.store(true);
  }
  while (!checkStop.load()) {
    if (!activeUpdater) break;
    if (activeUpdater->step()) {
      runStatus = endedStatus(*activeUpdater);
      checkStop.store(true);
    } else {
      int32_t status = STATUS_OTHER;
      if (checkOutcome(*activeUpdater, &status)) {
        TakeOutcome(*activeUpdater, status, result);
        checkStop.store(true);
      }
    }
    if (!checkStop.load()) PauseBetweenPolls();
  }
  finishRun();
  cleanupRun();
  WriteUpdaterLog("check " + std::to_string(runStatus));
  return runStatus == STATUS_UP_TO_DATE;
}

void CancelCheckVersion() {
  WriteUpdaterLog("cancel");
  checkStop.store(true);
}
