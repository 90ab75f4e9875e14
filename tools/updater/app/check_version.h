// The version check that other programs call in their own process, exported
// from libupdater.so (updater.dll) under their C++ names. Programs in other
// languages or built with another compiler call the C interface of
// include/norvane/check.h, which runs the same check.
//
// CheckVersion runs a whole update run without a window on the calling thread
// and blocks it until the engine knows whether there is something to update;
// only one check may run at a time in a process, and checks may be repeated.
// CancelCheckVersion may be called from any other thread; it only sets a flag.
#ifndef NORVANE_TOOLS_UPDATER_APP_CHECK_VERSION_H_
#define NORVANE_TOOLS_UPDATER_APP_CHECK_VERSION_H_

#include <string>

#define NORVANE_EXPORT __attribute__((visibility("default")))

// `commandLine` has the launcher's form: the updater program's path, then
// -language, -edition, -endowment and -check (or -execute). True exactly when
// the installation is up to date; `result` then holds the version hash (32
// hexadecimal digits), otherwise it is empty. The caller must be built
// against the same C++ standard library.
NORVANE_EXPORT bool CheckVersion(std::string& result, const char* commandLine);

// Asks a running check to stop; it ends after the step in progress and
// reports the status reached so far. Writes "cancel" to the update log.
NORVANE_EXPORT void CancelCheckVersion();

#endif  // NORVANE_TOOLS_UPDATER_APP_CHECK_VERSION_H_
