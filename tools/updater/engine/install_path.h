// The rule for links inside the installation directory (the current
// directory), applied before a file of a packet is staged and again before
// it is renamed into place.
//
// Players move big data folders elsewhere and leave a link behind, so a link
// on the way to an installed file is followed when the installation's owner
// (the owner of the installation directory) or the user running the launcher
// made it. A link anybody else made is never followed, as the kernel's
// protected-symlinks rule does for shared directories: another user who can
// write into the installation would otherwise have the launcher write files
// wherever the link points. The last part of a name is never followed
// either way: a file is renamed over a link in its place, which replaces the
// link, not its target.
//
// Stateless. The logging form is for the engine's thread; the other form
// may be called from any thread.
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_INSTALL_PATH_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_INSTALL_PATH_H_

#include <string>

// False when a directory on the way to `name` (a safe installation name) is a
// link that the rule above does not follow; the update log says which.
bool linksOnTheWayAreTrusted(const std::string& name);
// The same rule without the log line: `*refused` gets the link instead.
bool linksOnTheWayAreTrusted(const std::string& name, std::string* refused);

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_INSTALL_PATH_H_
