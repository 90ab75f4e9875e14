// The writing half of the signed timestamp (tools/updater/formats/timestamp.h
// holds the format and the reader), for the signing tool and for tests that
// publish releases. Needs libsodium only.
//
// The functions keep no state; any thread may call them.
#ifndef NORVANE_TOOLS_SIGNER_TIMESTAMP_WRITER_H_
#define NORVANE_TOOLS_SIGNER_TIMESTAMP_WRITER_H_

#include <string>

#include "tools/updater/formats/timestamp.h"

// The text of a timestamp, signed with `secret`. False (nothing written) for
// a digest that is not 64 lowercase hex digits (the previous one may also be
// empty) or a time outside the years 1970 to 9999.
bool writeTimestamp(const Timestamp& timestamp, const ManifestSecretKey& secret,
                    std::string* out);

#endif  // NORVANE_TOOLS_SIGNER_TIMESTAMP_WRITER_H_
