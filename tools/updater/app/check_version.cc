#include "tools/updater/app/check_version.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "include/norvane/check.h"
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
// Checks running in the process. The C interface refuses to start a second
// one; CheckVersion keeps its old contract (one at a time is the caller's
// duty) and only counts itself, so that a C call made meanwhile is refused.
std::atomic<int> checksRunning{0};

// Takes back one count of checksRunning when the check ends, however it ends.
struct CountedCheck {
  ~CountedCheck() { checksRunning.fetch_sub(1); }
};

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

// Every check is a run of its own: its context and guard live for this call
// only, so a check never sees what an earlier one in the process left.
// Returns the run status; `result` holds the version hash when it is 0.
int32_t RunCheck(std::string& result, const char* commandLine) {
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
  return run.status;
}

}  // namespace

bool CheckVersion(std::string& result, const char* commandLine) {
  checksRunning.fetch_add(1);
  CountedCheck counted;
  return RunCheck(result, commandLine) == STATUS_UP_TO_DATE;
}

void CancelCheckVersion() {
  WriteUpdaterLog("cancel");
  checkStop.store(true);
}

namespace {
constexpr bool SameValue(int a, int b) { return a == b; }
}  // namespace
static_assert(SameValue(NORVANE_CHECK_UP_TO_DATE, STATUS_UP_TO_DATE) &&
              SameValue(NORVANE_CHECK_NEW_PACKETS, STATUS_NEW_PACKETS) &&
              SameValue(NORVANE_CHECK_ENDED, STATUS_OTHER) &&
              SameValue(NORVANE_CHECK_OFFLINE, STATUS_OFFLINE) &&
              SameValue(NORVANE_CHECK_NOT_STARTED, STATUS_NOT_STARTED) &&
              SameValue(NORVANE_CHECK_NEW_LAUNCHER, STATUS_NEW_UPDATER),
              "the C interface answers with the run status");

extern "C" int norvane_check_version(const char* command_line, char* hash, size_t hash_size) {
  if (hash && hash_size > 0) hash[0] = '\0';
  if (!command_line || !hash || hash_size < NORVANE_CHECK_HASH_SIZE) {
    return NORVANE_CHECK_BAD_ARGUMENT;
  }
  int idle = 0;
  if (!checksRunning.compare_exchange_strong(idle, 1)) return NORVANE_CHECK_BUSY;
  CountedCheck counted;
  int32_t status = STATUS_OTHER;
  // Nothing of C++ may leave through a C caller's frames; the only thing the
  // run can throw is an allocation failure, an end like any other.
  try {
    std::string result;
    status = RunCheck(result, command_line);
    if (status == STATUS_UP_TO_DATE) {
      if (result.size() < hash_size) {
        std::memcpy(hash, result.c_str(), result.size() + 1);
      } else {
        status = STATUS_OTHER;  // not a version hash: never hand out a cut one
      }
    }
  } catch (...) {
    status = STATUS_OTHER;
  }
  return status;
}

extern "C" void norvane_cancel_check(void) {
  try {
    CancelCheckVersion();
  } catch (...) {
    checkStop.store(true);  // the log line could not be written; the stop still counts
  }
}
