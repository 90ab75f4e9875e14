// Entry point of updater.exe. The arguments are only handed to the platform
// layer, which rebuilds the process command line from them; everything else
// reads that command line.
#include "lib/platform/system.h"
#include "tools/updater/app/application.h"

int main(int argc, char** argv) {
  platform::SetArguments(argc, argv);
  return processMain();
}
