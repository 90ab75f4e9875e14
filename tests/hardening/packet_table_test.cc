// A packet whose first data offset points back into its own entry table.
#include <bzlib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/hardening/scratch_dir.h"
#include "tools/updater/engine/paket_install.h"
#include "tools/updater/run/run_state.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

void putLe32(Bytes* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One record ("a", data offset `offset`), the terminator, then `data`.
Bytes archiveOf(uint32_t offset, const std::string& data) {
  Bytes a;
  putLe32(&a, offset);
  a.push_back('a');
  a.push_back(0);
  a.insert(a.end(), 5, 0);
  a.insert(a.end(), data.begin(), data.end());
  return a;
}

// The size word and the bzip2 stream: the descrambled form of a packet.
Bytes packetOf(const Bytes& archive) {
  std::vector<char> packed(archive.size() + 600);
  unsigned int len = static_cast<unsigned int>(packed.size());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(packed.data(), &len,
                                     const_cast<char*>(reinterpret_cast<const char*>(archive.data())),
                                     static_cast<unsigned int>(archive.size()), 9, 0, 30),
            BZ_OK);
  Bytes out;
  putLe32(&out, static_cast<uint32_t>(archive.size()));
  out.insert(out.end(), packed.begin(), packed.begin() + len);
  return out;
}

TEST(PacketTable, DataThatOverlapsTheTableIsRefused) {
  hardening::ScratchDir dir;
  // The record is 6 bytes and the terminator 5: data begins at 11.
  struct Case {
    uint32_t offset;
    bool installs;
  } cases[] = {{11, true}, {10, false}, {6, false}, {5, false}, {4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    fs::remove("a");
    Bytes packet = packetOf(archiveOf(c.offset, "content"));
    const Du3::Status status = unpackPaket(RunContext(), packet.data(), packet.size());
    EXPECT_EQ(status.ok(), c.installs);
    if (c.installs) {
      EXPECT_EQ(hardening::ReadAll("a").size(), 7u);
    } else {
      EXPECT_EQ(status.text(), u"Bad Archive Header");
      EXPECT_FALSE(fs::exists("a")) << "nothing written";
    }
  }
}

}  // namespace
