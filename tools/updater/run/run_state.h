// Process-wide state of one update run: the option values, the run mode, the
// run status that becomes the exit code, and the helpers every part of the
// launcher uses to widen text and to report an error to the user.
//
// Owned by start-up; released by cleanupRun(). Main thread only.
#ifndef NORVANE_TOOLS_UPDATER_RUN_RUN_STATE_H_
#define NORVANE_TOOLS_UPDATER_RUN_RUN_STATE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class Updater;
class CommandLine;
namespace Du3 {
class WinWatchdogServer;
}
using Du3::WinWatchdogServer;

enum RunStatus : int32_t {
  STATUS_UP_TO_DATE = 0,   // check: current; the version hash was printed
  STATUS_NEW_PACKETS = 1,  // check: update packets are waiting
  STATUS_OTHER = 2,        // initial; any window-mode end but offline
  STATUS_OFFLINE = 3,      // the update servers cannot be reached
  STATUS_NOT_STARTED = 4,  // never reached the window; every tool mode
  STATUS_NEW_UPDATER = 5,  // check: a new updater program is published
};

// The option values of the command line. A value is absent until its option
// has been read; flags start false.
struct Options {
  std::optional<std::string> ownPath;  // first plain token
  std::optional<std::string> language, edition, endowment;
  std::optional<std::string> execute;
  std::optional<std::string> old_version, old_hashes, new_version, new_hashes;
  std::optional<std::string> source, target, tag, url;
  std::optional<std::string> threads;  // -threads of the release mode; checked there
  std::optional<std::string> deleteFile;  // -delete
  std::optional<std::string> local;
  std::optional<std::string> updater;  // -updater; default "updater.exe"
  bool hash = false;
  bool check = false;
  bool release = false;
  bool install = false;
  bool test = false;
  bool localFlag = false;
  bool nohash = false;
  bool verify = false;  // -verify: judge every file by its content, not the hash cache
};

extern Options options;
// The parsed command line of readOptions; the tool modes keep taking file
// names from it. Null outside a run.
extern CommandLine* optionCommandLine;

extern bool windowMode;
extern int32_t runStatus;
extern Updater* activeUpdater;
extern WinWatchdogServer* watchdogServer;
// Path of the newest version file on the update server.
extern std::string versionFilePath;
constexpr size_t kVersionFilePathCapacity = 255;
// Error text of the install and release tool modes, shown once at their end.
extern std::u16string toolErrorText;

// Du3::Latin1ToWide of at most the first 511 bytes, as a C string. The result
// lives in a shared buffer that the next call overwrites, so two threads must
// not call it at once.
const char16_t* widen(std::string_view text);

// The error box of the program: the last system error's text, a line feed,
// then `text`. In window mode a box (through the installed handler, or a line
// on stderr and in the update log when no display is there); otherwise a line
// in the update log.
void showSystemError(const std::u16string& text);

// How message boxes reach the user. The window backend installs one when a
// display is there. `error_icon` selects the error icon; boxes are modal and
// titled "Norvane Smart Updater".
using MessageBoxHandler = void (*)(const std::u16string& text, bool error_icon);
void setMessageBoxHandler(MessageBoxHandler handler);
// Shows a box as showSystemError does, without the system text.
void showMessageBox(const std::u16string& text, bool error_icon);

inline constexpr char16_t kWindowTitle[] = u"Norvane Smart Updater";
inline constexpr char kMutexName[] = "NorvaneSmartUpdaterMutex";

// The single-instance guard: 11 attempts, 1 s apart.
bool acquireSingleInstance();
void releaseSingleInstance();
// Test hook: the pause between attempts (default 1000 ms).
void setSingleInstanceRetryDelayForTesting(uint32_t ms);

#endif  // NORVANE_TOOLS_UPDATER_RUN_RUN_STATE_H_
