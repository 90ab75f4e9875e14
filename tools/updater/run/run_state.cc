#include "tools/updater/run/run_state.h"

#include <cstdio>
#include <memory>

#include "lib/core/logger.h"
#include "lib/core/text.h"
#include "lib/platform/instance_lock.h"
#include "lib/platform/system.h"
#include "tools/updater/run/localized_texts.h"

Options options;
CommandLine* optionCommandLine = nullptr;
bool windowMode = true;
int32_t runStatus = STATUS_OTHER;
Updater* activeUpdater = nullptr;
WinWatchdogServer* watchdogServer = nullptr;
std::string versionFilePath;
std::u16string toolErrorText;

namespace {
MessageBoxHandler message_box_handler = nullptr;
std::unique_ptr<platform::InstanceLock> single_instance;
uint32_t single_instance_retry_ms = 1000;
constexpr int kSingleInstanceAttempts = 11;
}  // namespace

const char16_t* widen(std::string_view text) {
  static char16_t buffer[512];
  const std::u16string units = Du3::Latin1ToWide(text.substr(0, 511));
  units.copy(buffer, units.size());
  buffer[units.size()] = 0;
  return buffer;
}

void setMessageBoxHandler(MessageBoxHandler handler) { message_box_handler = handler; }

void showMessageBox(const std::u16string& text, bool error_icon) {
  if (message_box_handler) {
    message_box_handler(text, error_icon);
    return;
  }
  // No display: the box becomes a line on stderr and in the update log.
  std::fprintf(stderr, "Norvane Smart Updater: %s\n", Du3::NarrowText(text).c_str());
  WriteUpdaterLogW(text);
}

void showSystemError(const std::u16string& text) {
  const int code = platform::LastError();
  std::u16string system_text;
  if (!platform::ErrorText(code, languageId, &system_text)) platform::ErrorText(code, 0, &system_text);
  const std::u16string message = system_text + u"\n" + text;
  if (windowMode) {
    showMessageBox(message, true);
  } else {
    WriteUpdaterLogW(message);
  }
}

bool acquireSingleInstance() {
  if (!single_instance) single_instance = std::make_unique<platform::InstanceLock>(kMutexName);
  for (int attempt = 0; attempt < kSingleInstanceAttempts; ++attempt) {
    if (single_instance->TryAcquire() == platform::LockResult::kAcquired) return true;
    platform::SleepMs(single_instance_retry_ms);
  }
  const std::u16string text = u"Another Updater is still running. Exiting...";
  WriteUpdaterLogW(text);
  if (windowMode) showMessageBox(text, false);
  return false;
}

void releaseSingleInstance() {
  if (single_instance) single_instance->Release();
}

void setSingleInstanceRetryDelayForTesting(uint32_t ms) { single_instance_retry_ms = ms; }
