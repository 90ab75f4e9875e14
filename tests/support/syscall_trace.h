// The file system calls a program makes, read from strace, and the check
// that each rename is durable: its source flushed before it, the directory of
// its target flushed after it.
//
// Linux test code only, header-only so that the platform tests can use it
// without linking the support library. Any thread; nothing is shared.
#ifndef NORVANE_TESTS_SUPPORT_SYSCALL_TRACE_H_
#define NORVANE_TESTS_SUPPORT_SYSCALL_TRACE_H_

#include <stdio.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace test_support {

struct TracedCall {
  std::string name;                // "fsync", "rename", ...
  std::vector<std::string> paths;  // absolute: the flushed file, or from and to
};

inline std::string QuoteForShell(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs `argv` in `cwd` under strace and collects its flushes and renames in
// order. False with `error` set when strace is missing or cannot trace here;
// `status` gets the program's exit status.
inline bool TraceFileCalls(const std::vector<std::string>& argv, const std::string& cwd,
                           const std::string& log, std::vector<TracedCall>* calls, int* status,
                           std::string* error) {
  if (std::system("command -v strace >/dev/null 2>&1") != 0) {
    *error = "strace is not installed";
    return false;
  }
  // LeakSanitizer cannot run under a tracer; the other checks can.
  std::string command = "cd " + QuoteForShell(cwd) +
                        " && ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" strace -f -qq -y -o " + QuoteForShell(log) +
                        " -e trace=fsync,fdatasync,rename,renameat,renameat2";
  for (const std::string& word : argv) command += " " + QuoteForShell(word);
  command += " >/dev/null 2>&1";
  const int rc = std::system(command.c_str());
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  std::ifstream in(log);
  if (!in) {
    *error = "strace wrote no log (ptrace not allowed?)";
    return false;
  }
  const auto absolute = [&](const std::string& p) {
    return std::filesystem::absolute(std::filesystem::path(cwd) / p).lexically_normal().string();
  };
  calls->clear();
  for (std::string line; std::getline(in, line);) {
    // "PID name(args) = result"; calls that failed do not count.
    const size_t open = line.find('(');
    if (open == std::string::npos || line.find(") = 0") == std::string::npos) continue;
    size_t start = line.find_last_of(' ', open);
    start = start == std::string::npos ? 0 : start + 1;
    TracedCall call;
    call.name = line.substr(start, open - start);
    if (call.name == "fsync" || call.name == "fdatasync") {
      const size_t lt = line.find('<', open), gt = line.find(">)", open);
      if (lt == std::string::npos || gt == std::string::npos) continue;
      call.paths.push_back(absolute(line.substr(lt + 1, gt - lt - 1)));
    } else {
      for (size_t q = line.find('"', open); q != std::string::npos; q = line.find('"', q + 1)) {
        const size_t end = line.find('"', q + 1);
        if (end == std::string::npos) break;
        call.paths.push_back(absolute(line.substr(q + 1, end - q - 1)));
        q = end;
      }
      if (call.paths.size() != 2) continue;
    }
    calls->push_back(std::move(call));
  }
  return true;
}

// The first rename in `calls` whose source was not flushed before it or
// whose target's directory was not flushed after it, described; "" if none.
// `renames` counts the renames seen.
inline std::string FindUndurableRename(const std::vector<TracedCall>& calls, size_t* renames) {
  *renames = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].name.rfind("rename", 0) != 0) continue;
    ++*renames;
    const std::string& from = calls[i].paths[0];
    const std::string& to = calls[i].paths[1];
    bool flushedBefore = false;
    for (size_t j = 0; j < i && !flushedBefore; ++j)
      flushedBefore = calls[j].name.find("sync") != std::string::npos && calls[j].paths[0] == from;
    if (!flushedBefore) return "renamed without a flush first: " + from + " -> " + to;
    const std::string directory = std::filesystem::path(to).parent_path().string();
    bool flushedAfter = false;
    for (size_t j = i + 1; j < calls.size() && !flushedAfter; ++j)
      flushedAfter =
          calls[j].name.find("sync") != std::string::npos && calls[j].paths[0] == directory;
    if (!flushedAfter) return "directory not flushed after renaming " + to;
  }
  return "";
}

}  // namespace test_support

#endif  // NORVANE_TESTS_SUPPORT_SYSCALL_TRACE_H_
