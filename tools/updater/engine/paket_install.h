// Installing packets: a downloaded or local packet is descrambled,
// decompressed once into memory, checked, and its files are written into the
// installation directory (the current directory). Data files are stored
// scrambled with their own name as key; ".exe" and ".dll" files plain.
//
// What the installer refuses, because packets travel over plain HTTP:
// - names that could leave the installation directory (isSafeInstallName);
// - for a downloaded packet, an archive whose entries are not exactly the
//   files its signed version-file block lists, in order, or whose stored
//   forms do not give the block's combined hash;
// - entries whose data overlap the table or each other;
// - archives above kMaxArchiveSize bytes, whatever size they declare.
// Nothing is written before these checks pass. Files are staged under
// temporary names beside their targets and renamed over them only when every
// file of the packet is staged, so a failed packet leaves the installed files
// as they were (short of a rename failing part-way through the last step).
//
// Messages are appended to the caller's error text. Main thread only.
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_PAKET_INSTALL_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_PAKET_INSTALL_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/updater/engine/version_file.h"

// Decompressed archives above this size are refused ("Decompression Error"),
// so a packet that declares, or expands to, gigabytes fails cleanly.
inline constexpr size_t kMaxArchiveSize = size_t{1} << 30;
// Lowers the limit for the fuzz target, whose memory budget is smaller; 0
// restores kMaxArchiveSize.
void setArchiveLimitForTesting(size_t bytes);

// The body of a finished packet download; the installer changes it in place.
struct PaketBody {
  uint8_t* data = nullptr;
  size_t length = 0;
};

// Installs the downloaded packet `paket`, whose body is `body` (null when
// there is no current transfer) and whose file name, the descrambling key, is
// `currentFile`. Failures set or extend *errorText (see the .cc for the exact
// texts) and give false.
bool savePaket(const PaketBody* body, const std::string& currentFile, const Paket& paket,
               std::u16string* errorText);

// Installs descrambled packet bytes (changed in place). With `expected`, the
// entries and their combined hash must match that signed block; without it
// (a local packet of the install mode) only the names are checked.
bool unpackPaket(uint8_t* bytes, size_t length, std::u16string* errorText,
                 const Paket* expected = nullptr);

// Writes one file: scrambled with its name unless it is an executable or a
// library (data is changed in place then), directories created first, staged
// and renamed. ".exe" files get mode 0755, others 0644 (both before the
// umask). False when the name is unsafe or the file was not written whole.
bool saveFile(const std::string& name, uint8_t* data, size_t length);

// Creates every directory named by a prefix of `path` up to a "/". Failures
// show the error box "CreateDirectory <prefix>" and go on. Always true.
bool createDirectories(const std::string& path);

// Saves a downloaded updater program under `name` only when the SHA-256 of
// the bytes equals the signed `updaterHash`; otherwise nothing is written,
// "wrong updater hash\n" is appended to *errorText and the result is false.
bool saveUpdater(const std::string& name, uint8_t* data, size_t length,
                 const std::string& updaterHash, std::u16string* errorText);

// The install tool mode: reads the packet file at `archivePath`, descrambles
// it keyed by the path exactly as given and installs it (names checked; a
// local packet has no signed block to check against). On failure appends
// "\nArchive: " and the path to *errorText.
bool installLocalPaket(const std::string& archivePath, std::u16string* errorText);

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_PAKET_INSTALL_H_
