// The connection's state machine, texts and log against scripted servers on
// loopback: each test drives a connection by hand, as Transfer does.
#include "tools/updater/net/http_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "tests/support/loopback.h"
#include "tests/support/scripted_server.h"
#include "tools/updater/net/net_test_env.h"

namespace {

using net_test::InOrder;
using net_test::WaitFor;
using test_support::Action;
using test_support::ScriptedServer;

// These tests check what a connection shows from outside: its state, its error texts, the bytes it
// hands out and the lines in logNet.txt. A connection's own worker does the socket work, so a test
// calls an operation, polls a state, counter or log line with WaitFor, and then checks the result.
// The usual order is create, connect, send, receive and destroy, where receive brings the
// connection back to idle for the next connect. An error text is handed out once, so each test
// reads it exactly where it expects it. The log and the net settings are shared by a test's
// connections, which is why some log counts are lower bounds.
constexpr const char* kRequest = "GET / HTTP/1.0\r\nHost: x\r\n\r\n";

// A port on a loopback address where nothing listens.
int ClosedPort(const std::string& address) {
  // The scan starts at a random port from 20000 to 49999 and moves up until a bind succeeds. If
  // rand() % 30000 gives 0 and port 20000 is taken, 20001 is tried next. A port that can be bound
  // has no listener, so a connect to it is refused at once instead of hanging.
  for (int port = 20000 + std::rand() % 30000;; ++port) {
    if (test_support::CanBind(address, port)) return port;
  }
}

// The helpers report through EXPECT because gtest's ASSERT macros need a function that returns
// void. Tests therefore wrap Connect in ASSERT_TRUE where the rest makes no sense without a
// connection.
class ConnectionTest : public net_test::NetTest {
 protected:
  // Waits until the worker has made its first step, so that state texts read afterwards are
  // settled and can be compared literally. The caller must pass the result to destroyConnection,
  // unless the module's shutdown ends it.
  HTTPConnection* Make(const std::string& host, int port, const char* via = "", int viaPort = 0) {
    HTTPConnection* c = HTTPConnection::createConnection(host.c_str(), port, via, viaPort);
    EXPECT_NE(c, nullptr);
    EXPECT_TRUE(WaitFor([&] { return c->hasStepped(); }));
    return c;
  }
  // Connecting happens on the worker, so this polls for the state rather than trusting the return
  // of connect(). An error from a failed connect stays pending for the caller to read.
  bool Connect(HTTPConnection* c) {
    c->connect();
    return WaitFor([&] { return c->getState() == STATE_CONNECTED; });
  }
  // Sends the request and waits until the exchange is over (received, or
  // failed back to idle); returns the response, or "<none>".
  std::string Exchange(HTTPConnection* c, const std::string& request = kRequest) {
    c->send(request.data(), static_cast<int>(request.size()));
    WaitFor([&] {
      const int s = c->getState();
      return s == STATE_RECEIVED || (s == STATE_ONLINE && c->internalState() == 4);
    });
    // The pending error is left unread here, so that SettledError can still fetch it.
    if (c->getState() != STATE_RECEIVED) return "<none>";
    MallocBuffer data;
    int length = -1;
    c->receive(&data, &length);
    if (data == nullptr) return "<null>";
    // The length leaves out the terminating NUL: a 21-byte response has its NUL at index 21.
    EXPECT_EQ(data.get()[length], '\0');
    return std::string(data.get(), static_cast<size_t>(length));
  }
  // The pending error after the exchange has settled back to idle.
  std::string SettledError(HTTPConnection* c) {
    EXPECT_TRUE(WaitFor([&] { return c->getState() == STATE_ONLINE; }));
    const char* e = c->getError();
    return e ? e : "<none>";
  }
};

// Uses plain TEST without the fixture, since it needs the module in its state before startup. The
// log is opened in the working directory, hence the change to a temporary one.
TEST(NetModuleTest, StartupShutdownAndTheLogFile) {
  test_support::TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const auto log = dir.path() / "logNet.txt";

  // Without a started module no connection is made, and neither this call nor the ones below may
  // create the log file.
  EXPECT_EQ(HTTPConnection::createConnection("h", 80, "", 0), nullptr);
  HTTPConnection::shutdown();  // not started: nothing to stop, no log to close
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_FALSE(HTTPConnection::isStartedUp());

  HTTPConnection::startup();
  EXPECT_TRUE(HTTPConnection::isStartedUp());
  // A second startup is refused with E901 but leaves the module running, and startups are not
  // counted: the single shutdown below ends it.
  HTTPConnection::startup();
  HTTPConnection::shutdown();
  EXPECT_FALSE(HTTPConnection::isStartedUp());

  const std::string text = test_support::ReadFileBytes(log);
  // Group 1 is the hexadecimal id and group 2 the text. The clock value differs from run to run,
  // so it is matched but not compared, and it may be negative.
  const std::regex line(R"(\(([0-9a-f]+)\) (.*) \(clock:-?[0-9]+\))");
  std::vector<std::string> texts;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    // Lines written by the module itself and not by a connection carry the id 0.
    EXPECT_EQ(m[1], "0");
    texts.push_back(m[2]);
  }
  // isStartedUp is called three times but logs one line, because the log is closed during the
  // first and the last call.
  EXPECT_EQ(texts,
            (std::vector<std::string>{
                "============================== LOGFILE OPENED ==============================",
                ">HTTPConnection::startup",
                "::WSAStartup",
                ">HTTPConnection::isStartedUp",
                "started up",
                ">HTTPConnection::startup",
                "E901: already started up",
                ">HTTPConnection::shutdown",
                "::WSACleanup",
                "============================== LOGFILE CLOSED ==============================",
            }));
  // getline accepts a last line without a newline, so the loop above would not notice if it were
  // missing.
  EXPECT_EQ(text.back(), '\n');

  // A later run truncates the file.
  HTTPConnection::startup();
  HTTPConnection::shutdown();
  // This run starts the module once and so logs no E901 of its own; finding one would mean that
  // the old lines were kept.
  EXPECT_EQ(test_support::ReadFileBytes(log).find("E901"), std::string::npos);
  std::filesystem::current_path(previous);
}

TEST_F(ConnectionTest, ServerTextAndFirstStep) {
  // A proxy that names the same host and port as the server counts as no proxy. Both must match,
  // so h.test:8080 is a proxy for h.test:80, and the host is compared with case, so H.test:80 is
  // one as well.
  const struct {
    const char* via;
    int viaPort;
    const char* text;
  } cases[] = {
      {"", 0, "Game-Server: h.test:80   no Proxy-Server"},
      {"h.test", 80, "Game-Server: h.test:80   no Proxy-Server"},
      {"p.test", 3128, "Game-Server: h.test:80   Proxy-Server: p.test:3128"},
      {"h.test", 8080, "Game-Server: h.test:80   Proxy-Server: h.test:8080"},
      {"H.test", 80, "Game-Server: h.test:80   Proxy-Server: H.test:80"},
  };
  for (const auto& c : cases) {
    HTTPConnection* conn = Make("h.test", 80, c.via, c.viaPort);
    EXPECT_STREQ(conn->getServerText(), c.text);
    // A fresh connection is idle (state 1, internal state 4) and its last active internal state is
    // still 0. After the first connect attempt that figure becomes 5 and stays, as the failure
    // texts of other tests show.
    EXPECT_STREQ(conn->getStateText(),
                 "State:1, IntSt.(+LastAIntSt.):4(0), ConnSt.:1002 / ESock.:0");
    HTTPConnection::destroyConnection(conn);
  }
}

TEST_F(ConnectionTest, RefusedOperationsLeaveTheStateAndHandOutTheErrorOnce) {
  HTTPConnection* c = Make("h.test", 80);
  // The same state text is expected after each refused call, which proves that a refusal neither
  // moves the state nor leaves a socket error behind.
  const std::string states = " (State:1, IntSt.(+LastAIntSt.):4(0), ConnSt.:1002 / ESock.:0)";

  c->send("x", 1);
  EXPECT_EQ(std::string(c->getError()), "E103: cannot send in this state (function call)" + states);
  EXPECT_EQ(c->getError(), nullptr);

  // Whatever the buffer held before is let go.
  MallocBuffer data(static_cast<char*>(std::malloc(8)));
  int length = 7;
  c->receive(&data, &length);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(std::string(c->getError()),
            "E104: cannot receive in this state (function call)" + states);

  // An idle worker cannot change the answer of a second try: no wait, no
  // "retry" line.
  c->disconnect();
  EXPECT_EQ(std::string(c->getError()),
            "E102: cannot disconnect in this state (function call)" + states);

  // Outside a receive a cancel has no effect. If the flag stuck, a later caller would see a
  // cancelled receive that never took place.
  c->cancelReceive();
  EXPECT_FALSE(c->isReceiveCancelled());
  EXPECT_EQ(c->getReceivedBytes(), 0);
  EXPECT_FALSE(c->requestSnapshot());
  EXPECT_EQ(c->getState(), STATE_ONLINE);
  EXPECT_EQ(c->internalState(), INTERNALSTATE_ONLINE);
  EXPECT_EQ(CountLog(">HTTPConnection::disconnect"), 1);
  EXPECT_EQ(CountLog("retry"), 0);
  HTTPConnection::destroyConnection(c);
}

TEST_F(ConnectionTest, SendAndConnectWhileConnectingAreRefused) {
  test_support::StalledListener stalled;
  NORVANE_START_OR_SKIP(stalled);
  HTTPConnection* c = Make(stalled.address(), stalled.port());
  c->connect();
  // Waits for the log line and not for the state: once ::connect is logged the worker has taken up
  // the request, and the internal states 5(5) expected below are in place.
  ASSERT_TRUE(WaitFor([&] { return CountLog("::connect") == 1; }));
  EXPECT_EQ(c->getState(), STATE_CONNECTING);

  c->send("x", 1);
  EXPECT_EQ(std::string(c->getError()),
            "E103: cannot send in this state (function call) (State:2, "
            "IntSt.(+LastAIntSt.):5(5), ConnSt.:1002 / ESock.:0)");
  EXPECT_EQ(c->getError(), nullptr);
  // This error has to be read before the listener stops, or it would still be pending when
  // SettledError looks for E401.
  c->connect();
  EXPECT_NE(std::string(c->getError()).find("E101: cannot connect in this state (function call)"),
            std::string::npos);

  // Once the listener is gone the waiting connect is refused.
  stalled.Stop();
  // The first 40 characters are exactly the message without its state texts. The socket error in
  // those is left open, since it depends on how the waiting connect ends.
  EXPECT_EQ(SettledError(c).substr(0, 40), "E401: connection failed (socket connect)");
  HTTPConnection::destroyConnection(c);
}

// The text before " => " shows the state in which the connect failed (2, internal 5), the one
// after it the idle state it fell back to (1, internal 4). The last active internal state and the
// socket error survive the fall back.
TEST_F(ConnectionTest, ConnectFailuresCarryBothStateTexts) {
  const std::string address = test_support::RandomLoopbackAddress();
  const struct {
    std::string host;
    int port;
    std::string error;
  } cases[] = {
      {address, ClosedPort(address),
       "E401: connection failed (socket connect) (State:2, IntSt.(+LastAIntSt.):5(5), "
       "ConnSt.:1002 / ESock.:111) => (State:1, IntSt.(+LastAIntSt.):4(5), ConnSt.:1002 / "
       "ESock.:111)"},
      // Malformed, so the resolver refuses it without asking a name server.
      {"no..such..host", 80,
       "E402: connection failed (socket gethostbyname) (State:2, IntSt.(+LastAIntSt.):5(5), "
       "ConnSt.:1002 / ESock.:113) => (State:1, IntSt.(+LastAIntSt.):4(5), ConnSt.:1002 / "
       "ESock.:113)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.host);
    HTTPConnection* c = Make(k.host, k.port);
    c->connect();
    // SettledError directly after connect() relies on connect() itself leaving STATE_ONLINE. If
    // the worker did that later, the wait could end before the attempt had begun.
    EXPECT_EQ(SettledError(c), k.error);
    EXPECT_EQ(c->getError(), nullptr);
    // The connection stays usable: the next connect is accepted (it may
    // already have failed again, but it is not refused).
    c->connect();
    const char* again = c->getError();
    EXPECT_TRUE(again == nullptr || std::strncmp(again, "E101", 4) != 0) << again;
    HTTPConnection::destroyConnection(c);
  }
  // Each failure logs its message and then the state it fell back to.
  EXPECT_GE(CountLog("[E]setE.:"), 2);
  EXPECT_GE(CountLog("[E]addESt.:"), 2);
}

TEST_F(ConnectionTest, OneExchangeAndItsLogLines) {
  const std::string response = "HTTP/1.0 200 OK\r\n\r\nhi";
  ScriptedServer server(ScriptedServer::Respond(response));
  NORVANE_START_OR_SKIP(server);
  HTTPConnection* c = Make(server.address(), server.port());
  ASSERT_TRUE(Connect(c));
  EXPECT_FALSE(c->proxyInUse());
  EXPECT_EQ(Exchange(c), response);
  // Collecting the response is what takes the connection from received back to idle.
  EXPECT_EQ(c->getState(), STATE_ONLINE);
  EXPECT_EQ(c->getError(), nullptr);
  EXPECT_EQ(server.Requests(1).at(0), kRequest);
  HTTPConnection::destroyConnection(c);
  // Destroying does not wait for the worker. The log's last expected line is written when the
  // connection really ends, so the log is read after the live count has dropped to 0.
  ASSERT_TRUE(WaitFor([&] { return HTTPConnection::liveConnections() == 0; }));

  const std::string via = server.address() + ":" + std::to_string(server.port());
  // The sequence also fixes that the worker closes the socket before the caller collects the
  // response. The figures follow from the texts above: kRequest has 16 + 9 + 2 = 27 bytes, the
  // response 19 of header and 2 of body, and the +1 is the terminating NUL.
  EXPECT_TRUE(InOrder(LogTexts(), {">#HTTPConnection::createConnection",
                                   ">HTTPConnection::HTTPConnection",
                                   "########## CONNECTION CREATED ##########",
                                   "connection newed",
                                   "CreateThread",
                                   ">HTTPConnection::connect",
                                   "+++++ INTERNALSTATE_ONLINE_TOCONNECT +++++",
                                   "connectvia = " + via,
                                   "::gethostbyname",
                                   "::socket",
                                   "::connect",
                                   "no proxy",
                                   "::ioctlsocket",
                                   "OK",
                                   "----- DONE -----",
                                   ">HTTPConnection::send",
                                   "+++++ INTERNALSTATE_ONLINE_TOSEND +++++",
                                   "sendData",
                                   "<HTTPConnection::sendData",
                                   "result(sent): 27",
                                   "----- DONE -----",
                                   "+++++ INTERNALSTATE_ONLINE_TORECEIVE +++++",
                                   "result(selected): 1",
                                   "receiveData",
                                   "<HTTPConnection::receiveData",
                                   "(received total: 21+1)",
                                   "----- DONE -----",
                                   "+++++ INTERNALSTATE_ONLINE_TODISCONNECT +++++",
                                   "::closesocket",
                                   "----- DONE -----",
                                   ">HTTPConnection::receive",
                                   ">#HTTPConnection::destroyConnection",
                                   ">HTTPConnection::~HTTPConnection",
                                   "########## CONNECTION DESTROYED ##########"}));
}

TEST_F(ConnectionTest, ResponsesAroundTheChunkSize) {
  // A chunk holds 131070 bytes. The sizes cover an empty response, a part of a chunk, one byte
  // less than a chunk, exactly one, one byte more, and three chunks with a rest of 5 (393215
  // bytes). At exactly 131070 the end of the stream meets an empty new chunk, which must not add
  // anything.
  for (size_t size : {size_t{0}, size_t{1}, size_t{131069}, size_t{131070}, size_t{131071},
                      size_t{3 * 131070 + 5}}) {
    SCOPED_TRACE(size);
    ScriptedServer server({Action::ReadRequest(), Action::SendPattern(size), Action::Close()});
    NORVANE_START_OR_SKIP(server);
    HTTPConnection* c = Make(server.address(), server.port());
    ASSERT_TRUE(Connect(c));
    const std::string got = Exchange(c);
    EXPECT_EQ(got.size(), size);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch, here
    // up to several hundred thousand bytes.
    EXPECT_TRUE(got == test_support::PatternBytes(size));
    // The log gathers the lines of all sizes, but each size is different and the searched text
    // includes the words before the number, so 1 does not match 131071.
    EXPECT_EQ(CountLog("(received total: " + std::to_string(size) + "+1)"), 1);
    HTTPConnection::destroyConnection(c);
  }
}

TEST_F(ConnectionTest, CancelledReceiveDeliversEveryByteSoFar) {
  const size_t size = 131070 + 5000;  // one full chunk and a part of the next
  ScriptedServer server({Action::ReadRequest(), Action::SendPattern(size), Action::StaySilent()});
  NORVANE_START_OR_SKIP(server);
  HTTPConnection* c = Make(server.address(), server.port());
  ASSERT_TRUE(Connect(c));
  c->send(kRequest, static_cast<int>(std::strlen(kRequest)));
  // The cancel flag is cleared when a receive begins, so a cancel sent too early would be lost. A
  // count of 131070 proves that the receive is running and its first chunk complete.
  ASSERT_TRUE(WaitFor([&] { return c->getReceivedBytes() == 131070; }));
  // The request is accepted, but a copy is made when a chunk is completed. The 5000 bytes that
  // follow never fill one, and the pending request must not disturb the cancelled receive.
  EXPECT_TRUE(c->requestSnapshot());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the rest arrives
  c->cancelReceive();
  EXPECT_TRUE(c->isReceiveCancelled());
  ASSERT_TRUE(WaitFor([&] { return c->getState() == STATE_RECEIVED; }));
  // Before the cancel the count stood at the completed chunk, 131070. Ending the receive adds the
  // 5000 bytes of the unfinished one, which gives 136070.
  EXPECT_EQ(c->getReceivedBytes(), static_cast<int>(size));
  MallocBuffer data;
  int length = 0;
  c->receive(&data, &length);
  ASSERT_EQ(length, static_cast<int>(size));
  EXPECT_TRUE(std::string(data.get(), size) == test_support::PatternBytes(size));
  EXPECT_EQ(c->getError(), nullptr);
  HTTPConnection::destroyConnection(c);
}

TEST_F(ConnectionTest, SnapshotHoldsTheCompletedChunks) {
  const std::string bytes = test_support::PatternBytes(2 * 131070);
  // The first two sends make up one chunk, 65535 + 65535 = 131070 bytes. The pause between them
  // leaves time to place the request before the chunk is complete, and the second pause leaves
  // time to fetch the copy before the next chunk completes.
  ScriptedServer server({Action::ReadRequest(), Action::Send(bytes.substr(0, 65535)),
                         Action::Pause(300), Action::Send(bytes.substr(65535, 65535)),
                         Action::Pause(300), Action::Send(bytes.substr(131070)), Action::Close()});
  NORVANE_START_OR_SKIP(server);
  HTTPConnection* c = Make(server.address(), server.port());
  ASSERT_TRUE(Connect(c));
  c->send(kRequest, static_cast<int>(std::strlen(kRequest)));
  ASSERT_TRUE(WaitFor([&] { return c->getState() == STATE_RECEIVING; }));
  // A request made before the receive loop starts is dropped by it, so ask
  // again until a copy arrives, as Transfer does.
  MallocBuffer copy;
  int size = 0;
  ASSERT_TRUE(WaitFor([&] {
    c->requestSnapshot();
    return c->takeSnapshot(&copy, &size);
  }));
  EXPECT_EQ(size, 131070);
  EXPECT_TRUE(std::string(copy.get(), 131070) == test_support::PatternBytes(131070));
  copy.reset();
  // A copy is handed out once. The check runs straight after the first take, while the server
  // still pauses, so the second chunk cannot have produced another copy yet.
  EXPECT_FALSE(c->takeSnapshot(&copy, &size));
  ASSERT_TRUE(WaitFor([&] { return c->getState() == STATE_RECEIVED; }));
  EXPECT_EQ(c->getReceivedBytes(), 2 * 131070);
  HTTPConnection::destroyConnection(c);
}

// The same helpers, with time-outs and a size limit low enough for a test to run into them.
class ShortTimeoutTest : public ConnectionTest {
 protected:
  NetSettings settings() override {
    NetSettings s = net_test::FastSettings();
    s.responseTimeoutMs = 300;
    // Counted from the last byte that arrived, not from the start of the receive, so a server that
    // keeps sending is not cut off by it.
    s.receiveIdleTimeoutMs = 300;
    // 1048576 bytes, which is 8 chunks (1048560 bytes) and 16 more. The endless response therefore
    // fails in its ninth chunk, as soon as more than those 16 bytes have come in.
    s.maxResponseBytes = 1 << 20;
    return s;
  }
};

TEST_F(ShortTimeoutTest, FailedReceivesEndTheExchangeWithAnError) {
  // A server that sends nothing ends in E406, while silence after the first bytes is a failed
  // receive, E404, with the same code -5; the "(timeout)" line belongs to the latter. The reset
  // comes after 50 ms, well inside the 300 ms idle limit, so it is not mistaken for a time-out.
  // Each failure passes through state 7, where the second state text is taken, before the
  // connection is idle again.
  const struct {
    const char* name;
    test_support::Script script;
    std::string error;
    const char* logged;
  } cases[] = {
      {"silent server",
       {Action::ReadRequest(), Action::StaySilent()},
       "E406: receiving failed (timeout) (State:5, IntSt.(+LastAIntSt.):8(8), ConnSt.:1002 / "
       "ESock.:-5) => (State:7, IntSt.(+LastAIntSt.):9(8), ConnSt.:1002 / ESock.:-5)",
       nullptr},
      {"silent after some bytes",
       {Action::ReadRequest(), Action::Send("HTTP/1.0 200 OK\r\n"), Action::StaySilent()},
       "E404: receiving failed (receive data) (State:5, IntSt.(+LastAIntSt.):8(8), ConnSt.:1002 "
       "/ ESock.:-5) => (State:7, IntSt.(+LastAIntSt.):9(8), ConnSt.:1002 / ESock.:-5)",
       "(timeout)"},
      {"reset in mid-response",
       {Action::ReadRequest(), Action::SendPattern(1000), Action::Pause(50), Action::Reset()},
       "E404: receiving failed (receive data) (State:5, IntSt.(+LastAIntSt.):8(8), ConnSt.:1002 "
       "/ ESock.:104) => (State:7, IntSt.(+LastAIntSt.):9(8), ConnSt.:1002 / ESock.:104)",
       "(bad error)"},
      {"endless response",
       {Action::ReadRequest(), Action::SendForever()},
       "E407: receiving failed (response too large) (State:5, IntSt.(+LastAIntSt.):8(8), "
       "ConnSt.:1002 / ESock.:-6) => (State:7, IntSt.(+LastAIntSt.):9(8), ConnSt.:1002 / "
       "ESock.:-6)",
       "(too large)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedServer server(k.script);
    NORVANE_START_OR_SKIP(server);
    HTTPConnection* c = Make(server.address(), server.port());
    ASSERT_TRUE(Connect(c));
    EXPECT_EQ(Exchange(c), "<none>");
    // Exchange has left the error pending, so this is its first and only reading; the next call
    // must return null.
    EXPECT_EQ(SettledError(c), k.error);
    EXPECT_EQ(c->getError(), nullptr);
    if (k.logged) {
      EXPECT_GE(CountLog(k.logged), 1);
    }
    // Still usable afterwards.
    c->connect();
    EXPECT_EQ(c->getError(), nullptr);
    HTTPConnection::destroyConnection(c);
    server.Stop();
  }
}

TEST_F(ConnectionTest, HeadersAndTheirLimits) {
  ScriptedServer proxy({Action::StaySilent()});
  NORVANE_START_OR_SKIP(proxy);
  HTTPConnection* direct = Make(proxy.address(), proxy.port());
  HTTPConnection* viaProxy = Make("example.test", 8080, proxy.address().c_str(), proxy.port());
  HTTPConnection* port80 = Make("example.test", 80, proxy.address().c_str(), proxy.port());
  ASSERT_TRUE(Connect(direct));
  ASSERT_TRUE(Connect(viaProxy));
  ASSERT_TRUE(Connect(port80));
  EXPECT_TRUE(viaProxy->proxyInUse());
  // Two of the three connections go through the proxy. The direct one reaches the same server, but
  // as its game server, and does not log this line.
  EXPECT_EQ(CountLog("proxy = " + proxy.address() + ":" + std::to_string(proxy.port())), 2);

  const std::string hostPort = proxy.address() + ":" + std::to_string(proxy.port());
  // A direct request names just the path, a request through a proxy the whole URL. The port
  // appears in the URL and in Host unless it is 80.
  EXPECT_STREQ(direct->buildGetHeader("/a/b.txt"),
               ("GET /a/b.txt HTTP/1.0\r\nHost: " + hostPort + "\r\n\r\n").c_str());
  EXPECT_STREQ(viaProxy->buildGetHeader("/a/b.txt"),
               "GET http://example.test:8080/a/b.txt HTTP/1.0\r\nHost: example.test:8080\r\n\r\n");
  EXPECT_STREQ(port80->buildGetHeader("/x"),
               "GET http://example.test/x HTTP/1.0\r\nHost: example.test\r\n\r\n");
  EXPECT_STREQ(port80->buildPostHeader("/f", "a=b"),
               "POST http://example.test/f HTTP/1.0\r\nHost: example.test\r\n"
               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=b");

  // The request buffer holds 32767 bytes and a NUL.
  const size_t base = std::strlen(direct->buildGetHeader(""));
  const std::string fits(HTTPConnection::kRequestCapacity - 1 - base, 'p');
  ASSERT_NE(direct->buildGetHeader(fits.c_str()), nullptr);
  EXPECT_EQ(std::strlen(direct->buildGetHeader(fits.c_str())),
            HTTPConnection::kRequestCapacity - 1);
  EXPECT_EQ(direct->getError(), nullptr);
  EXPECT_EQ(direct->buildGetHeader((fits + "p").c_str()), nullptr);
  EXPECT_NE(std::string(direct->getError()).find("E106: cannot build request (request too long)"),
            std::string::npos);
  // The body counts towards the same capacity: 40000 bytes exceed it whatever the header's length.
  EXPECT_EQ(port80->buildPostHeader("/", std::string(40000, 'f').c_str()), nullptr);
  EXPECT_NE(port80->getError(), nullptr);

  for (HTTPConnection* c : {direct, viaProxy, port80}) HTTPConnection::destroyConnection(c);

  // Host names must fit 1023 characters.
  HTTPConnection* longHost = Make(std::string(1024, 'h'), 80);
  longHost->connect();
  EXPECT_EQ(std::string(longHost->getError()),
            "E105: cannot connect (host name too long) (State:1, IntSt.(+LastAIntSt.):4(0), "
            "ConnSt.:1002 / ESock.:0)");
  EXPECT_EQ(longHost->getState(), STATE_ONLINE);
  HTTPConnection* longVia = Make("h", 80, std::string(5000, 'v').c_str(), 3128);
  longVia->connect();
  EXPECT_NE(longVia->getError(), nullptr);
  HTTPConnection::destroyConnection(longHost);
  HTTPConnection::destroyConnection(longVia);
}

TEST_F(ConnectionTest, DisconnectWhenConnectedAndDestroyInMidExchange) {
  ScriptedServer server({Action::ReadRequest(), Action::StaySilent()});
  NORVANE_START_OR_SKIP(server);
  HTTPConnection* c = Make(server.address(), server.port());
  ASSERT_TRUE(Connect(c));
  c->disconnect();
  EXPECT_EQ(c->getError(), nullptr);
  ASSERT_TRUE(WaitFor([&] { return c->getState() == STATE_ONLINE; }));
  // Asked while the worker is still connecting, the disconnect waits for the
  // connect to end and is then accepted.
  c->connect();
  c->disconnect();
  EXPECT_EQ(c->getError(), nullptr);
  ASSERT_TRUE(WaitFor([&] { return c->getState() == STATE_ONLINE; }));
  ASSERT_TRUE(Connect(c));
  c->send(kRequest, static_cast<int>(std::strlen(kRequest)));
  // The first connection closed without a request; the second one sent it.
  ASSERT_TRUE(WaitFor([&] {
    const auto requests = server.Requests();
    return std::find(requests.begin(), requests.end(), kRequest) != requests.end();
  }));
  // The server never answers, so the live count below can drop to 0 only if the worker gives up
  // its wait for the response.
  HTTPConnection::destroyConnection(c);
  ASSERT_TRUE(WaitFor([&] { return HTTPConnection::liveConnections() == 0; }));
}

// Manages the working directory, the settings and the startup itself, because it has to call
// shutdown in the middle and look at the log afterwards.
TEST(NetShutdownTest, ShutdownReturnsAfterEveryWorkerEnded) {
  test_support::TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  setNetSettings(net_test::FastSettings());
  ScriptedServer silent({Action::ReadRequest(), Action::StaySilent()});
  ScriptedServer partial(
      {Action::ReadRequest(), Action::SendPattern(200000), Action::StaySilent()});
  NORVANE_START_OR_SKIP(silent);
  NORVANE_START_OR_SKIP(partial);
  HTTPConnection::startup();
  // One connection for each place where shutdown may find a worker: idle, waiting for the first
  // byte of a response, and in the middle of receiving one.
  HTTPConnection* idle = HTTPConnection::createConnection("idle.test", 80, "", 0);
  HTTPConnection* waiting =
      HTTPConnection::createConnection(silent.address().c_str(), silent.port(), "", 0);
  HTTPConnection* receiving =
      HTTPConnection::createConnection(partial.address().c_str(), partial.port(), "", 0);
  ASSERT_TRUE(idle && waiting && receiving);
  for (HTTPConnection* c : {waiting, receiving}) {
    c->connect();
    ASSERT_TRUE(WaitFor([&] { return c->getState() == STATE_CONNECTED; }));
    c->send(kRequest, static_cast<int>(std::strlen(kRequest)));
  }
  // Of the 200000 bytes one chunk is counted; the other 68930 belong to an unfinished chunk. The
  // worker is then surely inside its receive loop when shutdown comes.
  ASSERT_TRUE(WaitFor([&] { return receiving->getReceivedBytes() == 131070; }));
  EXPECT_EQ(HTTPConnection::liveConnections(), 3);

  const auto start = std::chrono::steady_clock::now();
  // The connections are not destroyed first: shutdown ends them and waits for their workers, so
  // the three pointers must not be used after this line.
  HTTPConnection::shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(HTTPConnection::liveConnections(), 0);
  const std::string log = test_support::ReadFileBytes(dir.path() / "logNet.txt");
  size_t destroyed = 0;
  // Each search starts one character past the last match's beginning, so no line is counted twice.
  for (size_t at = 0; (at = log.find("CONNECTION DESTROYED", at)) != std::string::npos; ++at) {
    ++destroyed;
  }
  EXPECT_EQ(destroyed, 3u);
  // The last worker must have written its final line before the log is closed, or that line would
  // be lost.
  EXPECT_LT(log.rfind("CONNECTION DESTROYED"), log.find("LOGFILE CLOSED"));
  // Settings are global, so the defaults are put back for the tests that run later in this
  // process.
  setNetSettings(NetSettings());
  std::filesystem::current_path(previous);
}

}  // namespace
