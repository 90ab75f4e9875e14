// POSIX process services.
#include "lib/platform/system.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unistd.h>
#if defined(__i386__) || defined(__x86_64__)
#include <fpu_control.h>
#endif

namespace platform {

namespace {
// Provides the command-line text, clocks, sleeping, error texts and calendar time. SetArguments
// stores the joined arguments under the mutex and CommandLineText widens them on each call, so the
// text is empty until the first SetArguments. TickCount and PerformanceCounterNs use the monotonic
// clock, which setting the system time does not move; NowUtc and NowLocal follow the system time.
std::mutex arguments_mutex;
std::string rebuilt_command_line;

std::u16string ToWide(const std::string& bytes) {
  std::u16string out(bytes.size(), u'\0');
  // Each byte becomes one unit, with no UTF-8 decoding. The cast stops sign extension: byte 0xE9
  // gives 0x00E9, not 0xFFE9 where char is signed.
  for (size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<unsigned char>(bytes[i]);
  return out;
}
}  // namespace

std::string JoinArguments(int argc, const char* const* argv) {
  std::string out;
  for (int i = 0; i < argc; ++i) {
    const std::string token = argv[i] ? argv[i] : "";
    if (i) out.push_back(' ');
    // Quotes keep empty tokens and tokens with blanks whole: a, b c and an empty one give a "b c"
    // "". A null entry counts as empty.
    if (token.empty() || token.find_first_of(" \t") != std::string::npos) {
      out += '"' + token + '"';
    } else {
      out += token;
    }
  }
  return out;
}

void SetArguments(int argc, const char* const* argv) {
  std::lock_guard<std::mutex> lock(arguments_mutex);
  rebuilt_command_line = JoinArguments(argc, argv);
}

std::u16string CommandLineText() {
  std::lock_guard<std::mutex> lock(arguments_mutex);
  return ToWide(rebuilt_command_line);
}

char PathSeparator() { return '/'; }

uint32_t TickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  // Wraps after 2^32 ms, about 49.7 days. Unsigned differences survive that: 5 - 4294967290 gives
  // 11.
  return static_cast<uint32_t>(ms);
}

uint64_t PerformanceCounterNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widening comes before the multiplication, as 5 s in nanoseconds already exceeds 32 bits.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void SleepMs(uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep stores the time left in ts, so after a signal only the remainder is slept.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int LastError() { return errno; }
void SetLastError(int code) { errno = code; }

bool ErrorText(int code, uint16_t language_id, std::u16string* out) {
  if (language_id != 0) return false;  // system texts here are not localized
  char buffer[256];
  const char* text = buffer;
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  // The GNU form returns the text, which need not be in buffer; the other form fills buffer and
  // returns a status.
  text = strerror_r(code, buffer, sizeof buffer);
#else
  if (strerror_r(code, buffer, sizeof buffer) != 0) std::snprintf(buffer, sizeof buffer, "Unknown error %d", code);
#endif
  *out = ToWide(text ? text : "");
  return true;
}

bool StandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void DebugOutput(const std::u16string&) {}

void SetFpuControlWord() {
#if defined(__i386__) || defined(__x86_64__)
  fpu_control_t word = 0x27F;
  _FPU_SETCW(word);
#endif
}

namespace {
CalendarTime FromTm(const std::tm& t) {
  // tm counts years from 1900 and months from 0, so 124 and 2 become 2024 and 3.
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}
}  // namespace

CalendarTime NowUtc() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  // The _r form fills the caller's struct, not a static one shared between threads.
  gmtime_r(&now, &t);
  return FromTm(t);
}

CalendarTime NowLocal() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return FromTm(t);
}

}  // namespace platform
