#include "tools/updater/app/check_version.h"

#include <atomic>
#include <cstdint>

#include "lib/core/logger.h"
#include "tools/updater/app/application.h"
#include "tools/updater/app/parts.h"
#include "tools/updater/app/single_instance.h"
#include "tools/updater/engine/check_result.h"
#include "tools/updater/engine/updater.h"
#include "tools/updater/run/run_state.h"

namespace {

// Written by the check and by CancelCheckVersion on another thread.
std::atomic<bool> checkStop{false};

// The longest wait for the engine's next piece of work: the download's
// time-outs are looked at by its step, so it must come round now and then.
constexpr uint32_t kPollMs = 100;
// The wait is cut into slices so that a cancel ends it early.
constexpr uint32_t kPollSliceMs = 10;

// Returns as soon as the running download raised the engine's signal since
// `seen` was read, or after kPollMs.
void WaitForEngine(Updater& updater, uint64_t seen) {
  for (uint32_t waited = 0; waited < kPollMs && !checkStop.load(); waited += kPollSliceMs) {
    if (updater.wakeSignal().waitFor(seen, kPollSliceMs)) return;
  }
}

// The engine has an answer: the log line that names it, and the status.
void TakeOutcome(RunContext& run, const Updater& updater, int32_t status, std::string& result) {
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
  run.status = status;
}

}  // namespace

// Every check is a run of its own: its context and guard live for this call
// only, so a check never sees what an earlier one in the process left.
bool CheckVersion(std::string& result, const char* commandLine) {
  checkStop.store(false);
  result.clear();
  RunContext run;
  SingleInstance instance;
  run.status = STATUS_OTHER;
  run.windowMode = false;
  if (!parts::initRun(run, instance, commandLine ? commandLine : "")) {
    run.status = STATUS_NOT_STARTED;
    checkStop.store(true);
  }
  while (!checkStop.load()) {
    Updater* updater = run.updater;
    if (!updater) break;
    const uint64_t seen = updater->wakeSignal().generation();
    if (updater->step()) {
      run.status = endedStatus(*updater);
      checkStop.store(true);
    } else {
      int32_t status = STATUS_OTHER;
      if (checkOutcome(*updater, &status)) {
        TakeOutcome(run, *updater, status, result);
        checkStop.store(true);
      }
    }
    if (!checkStop.load() && updater->isWaiting()) WaitForEngine(*updater, seen);
  }
  finishRun(run, instance);
  cleanupRun(run);
  WriteUpdaterLog("check " + std::to_string(run.status));
  return run.status == STATUS_UP_TO_DATE;
}

void CancelCheckVersion() {
  WriteUpdaterLog("cancel");
  checkStop.store(true);
}
