// Arbitrary command lines through the parser and the option reading. The
// input is cut at its first NUL, as a process command line would be.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "lib/core/command_line.h"
#include "tools/updater/app/options.h"
#include "tools/updater/run/run_state.h"

namespace {
// The option reading writes the update log into the current directory.
const bool in_scratch_directory = [] {
  const auto dir = std::filesystem::temp_directory_path() / "norvane_command_line_fuzz";
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  return true;
}();
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  RunContext run;
  if (readOptions(run, text.c_str()) && run.commandLine) {
    std::string rest;
    while (run.commandLine->getFilename(&rest)) {
    }
  }
  CommandLine line(text.c_str());
  std::string value;
  line.getValue("language", &value);
  line.hasFlag("check");
  while (line.getFilename(&value)) {
  }
  releaseOptions(run);
  return 0;
}
