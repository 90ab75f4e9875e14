#include "tools/updater/engine/partial_download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "tests/support/scratch_dir.h"
#include "tools/updater/formats/version_file.h"

namespace {

namespace fs = std::filesystem;

constexpr char kUrl[] = "host:8080/r/t_p.gar";
constexpr char kPartial[] = "t_p.gar.~nvpart";

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

Paket paketOf(const std::string& url, int32_t size) {
  Paket p;
  p.url = url;
  p.size = size;
  return p;
}

// What the network worker does with a sink: begin, then the bytes.
void deliver(PartialDownload* sink, int64_t offset, const std::string& bytes) {
  ASSERT_TRUE(sink->begin(offset, -1));
  ASSERT_TRUE(sink->write(bytes.data(), bytes.size()));
}

std::string contentOf(HeldBody* body) {
  if (body->inMemory()) return std::string(body->bytes().begin(), body->bytes().end());
  std::string bytes(static_cast<size_t>(body->size()), '\0');
  bytes.resize(body->read(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
  return bytes;
}

std::string bodyOf(PartialDownload* download) {
  HeldBody body = download->takeBody();
  return contentOf(&body);
}

class PartialDownloadTest : public ::testing::Test {
 protected:
  test_support::ScratchDir scratch_{"norvane_partial_"};
};

TEST(PartialHeaderTest, ReadsOnlyTheLineItWrites) {
  PartialHeader header;
  const std::string line = partialHeaderText(123, kUrl);
  ASSERT_TRUE(parsePartialHeader(line + "body", &header));
  EXPECT_EQ(header.size, 123);
  EXPECT_EQ(header.url, kUrl);
  EXPECT_EQ(header.length, line.size());

  const std::string refused[] = {
      "",
      "NVPART1 123 host/p.gar",               // no line end
      "NVPART2 123 host/p.gar\n",             // another tag
      "NVPART1 12x host/p.gar\n",             // not a number
      "NVPART1 -5 host/p.gar\n",
      "NVPART1 0123 host/p.gar\n",           // not the form the writer makes
      "NVPART1  host/p.gar\n",                // no size
      "NVPART1 123 \n",                       // no address
      "NVPART1 123\n",
      "NVPART1 1234567890123456789 h/p\n",    // more digits than a size has
      "NVPART1 123 host/\x01p.gar\n",          // a control character
      "NVPART1 1 " + std::string(5000, 'a') + "\n",  // no line end in the first 4 KiB
  };
  for (const std::string& text : refused)
    EXPECT_FALSE(parsePartialHeader(text, &header)) << text.substr(0, 40);
}

TEST_F(PartialDownloadTest, BytesOfAKilledRunAreAskedForNoMoreAndTheBodyIsWhole) {
  {
    PartialDownload first(kUrl, 10);
    EXPECT_EQ(first.resumeOffset(), 0);
    deliver(&first, 0, "0123");
    EXPECT_FALSE(first.resumed());
  }  // the run ends here, as if killed: the file stays
  EXPECT_EQ(readAll(kPartial), partialHeaderText(10, kUrl) + "0123");

  PartialDownload next(kUrl, 10);
  EXPECT_EQ(next.resumeOffset(), 4);
  deliver(&next, 4, "456789");
  EXPECT_TRUE(next.resumed());
  EXPECT_EQ(bodyOf(&next), "0123456789");
  EXPECT_TRUE(fs::exists(kPartial)) << "kept until its packet is installed";
  next.remove();
  EXPECT_FALSE(fs::exists(kPartial));
}

TEST_F(PartialDownloadTest, AServerThatIgnoresTheRangeStartsTheBodyOver) {
  writeAll(kPartial, partialHeaderText(10, kUrl) + "XXXX");
  PartialDownload download(kUrl, 10);
  EXPECT_EQ(download.resumeOffset(), 4);
  deliver(&download, 0, "0123456789");  // a 200: offset 0
  EXPECT_FALSE(download.resumed());
  EXPECT_EQ(bodyOf(&download), "0123456789");
  EXPECT_EQ(readAll(kPartial), partialHeaderText(10, kUrl) + "0123456789");
  // A continuation past what is held cannot be joined.
  PartialDownload other("host/r/t_q.gar", 10);
  EXPECT_FALSE(other.begin(3, 10));
}

TEST_F(PartialDownloadTest, AWholeBodyAsksForItsLastByteOnly) {
  writeAll(kPartial, partialHeaderText(10, kUrl) + "0123456789");
  PartialDownload download(kUrl, 10);
  EXPECT_EQ(download.resumeOffset(), 9);
  deliver(&download, 9, "9");
  EXPECT_EQ(bodyOf(&download), "0123456789");
}

TEST_F(PartialDownloadTest, AFileOfAnotherPacketOrSizeOrALinkIsNotResumed) {
  fs::create_directories("elsewhere");
  writeAll("elsewhere/target", partialHeaderText(10, kUrl) + "0123");
  struct Case {
    const char* what;
    int32_t size;         // the packet's expected size
    std::string content;  // of the partial file; "link" plants a link instead
  };
  const Case cases[] = {
      {"another address", 10, partialHeaderText(10, "host:8080/other/t_p.gar") + "0123"},
      {"another size", 10, partialHeaderText(11, kUrl) + "0123"},
      {"more bytes than the size", 3, partialHeaderText(3, kUrl) + "0123"},
      {"no header", 10, "0123"},
      {"a link to a file that would do", 10, "link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(kPartial, ec);
    if (c.content == "link") {
      // Windows makes links only for privileged accounts, Wine not at all.
      fs::create_symlink("elsewhere/target", kPartial, ec);
      if (ec) continue;
    } else {
      writeAll(kPartial, c.content);
    }
    PartialDownload download(kUrl, c.size);
    EXPECT_EQ(download.resumeOffset(), 0);
    deliver(&download, 0, "ab");
    EXPECT_FALSE(fs::is_symlink(kPartial));
    EXPECT_EQ(readAll(kPartial), partialHeaderText(c.size, kUrl) + "ab");
  }
  EXPECT_EQ(readAll("elsewhere/target"), partialHeaderText(10, kUrl) + "0123");
}

TEST_F(PartialDownloadTest, AnAddressWithoutAFileNameStaysInMemory) {
  for (const char* url : {"host/r/", "host/r/..", "host"}) {
    PartialDownload download(url, 10);
    EXPECT_EQ(download.fileName(), "") << url;
    EXPECT_EQ(download.resumeOffset(), 0);
    deliver(&download, 0, "abc");
    EXPECT_EQ(bodyOf(&download), "abc");
  }
  EXPECT_TRUE(fs::is_empty("."));
}

TEST_F(PartialDownloadTest, PartialFilesGoWithTheirPacketOrWhenNoLongerListed) {
  const Paket listed = paketOf(kUrl, 10);
  writeAll(kPartial, partialHeaderText(10, kUrl) + "0123");
  writeAll("t_gone.gar.~nvpart", partialHeaderText(10, "host:8080/r/t_gone.gar") + "01");
  writeAll("t_q.gar.~nvpart", partialHeaderText(99, "host:8080/r/t_q.gar") + "01");
  writeAll("t_r.gar.~nvpart", "damaged");
  writeAll("data.bin", "not ours");
  PartialDownloads downloads;
  downloads.keepOnly({listed, paketOf("host:8080/r/t_q.gar", 10)});
  EXPECT_TRUE(fs::exists(kPartial));
  EXPECT_FALSE(fs::exists("t_gone.gar.~nvpart")) << "no longer listed";
  EXPECT_FALSE(fs::exists("t_q.gar.~nvpart")) << "listed with another size";
  EXPECT_FALSE(fs::exists("t_r.gar.~nvpart"));
  EXPECT_TRUE(fs::exists("data.bin"));

  // A resumed packet that fails is fetched whole once; after that a failure
  // is the run's.
  int64_t from = 0;
  PartialDownload* sink = downloads.sinkFor(listed, &from);
  EXPECT_EQ(from, 4);
  deliver(sink, 4, "456789");
  EXPECT_TRUE(downloads.failed(listed));
  EXPECT_FALSE(fs::exists(kPartial));
  sink = downloads.sinkFor(listed, &from);
  EXPECT_EQ(from, 0);
  deliver(sink, 0, "01234");
  EXPECT_FALSE(downloads.failed(listed)) << "not resumed";
  sink = downloads.sinkFor(listed, &from);
  deliver(sink, 0, "012");
  sink = downloads.sinkFor(listed, &from);
  deliver(sink, 3, "3456789");
  EXPECT_FALSE(downloads.failed(listed)) << "resumed, but fetched whole once already";

  sink = downloads.sinkFor(listed, &from);
  deliver(sink, 0, "0123456789");
  HeldBody body;
  ASSERT_TRUE(downloads.takeBody(listed, &body));
  EXPECT_EQ(body.size(), 10u);
  body.release();
  downloads.installed(listed);
  EXPECT_FALSE(fs::exists(kPartial));
  EXPECT_FALSE(downloads.takeBody(listed, &body));
}

// Memory stays bounded whatever the packet's size: the body lives in its
// file, only its first bytes are held, and the installer reads the file it
// was handed, whatever stands under the name since.
TEST_F(PartialDownloadTest, TheBodyStaysInItsFileAndIsReadFromTheFileHandedOver) {
  std::string whole(3 << 20, '\0');
  std::mt19937 random(7);
  for (char& c : whole) c = static_cast<char>(random());
  const int64_t size = static_cast<int64_t>(whole.size());
  {
    PartialDownload first(kUrl, size);
    first.resumeOffset();
    deliver(&first, 0, whole.substr(0, 1 << 20));
  }  // killed after a third
  PartialDownload download(kUrl, size);
  ASSERT_EQ(download.resumeOffset(), 1 << 20);
  ASSERT_TRUE(download.begin(1 << 20, size));
  for (size_t at = 1 << 20; at < whole.size(); at += 65536)
    ASSERT_TRUE(download.write(whole.data() + at, 65536));
  EXPECT_EQ(download.head().size(), PartialDownload::kHeadBytes);
  EXPECT_TRUE(std::string(download.head().begin(), download.head().end()) == whole.substr(0, 16));

  HeldBody body = download.takeBody();
  ASSERT_FALSE(body.inMemory());
  EXPECT_EQ(body.size(), whole.size());
  // Another file put under the name (where the system lets a name of an
  // open file be replaced) changes nothing that is read.
  writeAll("swap", partialHeaderText(size, kUrl) + std::string(whole.size(), 'x'));
  std::error_code ec;
  fs::rename("swap", kPartial, ec);
  EXPECT_TRUE(contentOf(&body) == whole) << "the bytes that came, from the file they went to";
  EXPECT_FALSE(body.failed());
  body.release();
  download.remove();

  // A file of another packet under the name when the body is taken: the
  // body is lost, never read from it.
  PartialDownload third(kUrl, 10);
  third.resumeOffset();
  deliver(&third, 0, "0123456789");
  EXPECT_EQ(third.resumeOffset(), 9) << "its file closed, as between two attempts";
  writeAll(kPartial, partialHeaderText(10, "host/r/other.gar") + "0123456789");
  HeldBody refused = third.takeBody();
  EXPECT_TRUE(refused.isLost());
  EXPECT_EQ(refused.lostFileName(), kPartial);
}

TEST_F(PartialDownloadTest, ARefusedRangeDropsTheHeldBytes) {
  writeAll(kPartial, partialHeaderText(10, kUrl) + "0123");
  PartialDownloads downloads;
  int64_t from = 0;
  downloads.sinkFor(paketOf(kUrl, 10), &from);
  EXPECT_EQ(from, 4);
  EXPECT_EQ(downloads.currentFrom(), 4) << "counted as done for the progress bar";
  downloads.dropCurrent();
  EXPECT_EQ(downloads.currentFrom(), 0);
  EXPECT_FALSE(fs::exists(kPartial));
  downloads.sinkFor(paketOf(kUrl, 10), &from);
  EXPECT_EQ(from, 0);
}

}  // namespace
