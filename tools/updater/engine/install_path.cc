/*
 * Checks the directories leading to an installation name, outermost first, and stops at the first
 * foreign link.
 */
#include "tools/updater/engine/install_path.h"

#include "lib/core/logger.h"
#include "lib/platform/safe_file.h"

bool linksOnTheWayAreTrusted(const std::string& name, std::string* refused) {
  // "a/b/c" has "a" and "a/b" inspected; no slash follows "c", so it is not.
  for (size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    const std::string prefix = name.substr(0, slash);
    if (platform::InspectLink(prefix, ".") == platform::LinkKind::kForeign) {
      *refused = prefix;
      return false;
    }
  }
  return true;
}

bool linksOnTheWayAreTrusted(const std::string& name) {
  std::string refused;
  if (linksOnTheWayAreTrusted(name, &refused)) return true;
  WriteUpdaterLog("link of another user refused: " + refused);
  return false;
}
