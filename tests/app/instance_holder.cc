// Test helper: takes the single-instance guard, says so on stdout, holds it
// for the given number of milliseconds and ends. Exit 0 when it got the guard.
#include <cstdio>
#include <cstdlib>

#include "lib/platform/system.h"
#include "tools/updater/app/single_instance.h"
#include "tools/updater/run/run_state.h"

int main(int argc, char** argv) {
  const unsigned hold_ms = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 1000;
  if (argc > 2) setSingleInstanceRetryDelayForTesting(static_cast<uint32_t>(std::atoi(argv[2])));
  RunContext run;
  run.windowMode = false;
  SingleInstance instance;
  if (!instance.acquire(run)) {
    std::puts("refused");
    return 1;
  }
  std::puts("held");
  std::fflush(stdout);
  platform::SleepMs(hold_ms);
  instance.release();
  return 0;
}
