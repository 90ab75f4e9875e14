/*
 * Defines the process-wide run, the widening of texts and the two ways of reporting to the user.
 * showSystemError puts the system's error text before the message and hands it to showMessageBox
 * or, outside window mode, to the update log.
 */
#include "tools/updater/run/run_state.h"

#include <cstdio>

#include "lib/core/logger.h"
#include "lib/core/text.h"
#include "lib/platform/system.h"

RunContext processRun;
Options& options = processRun.options;

std::u16string widen(std::string_view text) { return Du3::Latin1ToWide(text.substr(0, 511)); }

void showMessageBox(const RunContext& run, const std::u16string& text, bool error_icon) {
  if (run.messageBox) {
    run.messageBox(text, error_icon);
    return;
  }
  // No display: the box becomes a line on stderr and in the update log.
  std::fprintf(stderr, "Norvane Smart Updater: %s\n", Du3::NarrowText(text).c_str());
  WriteUpdaterLogW(text);
}

void showSystemError(const RunContext& run, const std::u16string& text) {
  // Read before anything else, as later calls could change the last error.
  const int code = platform::LastError();
  std::u16string system_text;
  if (!platform::ErrorText(code, run.texts.languageId(), &system_text)) {
    // No text in the run's language: ask again with language id 0.
    platform::ErrorText(code, 0, &system_text);
  }
  const std::u16string message = system_text + u"\n" + text;
  if (run.windowMode) {
    showMessageBox(run, message, true);
  } else {
    WriteUpdaterLogW(message);
  }
}

void showSystemError(const std::u16string& text) { showSystemError(processRun, text); }
