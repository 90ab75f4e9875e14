// The publisher's packet writer: a packet (".gar") is a table of files and
// their contents, compressed as one bzip2 stream behind its 4-byte payload
// size, and the whole file scrambled with the packet's published file name.
//
// Paths come from the release run's options: sources are `source` + name,
// the packet is written to `target` + `tag` + "_" + packet name. Failures
// replace toolErrorText and give 0. Main thread only (release tool mode).
#ifndef NORVANE_TOOLS_UPDATER_RELEASE_ARCHIVE_WRITER_H_
#define NORVANE_TOOLS_UPDATER_RELEASE_ARCHIVE_WRITER_H_

#include <cstdint>
#include <string>
#include <vector>

// One file of a packet: its relative name below `source` ("/" separated) and
// its size in bytes as the release list recorded it (the table's offsets are
// made from these sizes).
struct ArchiveFile {
  std::string name;
  uint32_t size = 0;
};

// Writes the packet and returns the size of the finished packet file, or 0 on
// failure (message in toolErrorText). After a failure the packet file holds
// whatever stage was written last.
uint32_t writeArchive(const std::string& paketName, const std::vector<ArchiveFile>& files);

// The size that bzip2 (block size 9, work factor 30) makes of `source` + name;
// 0 when the file is empty, unreadable or cannot be compressed (the last two
// with a message in toolErrorText).
uint32_t compressedSize(const std::string& name);

// bzip2 settings shared by the writer and the size estimate.
inline constexpr int kBzipBlockSize = 9;
inline constexpr int kBzipVerbosity = 0;
inline constexpr int kBzipWorkFactor = 30;

#endif  // NORVANE_TOOLS_UPDATER_RELEASE_ARCHIVE_WRITER_H_
