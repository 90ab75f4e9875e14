/*
 * Checks the signer from both ends: publishChunkList is called directly, then the built tool is
 * run as a command, and the lists they write are read back from disk and verified with the public
 * half of the same test key. The lists start out bound to a plain version text, while verification
 * uses the digest of the served bytes, so a list that was not bound again would fail. The refusal
 * cases compare exact messages or exit codes and look for outputs that must not exist.
 */
#include "tools/signer/chunk_list_signer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/scratch_dir.h"
#include "tools/signer/manifest_signer.h"
#include "tools/updater/engine/chunk_formats.h"
#include "tools/updater/formats/digest.h"

namespace {

// Without NORVANE_SOURCE_DIR the path starts at ".", so it is resolved against the current
// directory at the moment the key is read.
std::string keyFile() {
  const char* root = std::getenv("NORVANE_SOURCE_DIR");
  return std::string(root ? root : ".") + "/tests/fixtures/keys/test_manifest_private_key.txt";
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

ChunkDigest sha(const std::string& bytes) {
  ChunkDigest d{};
  sha256Buffer(bytes.data(), bytes.size(), d.data());
  return d;
}

// Binds the list to `plainVersion` by its digest. Passing a text other than the one given to the
// publisher makes a stale list, which the refusal cases rely on.
std::string plainListFor(const std::string& plainVersion) {
  ChunkList list;
  list.version = sha(plainVersion);
  list.store = "host/dl/chunks";
  list.files = {{"a.pak", sha("a"), 1, sha("index")}};
  return plainChunkListText(list);
}

// Plain or compressed, the list is the one text signed for the served
// version file; the compressed one is a frame of exactly that text.
TEST(ChunkListSignerTest, SignsTheListBesideThePlainVersionFileForTheServedOne) {
  test_support::ScratchDir scratch;
  const std::string plain = "plain version file", served = "served version file";
  writeAll("v.txt.chunks", plainListFor(plain));
  ManifestPublicKey key{};
  ManifestSecretKey secret{};
  std::string error;
  ASSERT_TRUE(signer::readManifestKeyFile(keyFile(), &key, &secret, &error));
  std::string signedText;
  // The plain pass has to run first: it stores the signed text that the compressed pass compares
  // its unpacked frame with. The match relies on both passes signing to the same bytes.
  for (const bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    bool written = false;
    ASSERT_TRUE(signer::publishChunkList(keyFile(), "v.txt", plain, served, "v.enc", compress,
                                         &written, &error))
        << error;
    EXPECT_TRUE(written);
    const std::string bytes = readAll("v.enc.chunks");
    EXPECT_EQ(isCompressedChunkList(bytes), compress);
    if (compress) {
      UnpackedChunkList text;
      ASSERT_TRUE(unpackChunkList(bytes, &text));
      EXPECT_EQ(text.view(), signedText);
    } else {
      signedText = bytes;
    }
    ChunkList list;
    ASSERT_EQ(verifyChunkList(bytes, key, sha(served), &list), ChunkListVerdict::kValid);
    EXPECT_EQ(list.store, "host/dl/chunks");
    ASSERT_EQ(list.files.size(), 1u);
    EXPECT_EQ(list.files[0].name, "a.pak");
  }
}

TEST(ChunkListSignerTest, NoListNothingWrittenAndAStaleOrDamagedListRefused) {
  test_support::ScratchDir scratch;
  // Starts as true so that the check below shows the call clearing it.
  bool written = true;
  std::string error;
  EXPECT_TRUE(signer::publishChunkList(keyFile(), "v.txt", "p", "s", "v.enc", false, &written, &error));
  EXPECT_FALSE(written);
  EXPECT_FALSE(std::filesystem::exists("v.enc.chunks"));

  // Left over from the release before: it lists files of another version file.
  writeAll("v.txt.chunks", plainListFor("an older plain version file"));
  EXPECT_FALSE(signer::publishChunkList(keyFile(), "v.txt", "p", "s", "v.enc", false, &written, &error));
  EXPECT_EQ(error, "v.txt.chunks belongs to another version file than v.txt");
  // A first line alone, with nothing after it, fails to parse before any digest is compared.
  writeAll("v.txt.chunks", "NorvaneChunkList 1\n");
  EXPECT_FALSE(signer::publishChunkList(keyFile(), "v.txt", "p", "s", "v.enc", false, &written, &error));
  EXPECT_EQ(error, "v.txt.chunks is not a chunk list");
  EXPECT_FALSE(std::filesystem::exists("v.enc.chunks"));
}

// The tool's publish command: the list beside the plain version file is
// signed for the signed version file it writes, and a stale one stops it
// before the version file is written.
TEST(ChunkListSignerTest, PublishCommandWritesTheSignedListBeforeTheVersionFile) {
  test_support::ScratchDir scratch;
  const char* root = std::getenv("NORVANE_SOURCE_DIR");
  const std::string keys = std::string(root ? root : ".") + "/tests/fixtures/keys/";
  const std::string plain = "MagicVersionFile\r\n" + std::string(64, 'e') +
                            " h/updater.exe\r\n0\r\n\r\n\r\n";
  writeAll("v.txt", plain);
  writeAll("v.txt.chunks", plainListFor(plain));
  std::filesystem::create_directory("packets");
  const std::string command = std::string(NORVANE_SIGN_TOOL) + " publish " + keys +
                              "test_private_key.pem " + keyFile() + " v.txt packets v.enc";
  ASSERT_EQ(std::system((command + " 2>/dev/null").c_str()), 0);
  ManifestPublicKey key{};
  ManifestSecretKey secret{};
  std::string error;
  ASSERT_TRUE(signer::readManifestKeyFile(keyFile(), &key, &secret, &error));
  ChunkList list;
  // The digest is taken from the v.enc just written, not from v.txt, since the tool signs the list
  // for the bytes that are served.
  EXPECT_EQ(verifyChunkList(readAll("v.enc.chunks"), key, sha(readAll("v.enc")), &list),
            ChunkListVerdict::kValid);
  EXPECT_FALSE(isCompressedChunkList(readAll("v.enc.chunks")));
  // The same inputs again, now with compression; this run replaces the outputs of the first.
  const std::string compressed = std::string(NORVANE_SIGN_TOOL) + " publish --compress-chunks " +
                                 keys + "test_private_key.pem " + keyFile() +
                                 " v.txt packets v.enc";
  ASSERT_EQ(std::system((compressed + " 2>/dev/null").c_str()), 0);
  EXPECT_TRUE(isCompressedChunkList(readAll("v.enc.chunks")));
  EXPECT_EQ(verifyChunkList(readAll("v.enc.chunks"), key, sha(readAll("v.enc")), &list),
            ChunkListVerdict::kValid);

  // Both runs above left a v.enc. With it removed, finding none after the refused run shows that
  // the tool stopped before writing it.
  std::filesystem::remove("v.enc");
  writeAll("v.txt.chunks", plainListFor("another version file"));
  EXPECT_NE(std::system((command + " 2>/dev/null").c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists("v.enc"));
}

}  // namespace
