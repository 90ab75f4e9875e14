// Installing packets: a downloaded or local packet is descrambled and
// decompressed as a stream straight into staging files beside their targets,
// checked, and its files are renamed into the installation directory (the
// current directory). Data files are stored scrambled with their own name as
// key; ".exe" and ".dll" files plain. Memory use per packet is a fixed
// working set, whatever the archive expands to, and its body when that is
// in memory (a downloaded body is read from its partial file).
//
// What the installer refuses, because packets travel over plain HTTP:
// - names that could leave the installation directory (isSafeInstallName);
// - for a downloaded packet, an archive whose entries are not exactly the
//   files its signed version-file block lists, in order, or whose stored
//   forms do not give the block's combined hash;
// - entries whose data overlap the table or each other;
// - archives that expand past the size they declare (at most the format's
//   32-bit sizes), and tables larger than kMaxPacketTableBytes.
// Nothing is renamed into place before these checks pass. A failed packet
// removes its staged files and leaves the installed files as they were
// (short of a rename failing part-way through the last step).
//
// Installing is split in two for the parallel install: preparePaket()
// decompresses, stages and checks on any thread, commitPaket() renames on the
// engine's thread, in install order. The one-call forms below do both.
//
// Failures come back as a Du3::Status whose text is what the run shows and
// logs. The installer's texts are meant to follow whatever the caller's run
// already holds (Join::kAppend); only "Nothing to save.", "no data to save."
// and a packet the engine refused before unpacking replace it
// (Join::kReplace). Status::applyTo() puts a text where it belongs.
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_PAKET_INSTALL_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_PAKET_INSTALL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/core/status.h"
#include "tools/updater/engine/held_body.h"
#include "tools/updater/formats/version_file.h"

struct RunContext;
class LocalizedTexts;

// A packet declares its decompressed size in 32 bits, so no archive is
// larger than this; one that expands past what it declares is refused
// ("Decompression Error"). The bytes pass through a small buffer on the way
// into their files, never held whole, so files up to the format's 4 GiB
// install; a full disk fails the staging, which leaves the installation as
// it was.
inline constexpr size_t kMaxArchiveSize = size_t{UINT32_MAX};
// The packet table is read into memory up to this size: 100,000 names of the
// longest kind (122 bytes) and more; it bounds what a forged table costs.
// The release builder makes no packet with a larger table.
inline constexpr size_t kMaxPacketTableBytes = size_t{16} << 20;
// Lowers the limit for the fuzz target, whose time budget is smaller; 0
// restores kMaxArchiveSize. Set it before any packet is prepared.
void setArchiveLimitForTesting(size_t bytes);
// Called with each file's name after the directories on its way are made and
// before its staging file is created, on the preparing thread; null (the
// default) for none. Tests only, set while no packet is being prepared.
void setStagingHookForTesting(void (*hook)(const std::string& name));

// The body of a finished packet download; the installer changes it in place.
struct PaketBody {
  uint8_t* data = nullptr;
  size_t length = 0;
};

// A packet decompressed into its staging files and checked, waiting to be
// renamed into place; or the reason it failed. Owned by one thread at a time:
// the worker that prepares it, then the engine's thread.
struct PreparedPaket {
  // Why the packet cannot be committed; ok when it can. A packet made
  // elsewhere than in the prepare functions (a download the engine refused)
  // must set a failure here.
  Du3::Status status;
  // Follows the text of a failure found while committing.
  std::u16string failureSuffix;
  std::vector<std::string> names;  // targets, in archive order
  std::vector<std::string> temps;  // their staging files
  // Hash cache: the SHA-256 of each staged file's bytes, 32 per name; zeros
  // where not taken (a packet without its signed block, an empty file).
  std::vector<uint8_t> storedDigests;
  std::vector<std::string> createdDirectories;
  // Every directory on the way to a staged file, once per file: held until
  // the packet is committed or discarded (see discardPaket).
  std::vector<std::string> claimedDirectories;
  // What the installer would have written to the update log and shown in
  // boxes, in order; the committing thread replays it (a worker may do
  // neither).
  struct Event {
    std::string logLine;    // a line for the update log, or
    std::string directory;  // a directory that could not be created,
    int error = 0;          // with the system's error code
  };
  std::vector<Event> events;
};

// Prepares the downloaded packet `paket` from its body (descrambled in place
// with the key `currentFile`), as savePaket() does before its renames. Any
// thread; writes only staging files and directories. Failures take their
// user text from `texts`, which is only read.
PreparedPaket preparePaket(const LocalizedTexts& texts, uint8_t* body, size_t length,
                           const std::string& currentFile, const Paket& paket);
// The same for a body held in a file (held_body.h), read as it is unpacked:
// the packet costs the same small working set whatever its size. A body in
// memory is descrambled in place as above.
PreparedPaket preparePaket(const LocalizedTexts& texts, HeldBody* body,
                           const std::string& currentFile, const Paket& paket);
// Prepares descrambled packet bytes, as unpackPaket() does before its renames.
PreparedPaket prepareArchive(const LocalizedTexts& texts, uint8_t* bytes, size_t length,
                             const Paket* expected);

// Replays the prepared packet's log lines and boxes (through the error box of
// `run`), then renames its staging files into place in order. A packet that
// failed to prepare gives its own status; a rename that fails gives "fail file
// update", a line feed, the name and the failure suffix (appended). The
// engine's thread.
Du3::Status commitPaket(const RunContext& run, PreparedPaket* prepared);

// Removes the staging files (and the directories made for them) of a packet
// that will not be committed. A directory another packet still stages into,
// or has staged into, stays. Any thread.
void discardPaket(PreparedPaket* prepared);

// Writes the stored form of file `index` of a packet under `stagingPath`,
// created anew; false with *reason set (and nothing left there) when it
// cannot.
using BuildStagingFile =
    std::function<bool(size_t index, const std::string& stagingPath, std::string* reason)>;
// Prepares `paket` from files made elsewhere (built from chunks) under the
// staging names, log lines and directory claims that preparePaket() gives:
// for each of the block's files in order, the directories on its way are
// made and `build` writes it; each is flushed to the disk. `storedDigests`
// (32 bytes per file, zeros for an empty one) must be what the files hold;
// the caller has checked them. A failure discards what was staged and leaves
// no events; its status says why (for the log, not the user). Any thread.
PreparedPaket prepareBuiltPaket(const std::string& currentFile, const Paket& paket,
                                const std::vector<uint8_t>& storedDigests,
                                const BuildStagingFile& build);

// Installs the downloaded packet `paket`, whose body is `body` (null when
// there is no current transfer) and whose file name, the descrambling key, is
// `currentFile`. See the .cc for the exact texts of its failures. Boxes go
// through `run`, as they do in the other installing calls below.
Du3::Status savePaket(const RunContext& run, const PaketBody* body, const std::string& currentFile,
                      const Paket& paket);

// Installs descrambled packet bytes (changed in place). With `expected`, the
// entries and their combined hash must match that signed block; without it
// (a local packet of the install mode) only the names are checked.
Du3::Status unpackPaket(const RunContext& run, uint8_t* bytes, size_t length,
                        const Paket* expected = nullptr);

// Writes one file: scrambled with its name unless it is an executable or a
// library (data is changed in place then), directories created first, staged
// and renamed. ".exe" files get mode 0755, others 0644 (both before the
// umask). Fails when the name is unsafe or the file was not written whole,
// with "fail file update" and the name (appended; no line feed between).
Du3::Status saveFile(const RunContext& run, const std::string& name, uint8_t* data,
                     size_t length);

// Creates every directory named by a prefix of `path` up to a "/". Failures
// show the error box "CreateDirectory <prefix>" of `run` and go on. Always
// true.
bool createDirectories(const RunContext& run, const std::string& path);

// The install tool mode: reads the packet file at `archivePath`, descrambles
// it keyed by the path exactly as given and installs it (names checked; a
// local packet has no signed block to check against). A failure's text ends
// in "\nArchive: " and the path; a file that cannot be read gives that alone.
Du3::Status installLocalPaket(const RunContext& run, const std::string& archivePath);

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_PAKET_INSTALL_H_
