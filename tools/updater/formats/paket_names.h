// Which relative names the launcher may write below its installation
// directory. Packets and version files arrive over plain HTTP, so a name is
// taken only in a form that cannot leave the directory or alias another file.
//
// Pure functions; any thread.
#ifndef NORVANE_TOOLS_UPDATER_FORMATS_PAKET_NAMES_H_
#define NORVANE_TOOLS_UPDATER_FORMATS_PAKET_NAMES_H_

#include <string_view>

// True for a relative path of one or more components joined by "/", where no
// component is empty, "." or "..", and no byte is a control character
// (below 0x20, or 0x7F), a backslash or a colon (no drive letters, no
// alternate streams). So absolute paths and trailing slashes are refused too.
bool isSafeInstallName(std::string_view name);

// True when the name ends in ".exe" or ".dll" in any letter case: such files
// are installed plain, every other file scrambled with its name as key.
bool isPlainInstallName(std::string_view name);

// True when the name ends in ".exe" in any letter case: installed with its
// executable bits set.
bool isExecutableInstallName(std::string_view name);

#endif  // NORVANE_TOOLS_UPDATER_FORMATS_PAKET_NAMES_H_
