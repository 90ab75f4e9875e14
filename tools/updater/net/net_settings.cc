/*
 * Holds the one settings object; setting overwrites it in place, so references obtained earlier
 * show the new values.
 */
#include "tools/updater/net/net_settings.h"

namespace {
NetSettings settings;
}  // namespace

const NetSettings& netSettings() { return settings; }
void setNetSettings(const NetSettings& s) { settings = s; }
