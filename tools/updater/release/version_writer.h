// Writing the plain version file of a new release: the header taken over from
// the previous version file, then one block per packet.
//
// The files are owned by the caller (the release command), which opens and
// closes them. Main thread only (the release tool mode); the packet block
// reads the `url` and `tag` option values of the run.
#ifndef NORVANE_TOOLS_UPDATER_RELEASE_VERSION_WRITER_H_
#define NORVANE_TOOLS_UPDATER_RELEASE_VERSION_WRITER_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct Options;

// Longest line taken over from the previous version file (a longer one is
// cut, its rest read as the next line).
inline constexpr size_t kVersionLineLimit = 1023;

// Lines 0 to 4: the first two lines of `oldFile` as they are; then "0" and two
// empty lines in a first release, or else the previous update number plus one,
// `oldVersion` + ".enc" (the link to the previous version file) and an empty
// line.
void writeVersionHeader(std::FILE* newFile, std::FILE* oldFile, bool firstRelease,
                        const std::string& oldVersion);

// One packet block: "hash url/tag_name size", the packet's file names, an
// empty line. `combinedHash` is the XOR of the 32-byte digests of the files;
// url and tag are those of `options`.
void writePacketBlock(const Options& options, std::FILE* newFile, const uint8_t combinedHash[32],
                      const std::string& paketName, uint32_t size,
                      const std::vector<std::string>& names);

// The update number that follows a previous one given as text: its leading
// decimal number (leading blanks and a sign allowed, 0 without digits) plus
// one. Values beyond the 32-bit range are held at its ends, so the next number
// never wraps to a negative one.
int32_t nextUpdateNumber(const char* previousLine);

#endif  // NORVANE_TOOLS_UPDATER_RELEASE_VERSION_WRITER_H_
