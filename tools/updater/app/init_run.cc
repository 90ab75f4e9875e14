/*
 * Takes a launch from its raw command line to a network client and an Updater, or ends it by
 * returning false. A process whose file name is not the updater's goes to the renewal step instead
 * and never reads its options. Otherwise initRun reads the options into the run, lets a tool mode
 * do its work and stop there, and only then takes the instance lock. Failures after that point
 * release the lock. The wait lengths and server address sit in file-level variables that the test
 * hooks overwrite.
 */
#include "tools/updater/app/init_run.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <vector>

#include "build_config.h"
#include "lib/core/command_line.h"
#include "lib/core/logger.h"
#include "lib/core/text.h"
#include "lib/platform/system.h"
#include "tools/updater/app/game_launch.h"
#include "tools/updater/app/options.h"
#include "tools/updater/app/single_instance.h"
#include "tools/updater/app/tool_modes.h"
#include "tools/updater/engine/updater.h"
#include "tools/updater/net/http_connection.h"
#include "tools/updater/net/rate_limit.h"
#include "tools/updater/run/localized_texts.h"
#include "tools/updater/run/run_state.h"

namespace {

int32_t waitAttempts = 180;
uint32_t waitPauseMs = 300;
const char* testServerHost = nullptr;
int32_t testServerPort = 0;

// Opening for writing succeeds only once no process runs the file any more.
bool openForWriting(const std::string& name) {
  std::FILE* f = std::fopen(name.c_str(), "wb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

// Retries while the file cannot be opened for writing, by default for up to 180 x 300 ms = 54
// seconds. Mode "wb" creates a missing file, so an absent name in a writable directory is created,
// removed again and counted as deleted. Failure is shown to the user but does not stop the run.
void deleteTemporaryFile(const RunContext& run, const std::string& name) {
  WriteUpdaterLog("deletefile " + name);
  bool deleted = false;
  // A link under the name is no running program, and opening it for writing
  // would cut the file it points to: the link itself goes at once.
  std::error_code linkError;
  const bool link = std::filesystem::is_symlink(std::filesystem::symlink_status(name, linkError));
  for (int32_t attempt = 0; !link && attempt < waitAttempts; ++attempt) {
    if (openForWriting(name)) {
      std::error_code error;
      deleted = std::filesystem::remove(name, error);
      break;
    }
    platform::SleepMs(waitPauseMs);
  }
  if (link) deleted = std::filesystem::remove(name, linkError);
  if (!deleted) {
    showSystemError(run, std::u16string(run.texts.text("failed temp file")) + widen(name));
  }
}

}  // namespace

bool formatVersionFilePath(std::string_view edition, std::string_view endowment, std::string* out) {
  std::string path =
      "/qx58/versions/version." + std::string(edition) + "." + std::string(endowment) + ".txt.bin";
  // On refusal *out keeps its old value.
  if (path.size() > kVersionFilePathCapacity) return false;
  *out = std::move(path);
  return true;
}

std::string fileNameOfPath(std::string_view path) {
  size_t at = path.find_last_of("\\/");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

void setRunWaitForTesting(int32_t attempts, uint32_t pauseMs) {
  waitAttempts = attempts;
  waitPauseMs = pauseMs;
  setRenewalTimingForTesting(attempts, pauseMs);
}

void setUpdateServerForTesting(const char* host, int32_t port) {
  testServerHost = host;
  testServerPort = port;
}

bool initRun(RunContext& run, SingleInstance& instance, const char* commandLineText) {
  WriteUpdaterLog("init");
  std::string ownPath;
  std::string updaterFileName = "updater.exe";
  {
    // A parse used only here: readOptions builds its own CommandLine from the same text, so what
    // is read here is still available there.
    CommandLine commandLine(commandLineText);
    if (commandLine.getFilename(&ownPath) == 0) return false;
    std::string value;
    if (commandLine.getValue("updater", &value) != 0) updaterFileName = value;
  }
  std::string ownFileName = fileNameOfPath(ownPath);
  if (!Du3::EqualsIgnoringAsciiCase(ownFileName, updaterFileName)) {
    // The hand-over of the game launch: wait for the updater file, copy the
    // own file over it, start it with -delete naming the own file.
    if (run.windowMode) renewUpdater(run, ownFileName, updaterFileName);
    return false;
  }

  if (!readOptions(run, commandLineText)) return false;
  const Options& options = run.options;
  // Hash mode returns from readOptions before the edition and endowment are read, so it has no
  // path to build.
  if (!options.hash && !formatVersionFilePath(options.edition.value_or(""),
                                              options.endowment.value_or(""),
                                              &run.versionFilePath)) {
    WriteUpdaterLog("version file path longer than 255 characters");
    return false;
  }
  if (isToolMode(options)) {
    const Du3::Status status = runToolMode(run);
    if (!status.ok()) showSystemError(run, status.text());
    return false;
  }

  uint64_t maxRate = 0;
  // Checked before the lock is taken, so a bad rate ends the run without waiting for another
  // instance. In check mode the option is not read and the rate stays 0.
  if (const Du3::Status rate = maxRateOption(options, &maxRate); !rate.ok()) {
    showMessageBox(run, rate.text(), true);
    return false;
  }

  if (!instance.acquire(run)) return false;
  // An empty -delete value is treated like a missing one.
  if (run.windowMode && options.deleteFile && !options.deleteFile->empty()) {
    deleteTemporaryFile(run, *options.deleteFile);
  }

  WriteUpdaterLog("connect");
  setReceiveRateLimit(maxRate);
  HTTPConnection::startup();
  if (!HTTPConnection::isStartedUp()) {
    instance.release();
    return false;
  }

  const char* host = options.test ? build_config::kSecondaryHost : build_config::kPrimaryHost;
  int32_t port = build_config::kServerPort;
  if (testServerHost != nullptr) {
    host = testServerHost;
    port = testServerPort;
  }
  try {
    // The nothrow form yields null when the object's own memory cannot be had, and the run still
    // goes on; exceptions from the constructor reach the handler below.
    run.updater = new (std::nothrow) Updater(run, host, ownPath, port);
  } catch (const std::exception& error) {
    if (run.windowMode) showMessageBox(run, widen(error.what()), true);
    instance.release();
    return false;
  }
  return true;
}
