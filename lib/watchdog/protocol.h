// The field syntax of the watchdog's line protocol.
//
// A line is a lead byte, a payload and LF. The payload is fields separated by
// ";"; inside a field LF, "&", ";", "=" and backslash are written as a
// backslash and their decimal code in exactly two digits ("\10", "\38",
// "\59", "\61", "\92"). Every other byte, CR included, stands for itself.
//
// Pure functions on Du3 strings; any thread.
#ifndef NORVANE_LIB_WATCHDOG_PROTOCOL_H_
#define NORVANE_LIB_WATCHDOG_PROTOCOL_H_

#include "lib/core/array.h"
#include "lib/core/string.h"

namespace Du3 {

String EscapeField(const String& text);
// Replaces the five escaped forms by their characters. Any other backslash
// sequence (too short, not two decimal digits, or another number) makes the
// field undecodable: the result is false and `out` holds the part decoded
// before the bad sequence.
bool UnescapeField(const String& text, String& out);
// Cuts at every ";": at least one field, possibly empty ones.
TArray<String> SplitFields(const String& text);
// EscapeField of every entry, joined with ";".
String JoinFields(const TArray<String>& fields);
// SplitFields, then UnescapeField on every field. False when any field is
// undecodable; every field is still processed and kept as far as decoded.
bool DecodeLine(const String& text, TArray<String>& fields);

// The response line to a command, LF included: "<OK" or "<ERROR;", then ";"
// and `results` when that is not empty.
String ResponseLine(bool success, const String& results);
// A request's payload, LF included (the lead byte ">" is sent before it).
String RequestPayload(const String& command, const TArray<String>& arguments);

}  // namespace Du3

#endif  // NORVANE_LIB_WATCHDOG_PROTOCOL_H_
