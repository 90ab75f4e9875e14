// Install packets of the previous release that the next release can take
// over, in one of two ways.
//
// Kept (a patch release's default): a packet whose files are all still there
// and unchanged stays where it is, and the new version file names it at its
// existing address, so nothing of it is read, copied or compressed. Which ones
// are kept depends only on the two version files, the hash list and the
// packet files' sizes and first bytes, never on the thread count.
//
// Copied (-recut, and the builder of earlier releases): a packet that starts at the same file and holds the same unchanged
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
#include "tools/updater/release/release_builder.h"
#include "tools/updater/release/release_progress.h"

// One install packet block of a previous version file.
struct PreviousPacket {
  std::string file;     // the last part of its address: its file name and scramble key
  std::string address;  // as the block gives it: URL/file
  std::string hash;     // the block's combined hash text
  uint32_t size = 0;
  std::vector<std::string> names;
  bool last = false;  // the last install packet of its release, closed by the end of the files
  // Cut by the release of the version file (named with the tag of its patch
  // packet), not kept by it from an older one. Only such packets follow that
  // release's cut and can be copied.
  bool cutByRelease = true;
};

// The install packets listed by the text of a previous version file as this
// builder writes it: five header lines, then blocks of a "hash address size"
// line, the file names and an empty line, all ended by CR LF. Packets of size
// 0 and the patch packet are left out; text of any other shape gives none.
// `last` marks the last packet the release itself cut.
std::vector<PreviousPacket> previousInstallPackets(std::string_view versionText);

// Writes the packet at `path` with `key` from the previous packet file at
// `previousPath` when that file has `previous.size` bytes and its stream holds
// exactly the payload of `files` below `source`. The new packet's size (never
// 0), or the failure saying why it cannot be copied.
Du3::StatusOr<uint32_t> copyPreviousPacket(const PreviousPacket& previous,
                                           const std::string& previousPath,
                                           const std::string& source,
                                           const std::vector<ArchiveFile>& files,
                                           const std::string& path, const std::string& key,
                                           ByteCounter* progress = nullptr);

// A previous packet that the new release keeps: the entries of the release
// list it holds, in its order.
struct KeptPacket {
  const PreviousPacket* previous = nullptr;
  std::vector<size_t> entries;
};

struct KeptPackets {
  std::vector<KeptPacket> packets;  // in the order of the previous version file
  std::vector<bool> held;           // per entry of the release list: in a kept packet
  std::vector<std::string> notes;   // why a packet whose files are all unchanged is not kept
};

// The previous packets that a release with `list` keeps: each whose files are
// all in the list unchanged and held by no packet kept before it, whose block
// hash is the one of those files, and whose file below `target` has the
// block's size and begins as a packet of exactly those files does. A packet
// with the tag `tag` is never kept (this run writes over it). A packet that
// passes the file checks but fails the others gets a note. `previous` must
// outlive the result.
KeptPackets keepPreviousPackets(const std::vector<PreviousPacket>& previous,
                                const ReleaseList& list, const std::string& target,
                                const std::string& tag);

// The version file block of a kept packet, at its existing address, and its
// summary line.
void writeKeptBlock(std::FILE* version, const KeptPacket& kept, const ReleaseList& list);
PacketReport keptReport(const KeptPacket& kept);

#endif  // NORVANE_TOOLS_UPDATER_RELEASE_PACKET_REUSE_H_
