// The state of one update run (RunContext): the option values, the run mode,
// the run status that becomes the exit code, and the helpers every part of the
// launcher uses to widen text and to report an error to the user.
//
// A context is owned by whoever starts the run (start-up, the exported check,
// a test); see RunContext for the threads.
#ifndef NORVANE_TOOLS_UPDATER_RUN_RUN_STATE_H_
#define NORVANE_TOOLS_UPDATER_RUN_RUN_STATE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/core/command_line.h"
#include "tools/updater/run/localized_texts.h"

class Updater;
class FileDigests;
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
  // -maxrate of the window mode, as given (empty: given without a value);
  // checked by maxRateOption.
  std::optional<std::string> maxrate;
  bool hash = false;
  bool check = false;
  bool release = false;
  bool chunks = false;  // -chunks of the release mode: also write the chunk store
  bool install = false;
  bool test = false;
  bool localFlag = false;
  bool nohash = false;
  bool verify = false;  // -verify: judge every file by its content, not the hash cache
};

// How message boxes reach the user. The window backend sets one in the run
// context when a display is there. `error_icon` selects the error icon; boxes
// are modal and titled "Norvane Smart Updater".
using MessageBoxHandler = std::function<void(const std::u16string& text, bool error_icon)>;

// What one run of the launcher shares between its parts: the option values,
// the mode, the status that becomes the exit code, the path of the version
// file, the way message boxes are shown, the user texts, and the run's engine,
// its file digests and the watchdog server (all borrowed, null when absent).
//
// Created by start-up (one per process run, one per exported check; a test
// makes its own) and handed by reference to the engine, the installer, the
// window's run driver and the release builder; it must outlive them. Nothing
// in the program keeps a context for the process: two runs share nothing.
// Main thread only, except where a field documents otherwise.
struct RunContext {
  Options options;
  // The parsed command line of readOptions; the tool modes keep taking file
  // names from it. Null outside a run.
  std::unique_ptr<CommandLine> commandLine;
  bool windowMode = true;
  int32_t status = STATUS_OTHER;
  Updater* updater = nullptr;
  WinWatchdogServer* watchdog = nullptr;
  // Path of the newest version file on the update server.
  std::string versionFilePath;
  // The program the run starts at its end (empty: none), chosen during the
  // window phase, and its arguments (empty or beginning with a blank).
  std::string programToStart;
  std::string programArguments;
  // Empty: a box becomes a line on stderr and in the update log.
  MessageBoxHandler messageBox;
  // The user texts, loaded by start-up before the engine's first step; read
  // afterwards by the engine and the installer's workers as well.
  LocalizedTexts texts;
  // The digests of installed files of the run's engine, which the installer
  // tells about the files it writes (borrowed: set by the Updater for its
  // lifetime; null without one).
  FileDigests* fileDigests = nullptr;
};
constexpr size_t kVersionFilePathCapacity = 255;

// Du3::Latin1ToWide of at most the first 511 bytes: one unit per byte, so a
// byte >= 0x80 becomes the unit of the same value. The cut keeps the texts of
// the boxes and the log as long as they have always been. Any thread.
std::u16string widen(std::string_view text);

// The error box of the program: the last system error's text, a line feed,
// then `text`. In the window mode of `run` a box (through its handler, or a
// line on stderr and in the update log when no display is there); otherwise a
// line in the update log. On the thread that owns `run`.
void showSystemError(const RunContext& run, const std::u16string& text);

// Shows a box as showSystemError does, without the system text and in either
// mode.
void showMessageBox(const RunContext& run, const std::u16string& text, bool error_icon);

inline constexpr char16_t kWindowTitle[] = u"Norvane Smart Updater";

#endif  // NORVANE_TOOLS_UPDATER_RUN_RUN_STATE_H_
