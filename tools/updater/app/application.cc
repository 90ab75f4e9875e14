/*
 * Drives the launcher from process start to exit code. processMain opens the watchdog log and
 * enters ProtectedMain through parts::runProtected; ProtectedMain owns the watchdog server and
 * lends it to the run. runApplication then initialises the run, shows the progress window, closes
 * everything down and polls the server until no supervised program is left.
 */
#include "tools/updater/app/application.h"

#include <memory>
#include <string>

#include "lib/core/logger.h"
#include "lib/core/text.h"
#include "lib/platform/system.h"
#include "lib/watchdog/win_watchdog_server.h"
#include "tools/updater/app/options.h"
#include "tools/updater/app/parts.h"
#include "tools/updater/app/single_instance.h"
#include "tools/updater/run/localized_texts.h"
#include "tools/updater/run/run_state.h"

void ReportCrash(const Du3::String&, const Du3::String&, int32_t exitCode, const Du3::String&) {
  Du3::LogError("TODO: implement ReportCrash!!!, exitcode was %i", exitCode);
}

void finishRun(RunContext& run, SingleInstance& instance) {
  parts::closeCurrentConnection();
  parts::waitForConnectionsToEnd(100);
  parts::shutdownNetwork(run);
  // The guard goes before a program is started, since that program may be a new updater, which
  // would otherwise meet a guard still held.
  instance.release();
  if (!run.windowMode) return;
  if (const std::optional<std::string> program = parts::programToStart(run)) {
    platform::SleepMs(500);
    // Only the `execute` value runs under the watchdog: with "game" as that value, a program
    // "9_updater.exe" starts as a plain process.
    const bool supervised = run.options.execute && *program == *run.options.execute;
    parts::startProgramm(run, *program, supervised);
  }
}

void cleanupRun(RunContext& run) {
  parts::deleteUpdater(run);
  releaseOptions(run);
}

int runApplication(RunContext& run, const std::string& commandLine) {
  run.windowMode = true;
  SingleInstance instance;
  if (!parts::initRun(run, instance, commandLine.c_str())) {
    cleanupRun(run);
    return STATUS_NOT_STARTED;
  }
  run.texts.load(run.options);
  const int quit_code = parts::runProgressWindow(run, run.windowMode);
  // A negative code skips finishRun, so no program is started.
  if (quit_code < 0) {
    instance.release();
    cleanupRun(run);
    return STATUS_NOT_STARTED;
  }
  finishRun(run, instance);
  // Must follow finishRun, which still reads the `execute` option released here.
  cleanupRun(run);
  WriteUpdaterLog("return " + std::to_string(quit_code));
  parts::startWatchdogServer(run.watchdog, commandLine.c_str());
  while (parts::updateWatchdogServer(run.watchdog)) platform::SleepMs(10);
  return quit_code;
}

namespace {
// The process's run lives here, from the watchdog server's creation to its
// destruction: the server outlives the context that borrows it.
int ProtectedMain(void*) {
  const std::unique_ptr<Du3::WinWatchdogServer> server = parts::createWatchdogServer();
  parts::createConsoleCommands();
  const std::string command_line = Du3::NarrowLowBytes(platform::CommandLineText());
  RunContext run;
  run.watchdog = server.get();
  return runApplication(run, command_line);
}
}  // namespace

int processMain() {
  platform::SetFpuControlWord();
  Du3::OpenWatchdogLog();
  const int exit_code = parts::runProtected(&ProtectedMain, nullptr);
  parts::deleteConsoleCommands();
  Du3::CloseWatchdogLog();
  return exit_code;
}
