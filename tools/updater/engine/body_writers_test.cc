/*
 * Feeds packet bodies by hand through a PacketBodyChain, calling begin() and write() as a transfer
 * would, into a PartialDownload that keeps them on disk. One test compares the chain's digest with
 * the hash of the whole content, the other runs a table of size limits. Every PartialDownload is
 * removed before the next one is made, so kept bytes do not carry over between cases.
 */
#include "tools/updater/engine/body_writers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/scratch_dir.h"
#include "tools/updater/engine/partial_download.h"
#include "tools/updater/formats/manifest.h"

namespace {

constexpr char kUrl[] = "host:8080/r/t_w.gar";
// The name under which a PartialDownload for kUrl finds its kept bytes; the tests write this file
// themselves to stage an interrupted download.
constexpr char kPartial[] = "t_w.gar.~nvpart";

std::string hexOf(const PacketBodyChain& chain) {
  uint8_t digest[32];
  return chain.digest(digest) ? digestToHex(digest) : "none";
}

// A refused begin() ends the delivery: no bytes are written after it.
bool deliver(BodySink* sink, int64_t offset, int64_t total, const std::string& bytes) {
  return sink->begin(offset, total) && sink->write(bytes.data(), bytes.size());
}

class BodyWritersTest : public ::testing::Test {
 protected:
  test_support::ScratchDir scratch_{"norvane_writers_"};
};

// The digest is of the whole file however the body came: in one transfer,
// resumed after kept bytes, or whole again when the server ignored the range.
TEST_F(BodyWritersTest, TheDigestCoversTheWholeBodyAsItArrived) {
  const std::string whole = "0123456789";
  const std::string expected = sha256HexOf(whole.data(), whole.size());

  {
    PartialDownload fresh(kUrl, 10);
    PacketBodyChain one(&fresh, true);
    EXPECT_EQ(hexOf(one), "none") << "no body yet";
    ASSERT_TRUE(deliver(one.head(), 0, 10, "01234"));
    ASSERT_TRUE(one.head()->write("56789", 5));
    EXPECT_EQ(hexOf(one), expected);
    fresh.remove();
  }
  // A later run finds four bytes kept and asks for the rest; or the server
  // answers that with a 200, and the kept bytes are dropped, their hash too.
  for (const int64_t from : {4, 0}) {
    std::ofstream(kPartial, std::ios::binary) << partialHeaderText(10, kUrl) << "0123";
    PartialDownload resumed(kUrl, 10);
    ASSERT_EQ(resumed.resumeOffset(), 4);
    PacketBodyChain rest(&resumed, true);
    // From 4 only "456789" is sent, so the digest matches only if the kept "0123" was hashed
    // first; from 0 all ten bytes are sent, and hashing the kept four as well would spoil it.
    ASSERT_TRUE(deliver(rest.head(), from, 10, whole.substr(static_cast<size_t>(from))));
    EXPECT_EQ(hexOf(rest), expected) << "from " << from;
    resumed.remove();
  }

  PartialDownload plain(kUrl, 10);
  PacketBodyChain unhashed(&plain, false);
  ASSERT_TRUE(deliver(unhashed.head(), 0, 10, whole));
  EXPECT_EQ(hexOf(unhashed), "none") << "a chain without the hash link";
  HeldBody body = plain.takeBody();
  std::string kept(10, '\0');
  // Asking for 20 bytes and getting 10 shows that nothing follows the delivered body.
  EXPECT_EQ(body.read(reinterpret_cast<uint8_t*>(kept.data()), 20), 10u);
  EXPECT_EQ(kept, whole);
  body.release();
  plain.remove();
}

TEST_F(BodyWritersTest, TheSizeLimitRefusesWhatWouldPassIt) {
  struct Case {
    const char* what;
    int64_t limit;
    int64_t offset;
    int64_t total;
    std::string bytes;
    bool begins;
    bool takes;
  };
  // A total of -1 passes begin(), so only write() can refuse: 4 kept bytes plus 3 new ones make 7,
  // past the limit of 6.
  const Case cases[] = {
      {"unlimited", SizeLimitWriter::kUnlimited, 0, -1, "0123456789", true, true},
      {"up to the limit", 10, 0, 10, "0123456789", true, true},
      {"one byte past it", 9, 0, -1, "0123456789", true, false},
      {"announced past it", 9, 0, 10, "", false, false},
      {"kept bytes count", 6, 4, -1, "456", true, false},
      {"kept bytes past it", 3, 4, -1, "", false, false},
  };
  for (const Case& c : cases) {
    std::ofstream(kPartial, std::ios::binary) << partialHeaderText(10, kUrl) << "0123";
    PartialDownload keep(kUrl, 10);
    keep.resumeOffset();
    PacketBodyChain chain(&keep, true);
    chain.sizeLimit().setLimit(c.limit);
    const bool begun = chain.head()->begin(c.offset, c.total);
    EXPECT_EQ(begun, c.begins) << c.what;
    if (begun) {
      EXPECT_EQ(chain.head()->write(c.bytes.data(), c.bytes.size()), c.takes) << c.what;
    }
    keep.remove();
  }
}

}  // namespace
