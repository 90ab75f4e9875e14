// Scanning of an HTTP response header as received from the server: the
// status line, the "Content-Length: " line and the blank line that ends the
// block. Works on buffers of outside bytes that need not be NUL-terminated;
// never reads at or beyond `length`.
//
// Pure functions; any thread.
#ifndef NORVANE_TOOLS_UPDATER_NET_HTTP_RESPONSE_H_
#define NORVANE_TOOLS_UPDATER_NET_HTTP_RESPONSE_H_

#include <cstdint>

struct ResponseHeader {
  int32_t contentLength = -1;  // from "Content-Length: "; -1 when none was seen
  int32_t statusCode = 0;      // from the status line; 0 when none was seen
  int32_t headerLength = 0;    // offset of the first byte after the blank line
};

// Scans lines ended by CR LF from the start of `buffer`. Updates `header`
// with every status and Content-Length line it meets (a later one wins);
// true when the blank line was found, which also sets headerLength.
bool parseResponseHeader(const char* buffer, int32_t length, ResponseHeader* header);

// The offset of the first CR LF CR LF in `buffer` (read as a text: the search
// stops at a NUL or at `length`), or -1.
int32_t findHeaderEnd(const char* buffer, int32_t length);

// The byte range a 206 response carries: bytes first..last (inclusive) of a
// whole of `total` bytes.
struct ContentRange {
  int64_t first = -1;
  int64_t last = -1;
  int64_t total = -1;
};

// Reads the value of a Content-Range header, strictly: "bytes F-L/T" with
// F, L and T plain decimal digits (no sign, no blank inside, no overflow of
// int64), F <= L < T. Blanks and tabs around the value are allowed. False for
// anything else, an unknown total ("*") and "bytes */T" included.
bool parseContentRange(const char* value, int32_t length, ContentRange* range);

// The Content-Range line of the header block in buffer[0, headerLength)
// (its name in any case, as header names are): 1 with *range set when there
// is exactly one and its value is valid, 0 when there is none, -1 when it is
// malformed or there is more than one.
int findContentRange(const char* buffer, int32_t headerLength, ContentRange* range);

#endif  // NORVANE_TOOLS_UPDATER_NET_HTTP_RESPONSE_H_
