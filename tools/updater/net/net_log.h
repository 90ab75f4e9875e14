// The network log "logNet.txt": one line "(<id>) <text> (clock:<ticks>)" per
// call, flushed at once. Written only by the network client.
//
// Any thread may call netLog; the log lock inside is always the innermost
// lock. Opening and closing belong to HTTPConnection::startup/shutdown.
#ifndef NORVANE_TOOLS_UPDATER_NET_NET_LOG_H_
#define NORVANE_TOOLS_UPDATER_NET_NET_LOG_H_

#include <cstdint>

namespace net_log {

// Opens (empties) the file in the current directory; false if it is
// already open or cannot be opened safely (platform::OpenOwnFile: the
// update log then says so).
bool open();
bool isOpen();
void close();

// `id` identifies the connection (0 for lines of the module). Nothing is
// written while the log is closed.
void line(uintptr_t id, const char* text);
// printf-style text of at most 4095 bytes.
void linef(uintptr_t id, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace net_log

#endif  // NORVANE_TOOLS_UPDATER_NET_NET_LOG_H_
