// Feeds any bytes to the reader of a previous version file's packet blocks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "tools/updater/release/packet_reuse.h"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<PreviousPacket> packets = previousInstallPackets(text);
  size_t lastCount = 0;
  for (const PreviousPacket& p : packets) {
    check(p.size > 0 && !p.names.empty() && !p.file.empty());
    check(p.file.find('/') == std::string::npos);
    for (const std::string& name : p.names)
      check(!name.empty() && name.find('\n') == std::string::npos);
    check(!p.last || p.cutByRelease);  // only a packet its release cut can close the cut
    lastCount += p.last ? 1 : 0;
  }
  check(lastCount <= 1);
  return 0;
}
