// The launcher's last phase on its own: the watchdog server starts the given
// game as a supervised child, answers its pipe protocol (the version hash is
// stored as the parameter "versionhash") and polls until the game has ended.
//   game_driver <program> <version hash>
#include <cstdio>

#include "lib/core/logger.h"
#include "lib/platform/system.h"
#include "lib/watchdog/win_watchdog_server.h"

namespace {
int reported = 0;
void Report(const Du3::String&, const Du3::String&, int32_t code, const Du3::String&) {
  reported = code;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  Du3::OpenWatchdogLog();
  Du3::WinWatchdogServer server;
  server.SetParameter(Du3::String("versionhash"), Du3::String(argv[2]));
  server.Start(Du3::String("server"), Du3::String(""), Report);
  if (!server.Execute(Du3::String("game"), Du3::String(argv[1]), Du3::String("-from driver"),
                      Du3::String("game.log"))) {
    std::printf("could not start\n");
    return 3;
  }
  const uint32_t start = platform::TickCount();
  while (server.Update()) {
    if (platform::TickCount() - start > 60000) return 4;
    platform::SleepMs(10);
  }
  std::printf("game ended, reported %d\n", reported);
  Du3::CloseWatchdogLog();
  return 0;
}
