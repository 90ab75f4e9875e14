#include "lib/core/logger.h"

#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>

#include "lib/core/text.h"
#include "lib/core/wide_format.h"
#include "lib/platform/safe_file.h"

namespace Du3 {

namespace {

Logger* current_logger = nullptr;
bool current_is_owned_winlogger = false;
LogClock log_clock;

platform::CalendarTime Utc() { return log_clock.utc ? log_clock.utc() : platform::NowUtc(); }
platform::CalendarTime Local() {
  return log_clock.local ? log_clock.local() : platform::NowLocal();
}

// Registered during static initialisation, before main.
struct DefaultCategoryRegistration {
  LogCategory category{kLevelInfo, -1, String("default")};
  DefaultCategoryRegistration() {
    category.index = LogCategories().Quantity();
    LogCategories().Append(&category);
  }
};

DefaultCategoryRegistration& Registration() {
  static DefaultCategoryRegistration registration;
  return registration;
}
[[maybe_unused]] const bool registered_at_start = (Registration(), true);

void LogNarrow(int32_t level, const char* format, va_list args) {
  if (level > DefaultLogCategory().level) return;
  const std::string message = FormatNarrow(format, args);
  std::u16string wide;
  WidenText(message, &wide);
  WriteLogLine(wide);
}

}  // namespace

TArray<LogCategory*>& LogCategories() {
  static TArray<LogCategory*> categories(1, 1);
  return categories;
}

LogCategory& DefaultLogCategory() { return Registration().category; }

constexpr unsigned char kByteOrderMark[2] = {0xFF, 0xFE};

void WinLogger::Write(const char16_t* line) {
  if (!line) return;
  const uint64_t bytes = 2 * std::char_traits<char16_t>::length(line);
  // A file holding no more than its mark is never moved away.
  if (limit_ > 0 && stream_ && size_ > sizeof kByteOrderMark && size_ + bytes > limit_) Rotate();
  if (!stream_) return;
  for (const char16_t* p = line; *p; ++p) {
    const unsigned char pair[2] = {static_cast<unsigned char>(*p & 0xFF),
                                   static_cast<unsigned char>(*p >> 8)};
    std::fwrite(pair, 1, 2, stream_);
  }
  std::fflush(stream_);
  size_ += bytes;
  platform::DebugOutput(line);
}

void WinLogger::Rotate() {
  // Closed first: Windows renames no file that is open.
  std::fclose(stream_);
  std::error_code error;
  std::filesystem::rename(path_, path_ + ".1", error);
  stream_ = platform::OpenOwnFile(path_, platform::OwnFileAccess::kAppend);
  if (!stream_) return;
  if (error) {
    // Kept growing (someone holds it open); tried again one limit later.
    size_ = 0;
    return;
  }
  std::fwrite(kByteOrderMark, 1, sizeof kByteOrderMark, stream_);
  std::fflush(stream_);
  size_ = sizeof kByteOrderMark;
}

bool OpenWatchdogLog() {
  std::FILE* stream = platform::OpenOwnFile("watchdog.log", platform::OwnFileAccess::kAppend);
  if (!stream) {
    WriteUpdaterLog("log not opened (not a plain file of this installation): watchdog.log");
    return false;
  }
  // The size of what was opened, not of whatever the name holds now.
  long size = std::fseek(stream, 0, SEEK_END) == 0 ? std::ftell(stream) : -1;
  if (size == 0) {
    std::fwrite(kByteOrderMark, 1, sizeof kByteOrderMark, stream);
    std::fflush(stream);
    size = sizeof kByteOrderMark;
  }
  WinLogger* logger = new (std::nothrow)
      WinLogger(stream, "watchdog.log", kWatchdogLogLimit, size < 0 ? 0 : uint64_t(size));
  if (logger) {
    CloseWatchdogLog();
    current_logger = logger;
    current_is_owned_winlogger = true;
  }
  return true;
}

void CloseWatchdogLog() {
  if (current_is_owned_winlogger) {
    auto* logger = static_cast<WinLogger*>(current_logger);
    // Closing the stream too keeps repeated runs in one process (tests, the
    // exported check) from piling up open descriptors; nothing is pending.
    if (logger->stream()) std::fclose(logger->stream());
    delete logger;
  }
  current_logger = nullptr;
  current_is_owned_winlogger = false;
}

Logger* CurrentLogger() { return current_logger; }

void SetCurrentLogger(Logger* logger) {
  if (current_is_owned_winlogger) CloseWatchdogLog();
  current_logger = logger;
  current_is_owned_winlogger = false;
}

void LogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogNarrow(kLevelError, format, args);
  va_end(args);
}

void LogInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogNarrow(kLevelInfo, format, args);
  va_end(args);
}

void LogErrorW(const char16_t* format, ...) {
  if (kLevelError > DefaultLogCategory().level) return;
  va_list args;
  va_start(args, format);
  const std::u16string message = FormatWide(format, args);
  va_end(args);
  WriteLogLine(message);
}

void WriteLogLine(const std::u16string& message) {
  Logger* logger = current_logger;
  if (!logger) return;
  const platform::CalendarTime t = Utc();
  const std::u16string line = FormatWideV(u"%04i%02i%02i%02i%02i%02i|%s|%s\r\n", t.year, t.month,
                                          t.day, t.hour, t.minute, t.second, u"", message.c_str());
  logger->Write(line.c_str());
}

void SetLogClockForTesting(LogClock clock) { log_clock = std::move(clock); }

}  // namespace Du3

namespace {

constexpr char kUpdaterLog[] = "updater.log";

// CancelCheckVersion writes its line from another thread of the host, so
// the open, the rotation and the write happen under one lock.
std::mutex& updaterLogLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
bool updater_log_first_write_pending = true;  // guarded by updaterLogLock()
bool updater_log_refusal_noted = false;       // guarded by updaterLogLock()

// The log opened for one line: emptied by the first line of a run, moved to
// "updater.log.1" when the line would take it past kUpdaterLogLimit (a host
// calling the exported check runs for months).
std::FILE* openUpdaterLogFor(size_t bytes) {
  using platform::OwnFileAccess;
  const bool first = updater_log_first_write_pending;
  updater_log_first_write_pending = false;
  std::FILE* f = first ? OpenLogForNewRun(kUpdaterLog, true)
                       : platform::OpenOwnFile(kUpdaterLog, OwnFileAccess::kAppend);
  if (f == nullptr || first || std::fseek(f, 0, SEEK_END) != 0) return f;
  const long size = std::ftell(f);
  if (size <= 0 || uint64_t(size) + bytes <= Du3::kUpdaterLogLimit) return f;
  // Closed first: Windows renames no file that is open.
  std::fclose(f);
  std::error_code error;
  std::filesystem::rename(kUpdaterLog, std::string(kUpdaterLog) + ".1", error);
  return platform::OpenOwnFile(kUpdaterLog, error ? OwnFileAccess::kAppend : OwnFileAccess::kEmpty);
}

}  // namespace

std::FILE* OpenLogForNewRun(const char* name, bool binary) {
  return platform::OpenOwnFile(name, platform::OwnFileAccess::kRestart, ".", false, !binary);
}

void WriteUpdaterLog(std::string text) {
  std::lock_guard<std::mutex> lock(updaterLogLock());
  std::FILE* f = openUpdaterLogFor(text.size() + 20);
  if (!f) {
    // Never followed or waited on; said once a run in the main log.
    if (!updater_log_refusal_noted) {
      updater_log_refusal_noted = true;
      Du3::LogError("log not opened (not a plain file of this installation): updater.log");
    }
    return;
  }
  const platform::CalendarTime date = Du3::Local();
  const platform::CalendarTime time = Du3::Local();
  std::fprintf(f, "%02d/%02d/%02d %02d:%02d:%02d ", date.month, date.day, date.year % 100,
               time.hour, time.minute, time.second);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fwrite("\r\n", 1, 2, f);
  std::fclose(f);
}

void WriteUpdaterLogW(std::u16string text) { WriteUpdaterLog(Du3::NarrowText(text)); }

void ResetUpdaterLogForTesting() {
  std::lock_guard<std::mutex> lock(updaterLogLock());
  updater_log_first_write_pending = true;
  updater_log_refusal_noted = false;
}
