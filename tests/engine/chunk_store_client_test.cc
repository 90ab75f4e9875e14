// The chunk store client against a real nginx serving pack files and indexes,
// through tinyproxy, and against scripted servers that answer a range wrongly,
// drip, stall or lie.
#include "tools/updater/engine/chunk_store_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/nginx_server.h"
#include "tests/support/proxy_server.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tools/updater/engine/chunk_formats.h"
#include "tools/updater/net/net_test_env.h"
#include "tools/updater/net/rate_limit.h"

namespace {

using test_support::Action;
using test_support::PatternBytes;
using test_support::ScriptedServer;

ChunkDigest Digest(uint8_t first) {
  ChunkDigest d{};
  d[0] = first;
  d[31] = 0x5a;
  return d;
}

// What deliver() was given, by request number.
struct Received {
  std::map<size_t, std::string> bytes;
  int duplicates = 0;
  ChunkStoreClient::Deliver deliver() {
    return [this](size_t i, std::string_view b) {
      duplicates += bytes.count(i) != 0;
      bytes[i] = std::string(b);
    };
  }
};

class ChunkStoreClientTest : public net_test::NetTest {
 protected:
  NetSettings settings() override {
    NetSettings s = net_test::FastSettings();
    s.lowRateWindowMs = 1000;
    s.lowRateMinBytes = 4096;
    s.metadataDeadlineMs = 3000;
    return s;
  }

  // A store with two packs under /game/chunks/ and one index.
  void MakeStore() {
    packA_ = PatternBytes(3 << 20);
    packB_.assign(200000, 'b');
    for (size_t i = 0; i < packB_.size(); ++i) packB_[i] = static_cast<char>(i * 7 + 3);
    root_.WriteFile("game/chunks/" + chunkPackPath(Digest(1)), packA_);
    root_.WriteFile("game/chunks/" + chunkPackPath(Digest(2)), packB_);
    root_.WriteFile("game/chunks/index/aa/one", "index one");
    root_.WriteFile("game/chunks/index/bb/two", std::string(5000, 'x'));
  }

  std::string Slice(const ChunkRequest& r) const {
    const std::string& pack = r.pack == Digest(1) ? packA_ : packB_;
    return pack.substr(r.offset, r.storedLength);
  }

  void ExpectAllDelivered(const std::vector<ChunkRequest>& requests, const Received& got) {
    ASSERT_EQ(got.bytes.size(), requests.size());
    EXPECT_EQ(got.duplicates, 0);
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(got.bytes.at(i), Slice(requests[i])) << "request " << i;
    }
  }

  // Each call of `requests` delivers its slice exactly once.
  ::testing::AssertionResult FetchesAll(ChunkStoreClient& client,
                                        const std::vector<ChunkRequest>& requests) {
    Received got;
    if (!client.getChunks(requests, got.deliver())) {
      return ::testing::AssertionFailure() << client.lastFailure();
    }
    ExpectAllDelivered(requests, got);
    return ::testing::AssertionSuccess();
  }

  test_support::TempDir root_{"norvane-chunkstore"};
  test_support::NginxServer nginx_{root_.str()};  // serves root_ once started
  std::string packA_, packB_;
};

// The store of MakeStore served by nginx_, or the test is skipped.
#define START_STORE_OR_SKIP()      \
  do {                             \
    MakeStore();                   \
    NORVANE_START_OR_SKIP(nginx_); \
  } while (0)

TEST_F(ChunkStoreClientTest, NeighboursGoInOneRangeAndFarOnesInTheirOwn) {
  START_STORE_OR_SKIP();
  ChunkStoreClient::Settings s;
  s.rangeGap = 1000;
  s.rangeMax = 1 << 20;
  ChunkStoreClient client(nginx_.hostPort() + "/game/chunks", "", 0, s);
  ASSERT_TRUE(client.valid());
  const std::vector<ChunkRequest> requests = {
      {Digest(1), 0, 70000},          // 0-2 back to back: one range
      {Digest(1), 70000, 65000},
      {Digest(1), 135000, 90000},
      {Digest(1), 225500, 100},       // a gap of 500: still the same range
      {Digest(1), 2000000, 80000},    // far away: a range of its own
      {Digest(1), 2000000, 80000},    // asked twice: delivered twice
      {Digest(2), 199000, 1000},      // the other pack's last bytes
      {Digest(1), 2100000, 1000000},  // passes rangeMax with the previous: its own range
  };
  ASSERT_TRUE(FetchesAll(client, requests));
  EXPECT_EQ(client.requestsSent(), 4u);
  const auto log = nginx_.AccessLog(4);
  ASSERT_EQ(log.size(), 4u);
  for (const auto& entry : log) {
    EXPECT_EQ(entry.status, 206) << entry.request;
    EXPECT_EQ(entry.request.rfind("GET /game/chunks/packs/", 0), 0u) << entry.request;
  }
  // Gap bytes are fetched but not delivered.
  EXPECT_EQ(client.bytesFetched(), 225600u + 80000u + 1000u + 1000000u);
  EXPECT_EQ(client.bytesDelivered(), 225600u - 500u + 160000u + 1000u + 1000000u);
}

TEST_F(ChunkStoreClientTest, ManyRangesOverParallelConnections) {
  START_STORE_OR_SKIP();
  ChunkStoreClient::Settings s;
  s.rangeMax = 100000;
  s.connections = 3;
  ChunkStoreClient client(nginx_.hostPort() + "/game/chunks/", "", 0, s);
  std::vector<ChunkRequest> requests;
  for (uint64_t at = 0; at + 65536 <= packA_.size(); at += 65536) {
    requests.push_back({Digest(1), at, 65536});
  }
  ASSERT_TRUE(FetchesAll(client, requests));
  EXPECT_EQ(client.requestsSent(), requests.size());
  // The connections stay with the client between calls, at most three.
  EXPECT_LE(HTTPConnection::liveConnections(), 3);
}

TEST_F(ChunkStoreClientTest, FilesComeWholeAndAMissingOrLargeOneFailsAlone) {
  START_STORE_OR_SKIP();
  ChunkStoreClient client(nginx_.hostPort() + "/game/chunks", "", 0);
  Received got;
  EXPECT_TRUE(client.getFiles({"index/aa/one", "index/bb/two"}, 5000, got.deliver()));
  EXPECT_EQ(got.bytes.at(0), "index one");
  EXPECT_EQ(got.bytes.at(1), std::string(5000, 'x'));

  Received missing;
  EXPECT_FALSE(client.getFiles({"index/aa/one", "index/cc/none"}, 5000, missing.deliver()));
  EXPECT_NE(client.lastFailure().find("index/cc/none: HTTP 404"), std::string::npos)
      << client.lastFailure();
  Received large;
  EXPECT_FALSE(client.getFiles({"index/bb/two"}, 4999, large.deliver()));
  EXPECT_TRUE(large.bytes.empty());
  EXPECT_NE(client.lastFailure().find("file too large"), std::string::npos);
}

TEST_F(ChunkStoreClientTest, ARangePastThePacksEndOrAMissingPackFailsTheRestArrives) {
  START_STORE_OR_SKIP();
  ChunkStoreClient client(nginx_.hostPort() + "/game/chunks", "", 0);
  const std::vector<ChunkRequest> requests = {
      {Digest(2), 0, 1000},
      {Digest(2), 150000, 60000},  // the pack is 200000 bytes: nginx sends fewer
      {Digest(3), 0, 1000},        // no such pack
  };
  Received got;
  EXPECT_FALSE(client.getChunks(requests, got.deliver()));
  EXPECT_FALSE(client.lastFailure().empty());
  EXPECT_EQ(got.bytes.count(1) + got.bytes.count(2), 0u);
}

// Announced requests are fetched ahead, in as few ranges as if each call had
// asked for them, and each later call takes its own from them; a request that
// was not announced is fetched by its call, and a missing pack fails only the
// call that needs it.
TEST_F(ChunkStoreClientTest, AnnouncedRequestsAreFetchedAheadAndServeTheirCalls) {
  START_STORE_OR_SKIP();
  ChunkStoreClient::Settings s;
  s.rangeMax = 600000;
  s.readAhead = 1000000;  // fewer than all: the rest follows as calls take theirs
  s.connections = 2;
  ChunkStoreClient client(nginx_.hostPort() + "/game/chunks", "", 0, s);
  std::vector<std::vector<ChunkRequest>> calls;
  for (uint64_t file = 0; file < 4; ++file) {
    std::vector<ChunkRequest> call;
    for (uint64_t at = file * 700000; at < file * 700000 + 700000; at += 70000) {
      call.push_back({Digest(1), at, 70000});
    }
    calls.push_back(call);
  }
  calls.push_back({{Digest(3), 0, 100}, {Digest(2), 0, 100}});  // the missing pack
  std::vector<ChunkRequest> all;
  for (const auto& call : calls) all.insert(all.end(), call.begin(), call.end());
  client.expect(all);
  for (size_t k = 0; k < 4; ++k) ASSERT_TRUE(FetchesAll(client, calls[k])) << k;
  ASSERT_TRUE(FetchesAll(client, {{Digest(1), 35, 1000}}));  // not announced
  Received last;
  EXPECT_FALSE(client.getChunks(calls[4], last.deliver()));
  EXPECT_EQ(last.bytes.size(), 1u);
  EXPECT_EQ(last.bytes[1], packB_.substr(0, 100));
  EXPECT_NE(client.lastFailure().find("HTTP 404"), std::string::npos) << client.lastFailure();
  // The four files' 2800000 bytes lie back to back: five ranges of at most
  // 600000 across the calls' borders; one for each other pack, one unannounced,
  // and the missing pack once more by the call that needs it (a range that
  // failed ahead of its call is asked again by that call).
  EXPECT_EQ(client.requestsSent(), 5u + 2u + 1u + 1u);
  EXPECT_EQ(client.bytesFetched(), 4u * 700000u + 1000u + 100u);
}

TEST_F(ChunkStoreClientTest, ThroughTheProxy) {
  START_STORE_OR_SKIP();
  test_support::ProxyServer proxy;
  NORVANE_START_OR_SKIP(proxy);
  ChunkStoreClient client(nginx_.hostPort() + "/game/chunks", proxy.address(), proxy.port());
  const std::vector<ChunkRequest> requests = {{Digest(1), 5, 100000}, {Digest(2), 10, 20}};
  ASSERT_TRUE(FetchesAll(client, requests));
  Received files;
  ASSERT_TRUE(client.getFiles({"index/aa/one"}, 100, files.deliver()));
  const auto lines = proxy.Requests(3);
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("GET http://" + nginx_.hostPort() + "/game/chunks/", 0), 0u) << line;
  }
}

// The player's bandwidth cap holds for all connections together.
TEST_F(ChunkStoreClientTest, TheBandwidthCapHoldsOverAllConnections) {
  START_STORE_OR_SKIP();
  ChunkStoreClient::Settings s;
  s.rangeMax = 256 * 1024;
  s.connections = 3;
  ChunkStoreClient client(nginx_.hostPort() + "/game/chunks", "", 0, s);
  const std::vector<ChunkRequest> requests = {
      {Digest(1), 0, 256 * 1024}, {Digest(1), 1 << 20, 256 * 1024}, {Digest(1), 2 << 20, 256 * 1024}};
  setReceiveRateLimit(512 * 1024);
  const auto start = std::chrono::steady_clock::now();
  Received got;
  const bool ok = client.getChunks(requests, got.deliver());
  const auto took = std::chrono::steady_clock::now() - start;
  setReceiveRateLimit(0);
  ASSERT_TRUE(ok) << client.lastFailure();
  ExpectAllDelivered(requests, got);
  // 768 KiB at 512 KiB/s from an empty bucket: a second and a half at least.
  EXPECT_GE(took, std::chrono::milliseconds(1200));
}

// A connect that waits (a server that does not answer) holds up no other
// connection: the other store's fetch ends while it still waits.
TEST_F(ChunkStoreClientTest, AWaitingConnectHoldsUpNoOtherConnection) {
  START_STORE_OR_SKIP();
  test_support::StalledListener stalled;
  NORVANE_START_OR_SKIP(stalled);
  ChunkStoreClient waiting(stalled.address() + ":" + std::to_string(stalled.port()) + "/s", "", 0);
  std::atomic<bool> ended{false};
  std::thread other([&] {
    Received got;
    EXPECT_FALSE(waiting.getChunks({{Digest(1), 0, 100}}, got.deliver()));
    ended = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its connect is under way
  ChunkStoreClient client(nginx_.hostPort() + "/game/chunks", "", 0);
  const std::vector<ChunkRequest> requests = {{Digest(1), 0, 1 << 20}, {Digest(2), 0, 1000}};
  Received got;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.getChunks(requests, got.deliver())) << client.lastFailure();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ExpectAllDelivered(requests, got);
  EXPECT_FALSE(ended.load());
  waiting.cancel();
  other.join();
  stalled.Stop();
}

TEST_F(ChunkStoreClientTest, BadStoreAddressesFailEveryCall) {
  for (const char* store : {"", "no-slash", ":80/x", "host:0/x", "host:70000/x"}) {
    ChunkStoreClient client(store, "", 0);
    EXPECT_FALSE(client.valid()) << store;
    Received got;
    EXPECT_FALSE(client.getChunks({{Digest(1), 0, 1}}, got.deliver()));
    EXPECT_FALSE(client.getFiles({"index/aa/one"}, 10, got.deliver()));
  }
}

// One range, bytes 1000-1099 of a pack, answered by a script.
struct HostileCase {
  const char* name;
  test_support::Script script;
  bool ok;
};

std::string Header(const std::string& status, const std::string& lines) {
  return "HTTP/1.0 " + status + "\r\n" + lines + "\r\n";
}

TEST_F(ChunkStoreClientTest, ARangeIsTakenOnlyAsExactlyTheBytesAsked) {
  const std::string body(100, 'k');
  const std::string range = "Content-Range: bytes 1000-1099/5000\r\n";
  const std::string length = "Content-Length: 100\r\n";
  const std::vector<HostileCase> cases = {
      {"exact", ScriptedServer::Respond(Header("206 Partial", range + length) + body), true},
      {"exact, no length", ScriptedServer::Respond(Header("206 Partial", range) + body), true},
      {"whole file", ScriptedServer::Respond(Header("200 OK", "Content-Length: 5000\r\n") +
                                             std::string(5000, 'k')), false},
      {"other start", ScriptedServer::Respond(
           Header("206 Partial", "Content-Range: bytes 999-1098/5000\r\n" + length) + body), false},
      {"longer range", ScriptedServer::Respond(
           Header("206 Partial", "Content-Range: bytes 1000-1100/5000\r\n") + body + "k"), false},
      {"two ranges", ScriptedServer::Respond(Header("206 Partial", range + range + length) + body),
       false},
      {"unknown total", ScriptedServer::Respond(
           Header("206 Partial", "Content-Range: bytes 1000-1099/*\r\n" + length) + body), false},
      {"no range line", ScriptedServer::Respond(Header("206 Partial", length) + body), false},
      {"length lies", ScriptedServer::Respond(
           Header("206 Partial", range + "Content-Length: 99\r\n") + body), false},
      {"truncated", ScriptedServer::Respond(Header("206 Partial", range + length) + body.substr(50)),
       false},
      {"extra bytes", ScriptedServer::Respond(Header("206 Partial", range) + body + "zz"), false},
      {"not found", ScriptedServer::Respond(Header("404 Not Found", "Content-Length: 3\r\n") + "no!"),
       false},
      {"no header end", ScriptedServer::Respond("HTTP/1.0 206 Partial\r\n" + range + body), false},
      {"garbage", ScriptedServer::Respond(std::string(300, '\0')), false},
      {"reset mid-body", ScriptedServer::DropMidBody(100, 40, true), false},
      {"drips", ScriptedServer::DripBody(Header("206 Partial", range + length), 100, 200), false},
      {"silent after header",
       {Action::ReadRequest(), Action::Send(Header("206 Partial", range + length)),
        Action::StaySilent()},
       false},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    NORVANE_START_OR_SKIP(server);
    ChunkStoreClient client(server.address() + ":" + std::to_string(server.port()) + "/s", "", 0);
    Received got;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = client.getChunks({{Digest(4), 1000, 100}}, got.deliver());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(ok, c.ok) << client.lastFailure();
    if (c.ok) {
      EXPECT_EQ(got.bytes.at(0), body);
    } else {
      EXPECT_TRUE(got.bytes.empty());
      EXPECT_FALSE(client.lastFailure().empty());
    }
    // The rate floor (1 s window here) or the deadline (3 s) end the slow ones.
    EXPECT_LT(took, std::chrono::seconds(8));
    const auto requests = server.Requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("GET /s/packs/" + chunkDigestHex(Digest(4)) +
                               ".pack HTTP/1.0\r\n"),
              std::string::npos);
    EXPECT_NE(requests[0].find("\r\nRange: bytes=1000-1099\r\n"), std::string::npos);
  }
}

TEST_F(ChunkStoreClientTest, CancelFromAnotherThreadEndsTheCallAndEveryLaterOne) {
  ScriptedServer server({Action::ReadRequest(), Action::StaySilent()});
  NORVANE_START_OR_SKIP(server);
  ChunkStoreClient client(server.address() + ":" + std::to_string(server.port()) + "/s", "", 0);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    client.cancel();
  });
  Received got;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.getChunks({{Digest(4), 0, 100}, {Digest(5), 0, 100}}, got.deliver()));
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_EQ(client.lastFailure(), "cancelled");
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_FALSE(client.getFiles({"index/aa/one"}, 10, got.deliver()));
  EXPECT_TRUE(got.bytes.empty());
}

}  // namespace
