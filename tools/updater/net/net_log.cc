/*
 * Keeps one log file for the process behind a single lock. Text from linef is formatted into a
 * stack buffer and passed on to line, which drops it when no file is open.
 */
#include "tools/updater/net/net_log.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "lib/core/logger.h"

namespace {

// Allocated once and never destroyed, so threads still logging during process exit find a valid
// mutex.
std::mutex& logLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::FILE* logFile = nullptr;  // guarded by logLock()

}  // namespace

namespace net_log {

bool open() {
  {
    std::lock_guard<std::mutex> lock(logLock());
    if (logFile) return false;
    logFile = OpenLogForNewRun("logNet.txt", false);
    if (logFile) return true;
  }
  // Outside the log lock, which stays the innermost one.
  WriteUpdaterLog("log not opened (not a plain file of this installation): logNet.txt");
  return false;
}

bool isOpen() {
  std::lock_guard<std::mutex> lock(logLock());
  return logFile != nullptr;
}

void close() {
  std::lock_guard<std::mutex> lock(logLock());
  if (logFile) std::fclose(logFile);
  // Reset so that a second close does nothing and open can succeed again.
  logFile = nullptr;
}

void line(uintptr_t id, const char* text) {
  // Read before waiting for the lock, so ticks may run slightly backwards between neighbouring
  // lines.
  const long ticks = static_cast<long>(std::clock());
  std::lock_guard<std::mutex> lock(logLock());
  if (!logFile) return;
  std::fprintf(logFile, "(%" PRIxPTR ") %s (clock:%i)\n", id, text, static_cast<int>(ticks));
  std::fflush(logFile);
}

void linef(uintptr_t id, const char* format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  line(id, text);
}

}  // namespace net_log
