#include "tools/updater/release/packet_reuse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kHeader = "MagicVersionFile\r\nh a/u.exe\r\n1\r\nversion.r1.txt.enc\r\n\r\n";

std::string block(const std::string& address, uint32_t size, std::vector<std::string> names) {
  std::string text = std::string(64, 'a') + " " + address + " " + std::to_string(size) + "\r\n";
  for (const std::string& n : names) text += n + "\r\n";
  return text + "\r\n";
}

TEST(PreviousInstallPackets, TakesTheInstallPacketsOfAVersionFileAsWritten) {
  const std::string text = kHeader + block("h/dl/r2_patch.gar", 41, {"x"}) +
                           block("h:80/dl/r2_install_1.gar", 1049012, {"a", "b/c"}) +
                           block("h/r2_install_2.gar", 3000, {"d"});
  const std::vector<PreviousPacket> packets = previousInstallPackets(text);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].file, "r2_install_1.gar");
  EXPECT_EQ(packets[0].size, 1049012u);
  EXPECT_EQ(packets[0].names, (std::vector<std::string>{"a", "b/c"}));
  EXPECT_FALSE(packets[0].last);
  EXPECT_EQ(packets[1].file, "r2_install_2.gar");
  EXPECT_TRUE(packets[1].last);

  // A failed packet ends its series: the one before it was cut by the limit.
  const std::vector<PreviousPacket> failed = previousInstallPackets(
      kHeader + block("h/r1_install_1.gar", 9, {"a"}) + block("h/r1_install_2.gar", 0, {"b"}));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_FALSE(failed[0].last);
}

// Packets kept from older releases carry other tags: they are listed, but the
// cut of the release is only that of its own packets, the last one closing it.
TEST(PreviousInstallPackets, KeptPacketsAreNotPartOfTheReleasesCut) {
  const std::string kept = block("h/dl/r1_install_4.gar", 70, {"k"}) +
                           block("h/dl/r2_install_1.gar", 80, {"m"});
  const std::vector<PreviousPacket> packets = previousInstallPackets(
      kHeader + block("h/dl/r3_patch.gar", 41, {"x"}) + kept +
      block("h/dl/r3_install_1.gar", 90, {"a"}) + block("h/dl/r3_install_2.gar", 9, {"b"}));
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[0].address, "h/dl/r1_install_4.gar");
  EXPECT_EQ(packets[0].hash, std::string(64, 'a'));
  const bool cut[] = {false, false, true, true}, last[] = {false, false, false, true};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(packets[i].cutByRelease, cut[i]) << packets[i].file;
    EXPECT_EQ(packets[i].last, last[i]) << packets[i].file;
  }
  // A release that kept every install packet cut none.
  for (const PreviousPacket& p :
       previousInstallPackets(kHeader + block("h/dl/r3_patch.gar", 41, {"x"}) + kept))
    EXPECT_FALSE(p.cutByRelease || p.last) << p.file;
}

TEST(PreviousInstallPackets, AnyOtherShapeGivesNone) {
  const std::string good = block("h/r1_install_1.gar", 9, {"a"});
  const std::string cases[] = {
      "",
      kHeader,
      "MagicVersionFile\nh a/u.exe\n0\n\n\n" + std::string(64, 'a') + " h/r1_install_1.gar 9\na\n\n",
      kHeader + good.substr(0, good.size() - 2),                      // block not closed
      kHeader + std::string(64, 'a') + " h/r1_install_1.gar\r\na\r\n\r\n",  // no size
      kHeader + std::string(64, 'a') + " h/r1_install_1.gar 9x\r\na\r\n\r\n",
      kHeader + std::string(64, 'a') + " h/r1_install_1.gar 99999999999\r\na\r\n\r\n",
      kHeader + std::string(64, 'a') + " h/r1_install_1.gar 9 extra\r\na\r\n\r\n",
      kHeader + good + "\r\n",  // an empty line where a block should begin
  };
  for (const std::string& text : cases)
    EXPECT_TRUE(previousInstallPackets(text).empty()) << text;
  // Names that no builder gives its install packets are no candidates.
  for (const char* address : {"h/r1_patch.gar", "h/r1_install_.gar", "h/r1_install_0.gar",
                              "h/r1_install_1.bin", "h/install_1.gar"})
    EXPECT_TRUE(previousInstallPackets(kHeader + block(address, 9, {"a"})).empty()) << address;
}

}  // namespace
