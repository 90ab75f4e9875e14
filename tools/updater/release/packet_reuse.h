// Install packets of the previous release that the next release can take
// over: a packet that starts at the same file and holds the same unchanged
// files is cut there again (the cut depends only on the compressed sizes of
// its own files, which depend only on their contents), and its compressed
// stream is the same bytes, scrambled with another name. Copying it saves
// measuring and compressing those files again.
//
// A copy is made only after the old packet's stream has been decompressed and
// found to be exactly the payload the new packet would compress (table and
// every byte of every file), so a damaged or foreign packet file is never
// published; the caller then builds the release without copies.
//
// Pure functions and calls on caller-owned files; any thread.
#ifndef NORVANE_TOOLS_UPDATER_RELEASE_PACKET_REUSE_H_
#define NORVANE_TOOLS_UPDATER_RELEASE_PACKET_REUSE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/updater/release/archive_writer.h"

// One install packet block of a previous version file.
struct PreviousPacket {
  std::string file;  // the last part of its address: its file name and scramble key
  uint32_t size = 0;
  std::vector<std::string> names;
  bool last = false;  // the last install packet, closed by the end of the files
};

// The install packets listed by the text of a previous version file as this
// builder writes it: five header lines, then blocks of a "hash address size"
// line, the file names and an empty line, all ended by CR LF. Packets of size
// 0 and the patch packet are left out; text of any other shape gives none.
std::vector<PreviousPacket> previousInstallPackets(std::string_view versionText);

// Writes the packet at `path` with `key` from the previous packet file at
// `previousPath` when that file has `previous.size` bytes and its stream holds
// exactly the payload of `files` below `source`. The new packet's size, or 0
// (with a message saying why) when it cannot be copied.
ArchiveOutcome copyPreviousPacket(const PreviousPacket& previous, const std::string& previousPath,
                                  const std::string& source, const std::vector<ArchiveFile>& files,
                                  const std::string& path, const std::string& key,
                                  ByteCounter* progress = nullptr);

#endif  // NORVANE_TOOLS_UPDATER_RELEASE_PACKET_REUSE_H_
