/*
 * Turns the command line into the option values of the run and checks the bandwidth cap
 * separately. readOptions picks one mode in a fixed precedence: hash, check, execute, release,
 * install. What it reads afterwards depends on that mode and on the window mode. The parsed
 * CommandLine stays in the run, so file names that no option used can still be fetched from it.
 * maxRateOption works on the stored text later, which lets a bad rate be reported with a message
 * while a missing option is a plain false.
 */
#include "tools/updater/app/options.h"

#include <memory>
#include <optional>
#include <string>

#include "lib/core/command_line.h"
#include "lib/core/logger.h"
#include "lib/core/text.h"
#include "lib/platform/system.h"
#include "tools/updater/run/run_state.h"

namespace {

// A value given as "" still counts as present: *out then holds an empty string, whereas a missing
// option leaves *out untouched.
bool ReadValue(CommandLine* line, const char* name, std::optional<std::string>* out) {
  std::string value;
  if (!line->getValue(name, &value)) return false;
  *out = std::move(value);
  return true;
}

// Reading a value marks it as used; left unread, the 1 of "-res 1" would later come back from
// getFilename as a file name.
void ReadAndDrop(CommandLine* line, const char* name) {
  std::string dropped;
  line->getValue(name, &dropped);
}

// The option must hold a value. An empty one becomes the separator alone.
void AddTrailingSeparator(std::optional<std::string>* dir) {
  std::string& value = **dir;
  if (value.empty() || (value.back() != '\\' && value.back() != '/'))
    value.push_back(platform::PathSeparator());
}

}  // namespace

Du3::Status maxRateOption(const Options& options, uint64_t* bytesPerSecond) {
  *bytesPerSecond = 0;
  if (!options.maxrate) return {};
  const std::string& value = *options.maxrate;
  uint64_t kib = 0;
  // Eight characters are enough for the largest cap, 10000000, and keep the sum far from overflow.
  // Leading zeros count: "00000512" gives 512, but a ninth digit is refused.
  bool valid = !value.empty() && value.size() <= 8;
  for (char c : value) {
    valid = valid && c >= '0' && c <= '9';
    if (valid) kib = kib * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!valid || kib < 1 || kib > kMaxRateLimitKib) {
    return Du3::Status(Du3::StatusCode::kInvalidOption,
                       u"Option Error: -maxrate must be a number of KiB per second from 1 to " +
                           Du3::Latin1ToWide(std::to_string(kMaxRateLimitKib)) + u" '" +
                           widen(value) + u"'");
  }
  *bytesPerSecond = kib * 1024;
  return {};
}

void releaseOptions(RunContext& run) {
  // readOptions does not clear earlier values itself, so a context that is read again needs this
  // call first.
  run.options = Options();
  run.commandLine.reset();
}

bool readOptions(RunContext& run, const char* commandLineText) {
  const char* text = commandLineText ? commandLineText : "";
  WriteUpdaterLog(text);
  run.commandLine = std::make_unique<CommandLine>(text);
  CommandLine* line = run.commandLine.get();
  Options& options = run.options;

  std::string own_path;
  if (!line->getFilename(&own_path)) return false;
  options.ownPath = own_path;

  if (line->hasFlag("hash")) {
    options.hash = true;
    return true;
  }
  if (!ReadValue(line, "language", &options.language) ||
      !ReadValue(line, "edition", &options.edition) ||
      !ReadValue(line, "endowment", &options.endowment)) {
    return false;
  }

  if (line->hasFlag("check")) {
    options.check = true;
    // Turning the window mode off here also skips the block below, so -delete and -maxrate stay
    // unread in a check.
    run.windowMode = false;
  } else {
    // Once -execute has a value, -release and -install are not even looked at.
    if (!ReadValue(line, "execute", &options.execute)) {
      if (line->hasFlag("release")) {
        options.release = true;
      } else if (line->hasFlag("install")) {
        options.install = true;
      } else {
        return false;
      }
    }
    if (run.windowMode) {
      if (options.release) {
        if (!ReadValue(line, "old_version", &options.old_version) ||
            !ReadValue(line, "old_hashes", &options.old_hashes) ||
            !ReadValue(line, "new_version", &options.new_version) ||
            !ReadValue(line, "new_hashes", &options.new_hashes) ||
            !ReadValue(line, "source", &options.source) ||
            !ReadValue(line, "target", &options.target) || !ReadValue(line, "tag", &options.tag) ||
            !ReadValue(line, "url", &options.url)) {
          return false;
        }
        AddTrailingSeparator(&options.source);
        AddTrailingSeparator(&options.target);
        ReadValue(line, "threads", &options.threads);
        options.chunks = line->hasFlag("chunks") != 0;
      } else if (!options.install) {
        ReadValue(line, "delete", &options.deleteFile);
        // A bare -maxrate is stored as an empty string, which maxRateOption refuses; left unset,
        // it would pass for no cap at all.
        if (!ReadValue(line, "maxrate", &options.maxrate) && line->hasFlag("maxrate")) {
          options.maxrate = std::string();
        }
      }
    }
  }

  options.test = line->hasFlag("test") != 0;
  if (ReadValue(line, "local", &options.local)) options.localFlag = true;
  options.nohash = line->hasFlag("nohash") != 0;
  options.verify = line->hasFlag("verify") != 0;
  ReadValue(line, "updater", &options.updater);
  ReadAndDrop(line, "res");
  ReadAndDrop(line, "logcategory");
  ReadAndDrop(line, "initialmode");
  return true;
}
