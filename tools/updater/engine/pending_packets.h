// Which packets of a version file are installed: the listed files are hashed
// (through the run's file digests) and each packet's combined hash is
// compared with its block's.
//
// Values are plain data. Main thread (the files of the installation
// directory, which is the current directory, are read on worker threads of
// its own that are joined before it returns).
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_PENDING_PACKETS_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_PENDING_PACKETS_H_

#include <string>

#include "tools/updater/formats/version_file.h"

class FileDigests;

// Parses the zero-terminated text in place (see readVersionFile) and sorts
// its packets into currentPakets and pendingPakets. The listed files are
// hashed through `digests`, the run's memo and cache (null: a fresh one
// without cache, every file read).
VersionFile parseVersionFile(char* text, FileDigests* digests = nullptr);

// The combined hash of the packet's files as installed: 64 lowercase hex
// digits of the XOR of the SHA-256 of every listed file in its stored form.
// An empty file contributes nothing, as the release builder counts it. A
// listed file that is missing, unreadable, not a regular file, or whose name
// could leave the installation directory gives a text that never equals a
// packet hash (the packet is pending whatever the other files say).
std::string paketHash(const Paket& paket);

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_PENDING_PACKETS_H_
