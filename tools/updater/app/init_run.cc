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
#include "lib/platform/process.h"
#include "lib/platform/system.h"
#include "tools/updater/app/options.h"
#include "tools/updater/app/run_state.h"
#include "tools/updater/engine/digest.h"
#include "tools/updater/engine/paket_install.h"
#include "tools/updater/engine/updater.h"
#include "tools/updater/net/http_connection.h"
#include "tools/updater/release/release_builder.h"
#include "tools/updater/window/localized_texts.h"

namespace {

int32_t waitAttempts = 180;
uint32_t waitPauseMs = 300;
const char* testServerHost = nullptr;
int32_t testServerPort = 0;
ProgramStarter programStarter = nullptr;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Opening for writing succeeds only once no process runs the file any more.
bool openForWriting(const std::string& name) {
  std::FILE* f = std::fopen(name.c_str(), "wb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

bool startPlainProcess(const std::string& program, const std::string& arguments) {
  platform::ProcessCommand command;
  command.text = program + arguments;
  std::vector<char> text(command.text.begin(), command.text.end());
  text.push_back('\0');
  char* cursor = nullptr;
  for (char* token = CommandLine::nextToken(text.data(), " \t", &cursor); token != nullptr;
       token = CommandLine::nextToken(nullptr, " \t", &cursor)) {
    command.argv.emplace_back(token);
  }
  int error = 0;
  if (command.argv.empty() || platform::StartProcess(command, &error) < 0) {
    platform::SetLastError(error);
    showSystemError(widen(program.substr(0, program.find(' '))));
    return false;
  }
  return true;
}

bool copyOwnFile(const std::string& ownFileName, const std::string& updaterFileName) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::copy_file(ownFileName, updaterFileName, fs::copy_options::overwrite_existing, error)) {
    return false;
  }
  // The copy replaces a program: keep it runnable whatever mode the file it
  // replaced had.
  fs::perms perms = fs::status(ownFileName, error).permissions();
  if (!error) fs::permissions(updaterFileName, perms, error);
  return true;
}

// The running program is a new updater under a temporary name: it waits until
// the updater file is free, puts itself in its place and starts it.
void renewUpdater(const std::string& ownFileName, const std::string& updaterFileName) {
  WriteUpdaterLog("renew updater");
  bool copied = false;
  for (int32_t attempt = 0; attempt < waitAttempts; ++attempt) {
    if (openForWriting(updaterFileName)) {
      copied = copyOwnFile(ownFileName, updaterFileName);
      break;
    }
    platform::SleepMs(waitPauseMs);
  }
  releaseSingleInstance();
  if (copied) {
    std::string arguments = " -delete \"" + ownFileName + "\"";
    appendOwnArguments(&arguments);
    (programStarter ? programStarter : startPlainProcess)(updaterFileName, arguments);
    return;
  }
  if (windowMode) {
    showSystemError(std::u16string(localizedText("failed updater")) + widen(updaterFileName));
  }
}

void printHashes() {
  std::vector<std::string> names;
  std::string name;
  while (optionCommandLine != nullptr && optionCommandLine->getFilename(&name) != 0) {
    names.push_back(name);
  }
  printFileHashes(names);
}

void installArchive() {
  std::string archive;
  if (optionCommandLine == nullptr || optionCommandLine->getFilename(&archive) == 0 ||
      archive.empty()) {
    return;
  }
  // Reads the file, descrambles it keyed by the path exactly as written and
  // appends "\nArchive: " and the path to the text when anything failed.
  installLocalPaket(archive, &toolErrorText);
}

void deleteTemporaryFile(const std::string& name) {
  WriteUpdaterLog("deletefile " + name);
  bool deleted = false;
  for (int32_t attempt = 0; attempt < waitAttempts; ++attempt) {
    if (openForWriting(name)) {
      std::error_code error;
      deleted = std::filesystem::remove(name, error);
      break;
    }
    platform::SleepMs(waitPauseMs);
  }
  if (!deleted) showSystemError(std::u16string(localizedText("failed temp file")) + widen(name));
}

}  // namespace

bool formatVersionFilePath(std::string_view edition, std::string_view endowment, std::string* out) {
  std::string path =
      "/qx58/versions/version." + std::string(edition) + "." + std::string(endowment) + ".txt.bin";
  if (path.size() > kVersionFilePathCapacity) return false;
  *out = std::move(path);
  return true;
}

std::string fileNameOfPath(std::string_view path) {
  size_t at = path.find_last_of("\\/");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

void setProgramStarter(ProgramStarter starter) { programStarter = starter; }

void setRunWaitForTesting(int32_t attempts, uint32_t pauseMs) {
  waitAttempts = attempts;
  waitPauseMs = pauseMs;
}

void setUpdateServerForTesting(const char* host, int32_t port) {
  testServerHost = host;
  testServerPort = port;
}

bool initRun(const char* commandLineText) {
  WriteUpdaterLog("init");
  std::string ownPath;
  std::string updaterFileName = "updater.exe";
  {
    CommandLine commandLine(commandLineText);
    if (commandLine.getFilename(&ownPath) == 0) return false;
    std::string value;
    if (commandLine.getValue("updater", &value) != 0) updaterFileName = value;
  }
  std::string ownFileName = fileNameOfPath(ownPath);
  if (!equalsIgnoringCase(ownFileName, updaterFileName)) {
    if (windowMode) renewUpdater(ownFileName, updaterFileName);
    return false;
  }

  if (!readOptions(commandLineText)) return false;
  bool toolMode = false;
  if (options.hash) {
    printHashes();
    toolMode = true;
  } else {
    if (!formatVersionFilePath(options.edition.value_or(""), options.endowment.value_or(""),
                               &versionFilePath)) {
      WriteUpdaterLog("version file path longer than 255 characters");
      return false;
    }
    if (options.install) {
      installArchive();
      toolMode = true;
    } else if (options.release) {
      // Under the exported check its inputs were not read: nothing runs.
      if (windowMode) buildRelease();
      toolMode = true;
    }
  }
  if (toolMode) {
    if (!toolErrorText.empty()) showSystemError(toolErrorText);
    return false;
  }

  if (!acquireSingleInstance()) return false;
  if (windowMode && options.deleteFile && !options.deleteFile->empty()) {
    deleteTemporaryFile(*options.deleteFile);
  }

  WriteUpdaterLog("connect");
  HTTPConnection::startup();
  if (!HTTPConnection::isStartedUp()) {
    releaseSingleInstance();
    return false;
  }

  const char* host = options.test ? build_config::kSecondaryHost : build_config::kPrimaryHost;
  int32_t port = build_config::kServerPort;
  if (testServerHost != nullptr) {
    host = testServerHost;
    port = testServerPort;
  }
  try {
    activeUpdater = new (std::nothrow) Updater(host, ownPath, port);
  } catch (const std::exception& error) {
    if (windowMode) showMessageBox(widen(error.what()), true);
    releaseSingleInstance();
    return false;
  }
  return true;
}
