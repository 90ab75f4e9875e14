// The version file: the plain text that names the current updater, the
// release's update number, the link to the previous version file and the
// packets of the release with their files. This is the reader of its text;
// the engine sorts the packets into those installed and those still to
// install (tools/updater/engine/pending_packets.h).
//
// Values are plain data, copied freely. Pure functions; any thread.
#ifndef NORVANE_TOOLS_UPDATER_FORMATS_VERSION_FILE_H_
#define NORVANE_TOOLS_UPDATER_FORMATS_VERSION_FILE_H_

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

// Reads the zero-terminated text in place: the line separators are
// overwritten with zeros, so a caller that needs the text (its digest) takes
// it first. Never throws for bad input; see VersionFile::bad. The header
// fields go into the result; the packet blocks, in file order, into *closed
// (for a bad file, those before the fault).
VersionFile readVersionFile(char* text, std::vector<Paket>* closed);

// The text after the last "/" of a URL, or "" when it has none.
std::string fileNameOf(std::string_view url);

#endif  // NORVANE_TOOLS_UPDATER_FORMATS_VERSION_FILE_H_
