// The version file: the plain text that names the current updater, the
// release's update number, the link to the previous version file and the
// packets of the release with their files. parseVersionFile() also sorts the
// packets into those already installed and those still to install, by hashing
// the installed files.
//
// Values are plain data, copied freely. Main thread (the parser reads files of
// the installation directory, which is the current directory, on worker
// threads of its own that are joined before it returns).
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_VERSION_FILE_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_VERSION_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One packet block of a version file.
struct Paket {
  std::string hash;                // 64 lowercase hex digits: XOR of the stored files' SHA-256
  std::string url;                 // host[:port]/path; its last segment is the packet's file name
  int32_t size = 0;                // bytes, only for the progress total
  int32_t index = 0;               // position of the block in the file, from 0
  std::vector<std::string> files;  // relative paths with "/", block order
};

// The most a version file may hold, as served or given with -local: room for
// the blocks of about 1,000,000 packets, as many as a manifest lists. The
// launcher stops receiving one at this size.
inline constexpr int64_t kMaxVersionFileBytes = int64_t{256} << 20;

struct VersionFile {
  std::string updaterHash;
  std::string updaterUrl;
  std::string updaterFileName;
  int32_t updateNumber = 0;
  std::string previousVersion;
  std::vector<Paket> pendingPakets;  // file order
  std::vector<Paket> currentPakets;  // file order
  bool bad = false;
  std::u16string errorText;  // set with bad; the only field to use of a bad file
};

class FileDigests;

// Parses the zero-terminated text in place: the line separators are
// overwritten with zeros, so a caller that needs the text (its digest) takes
// it first. Never throws for bad input; see VersionFile::bad. The listed
// files are hashed through `digests`, the run's memo and cache (null: a
// fresh one without cache, every file read).
VersionFile parseVersionFile(char* text, FileDigests* digests = nullptr);

// The combined hash of the packet's files as installed: 64 lowercase hex
// digits of the XOR of the SHA-256 of every listed file in its stored form.
// An empty file contributes nothing, as the release builder counts it. A
// listed file that is missing, unreadable, not a regular file, or whose name
// could leave the installation directory gives a text that never equals a
// packet hash (the packet is pending whatever the other files say).
std::string paketHash(const Paket& paket);

// The text after the last "/" of a URL, or "" when it has none.
std::string fileNameOf(std::string_view url);

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_VERSION_FILE_H_
