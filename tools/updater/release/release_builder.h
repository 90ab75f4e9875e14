// The publisher's release command: from the tree of a new release, the hash
// list and the version file of the previous release, it writes the new hash
// list, the patch packet (files changed or added since the previous release),
// install packets of about 1 MiB of compressed data with every other file, and
// the new version file that lists them.
//
// Main thread only (the release tool mode). Paths and texts come from the
// options of the run context; a failure comes back as a Du3::Status whose text
// the tool mode shows ("Option Error: ...", "Syntax Error: ...",
// "File Error: ..."). Hashing, measuring and
// packing run on threads that a run starts and joins before it returns; what
// they find is applied on the main thread in the order a single thread would
// meet it, so the outputs and messages do not depend on the thread count. A
// run keeps nothing between runs.
#ifndef NORVANE_TOOLS_UPDATER_RELEASE_RELEASE_BUILDER_H_
#define NORVANE_TOOLS_UPDATER_RELEASE_RELEASE_BUILDER_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "lib/core/status.h"

struct RunContext;

// Install packets are closed once their files compress to this many bytes.
inline constexpr uint32_t INSTALL_PACKET_LIMIT = 1048576;

// The longest relative name a packet can carry.
inline constexpr size_t kMaxReleaseNameLength = 122;

// One file of the release.
struct ReleaseEntry {
  std::string hash;      // 64 lowercase hex digits of the installed form, or "0"
  std::string name;      // relative to the source directory, "/" separated
  bool changed = false;  // goes into the patch packet
  uint32_t size = 0;
};

// The files of one run in the order they were added; every output follows it.
struct ReleaseList {
  bool firstRelease = false;  // entries then never count as changed
  std::vector<ReleaseEntry> entries;
  std::unordered_set<std::string> names;  // exact bytes, for uniqueness
};

// The most threads -threads accepts; without the option a run takes one per
// processor.
inline constexpr unsigned kMaxReleaseThreads = 256;

// Where a run reports: its summary goes to `summary` (null: nowhere), its
// progress line to standard error when `progress` is set and standard error
// is a terminal.
struct ReleaseReporting {
  std::FILE* summary = stdout;
  bool progress = true;
};

// The release command. Reads the option values of `run` and writes its
// outputs. Option and input errors stop it before anything is written; a
// packet that fails is listed with size 0 and ends the series, the version
// file and the summary are still written, and the status is the last failure
// a single thread would have met. `run` is only used during the call.
Du3::Status buildRelease(const RunContext& run,
                         const ReleaseReporting& reporting = ReleaseReporting());

// The hash text of the file at `path` in the form the client stores it: data
// files scrambled with `name` as key, ".exe" and ".dll" files as they are.
// "0" for a file that is empty, unreadable or not a regular file.
std::string hashReleaseFile(const std::string& name, const std::string& path);

// Appends an entry unless one with the same name is there; it counts as
// changed when `changed` is set and the run is not a first release.
void addReleaseEntry(ReleaseList* list, const std::string& hash, const std::string& name,
                     bool changed, uint32_t size);

// Adds every file below `base` + `directory` that is not in the list yet, as
// changed. Skips hidden and system entries, entries that are neither files nor
// directories, directories whose name begins with "." and directories reached
// through a link (which could lead back up the tree). *complete (when given)
// tells whether every directory was read to its end; one that was not is no
// failure. A file the release cannot carry (a blank in its name, a name over
// kMaxReleaseNameLength bytes or one a client would refuse, a size of 4 GiB or
// more, a link to a file outside `base`) fails it before any file is hashed.
// The files found are hashed on `threads` threads.
Du3::Status scanSourceTree(const std::string& base, const std::string& directory, ReleaseList* list,
                           unsigned threads = 1, bool* complete = nullptr);

// Size in bytes of a regular file; 0 when it cannot be examined, is not a
// regular file, or is 4 GiB or larger (see releaseFileSize).
uint32_t fileSize(const std::string& path);

// Size in bytes of a regular file in full; 0 as fileSize.
uint64_t releaseFileSize(const std::string& path);

// Folds one hash text, read as hex digit pairs, into a packet's accumulator.
inline constexpr size_t kPaketAccumulatorSize = 40;
void xorDigestText(uint8_t accumulator[kPaketAccumulatorSize], const std::string& hashText);

#endif  // NORVANE_TOOLS_UPDATER_RELEASE_RELEASE_BUILDER_H_
