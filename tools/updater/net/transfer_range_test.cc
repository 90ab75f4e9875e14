// Range requests and body sinks: against nginx, which honours Range, and
// against scripted servers for the answers nginx will not give.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/nginx_server.h"
#include "tests/support/proxy_server.h"
#include "tests/support/scripted_server.h"
#include "tools/updater/net/http_response.h"
#include "tools/updater/net/net_test_env.h"
#include "tools/updater/net/transfer.h"

namespace {

using net_test::RunTransfer;
using test_support::Action;
using test_support::PatternBytes;
using test_support::ScriptedServer;

// Collects what the worker hands over; refuses at begin() or after some
// bytes when told to.
class RecordingSink : public BodySink {
 public:
  // The default of -1 switches the byte limit off; 0 or more is the total that bytes_ may reach.
  explicit RecordingSink(int64_t refuseAfter = -1, bool refuseBegin = false)
      : refuseAfter_(refuseAfter), refuseBegin_(refuseBegin) {}
  // The call is recorded before the answer is given, so a refused begin() still shows up in
  // begins(). Bytes from an earlier transfer are not cleared, which lets one sink collect a
  // download made in two parts.
  bool begin(int64_t offset, int64_t total) override {
    std::lock_guard<std::mutex> lock(lock_);
    begins_.push_back({offset, total});
    return !refuseBegin_;
  }
  bool write(const char* data, size_t length) override {
    std::lock_guard<std::mutex> lock(lock_);
    // A piece that would cross the limit is refused whole, with nothing of it kept. With a limit
    // of 4, a ten-byte piece leaves bytes_ empty rather than holding its first four bytes.
    if (refuseAfter_ >= 0 && static_cast<int64_t>(bytes_.size() + length) > refuseAfter_) {
      return false;
    }
    bytes_.append(data, length);
    return true;
  }
  // Hands out a copy made under the lock, so the test can look at it while the worker may still be
  // calling the sink.
  std::vector<std::pair<int64_t, int64_t>> begins() {
    std::lock_guard<std::mutex> lock(lock_);
    return begins_;
  }
  std::string bytes() {
    std::lock_guard<std::mutex> lock(lock_);
    return bytes_;
  }

 private:
  // Guards begins_ and bytes_, which the connection's worker thread fills and the test's thread
  // reads. The two limits are const and need no lock.
  std::mutex lock_;
  const int64_t refuseAfter_;
  const bool refuseBegin_;
  std::vector<std::pair<int64_t, int64_t>> begins_;
  std::string bytes_;
};

class TransferRangeTest : public net_test::NetTest {
 protected:
  static std::string Body(Transfer& t) {
    const char* body = t.getBody();
    return body ? std::string(body, static_cast<size_t>(t.getBodyLength())) : "<none>";
  }
  // Keeps just the code, such as "E409". The pending text is handed out once, so ask once per
  // transfer, and while it still holds the connection: afterwards getErrorText() gives a general
  // text with no code.
  static std::string ErrorCode(Transfer& t) {
    const char* error = t.getErrorText();
    return error ? std::string(error).substr(0, 4) : "none";
  }
};

constexpr size_t kFileSize = 1000000;

TEST_F(TransferRangeTest, NginxContinuesFromTheAskedByte) {
  test_support::TempDir root;
  root.WritePatternFile("f.bin", kFileSize);
  test_support::NginxServer server(root.str());
  NORVANE_START_OR_SKIP(server);
  const std::string whole = PatternBytes(kFileSize);

  const struct {
    const char* name;
    int64_t from;
    bool sink;
    int status;
    Transfer::RangeAnswer answer;
    std::string error;
  } cases[] = {
      {"from the middle, held", 400000, false, 206, Transfer::kRangeContinued, "none"},
      {"from the middle, streamed", 400000, true, 206, Transfer::kRangeContinued, "none"},
      {"the last byte, streamed", kFileSize - 1, true, 206, Transfer::kRangeContinued, "none"},
      {"no range, streamed", 0, true, 200, Transfer::kRangeNotAsked, "none"},
      {"past the end", 2 * kFileSize, true, 416, Transfer::kRangeRefused, "E409"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    Transfer t(server.address().c_str(), 80, "/f.bin", "", "", 0);
    // A start of 0 leaves the request a plain GET, which is how the row without a range runs
    // through the same code.
    t.setRangeStart(c.from);
    if (c.sink) t.setBodySink(&sink);
    ASSERT_TRUE(RunTransfer(t));
    EXPECT_EQ(t.getStatusCode(), c.status);
    EXPECT_EQ(t.getRangeAnswer(), c.answer);
    EXPECT_EQ(ErrorCode(t), c.error);
    // substr() throws when its start lies beyond the string. For the row that asks from 2000000
    // the start is held to 1000000, which gives an empty rest.
    const std::string rest =
        whole.substr(static_cast<size_t>(std::min<int64_t>(c.from, kFileSize)));
    if (c.answer == Transfer::kRangeRefused) {
      EXPECT_EQ(t.getBody(), nullptr);
      // The stream answers a 416 with kKeep before it reaches the sink, so not even begin() is
      // called.
      EXPECT_TRUE(sink.begins().empty());
      continue;
    }
    // The total is set from the Content-Range of a continuing 206; a plain 200 leaves it at -1,
    // even though its length is known.
    EXPECT_EQ(t.getRangeTotal(), c.from > 0 ? static_cast<int64_t>(kFileSize) : -1);
    EXPECT_EQ(t.getContentLength(), static_cast<int>(rest.size()));
    EXPECT_EQ(t.getReceivedBodyBytes(), static_cast<int>(rest.size()));
    if (c.sink) {
      // Nothing of the body is held: the response is its header block.
      EXPECT_EQ(Body(t), "");
      ASSERT_EQ(sink.begins().size(), 1u);
      // The second figure is the size of the whole file in both kinds of answer: a 206 from 400000
      // names 1000000 as its total, and a 200 takes it from its Content-Length.
      EXPECT_EQ(sink.begins()[0], std::make_pair(c.from, static_cast<int64_t>(kFileSize)));
      EXPECT_EQ(t.getStreamedBytes(), static_cast<int64_t>(rest.size()));
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to a megabyte of pattern
      // bytes.
      EXPECT_TRUE(sink.bytes() == rest);
    } else {
      EXPECT_TRUE(Body(t) == rest);
    }
  }
  for (const auto& e : server.AccessLog(std::size(cases))) {
    EXPECT_EQ(e.request, "GET /f.bin HTTP/1.0");  // the request line is unchanged
    EXPECT_EQ(e.host, server.address());
  }
}

TEST_F(TransferRangeTest, ACountAsksForTheFirstBytesOnly) {
  test_support::TempDir root;
  root.WritePatternFile("f.bin", kFileSize);
  test_support::NginxServer server(root.str());
  NORVANE_START_OR_SKIP(server);
  Transfer t(server.address().c_str(), 80, "/f.bin", "", "", 0);
  // A count of 4 is sent as bytes 0 to 3, both ends included. The range start stays 0, so
  // judgeResponse() skips its range check and the 206 is held like an ordinary response.
  t.setRangeCount(4);
  ASSERT_TRUE(RunTransfer(t));
  EXPECT_EQ(t.getStatusCode(), 206);
  EXPECT_EQ(t.getRangeAnswer(), Transfer::kRangeNotAsked);  // held, not judged
  EXPECT_EQ(ErrorCode(t), "none");
  EXPECT_TRUE(Body(t) == PatternBytes(4));
  ContentRange range;
  // findBody() puts a NUL over the start of the blank line, so strlen() measures the header block
  // alone and the four body bytes are not searched.
  ASSERT_EQ(findContentRange(t.getResponse(), static_cast<int32_t>(std::strlen(t.getResponse())),
                             &range),
            1);
  EXPECT_EQ(range.first, 0);
  EXPECT_EQ(range.last, 3);
  EXPECT_EQ(range.total, static_cast<int64_t>(kFileSize));
  const auto log = server.AccessLog(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].bytes, 4);
}

TEST_F(TransferRangeTest, ThroughAProxyTheRangeReachesTheServer) {
  test_support::TempDir root;
  root.WritePatternFile("f.bin", kFileSize);
  test_support::NginxServer server(root.str());
  NORVANE_START_OR_SKIP(server);
  test_support::ProxyServer proxy;
  NORVANE_START_OR_SKIP(proxy);
  RecordingSink sink;
  Transfer t(server.address().c_str(), 80, "/f.bin", "", proxy.address().c_str(), proxy.port());
  // Leaves the last 1000 bytes of the file to fetch.
  t.setRangeStart(999000);
  t.setBodySink(&sink);
  ASSERT_TRUE(RunTransfer(t));
  EXPECT_EQ(t.getRangeAnswer(), Transfer::kRangeContinued);
  EXPECT_TRUE(sink.bytes() == PatternBytes(kFileSize).substr(999000));
  const std::vector<std::string> requests = proxy.Requests(1);
  ASSERT_EQ(requests.size(), 1u) << proxy.Log();
  EXPECT_EQ(requests[0], "GET http://" + server.address() + "/f.bin HTTP/1.0");
  // The 206 in the server's own log shows that the Range line got through the proxy and was not
  // answered there.
  EXPECT_EQ(server.AccessLog(1).at(0).status, 206);
}

// Each response answers a request for "hello" from byte 2. To continue it, a 206 must start at 2,
// end at the total minus one (4 of 5) and, if it gives a Content-Length, give 3. A body that then
// falls short keeps kRangeContinued and fails with E408, while one that runs over is turned into a
// refusal with E409.
TEST_F(TransferRangeTest, AnswersOtherThanTheAskedRange) {
  const std::string h206 = "HTTP/1.0 206 Partial Content\r\n";
  const struct {
    const char* name;
    std::string response;
    Transfer::RangeAnswer answer;
    std::string error;
    std::string body;  // held, or streamed when the sink took it
  } cases[] = {
      {"the range", h206 + "Content-Range: bytes 2-4/5\r\nContent-Length: 3\r\n\r\nllo",
       Transfer::kRangeContinued, "none", "llo"},
      {"without a length", h206 + "Content-Range: bytes 2-4/5\r\n\r\nllo",
       Transfer::kRangeContinued, "none", "llo"},
      {"ignored: the whole file", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       Transfer::kRangeIgnored, "none", "hello"},
      {"another start", h206 + "Content-Range: bytes 3-4/5\r\n\r\nlo", Transfer::kRangeRefused,
       "E409", "<none>"},
      {"not up to the end", h206 + "Content-Range: bytes 2-3/6\r\n\r\nll", Transfer::kRangeRefused,
       "E409", "<none>"},
      {"unknown whole", h206 + "Content-Range: bytes 2-4/*\r\n\r\nllo", Transfer::kRangeRefused,
       "E409", "<none>"},
      {"no Content-Range", h206 + "Content-Length: 3\r\n\r\nllo", Transfer::kRangeRefused, "E409",
       "<none>"},
      {"length other than the range",
       h206 + "Content-Range: bytes 2-4/5\r\nContent-Length: 2\r\n\r\nll", Transfer::kRangeRefused,
       "E409", "<none>"},
      {"body longer than the range", h206 + "Content-Range: bytes 2-4/5\r\n\r\nllo!",
       Transfer::kRangeRefused, "E409", "<none>"},
      {"body shorter than the range",
       h206 + "Content-Range: bytes 2-4/5\r\nContent-Length: 3\r\n\r\nll",
       Transfer::kRangeContinued, "E408", "<none>"},
      {"not satisfiable", "HTTP/1.0 416 Range Not Satisfiable\r\nContent-Range: bytes */5\r\n\r\n",
       Transfer::kRangeRefused, "E409", "<none>"},
      // Beside a sink only the start of it is read, which is enough to
      // refuse it: the caller starts again from the beginning.
      {"another start with a large body",
       h206 + "Content-Range: bytes 3-4/5\r\n\r\n" + std::string(size_t{3} << 20, 'x'),
       Transfer::kRangeRefused, "E409", "<none>"},
  };
  // Held and streamed runs must agree on answer and error, though they get there differently: a
  // body that is too long shows by its size when held, and by the stream's overrun flag when
  // streamed.
  for (const bool streamed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (streamed ? ", streamed" : ", held"));
      ScriptedServer server(ScriptedServer::Respond(c.response));
      NORVANE_START_OR_SKIP(server);
      RecordingSink sink;
      Transfer t(server.address().c_str(), server.port(), "/p", "", "", 0);
      t.setRangeStart(2);
      if (streamed) t.setBodySink(&sink);
      ASSERT_TRUE(RunTransfer(t));
      EXPECT_EQ(t.getRangeAnswer(), c.answer);
      EXPECT_EQ(ErrorCode(t), c.error);
      // A failed row is checked on the transfer even if the sink was used: the short body leaves
      // "ll" in the sink, yet getBody() must still be null.
      const std::string got =
          streamed && !sink.begins().empty() && c.body != "<none>" ? sink.bytes() : Body(t);
      EXPECT_EQ(got, c.body);
      if (streamed && c.answer == Transfer::kRangeIgnored) {
        ASSERT_EQ(sink.begins().size(), 1u);
        EXPECT_EQ(sink.begins()[0], std::make_pair(int64_t{0}, int64_t{5}));  // start over
      }
      const std::string host = server.address() + ":" + std::to_string(server.port());
      // Compares the request byte for byte, so the Range line must come straight after Host and
      // nothing else may be added.
      EXPECT_EQ(server.Requests(1).at(0),
                "GET /p HTTP/1.0\r\nHost: " + host + "\r\nRange: bytes=2-\r\n\r\n");
      server.Stop();
    }
  }
}

// The row with too many bytes announces 4 and sends 10: the stream passes on "0123" and drops the
// rest. That is no error here, since an overrun is judged only for a continued range. The body is
// then empty, not null, because it went to the sink in full.
TEST_F(TransferRangeTest, ASinkSeesNoOtherBodyAndMayRefuse) {
  const std::string ok = "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";
  const struct {
    const char* name;
    std::string response;
    RecordingSink* sink;
    std::string error;
    std::string held;
    std::string streamed;
  } cases[] = {
      {"a 404 page is held", "HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\ngone",
       new RecordingSink, "none", "gone", ""},
      {"refused at the start", ok, new RecordingSink(-1, true), "E410", "<none>", ""},
      {"refused part-way", ok, new RecordingSink(4), "E410", "<none>", ""},
      {"more than announced is not passed on",
       "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\n0123456789", new RecordingSink, "none", "",
       "0123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes over the row's raw pointer, so a row can be run only once. It is declared before the
    // transfer and therefore destroyed after it, as setBodySink() requires.
    std::unique_ptr<RecordingSink> sink(c.sink);
    ScriptedServer server(ScriptedServer::Respond(c.response));
    NORVANE_START_OR_SKIP(server);
    Transfer t(server.address().c_str(), server.port(), "/p", "", "", 0);
    t.setBodySink(sink.get());
    // True means finished, not successful: the refused rows must get here as well, and the error
    // code tells them apart.
    ASSERT_TRUE(RunTransfer(t));
    EXPECT_EQ(ErrorCode(t), c.error);
    EXPECT_EQ(Body(t), c.held);
    EXPECT_EQ(sink->bytes(), c.streamed);
    server.Stop();
  }
  // One line for each of the two refusing rows, at begin() and at write().
  EXPECT_GE(CountLog("(body refused)"), 2);
}

TEST_F(TransferRangeTest, DeletingATransferInMidBodyEndsItsSinkQuietly) {
  // A server that keeps sending: the worker is in mid-body when the stream
  // is taken away.
  ScriptedServer server({Action::ReadRequest(),
                         Action::Send("HTTP/1.0 200 OK\r\nContent-Length: 100000000\r\n\r\n"),
                         Action::SendForever()});
  NORVANE_START_OR_SKIP(server);
  RecordingSink sink;
  {
    Transfer t(server.address().c_str(), server.port(), "/p", "", "", 0);
    t.setBodySink(&sink);
    // step() has to be called in the loop, since it is what connects and sends the request. More
    // than 100000 streamed bytes show that the worker is well into the body when the scope ends
    // and deletes the transfer.
    ASSERT_TRUE(net_test::WaitFor([&] {
      t.step();
      return t.getStreamedBytes() > 100000;
    }));
  }
  // Taken after the destructor has detached the stream, so any byte that arrives later would make
  // the second count differ.
  const std::string before = sink.bytes();
  HTTPConnection::closeCurrentConnection();
  // Waiting before the second count matters: without it, the sizes could match merely because the
  // worker had not got round to a late write.
  ASSERT_TRUE(HTTPConnection::waitForConnections(10000));
  EXPECT_EQ(sink.bytes().size(), before.size());  // nothing after the deletion
  EXPECT_EQ(CountLog("(body refused)"), 0);       // a cancel, not a failure
}

// The whole flow a caller builds on it: a download that breaks part-way
// leaves its bytes with the sink; a range request for the rest completes it.
TEST_F(TransferRangeTest, ABrokenDownloadResumesWhereItStopped) {
  constexpr size_t kSize = 400000;
  ScriptedServer dropping(ScriptedServer::DropMidBody(kSize, 300000, /*reset=*/false));
  NORVANE_START_OR_SKIP(dropping);
  test_support::TempDir root;
  root.WritePatternFile("f.bin", kSize);
  test_support::NginxServer nginx(root.str());
  NORVANE_START_OR_SKIP(nginx);

  // Shared by both transfers, so that its bytes end up as the whole file and its begins() as one
  // entry for each transfer.
  RecordingSink sink;
  {
    Transfer first(dropping.address().c_str(), dropping.port(), "/f.bin", "", "", 0);
    first.setBodySink(&sink);
    ASSERT_TRUE(RunTransfer(first));
    EXPECT_EQ(first.getBody(), nullptr);
    EXPECT_EQ(ErrorCode(first), "E408");
    // The failure takes away getBody() but not the count: these bytes are already with the sink
    // and are what the second transfer builds on.
    EXPECT_EQ(first.getStreamedBytes(), 300000);
  }
  {
    Transfer rest(nginx.address().c_str(), 80, "/f.bin", "", "", 0);
    // The sink's own size is the resume point: with bytes 0 to 299999 held, the next one to ask
    // for is 300000.
    rest.setRangeStart(static_cast<int64_t>(sink.bytes().size()));
    rest.setBodySink(&sink);
    ASSERT_TRUE(RunTransfer(rest));
    EXPECT_EQ(rest.getRangeAnswer(), Transfer::kRangeContinued);
    // The count belongs to this transfer's own stream and starts at zero, so it gives the 100000
    // bytes fetched now, not the 400000 in the sink.
    EXPECT_EQ(rest.getStreamedBytes(), 100000);
  }
  ASSERT_EQ(sink.begins().size(), 2u);
  // The total is still the full 400000, not the 100000 that remained.
  EXPECT_EQ(sink.begins()[1], std::make_pair(int64_t{300000}, int64_t{kSize}));
  EXPECT_TRUE(sink.bytes() == PatternBytes(kSize));
  EXPECT_EQ(nginx.AccessLog(1).at(0).bytes, 100000);  // only the missing part was sent
}

}  // namespace
