// The two logs of the launcher.
//
// The main log "watchdog.log" (UTF-16LE, UTC stamps) is written through the
// current Du3::Logger, installed by OpenWatchdogLog(). The update log
// "updater.log" (bytes, local stamps) holds one run: the first line of a run
// empties it, and a process that runs on (a host of the exported check)
// moves it to "updater.log.1" at kUpdaterLogLimit. Both files live in the
// current directory, are written line by line and flushed at once. Each is
// opened as one of the launcher's own files (platform::OpenOwnFile): a link
// of another user or anything but a plain file under the name is never
// written through; that log is then skipped, with a line saying so in the
// other one.
//
// Each entry point formats and writes one line on the caller's thread; the
// update log takes a lock of its own, since the exported check's cancel
// writes to it from the host's thread. Start-up opens the main log before
// anything else runs and closes it after everything else has ended; the
// entry points do nothing when no logger is installed.
#ifndef NORVANE_LIB_CORE_LOGGER_H_
#define NORVANE_LIB_CORE_LOGGER_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "lib/core/array.h"
#include "lib/core/string.h"
#include "lib/platform/system.h"

namespace Du3 {

// Receives finished lines. Owned by whoever installs it; never deleted
// through this base.
class Logger {
 public:
  virtual void Write(const char16_t* line) = 0;

 protected:
  ~Logger() = default;
};

// Appends lines to one open stdio stream as UTF-16LE units.
//
// Given the file's path and a limit, a line that would take the file past
// `limit` bytes first moves the file to "<path>.1" (replacing an older one)
// and starts a new file with the byte-order mark; lines are never split.
// The stream is then the logger's own: stream() may change at such a line.
class WinLogger final : public Logger {
 public:
  explicit WinLogger(std::FILE* stream) : stream_(stream) {}
  WinLogger(std::FILE* stream, std::string path, uint64_t limit, uint64_t size)
      : stream_(stream), path_(std::move(path)), limit_(limit), size_(size) {}
  ~WinLogger() = default;
  void Write(const char16_t* line) override;
  std::FILE* stream() const { return stream_; }

 private:
  void Rotate();

  std::FILE* stream_;
  std::string path_;
  uint64_t limit_ = 0;  // 0: the file grows without a limit
  uint64_t size_ = 0;   // bytes in the file, as far as this logger knows
};

// Size at which "watchdog.log" moves to "watchdog.log.1".
inline constexpr uint64_t kWatchdogLogLimit = uint64_t{16} << 20;
// Size at which "updater.log" moves to "updater.log.1".
inline constexpr uint64_t kUpdaterLogLimit = uint64_t{16} << 20;

struct LogCategory {
  int32_t level;
  int32_t index;
  String name;
};

enum LogLevel : int32_t { kLevelError = 0, kLevelInfo = 2 };

// The category registry and the one category, "default" (level 2).
TArray<LogCategory*>& LogCategories();
LogCategory& DefaultLogCategory();

// Opens "watchdog.log" in the current directory (FF FE when it is created)
// and installs a WinLogger on it that rotates at kWatchdogLogLimit. False
// when the file cannot be opened.
bool OpenWatchdogLog();
// Ends the main log: frees the installed WinLogger and clears the pointer.
void CloseWatchdogLog();

Logger* CurrentLogger();
void SetCurrentLogger(Logger* logger);  // for tests and for CloseWatchdogLog

void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogErrorW(const char16_t* format, ...);
// Stamps a finished message with the UTC time and hands it to the logger.
void WriteLogLine(const std::u16string& message);

// The clock both logs read; tests pin it.
struct LogClock {
  std::function<platform::CalendarTime()> utc;
  std::function<platform::CalendarTime()> local;
};
void SetLogClockForTesting(LogClock clock);  // empty functions: the real clock

}  // namespace Du3

// The update log. `text` is written as it is, by its length.
void WriteUpdaterLog(std::string text);
// One byte per UTF-16 unit; units above 0xFF become '?'.
void WriteUpdaterLogW(std::u16string text);
// Makes the next WriteUpdaterLog empty the file again, as at program start.
void ResetUpdaterLogForTesting();

// Opens the log `name` of a new run for writing from its start, as fopen with
// "w" does, but an existing file is first cut to its first byte rather than
// to nothing: a file cut to nothing has its blocks freed (and, on a mount
// with discard, discarded) and is written out at its close, which cost a
// check-mode start more than all its own work. The caller writes at least one
// byte, which replaces the kept one. `binary` selects binary over text mode
// (Windows). Opened as one of the launcher's own files (platform::OpenOwnFile
// with kRestart): null when the file cannot be opened that way. Any thread.
std::FILE* OpenLogForNewRun(const char* name, bool binary);

#endif  // NORVANE_LIB_CORE_LOGGER_H_
