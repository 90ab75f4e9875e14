/*
 * Checks the chunk store's texts from both sides: what the writers give is compared byte for byte
 * and read back, and texts changed in one place must be refused. Small helpers build a sample
 * index, a sample list, keys and zstd frames, and the tests derive their bad inputs from these by
 * replacing, cutting or appending bytes. Signed lists come from the signing tool's own
 * signChunkList, so writer and client check are tested together. The tests share no state; each
 * builds its own samples and keys.
 */
#include "tools/updater/engine/chunk_formats.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "tools/signer/chunk_list_writer.h"
#include "tools/signer/manifest_writer.h"

namespace {

// 31 bytes of `fill` and a last byte one higher, so digestOf(0xaa) ends in ab. Different fills
// give different digests, which lets a test see when two fields are swapped.
ChunkDigest digestOf(uint8_t fill) {
  ChunkDigest d{};
  d.fill(fill);
  d[31] = static_cast<uint8_t>(fill + 1);
  return d;
}

std::string hex(uint8_t fill) { return chunkDigestHex(digestOf(fill)); }

ChunkIndex sampleIndex() {
  ChunkIndex index;
  // The lengths of the two chunks below; chunkIndexText refuses any other value.
  index.size = 70000 + 5;
  index.stored = digestOf(0xaa);
  index.packs = {digestOf(0x10), digestOf(0x20)};
  // Fields in order: digest, length, pack, offset, stored length. Each chunk names the next new
  // pack, as the format demands. The second one's stored form, 14 bytes, is longer than its 5
  // plain bytes, which is allowed.
  index.chunks = {{digestOf(1), 70000, 0, 0, 30000}, {digestOf(2), 5, 1, 123, 14}};
  return index;
}

ChunkList sampleList() {
  ChunkList list;
  // The signed-list tests pass digestOf(0x55) as the version file's digest; any other value must
  // end in kMismatch.
  list.version = digestOf(0x55);
  list.store = "127.0.0.1:8080/dl/chunks";
  // The second file has size 0, which a list may carry. The digits 70005 occur once in the text,
  // so tests can find and change that size.
  list.files = {{"data/a.pak", digestOf(3), 70005, digestOf(4)},
                {"game.exe", digestOf(5), 0, digestOf(6)}};
  return list;
}

// The seed is one letter repeated 32 times, so the same letter gives the same key pair on every
// run and another letter gives another pair. *key receives the public half.
ManifestSecretKey secretKey(ManifestPublicKey* key, char seed = 'k') {
  ManifestSecretKey secret{};
  EXPECT_TRUE(manifestKeyPairFromSeed(std::string(32, seed), key, &secret));
  return secret;
}

TEST(ChunkFormatsTest, IndexAndListsReadBackWhatWasWritten) {
  const std::string indexText = chunkIndexText(sampleIndex());
  // Spelled out in full so that a change of the format fails here even if writer and parser change
  // together.
  EXPECT_EQ(indexText, "NorvaneChunkIndex 1\nsize 70005\nstored " + hex(0xaa) + "\npack " +
                           hex(0x10) + "\npack " + hex(0x20) + "\nchunk " + hex(1) +
                           " 70000 0 0 30000\nchunk " + hex(2) + " 5 1 123 14\n");
  ChunkIndex index;
  ASSERT_TRUE(parseChunkIndex(indexText, &index));
  // Writing the parsed index again shows that the parser kept every value, without comparing field
  // by field.
  EXPECT_EQ(chunkIndexText(index), indexText);

  const std::string plain = plainChunkListText(sampleList());
  EXPECT_EQ(plain, "NorvaneChunkList 1\nplain " + hex(0x55) +
                       "\nstore 127.0.0.1:8080/dl/chunks\nfile " + hex(3) + " 70005 " + hex(4) +
                       " data/a.pak\nfile " + hex(5) + " 0 " + hex(6) + " game.exe\n");
  ChunkList list;
  ASSERT_TRUE(parsePlainChunkList(plain, &list));
  EXPECT_EQ(plainChunkListText(list), plain);

  ManifestPublicKey key{};
  const ManifestSecretKey secret = secretKey(&key);
  std::string signedText;
  ASSERT_TRUE(signChunkList(sampleList(), secret, &signedText));
  // `list` still holds the plain list parsed above; the checks that follow read what
  // verifyChunkList put in its place.
  ASSERT_EQ(verifyChunkList(signedText, key, digestOf(0x55), &list), ChunkListVerdict::kValid);
  EXPECT_EQ(list.store, "127.0.0.1:8080/dl/chunks");
  ASSERT_EQ(list.files.size(), 2u);
  EXPECT_EQ(list.files[0].name, "data/a.pak");
  EXPECT_EQ(list.files[0].size, 70005u);
  EXPECT_EQ(list.files[1].index, digestOf(6));
  // The plain form is not the served one, nor the other way round.
  EXPECT_FALSE(parsePlainChunkList(signedText, &list));
  // The second line's key is "plain" where the signed form needs "version", so parsing fails
  // before any signature is looked at.
  EXPECT_EQ(verifyChunkList(plain, key, digestOf(0x55), &list), ChunkListVerdict::kFormat);
}

TEST(ChunkFormatsTest, SignedListIsCheckedForKeyVersionAndEveryByte) {
  ManifestPublicKey key{}, other{};
  const ManifestSecretKey secret = secretKey(&key);
  // Only the public half is wanted here, to check the text against a key that did not sign it.
  secretKey(&other, 'o');
  std::string text;
  ASSERT_TRUE(signChunkList(sampleList(), secret, &text));
  ChunkList list;
  EXPECT_EQ(verifyChunkList(text, other, digestOf(0x55), &list), ChunkListVerdict::kSignature);
  // The key is right here, so the check gets past the signature and fails on the version digest.
  EXPECT_EQ(verifyChunkList(text, key, digestOf(0x56), &list), ChunkListVerdict::kMismatch);
  std::string changed = text;
  // 70005 becomes 80005, still a valid size: the text parses, and only the signature can show the
  // change.
  changed[changed.find("70005")] = '8';
  EXPECT_EQ(verifyChunkList(changed, key, digestOf(0x55), &list), ChunkListVerdict::kSignature);
  // With another line after it the signature line is no longer the last one, which is a format
  // error, not a bad signature.
  EXPECT_EQ(verifyChunkList(text + "x\n", key, digestOf(0x55), &list), ChunkListVerdict::kFormat);
  // Without the final LF the text is refused before any line is read.
  EXPECT_EQ(verifyChunkList(text.substr(0, text.size() - 1), key, digestOf(0x55), &list),
            ChunkListVerdict::kFormat);
}

// A frame written by hand: `declared` as its content size (none: -1), then
// RLE blocks of `fill` giving `gives` bytes.
std::string handmadeFrame(int64_t declared, uint64_t gives) {
  std::string frame = "\x28\xb5\x2f\xfd";
  if (declared < 0) {
    // Appended as a character: a zero byte inside a string literal would end the string there.
    frame += '\x00';  // no size, one window descriptor: 1 MiB
    frame += '\x50';
  } else {
    frame += '\xe0';  // an eight-byte size, one segment
    // Lowest byte first, as zstd stores its numbers.
    for (int i = 0; i < 8; ++i) frame += static_cast<char>((uint64_t(declared) >> (8 * i)) & 0xff);
  }
  // Runs at least once, so even a frame that gives nothing has a last block. Each block costs 4
  // bytes: giving kMaxChunkListBytes + 1 takes 2304 full blocks and one of a single byte, 9220
  // bytes in all, so the test stays small.
  do {
    const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(gives, 128 << 10));
    gives -= size;
    // Bit 0 marks the last block, the next two bits hold the type (1 for RLE), and the size starts
    // at bit 3. For 1000 bytes in one block that is 1 + 2 + 8000 = 8003, written as 43 1f 00.
    const uint32_t header = (gives == 0 ? 1u : 0u) | (1u << 1) | (size << 3);
    for (int i = 0; i < 3; ++i) frame += static_cast<char>((header >> (8 * i)) & 0xff);
    frame += 'N';
  } while (gives > 0);
  return frame;
}

std::string zstdFrame(const std::string& text, bool declareSize = true) {
  // Room for the worst case, so that a single call can finish the frame; the string is cut to the
  // real length at the end.
  std::string frame(ZSTD_compressBound(text.size()), '\0');
  ZSTD_CCtx* context = ZSTD_createCCtx();
  // With the flag off the frame is an ordinary one that merely does not state its content size,
  // which unpackChunkList must refuse.
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, declareSize ? 1 : 0);
  ZSTD_inBuffer in{text.data(), text.size(), 0};
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  // 0 means that the frame is complete and nothing is left to flush.
  EXPECT_EQ(ZSTD_compressStream2(context, &out, &in, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(context);
  frame.resize(out.pos);
  return frame;
}

// A list served compressed is one frame of the signed text, which is checked
// as if it had been served plain; the frame is taken only when it declares a
// size within the cap and gives exactly that, so nothing it holds is looked
// at before the signature check, and no frame makes the client hold more
// than a plain list could.
TEST(ChunkFormatsTest, ACompressedListIsOneBoundedFrameOfTheSignedText) {
  ManifestPublicKey key{};
  const ManifestSecretKey secret = secretKey(&key);
  std::string text;
  ASSERT_TRUE(signChunkList(sampleList(), secret, &text));
  std::string changed = text;
  // Keeps the list well formed, so that its frame unpacks and parses and the signature alone
  // decides.
  changed[changed.find("70005")] = '8';
  const std::string frame = zstdFrame(text);
  std::string damaged = frame;
  // Flips one bit in the middle of the frame.
  damaged[damaged.size() / 2] ^= 0x40;
  const struct {
    const char* what;
    std::string served;
    ChunkListVerdict verdict;
  } checked[] = {
      {"the signed text", frame, ChunkListVerdict::kValid},
      {"a changed text", zstdFrame(changed), ChunkListVerdict::kSignature},
      {"another version's text", zstdFrame(text), ChunkListVerdict::kMismatch},
      {"a frame of a plain list", zstdFrame(plainChunkListText(sampleList())),
       ChunkListVerdict::kFormat},
  };
  for (const auto& c : checked) {
    SCOPED_TRACE(c.what);
    ChunkList list;
    // The frame in the mismatch case is a good one; it is the version asked for that differs.
    const ChunkDigest version =
        c.verdict == ChunkListVerdict::kMismatch ? digestOf(0x56) : digestOf(0x55);
    EXPECT_EQ(verifyChunkList(c.served, key, version, &list), c.verdict);
  }
  // Frames that are not unpacked at all: the format's refusal.
  const struct {
    // Each of these must fail in unpackChunkList itself and come out of verifyChunkList as
    // kFormat.
    const char* what;
    std::string served;
  } refused[] = {
      {"a byte after the frame", frame + "x"},
      {"two frames", frame + frame},
      {"a cut frame", frame.substr(0, frame.size() - 1)},
      {"the magic alone", frame.substr(0, 4)},
      {"no size declared", zstdFrame(text, false)},
      {"more than the cap declared", handmadeFrame(kMaxChunkListBytes + 1, kMaxChunkListBytes + 1)},
      {"more given than declared", handmadeFrame(1000, 1001)},
      {"less given than declared", handmadeFrame(1001, 1000)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    UnpackedChunkList unpacked;
    EXPECT_FALSE(unpackChunkList(c.served, &unpacked));
    ChunkList list;
    EXPECT_EQ(verifyChunkList(c.served, key, digestOf(0x55), &list), ChunkListVerdict::kFormat);
  }
  UnpackedChunkList sound;
  // Shows that handmade frames are accepted when both numbers agree, so that the two refusals
  // above come from 1000 against 1001 and not from a badly built frame.
  EXPECT_TRUE(unpackChunkList(handmadeFrame(1000, 1000), &sound)) << "the handmade frames are sound";
  ChunkList list;
  // Which refusal comes back depends on what the flipped bit hits, so the test asks only that the
  // list is not accepted.
  EXPECT_NE(verifyChunkList(damaged, key, digestOf(0x55), &list), ChunkListVerdict::kValid);
  // A frame that expands past what its reader allows is refused, whatever it
  // declares; what comes back is the signed text, byte for byte.
  const std::string bomb = zstdFrame(std::string(2 << 20, 'N'));
  // Makes sure that the frame really expands a lot: under 1 KiB for 2 MiB of text.
  EXPECT_LT(bomb.size(), 1024u);
  UnpackedChunkList unpacked;
  EXPECT_FALSE(unpackChunkList(bomb, &unpacked, 1 << 20));
  // A refused frame leaves the result empty.
  EXPECT_EQ(unpacked.size, 0u);
  // The same frame passes once the cap equals its declared size: the cap itself is still allowed.
  ASSERT_TRUE(unpackChunkList(bomb, &unpacked, 2 << 20));
  EXPECT_EQ(unpacked.view(), std::string(2 << 20, 'N'));
  ASSERT_TRUE(unpackChunkList(frame, &unpacked));
  EXPECT_EQ(unpacked.view(), text);
  EXPECT_FALSE(unpackChunkList(text, &unpacked)) << "the plain text is no frame";
}

TEST(ChunkFormatsTest, TextsOutsideTheCanonicalFormAreRefused) {
  const std::string index = chunkIndexText(sampleIndex());
  const std::string plain = plainChunkListText(sampleList());
  // Changes the first place where `from` occurs. The check that it occurs keeps a case from
  // testing an unchanged text after the samples change.
  const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    const char* what;
    std::string text;
    // Chooses the parser the text is given to.
    bool isIndex;
  };
  // Each text starts from one the parser accepts. The pack cases follow the count of packs named
  // so far: a first chunk in pack 1 fails because none is named yet, a second chunk in pack 2
  // fails because only one is, and a second chunk in pack 0 leaves pack 1 unnamed at the end.
  const std::vector<Case> cases = {
      {"index: CR LF", replaced(index, "\nsize", "\r\nsize"), true},
      {"index: sizes do not add up", replaced(index, "size 70005", "size 70006"), true},
      {"index: leading zero", replaced(index, " 5 1 123 14", " 05 1 123 14"), true},
      {"index: upper-case digest", replaced(index, hex(1), std::string(64, 'A')), true},
      {"index: chunk longer than the cut makes", replaced(index, "70000 0 0", "262145 0 0"), true},
      {"index: empty chunk", replaced(index, " 5 1 123 14", " 0 1 123 14"), true},
      {"index: stored form too long", replaced(index, "30000\n", "264193\n"), true},
      {"index: pack out of range", replaced(index, " 5 1 123", " 5 2 123"), true},
      {"index: second pack named first", replaced(index, "70000 0 0", "70000 1 0"), true},
      {"index: pack never named", replaced(index, " 5 1 123", " 5 0 123"), true},
      {"index: pack after a chunk", index + "pack " + hex(0x30) + "\n", true},
      {"index: pack twice", replaced(index, hex(0x20), hex(0x10)), true},
      {"index: trailing blank", replaced(index, "14\n", "14 \n"), true},
      {"index: no final LF", index.substr(0, index.size() - 1), true},
      {"index: other magic", replaced(index, "Index 1", "Index 2"), true},
      {"list: repeated name", replaced(plain, "game.exe", "data/a.pak"), false},
      {"list: name leading out", replaced(plain, "game.exe", "../game.exe"), false},
      {"list: absolute name", replaced(plain, "game.exe", "/game.exe"), false},
      {"list: name with a backslash", replaced(plain, "game.exe", "a\\game.exe"), false},
      {"list: name with a blank", replaced(plain, "game.exe", "game .exe"), false},
      {"list: control byte", replaced(plain, "game.exe", "game\x01.exe"), false},
      {"list: store with a blank", replaced(plain, "8080/dl", "8080 /dl"), false},
      {"list: no store", replaced(plain, "store", "stork"), false},
      {"list: signature in the plain form", plain + "signature x\n", false},
      {"list: empty line", plain + "\n", false},
      {"list: size with a sign", replaced(plain, " 70005 ", " +70005 "), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChunkIndex i;
    ChunkList l;
    EXPECT_FALSE(c.isIndex ? parseChunkIndex(c.text, &i) : parsePlainChunkList(c.text, &l));
  }
  // Names may carry any byte a hash list carries above ASCII.
  ChunkList list;
  // The escape ends before the "l", which is no hex digit, so the name holds the single byte 0xe9.
  EXPECT_TRUE(parsePlainChunkList(replaced(plain, "game.exe", "sp\xe9l.exe"), &list));
  // What the writer would have to write wrongly, it writes not at all.
  ChunkIndex bad = sampleIndex();
  // The chunks still add up to 70005, so the size line would be untrue.
  bad.size = 1;
  EXPECT_EQ(chunkIndexText(bad), "");
  ChunkList badList = sampleList();
  // Repeats the name "data/a.pak".
  badList.files.push_back(badList.files[0]);
  EXPECT_EQ(plainChunkListText(badList), "");
}

// The cap holds a million files of the longest names and sizes a release carries.
TEST(ChunkFormatsTest, CapHoldsAMillionFilesOfTheLongestNames) {
  ChunkList one = sampleList();
  // 4294967295 is the largest size below 4 GiB and has ten digits.
  one.files = {{std::string(122, 'n'), digestOf(1), 4294967295u, digestOf(2)}};
  const std::string text = plainChunkListText(one);
  ChunkList none = sampleList();
  none.files.clear();
  const size_t header = plainChunkListText(none).size();
  // Taking off the text of a list without files leaves exactly one file line.
  const size_t line = text.size() - header;
  // 5 for "file ", 64 for each of the two digests, 10 for the size, 122 for the name, and 4 for
  // three blanks and the LF.
  EXPECT_EQ(line, 269u);
  // The signature line adds its word, a blank, 88 Base64 characters and the LF. Together this is
  // about 269 million bytes against a cap of 301,989,888.
  EXPECT_LE(header + 1000000 * line + std::string("signature \n").size() + 88, kMaxChunkListBytes);
}

TEST(ChunkFormatsTest, StoreAddresses) {
  EXPECT_EQ(chunkIndexPath(digestOf(0xab)), "index/ab/" + hex(0xab));
  EXPECT_EQ(chunkPackPath(digestOf(0xab)), "packs/" + hex(0xab) + ".pack");
  EXPECT_EQ(chunkListUrlOf("host/dl/version.enc"), "host/dl/version.enc.chunks");
  EXPECT_EQ(chunkListUrlOf("host/dl/version.enc?x=1"), "host/dl/version.enc.chunks?x=1");
}

TEST(ChunkFormatsTest, CatalogReadsBackWhatWasWritten) {
  ChunkCatalog catalog;
  // An index's packs and chunks already keep the order a catalog needs, so they serve unchanged.
  catalog.packs = sampleIndex().packs;
  catalog.chunks = sampleIndex().chunks;
  const std::string text = chunkCatalogText(catalog);
  ASSERT_TRUE(text.starts_with("NorvaneChunkCatalog 1\npack "));
  ChunkCatalog read;
  ASSERT_TRUE(parseChunkCatalog(text, &read));
  EXPECT_EQ(chunkCatalogText(read), text);
  // The text ends in "14" and LF; without its last two bytes it ends in "1" with no LF and is
  // refused.
  EXPECT_FALSE(parseChunkCatalog(text.substr(0, text.size() - 2), &read));
}

}  // namespace
