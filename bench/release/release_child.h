// What the release benchmarks share: game-like bytes, and one release through
// the launcher binary in a child process, timed, with the child's peak RSS.
// Header only; main thread of a benchmark.
#ifndef NORVANE_BENCH_RELEASE_RELEASE_CHILD_H_
#define NORVANE_BENCH_RELEASE_RELEASE_CHILD_H_

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace release_bench {

inline double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Words of a small vocabulary with one byte in eight of noise; bzip2 packs it
// to about a third at its usual speed.
inline const std::string& gamePool() {
  static const std::string p = [] {
    static const char* const kWords[] = {"vertex ", "texture ", "0.125 ", "mesh ",  "level ",
                                         "npc_",    "sound ",   "42 ",    "door\n", "spawn "};
    std::mt19937 rng(5);
    std::string out;
    while (out.size() < (16u << 20)) {
      if (rng() % 8 == 0)
        out += static_cast<char>(rng());
      else
        out += kWords[rng() % 10];
    }
    return out;
  }();
  return p;
}

struct ReleaseRun {
  double wall = 0;
  long peakKib = 0;
};

// Release `n` (built on release n - 1, the first on version.r0.txt) of the
// tree `dir`/src into `dir`/out, with `extra` options; its summary goes to
// `dir`/summary.r<n>.txt.
inline ReleaseRun runRelease(const std::filesystem::path& dir, int n,
                             const std::vector<std::string>& extra) {
  const std::string prev = std::to_string(n - 1), next = std::to_string(n);
  std::vector<std::string> args = {NORVANE_UPDATER_EXE, "-language", "en", "-edition", "retail",
                                   "-endowment", "base", "-release", "-old_version",
                                   "version.r" + prev + ".txt", "-old_hashes",
                                   n == 1 ? "" : "hashes.r" + prev + ".txt", "-new_version",
                                   "version.r" + next + ".txt", "-new_hashes",
                                   "hashes.r" + next + ".txt", "-source", "src", "-target", "out",
                                   "-tag", "r" + next, "-url", "h/dl"};
  args.insert(args.end(), extra.begin(), extra.end());
  ReleaseRun run;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (std::freopen(("summary.r" + next + ".txt").c_str(), "w", stdout) == nullptr) _exit(126);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 4)
    std::fprintf(stderr, "release %d did not end with exit code 4\n", n);
  run.wall = seconds(start);
  run.peakKib = usage.ru_maxrss;
  return run;
}

}  // namespace release_bench

#endif  // NORVANE_BENCH_RELEASE_RELEASE_CHILD_H_
