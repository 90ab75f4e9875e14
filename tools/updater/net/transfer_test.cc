// Transfers against a real nginx and tinyproxy on loopback, and against
// scripted servers for what real servers will not do.
#include "tools/updater/net/transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lib/core/wake_signal.h"
#include "tests/support/loopback.h"
#include "tests/support/nginx_server.h"
#include "tests/support/proxy_server.h"
#include "tests/support/scripted_server.h"
#include "tools/updater/net/net_test_env.h"

namespace {

using net_test::RunTransfer;
using test_support::Action;
using test_support::ScriptedServer;

class TransferTest : public net_test::NetTest {
 protected:
  std::string Body(Transfer& t) {
    const char* body = t.getBody();
    return body ? std::string(body, static_cast<size_t>(t.getBodyLength())) : "<none>";
  }
};

TEST_F(TransferTest, DownloadsFromNginx) {
  test_support::TempDir root;
  // Large before small: the memory of one response serves the next one, and
  // nothing of the earlier bytes may show.
  const size_t sizes[] = {1000, 3 * 1024 * 1024 + 17, 131070, 0, 131071, 1};
  for (size_t size : sizes) root.WritePatternFile("files/f" + std::to_string(size), size);
  test_support::NginxServer server(root.str());
  NORVANE_START_OR_SKIP(server);

  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string path = "/files/f" + std::to_string(size);
    Transfer t(server.address().c_str(), 80, path.c_str(), "", "", 0);
    ASSERT_TRUE(RunTransfer(t));
    EXPECT_FALSE(t.isOffline());
    EXPECT_EQ(t.getStatusCode(), 200);
    EXPECT_EQ(t.getContentLength(), static_cast<int>(size));
    EXPECT_EQ(t.getReceivedBodyBytes(), static_cast<int>(size));
    ASSERT_EQ(t.getBodyLength(), static_cast<int>(size));
    EXPECT_TRUE(Body(t) == test_support::PatternBytes(size));
    EXPECT_EQ(t.getBody()[size], '\0');
    // The response now holds only the header block.
    const std::string header = t.getResponse();
    EXPECT_EQ(header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(header.substr(header.size() - 2), "\r\n");
    EXPECT_NE(header.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos);
    EXPECT_EQ(t.getErrorText(), nullptr);
  }
  const std::vector<test_support::AccessEntry> log = server.AccessLog(std::size(sizes));
  ASSERT_EQ(log.size(), std::size(sizes));
  EXPECT_EQ(log[2].request, "GET /files/f131070 HTTP/1.0");
  for (const auto& e : log) {
    EXPECT_EQ(e.host, server.address());  // port 80 is not written
    EXPECT_EQ(e.status, 200);
  }
}

TEST_F(TransferTest, NotFoundAndAnotherPort) {
  test_support::TempDir root;
  root.WriteFile("here.txt", "here");
  test_support::NginxServer server(root.str(), 8080);
  NORVANE_START_OR_SKIP(server);

  Transfer missing(server.address().c_str(), 8080, "/missing.txt", "", "", 0);
  ASSERT_TRUE(RunTransfer(missing));
  EXPECT_EQ(missing.getStatusCode(), 404);
  EXPECT_GT(missing.getContentLength(), 0);
  EXPECT_NE(Body(missing).find("404"), std::string::npos);

  Transfer here(server.address().c_str(), 8080, "/here.txt", "", "", 0);
  ASSERT_TRUE(RunTransfer(here));
  EXPECT_EQ(Body(here), "here");

  const auto log = server.AccessLog(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].request, "GET /missing.txt HTTP/1.0");
  EXPECT_EQ(log[0].host, server.address() + ":8080");
  EXPECT_EQ(log[0].status, 404);
}

TEST_F(TransferTest, ThroughAProxyTransfersShareOneConnection) {
  test_support::TempDir root;
  root.WriteFile("a.txt", "first");
  root.WriteFile("b.txt", "second");
  test_support::NginxServer server(root.str());
  NORVANE_START_OR_SKIP(server);
  test_support::ProxyServer proxy;
  NORVANE_START_OR_SKIP(proxy);

  HTTPConnection* shared = nullptr;
  for (const char* name : {"a.txt", "b.txt"}) {
    const std::string path = std::string("/") + name;
    Transfer t(server.address().c_str(), 80, path.c_str(), "", proxy.address().c_str(),
               proxy.port());
    if (shared == nullptr) shared = HTTPConnection::currentConnection();
    EXPECT_EQ(HTTPConnection::currentConnection(), shared);
    ASSERT_TRUE(RunTransfer(t));
    EXPECT_EQ(t.getStatusCode(), 200);
    EXPECT_EQ(Body(t), name[0] == 'a' ? "first" : "second");
  }
  EXPECT_EQ(HTTPConnection::liveConnections(), 1);
  EXPECT_EQ(CountLog("########## CONNECTION CREATED ##########"), 1);
  EXPECT_EQ(CountLog("proxy = " + proxy.address() + ":" + std::to_string(proxy.port())), 2);
  const std::vector<std::string> requests = proxy.Requests(2);
  ASSERT_EQ(requests.size(), 2u) << proxy.Log();
  EXPECT_EQ(requests[0], "GET http://" + server.address() + "/a.txt HTTP/1.0");
  EXPECT_EQ(requests[1], "GET http://" + server.address() + "/b.txt HTTP/1.0");
  const auto log = server.AccessLog(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].host, server.address());
}

// A transfer deleted while its exchange is under way (the engine drops a
// later packet's download to fetch the head packet again) leaves its
// response to nobody: the next transfer through the same proxy gets its own.
TEST_F(TransferTest, ADeletedTransfersResponseNeverGoesToTheNextOne) {
  test_support::TempDir root;
  root.WritePatternFile("big.bin", 24 << 20);
  root.WriteFile("b.txt", "second");
  test_support::NginxServer server(root.str());
  NORVANE_START_OR_SKIP(server);
  test_support::ProxyServer proxy;
  NORVANE_START_OR_SKIP(proxy);
  const auto state = [] {
    HTTPConnection* c = HTTPConnection::currentConnection();
    return c != nullptr ? c->getState() : -1;
  };
  const struct {
    const char* when;
    std::function<bool(Transfer&)> until;  // stepped (or waited) until this holds
  } cases[] = {
      {"as the request goes out",
       [&](Transfer& t) { return t.step() || state() == STATE_SENDING || state() == STATE_RECEIVING; }},
      {"in mid-body",
       [&](Transfer& t) { return t.step() || t.getReceivedBodyBytes() > 0; }},
      // Its response has come in; the transfer is not stepped to take it.
      {"with its response not taken", [&](Transfer&) { return state() == STATE_RECEIVED; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    {
      Transfer first(server.address().c_str(), 80, "/big.bin", "", proxy.address().c_str(),
                     proxy.port());
      ASSERT_TRUE(net_test::WaitFor([&] { return first.step() || state() >= STATE_SENDING; }));
      ASSERT_TRUE(net_test::WaitFor([&] { return c.until(first); }));
    }
    Transfer next(server.address().c_str(), 80, "/b.txt", "", proxy.address().c_str(),
                  proxy.port());
    ASSERT_TRUE(RunTransfer(next));
    EXPECT_EQ(next.getStatusCode(), 200);
    EXPECT_EQ(Body(next), "second");
  }
}

TEST_F(TransferTest, WithoutAProxyEachTransferMakesANewConnection) {
  test_support::TempDir root;
  root.WriteFile("a.txt", "a");
  test_support::NginxServer server(root.str());
  NORVANE_START_OR_SKIP(server);
  for (int i = 0; i < 3; ++i) {
    Transfer t(server.address().c_str(), 80, "/a.txt", "", "", 0);
    ASSERT_TRUE(RunTransfer(t));
    EXPECT_EQ(Body(t), "a");
  }
  EXPECT_EQ(CountLog("########## CONNECTION CREATED ##########"), 3);
  EXPECT_EQ(CountLog("no proxy"), 3);
  net_test::WaitFor([] { return HTTPConnection::liveConnections() == 1; });
  EXPECT_EQ(HTTPConnection::liveConnections(), 1);  // only the current one lives on
}

struct ResponseCase {
  const char* name;
  test_support::Script script;
  int status;
  int contentLength;
  std::string body;  // "<none>" when getBody() is null
};

TEST_F(TransferTest, ResponsesAsTheServerSentThem) {
  const std::string lfOnly = "HTTP/1.0 200 OK\nContent-Length: 3\n\nabc";
  const std::string withNul("HTTP/1.0 200 OK\r\nX: a\0b\r\n\r\nbody", 32);
  const std::string hugeHeader = "HTTP/1.0 200 OK\r\n" + std::string(300000, 'h') + "\r\n\r\nend";
  const std::string noBlank = "HTTP/1.0 200 OK\r\n\rXbody";
  const ResponseCase cases[] = {
      {"404 and an empty line", ScriptedServer::Respond("HTTP/1.0 404 Not Found\r\n\r\n"), 404, 0,
       ""},
      {"closed at once", {Action::Close()}, 0, 0, "<none>"},
      {"closed after the request", {Action::ReadRequest(), Action::Close()}, 0, 0, "<none>"},
      {"LF-only lines", ScriptedServer::Respond(lfOnly), 200, static_cast<int>(lfOnly.size()),
       lfOnly},
      {"body longer than its length",
       ScriptedServer::Respond("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n0123456789abcdef"),
       200, 10, "0123456789abcdef"},
      {"lower-case content-length",
       ScriptedServer::Respond("HTTP/1.0 200 OK\r\ncontent-length: 10\r\n\r\n01234"), 200, 5,
       "01234"},
      {"header split across reads",
       ScriptedServer::RespondInPieces(
           {"HTTP/1.0 2", "00 OK\r\nContent-Len", "gth: 4\r", "\n\r", "\nabcd"}, 40),
       200, 4, "abcd"},
      {"no status line", ScriptedServer::Respond("just some bytes"), 0, 15, "just some bytes"},
      {"NUL inside the header", ScriptedServer::Respond(withNul), 200,
       static_cast<int>(withNul.size()), withNul},
      {"huge header", ScriptedServer::Respond(hugeHeader), 200, 3, "end"},
      {"header end without a blank line", ScriptedServer::Respond(noBlank), 200,
       static_cast<int>(noBlank.size()), noBlank},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    NORVANE_START_OR_SKIP(server);
    Transfer t(server.address().c_str(), server.port(), "/r", "", "", 0);
    ASSERT_TRUE(RunTransfer(t));
    EXPECT_EQ(t.getStatusCode(), c.status);
    EXPECT_EQ(t.getContentLength(), c.contentLength);
    EXPECT_EQ(Body(t), c.body);
    EXPECT_EQ(t.getErrorText(), nullptr);
  }
}

TEST_F(TransferTest, PostCarriesTheFormBodyAndItsLength) {
  ScriptedServer server(ScriptedServer::Respond("HTTP/1.0 200 OK\r\n\r\nok"));
  NORVANE_START_OR_SKIP(server);
  Transfer t(server.address().c_str(), server.port(), "/form", "a=b", "", 0);
  ASSERT_TRUE(RunTransfer(t));
  EXPECT_EQ(Body(t), "ok");
  const std::string host = server.address() + ":" + std::to_string(server.port());
  EXPECT_EQ(server.Requests(1).at(0), "POST /form HTTP/1.0\r\nHost: " + host +
                                          "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                          "Content-Length: 3\r\n\r\na=b");
}

TEST_F(TransferTest, ProgressWhileAResponseComesIn) {
  const std::string header = "HTTP/1.0 200 OK\r\nContent-Length: 400000\r\n\r\n";
  const std::string body = test_support::PatternBytes(400000);
  const std::string all = header + body;
  // The first pause lets the transfer ask for a copy before the first chunk
  // is complete; the second holds the count at one chunk while it is read.
  ScriptedServer server({Action::ReadRequest(), Action::Send(all.substr(0, 100000)),
                         Action::Pause(300), Action::Send(all.substr(100000, 100000)),
                         Action::Pause(300), Action::Send(all.substr(200000)), Action::Close()});
  NORVANE_START_OR_SKIP(server);
  Transfer t(server.address().c_str(), server.port(), "/big", "", "", 0);
  EXPECT_EQ(t.getElapsedMs(), 1);
  EXPECT_EQ(t.getContentLength(), 0);
  // The header is read from a copy of the first chunk, before the end.
  ASSERT_TRUE(net_test::WaitFor([&] {
    t.step();
    return t.getContentLength() > 0;
  }));
  EXPECT_EQ(t.getContentLength(), 400000);
  EXPECT_EQ(t.getStatusCode(), 200);
  EXPECT_EQ(t.getReceivedBodyBytes(), 131070 - static_cast<int>(header.size()));
  EXPECT_EQ(t.getBody(), nullptr);
  ASSERT_TRUE(RunTransfer(t));
  EXPECT_EQ(t.getReceivedBodyBytes(), 400000);
  EXPECT_TRUE(Body(t) == body);
  EXPECT_GE(t.getElapsedMs(), 600);
}

TEST_F(TransferTest, FailuresFinishTheTransferWithTheirText) {
  const std::string address = test_support::RandomLoopbackAddress();
  {
    Transfer refused(address.c_str(), 1, "/", "", "", 0);
    ASSERT_TRUE(RunTransfer(refused));
    EXPECT_EQ(refused.getReceivedBodyBytes(), 0);
    EXPECT_EQ(refused.getBody(), nullptr);
    const char* error = refused.getErrorText();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(std::string(error).substr(0, 41), "E401: connection failed (socket connect) ");
    EXPECT_EQ(refused.getErrorText(), nullptr);  // handed out once
  }
  {
    const std::string path = "/" + std::string(40000, 'p');
    ScriptedServer server({Action::StaySilent()});
    NORVANE_START_OR_SKIP(server);
    Transfer tooLong(server.address().c_str(), server.port(), path.c_str(), "", "", 0);
    ASSERT_TRUE(RunTransfer(tooLong));
    EXPECT_NE(std::string(tooLong.getErrorText()).find("E106"), std::string::npos);
  }
  {
    Transfer longHost(std::string(2000, 'h').c_str(), 80, "/", "", "", 0);
    ASSERT_TRUE(RunTransfer(longHost));
    EXPECT_NE(std::string(longHost.getErrorText()).find("E105"), std::string::npos);
  }
}

// Short guards, so that a dripping server is caught within a test's time;
// the idle time-out stays long, so that only the rate guard can end a drip.
class BrokenDownloadTest : public TransferTest {
 protected:
  NetSettings settings() override {
    NetSettings s = net_test::FastSettings();
    s.lowRateWindowMs = 400;
    s.lowRateMinBytes = 1024;
    s.maxResponseBytes = 1 << 20;
    return s;
  }
};

TEST_F(BrokenDownloadTest, ABrokenBodyFinishesTheTransferWithoutABody) {
  const std::string header = "HTTP/1.0 200 OK\r\nContent-Length: 3300\r\n\r\n";
  const struct {
    const char* name;
    test_support::Script script;
    const char* error;  // its code; nullptr for a good transfer
    int receivedBody;   // the progress figure at the end
  } cases[] = {
      // Past the first chunk, so that the header was read from a copy before
      // the end: the case that used to poll for ever.
      {"reset after the first chunk", ScriptedServer::DropMidBody(400000, 300000, true), "E404",
       -1},
      {"closed after the first chunk", ScriptedServer::DropMidBody(400000, 300000, false), "E408",
       300000},
      {"closed early in the body", ScriptedServer::DropMidBody(1000, 10, false), "E408", 10},
      {"closed before the header ended",
       ScriptedServer::Respond("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n"), "E408", 0},
      {"a drip below the minimum rate", ScriptedServer::DripBody(header, 3300, 20), "E404", -1},
      {"a body past the response cap",
       {Action::ReadRequest(), Action::Send("HTTP/1.0 200 OK\r\nContent-Length: 9000000\r\n\r\n"),
        Action::SendForever()},
       "E407",
       -1},
      {"slow but above the minimum rate",
       ScriptedServer::RespondInPieces(
           {header + std::string(1100, 'a'), std::string(1100, 'b'), std::string(1100, 'c')}, 250),
       nullptr, 3300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    NORVANE_START_OR_SKIP(server);
    Transfer t(server.address().c_str(), server.port(), "/p", "", "", 0);
    // A caller that polls now and then misses the short disconnecting state
    // after a failure; this one never sees it.
    HTTPConnection* connection = HTTPConnection::currentConnection();
    ASSERT_TRUE(net_test::WaitFor([&] {
      return net_test::WaitFor([&] { return connection->getState() != STATE_DISCONNECTING; }) &&
             t.step();
    }));
    EXPECT_FALSE(t.isOffline());  // the caller's retry path, not a hang
    const char* error = t.getErrorText();
    if (c.error == nullptr) {
      EXPECT_EQ(error, nullptr);
      EXPECT_EQ(t.getBodyLength(), 3300);
    } else {
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(std::string(error).substr(0, 4), c.error) << error;
      EXPECT_EQ(t.getBody(), nullptr);
      EXPECT_EQ(t.getBodyLength(), 0);
    }
    if (c.receivedBody >= 0) {
      EXPECT_EQ(t.getReceivedBodyBytes(), c.receivedBody);
    }
    server.Stop();
  }
  EXPECT_GE(CountLog("(timeout)"), 1);  // the drip ends like the idle time-out
}

// An idle step of 30 s: whatever waits for it instead of for an event makes
// these tests take half a minute per wait.
class EventDrivenTest : public TransferTest {
 protected:
  NetSettings settings() override {
    NetSettings s = net_test::FastSettings();
    s.stepMs = 30000;
    return s;
  }
  // Steps only when the signal was raised since the last look; false when
  // the transfer needed a step that nothing signalled.
  static bool RunOnSignal(Transfer& t, WakeSignal& signal) {
    for (;;) {
      const uint64_t seen = signal.generation();
      if (t.step()) return true;
      if (!signal.waitFor(seen, 10000)) return false;
    }
  }
};

TEST_F(EventDrivenTest, TheSignalAloneDrivesEveryKindOfEnd) {
  test_support::TempDir root;
  root.WriteFile("small.txt", "small");
  root.WritePatternFile("big.bin", 3 * 1024 * 1024 + 5);
  test_support::NginxServer nginx(root.str());
  NORVANE_START_OR_SKIP(nginx);
  ScriptedServer shortBody(ScriptedServer::DropMidBody(400000, 300000, false));
  NORVANE_START_OR_SKIP(shortBody);
  const std::string refused = test_support::RandomLoopbackAddress();
  const std::string longHost(2000, 'h');
  const struct {
    const char* name;
    std::string host;
    int port;
    const char* path;
    int bodyLength;  // -1: no body
  } cases[] = {
      {"small file", nginx.address(), 80, "/small.txt", 5},
      {"file of many chunks", nginx.address(), 80, "/big.bin", 3 * 1024 * 1024 + 5},
      {"short body", shortBody.address(), shortBody.port(), "/p", -1},
      {"refused connect", refused, 1, "/", -1},
      {"host name too long", longHost, 80, "/", -1},
  };
  const auto start = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WakeSignal signal;
    {
      Transfer t(c.host.c_str(), c.port, c.path, "", "", 0);
      t.setWakeSignal(&signal);
      ASSERT_TRUE(RunOnSignal(t, signal));
      if (c.bodyLength < 0) {
        EXPECT_EQ(t.getBody(), nullptr);
      } else {
        EXPECT_EQ(t.getBodyLength(), c.bodyLength);
      }
    }  // deleting a finished transfer waits for nothing
  }
  HTTPConnection::closeCurrentConnection();
  EXPECT_TRUE(HTTPConnection::waitForConnections(30000));
  // Far below one idle step: no wait above was one.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

// The engine may make the next transfer while it still holds the last one,
// and delete that one only after the new one set up its signal: the older
// one's end must leave the connection, and the signal, to the newer one.
TEST_F(EventDrivenTest, AnOlderTransferDeletedLaterLeavesTheNewerOneItsSignal) {
  test_support::TempDir root;
  root.WriteFile("small.txt", "small");
  root.WritePatternFile("big.bin", 24 << 20);
  test_support::NginxServer nginx(root.str());
  NORVANE_START_OR_SKIP(nginx);
  const struct {
    const char* name;
    const char* olderPath;
    bool olderFinishes;  // else the newer one is made while the older is in mid-body
  } cases[] = {
      {"older finished", "/small.txt", true},
      {"older in mid-body", "/big.bin", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WakeSignal olderSignal;
    WakeSignal newerSignal;
    auto older = std::make_unique<Transfer>(nginx.address().c_str(), 80, c.olderPath, "", "", 0);
    older->setWakeSignal(&olderSignal);
    if (c.olderFinishes) {
      ASSERT_TRUE(RunOnSignal(*older, olderSignal));
      ASSERT_EQ(Body(*older), "small");
    } else {
      for (;;) {
        const uint64_t seen = olderSignal.generation();
        ASSERT_FALSE(older->step());
        if (older->getReceivedBodyBytes() > 0) break;
        ASSERT_TRUE(olderSignal.waitFor(seen, 10000));
      }
    }
    Transfer newer(nginx.address().c_str(), 80, "/small.txt", "", "", 0);
    newer.setWakeSignal(&newerSignal);
    ASSERT_FALSE(newer.step());  // its connect is under way
    older.reset();
    ASSERT_TRUE(RunOnSignal(newer, newerSignal));
    EXPECT_EQ(newer.getStatusCode(), 200);
    EXPECT_EQ(Body(newer), "small");
  }
}

TEST(TransferWithoutNetworkTest, NoConnectionFinishesAtOnce) {
  Transfer t("h.test", 80, "/", "", "", 0);
  EXPECT_EQ(t.getElapsedMs(), 1);
  EXPECT_TRUE(t.step());
  EXPECT_TRUE(t.isOffline());
  EXPECT_STREQ(t.getErrorText(), "an unspecified error occured.");
  EXPECT_EQ(t.getBody(), nullptr);
  EXPECT_EQ(t.getResponse(), nullptr);
  EXPECT_EQ(t.getStatusCode(), 0);
  EXPECT_EQ(t.getReceivedBodyBytes(), 0);
}

class ConnectWindowTest : public net_test::NetTest {
 protected:
  NetSettings settings() override {
    NetSettings s = net_test::FastSettings();
    s.connectWindowSeconds = 0;
    return s;
  }
};

TEST_F(ConnectWindowTest, ATransferNotConnectedInTimeEnds) {
  test_support::StalledListener stalled;
  NORVANE_START_OR_SKIP(stalled);
  const auto start = std::chrono::steady_clock::now();
  Transfer t(stalled.address().c_str(), stalled.port(), "/", "", "", 0);
  ASSERT_TRUE(RunTransfer(t, 5000));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(999));  // more than 0 whole seconds (ms ticks)
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_EQ(t.getBody(), nullptr);
  stalled.Stop();  // lets the waiting connect end before shutdown
}

}  // namespace
