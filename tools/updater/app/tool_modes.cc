#include "tools/updater/app/tool_modes.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "lib/core/command_line.h"
#include "tools/updater/engine/paket_install.h"
#include "tools/updater/formats/digest.h"
#include "tools/updater/release/release_builder.h"
#include "tools/updater/run/run_state.h"

using Du3::Status;

namespace {

// Only regular files are read: a FIFO or a device would never end and a
// directory has no content, so they print the lines of an unreadable file.
void printHashes(CommandLine* commandLine) {
  std::string name;
  while (commandLine != nullptr && commandLine->getFilename(&name) != 0) {
    std::error_code error;
    if (std::filesystem::is_regular_file(name, error)) {
      printFileHashes({name});
    } else {
      std::printf("%s 0\n%s \n", name.c_str(), name.c_str());
      std::fflush(stdout);
    }
  }
}

Status installArchive(const RunContext& run, CommandLine* commandLine) {
  std::string archive;
  if (commandLine == nullptr || commandLine->getFilename(&archive) == 0 || archive.empty()) {
    return Status();
  }
  // Reads the file, descrambles it keyed by the path exactly as written; a
  // failure's text ends in "\nArchive: " and the path.
  return installLocalPaket(run, archive);
}

}  // namespace

bool isToolMode(const Options& options) {
  return options.hash || options.install || options.release;
}

Status runToolMode(RunContext& run) {
  if (run.options.hash) {
    printHashes(run.commandLine.get());
    return Status();
  }
  if (run.options.install) return installArchive(run, run.commandLine.get());
  if (run.options.release && run.windowMode) return buildRelease(run);
  return Status();
}
