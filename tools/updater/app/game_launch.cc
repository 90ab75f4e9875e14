#include "tools/updater/app/game_launch.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "lib/core/command_line.h"
#include "lib/core/logger.h"
#include "lib/core/string.h"
#include "lib/platform/atomic_replace.h"
#include "lib/platform/process.h"
#include "lib/platform/safe_file.h"
#include "lib/platform/system.h"
#include "lib/watchdog/win_watchdog_server.h"
#include "tools/updater/app/parts.h"
#include "tools/updater/engine/updater.h"
#include "tools/updater/run/localized_texts.h"
#include "tools/updater/run/run_state.h"

namespace {

int32_t renewal_attempts = 180;
uint32_t renewal_delay_ms = 300;

Du3::String ToString(const std::string& text) {
  return Du3::String(static_cast<int32_t>(text.size()), text.data());
}

// Copies `source` into the open `out`; false when a byte was not read or
// not written.
bool CopyInto(const std::string& source, std::FILE* out) {
  std::FILE* in = std::fopen(source.c_str(), "rb");
  bool ok = in != nullptr;
  char buffer[64 * 1024];
  while (ok) {
    const size_t got = std::fread(buffer, 1, sizeof buffer, in);
    if (got > 0 && std::fwrite(buffer, 1, got, out) != got) ok = false;
    if (got < sizeof buffer) {
      if (std::ferror(in)) ok = false;
      break;
    }
  }
  if (in != nullptr) std::fclose(in);
  return ok;
}

// The copy goes to a name beside the updater file and replaces it in one
// rename, so the updater file is at every moment, a power cut included,
// either the old program or the complete new one. The temporary name is
// created afresh: whatever stands there (a link planted to an outside file)
// is removed, never written through.
bool ReplaceWithCopy(const std::string& source, const std::string& target) {
  namespace fs = std::filesystem;
  std::error_code error;
  // The program must stay runnable: its permission bits go with it.
  const fs::perms perms = fs::status(source, error).permissions();
  if (error) {
    platform::SetLastError(error.value());
    return false;
  }
  platform::AtomicReplace replace;
  if (!replace.begin(target, target + ".renewing", static_cast<int>(perms))) return false;
  if (!CopyInto(source, replace.stream())) {
    replace.abandon();
    platform::SetLastError(std::make_error_code(std::errc::io_error).value());
    return false;
  }
  return replace.commit();
}

}  // namespace

void prepareGameStart(RunContext& run) {
  if (!run.options.execute) return;
  run.programToStart = *run.options.execute;
  appendOwnArguments(&run.programArguments);
}

void prepareUpdaterRestart(RunContext& run) {
  run.programToStart = run.updater ? run.updater->getCurrentFile() : std::string();
  WriteUpdaterLog("restart " + run.programToStart);
  appendOwnArguments(&run.programArguments);
  parts::closeCurrentConnection();
  parts::waitForConnectionsToEnd(100);
  parts::shutdownNetwork(run);
}

int startProgramm(const RunContext& run, const std::string& program, const std::string& arguments,
                  bool supervised) {
  if (program.empty()) return 3;
  Du3::LogInfo("startProgramm %s, %s, %i", program.c_str(), arguments.c_str(), supervised ? 1 : 0);
  if (supervised) {
    if (run.watchdog) {
      run.watchdog->Execute(Du3::String("game"), ToString(program), ToString(arguments),
                            Du3::String("game.log"));
    } else {
      Du3::LogError("no watchdog server to start %s", program.c_str());
    }
    Du3::LogInfo("executing %s %s", program.c_str(), arguments.c_str());
    return 0;
  }
  // The arguments bring their own leading blank.
  int error = 0;
  if (platform::StartProcess(Du3::MakeProcessCommand(program, arguments), &error) < 0) {
    platform::SetLastError(error);
    showSystemError(run, widen(program.substr(0, program.find(' '))));
    return 1;
  }
  return 0;
}

bool renewUpdater(const RunContext& run, const std::string& ownFileName,
                  const std::string& updaterFileName) {
  WriteUpdaterLog("renew updater");
  bool replaced = false;
  for (int32_t attempt = 0; attempt < renewal_attempts; ++attempt) {
    if (attempt > 0) platform::SleepMs(renewal_delay_ms);
    // Opening for writing fails while the previous updater still runs from
    // the file. The probe creates nothing, cuts nothing short and follows no
    // link planted under the name.
    if (!platform::WritableInPlace(updaterFileName)) continue;
    replaced = ReplaceWithCopy(ownFileName, updaterFileName);
    break;
  }
  if (replaced) {
    std::string arguments = " -delete \"" + ownFileName + "\"";
    appendOwnArguments(&arguments);
    return startProgramm(run, updaterFileName, arguments, false) == 0;
  }
  if (run.windowMode) {
    std::u16string text = run.texts.text("failed updater");
    text += widen(updaterFileName);
    showSystemError(run, text);
  }
  return false;
}

void setRenewalTimingForTesting(int32_t attempts, uint32_t delayMs) {
  renewal_attempts = attempts;
  renewal_delay_ms = delayMs;
}
