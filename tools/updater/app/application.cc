#include "tools/updater/app/application.h"

#include <string>

#include "lib/core/logger.h"
#include "lib/core/text.h"
#include "lib/platform/system.h"
#include "tools/updater/app/options.h"
#include "tools/updater/app/parts.h"
#include "tools/updater/run/localized_texts.h"
#include "tools/updater/run/run_state.h"

void ReportCrash(const Du3::String&, const Du3::String&, int32_t exitCode, const Du3::String&) {
  Du3::LogError("TODO: implement ReportCrash!!!, exitcode was %i", exitCode);
}

void finishRun() {
  parts::closeCurrentConnection();
  parts::waitForConnectionsToEnd(100);
  parts::shutdownNetwork();
  releaseSingleInstance();
  if (!windowMode) return;
  if (const std::optional<std::string> program = parts::programToStart()) {
    platform::SleepMs(500);
    const bool supervised = options.execute && *program == *options.execute;
    parts::startProgramm(*program, supervised);
  }
}

void cleanupRun() {
  parts::deleteUpdater();
  releaseOptions();
}

int runApplication(const std::string& commandLine) {
  windowMode = true;
  if (!parts::initRun(commandLine.c_str())) {
    cleanupRun();
    return STATUS_NOT_STARTED;
  }
  loadLocalizedTexts(options);
  const int quit_code = parts::runProgressWindow(windowMode);
  if (quit_code < 0) {
    releaseSingleInstance();
    cleanupRun();
    return STATUS_NOT_STARTED;
  }
  finishRun();
  cleanupRun();
  WriteUpdaterLog("return " + std::to_string(quit_code));
  parts::startWatchdogServer(commandLine.c_str());
  while (parts::updateWatchdogServer()) platform::SleepMs(10);
  return quit_code;
}

namespace {
int ProtectedMain(void*) {
  parts::createWatchdogServer();
  parts::createConsoleCommands();
  const std::string command_line = Du3::NarrowLowBytes(platform::CommandLineText());
  const int exit_code = runApplication(command_line);
  parts::destroyWatchdogServer();
  return exit_code;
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
