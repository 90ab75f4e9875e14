// The descriptor form of OpenOwnFile (safe_file.h), for the parts of this
// backend that need a descriptor rather than a stream (the instance lock).
//
// Stateless; any thread may call it.
#ifndef NORVANE_LIB_PLATFORM_POSIX_OWN_FILE_H_
#define NORVANE_LIB_PLATFORM_POSIX_OWN_FILE_H_

#include <string>

#include "lib/platform/safe_file.h"

namespace platform {

// An open descriptor (O_CLOEXEC, blocking again) on the regular file `path`
// under OpenOwnFile's rules, or -1 with errno set.
int OpenOwnFileDescriptor(const std::string& path, OwnFileAccess access, const std::string& base,
                          bool trustedOwnerOnly);

}  // namespace platform

#endif  // NORVANE_LIB_PLATFORM_POSIX_OWN_FILE_H_
