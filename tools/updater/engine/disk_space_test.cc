/*
 * Checks the pure arithmetic and wording behind the disk space decision, with no file system,
 * network or DiskSpaceCheck object involved. Figures are handed straight to the free functions: a
 * scrambled head becomes an archive size, that size becomes staged bytes, and packet figures
 * become a peak. The last test covers the refusal text in two languages. The tests share no state,
 * so their order does not matter.
 */
#include "tools/updater/engine/disk_space.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/core/text.h"
#include "tools/updater/engine/paket_install.h"
#include "tools/updater/formats/scramble.h"
#include "tools/updater/run/run_state.h"

namespace {

// The first four bytes of a packet as served: the archive size, scrambled
// with the packet's file name.
std::vector<uint8_t> headOf(uint32_t archiveSize, const std::string& fileName) {
  // Low byte first: 24 becomes 18 00 00 00 in hex before scrambling.
  std::vector<uint8_t> head = {static_cast<uint8_t>(archiveSize), static_cast<uint8_t>(archiveSize >> 8),
                               static_cast<uint8_t>(archiveSize >> 16),
                               static_cast<uint8_t>(archiveSize >> 24)};
  scramble(head.data(), head.size(), fileName);
  return head;
}

TEST(DiskSpace, TheHeadDeclaresTheArchiveAndTheTableIsNotStaged) {
  uint32_t size = 0;
  const std::vector<uint8_t> head = headOf(24, "r7_patch.gar");
  ASSERT_TRUE(declaredArchiveSize(head.data(), head.size(), "r7_patch.gar", &size));
  EXPECT_EQ(size, 24u);
  EXPECT_FALSE(declaredArchiveSize(head.data(), 3, "r7_patch.gar", &size));
  // Another key reads another size: the head is scrambled like the rest.
  ASSERT_TRUE(declaredArchiveSize(head.data(), head.size(), "r8_patch.gar", &size));
  EXPECT_NE(size, 24u);

  // Files "a" (3 bytes) and "dir/b" (empty): a 21-byte table, 24 in all.
  const std::vector<std::string> files = {"a", "dir/b"};
  EXPECT_EQ(stagedBytesOf(24, files, 4096), 3u + 2 * 4096);
  // The declared 10 bytes are less than the 21-byte table, so the content counts as zero; a plain
  // unsigned 10 - 21 would wrap to a huge figure. The two blocks remain.
  EXPECT_EQ(stagedBytesOf(10, files, 4096), 2u * 4096) << "a size below the table";
  EXPECT_EQ(stagedBytesOf(UINT32_MAX, files, 512), uint64_t{kMaxArchiveSize} - 21 + 2 * 512)
      << "the installer refuses what expands past its limit";
}

TEST(DiskSpace, ThePeakCountsThePacketsInFlightAndWhatCommitsLeave) {
  struct Case {
    const char* name;
    std::vector<PacketSpace> pakets;  // body, staged, bound, freed
    size_t inFlight;
    uint64_t least, most;
  };
  // With one in flight, two {10, 30} packets peak at 30 left by the first plus 40 for the second,
  // 70; with both in flight they peak at 40 + 40 = 80 before any commit. Where the first rename
  // frees 100, the total then falls by 95, so the peak stays at the first packet's 15.
  const Case cases[] = {
      {"nothing to install", {}, 4, 0, 0},
      {"one packet: its body and files at once", {{10, 30, 0, 5}}, 4, 40, 40},
      {"one at a time", {{10, 30, 0, 0}, {10, 30, 0, 0}}, 1, 70, 70},
      {"both in flight", {{10, 30, 0, 0}, {10, 30, 0, 0}}, 2, 80, 80},
      {"renames that free more than they stage", {{10, 5, 0, 100}, {10, 5, 0, 0}}, 1, 15, 15},
      {"a replacement as large as the old file", {{10, 30, 0, 30}, {10, 30, 0, 30}}, 1, 40, 40},
      {"an unknown packet: nothing or its bound", {{10, -1, 1000, 0}}, 1, 10, 1010},
      {"the largest figure is the end", {{0, 50, 0, 0}, {0, 50, 0, 0}, {0, 50, 0, 0}}, 1, 150,
       150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(peakBytes(c.pakets, c.inFlight, false), c.least);
    EXPECT_EQ(peakBytes(c.pakets, c.inFlight, true), c.most);
  }
}

TEST(DiskSpace, TheRefusalSaysWhatIsNeededWhatIsFreeAndWhere) {
  Options english;
  english.language = "en";
  LocalizedTexts texts;
  texts.load(english);
  // 47 << 19 is 23.5 MiB, which exercises the decimal. The directory itself contains "%1", which
  // must come out literally and not be replaced by the needed size.
  const Du3::Status refusal =
      diskSpaceRefusal(texts, uint64_t{41} << 20, (uint64_t{47} << 19), "/games/demo %1");
  EXPECT_FALSE(refusal.ok());
  EXPECT_EQ(refusal.text(),
            u"Not enough disk space in /games/demo %1: the update needs 41.0 MiB, 23.5 MiB are "
            u"free.");
  // From this size the text switches to GiB, with two decimals instead of one.
  EXPECT_NE(diskSpaceRefusal(texts, uint64_t{3} << 30, 0, "/g").text().find(u"3.00 GiB"),
            std::u16string::npos);

  Options german;
  german.language = "de";
  LocalizedTexts deutsch;
  deutsch.load(german);
  // The German text keeps the decimal point, and zero free bytes still print as a figure.
  EXPECT_EQ(diskSpaceRefusal(deutsch, 1 << 20, 0, "/g").text(),
            u"Nicht genug Speicherplatz in /g: das Update braucht 1.0 MiB, frei sind 0.0 MiB.");
}

}  // namespace
