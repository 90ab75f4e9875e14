// The fixtures themselves: each really serves, proxies or misbehaves, and
// leaves nothing running after it stops.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "tests/support/delay_proxy.h"
#include "tests/support/loopback.h"
#include "tests/support/nginx_server.h"
#include "tests/support/proxy_server.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace test_support {
namespace {

// Signal 0 delivers nothing and just checks that the process exists. The pid > 0 test matters
// because 0 and negative values address groups of processes. An exited child that has not been
// reaped still counts as alive, so the checks after Stop also require reaping.
bool ProcessAlive(int pid) { return pid > 0 && kill(pid, 0) == 0; }

TEST(NginxServerTest, ServesRootAndLogsRequestLineAndHost) {
  TempDir root;
  root.WriteFile("a/b.txt", "hello");
  NginxServer server(root.str());
  NORVANE_START_OR_SKIP(server);
  EXPECT_EQ(server.port(), 80);
  EXPECT_EQ(server.address().rfind("127.", 0), 0u);

  const std::string response = Exchange(server.address(), server.port(),
                                        "GET /a/b.txt HTTP/1.0\r\nHost: example.test\r\n\r\n");
  // nginx states its own protocol version in the status line, hence 1.1 in reply to a 1.0 request.
  EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
  EXPECT_EQ(response.substr(response.size() - 5), "hello");
  // Sent without a Host header, which HTTP/1.0 permits; this produces the "-" checked in the
  // second log entry.
  Exchange(server.address(), server.port(), "GET /missing HTTP/1.0\r\n\r\n");

  const std::vector<AccessEntry> log = server.AccessLog(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].request, "GET /a/b.txt HTTP/1.0");
  EXPECT_EQ(log[0].host, "example.test");
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[0].bytes, 5);
  EXPECT_EQ(log[1].host, "-");
  EXPECT_EQ(log[1].status, 404);

  // Fetched before Stop, so the check does not depend on what pid() returns for a stopped server.
  const int pid = server.pid();
  server.Stop();
  EXPECT_FALSE(ProcessAlive(pid));
  EXPECT_FALSE(WaitForListening(server.address(), server.port(), 50));
}

TEST(NginxServerTest, OtherPortAndTwoServersSideBySide) {
  TempDir root;
  root.WriteFile("x", "1");
  // Both can use port 8080 because they listen on different loopback addresses.
  NginxServer a(root.str(), 8080), b(root.str(), 8080);
  NORVANE_START_OR_SKIP(a);
  NORVANE_START_OR_SKIP(b);
  EXPECT_NE(a.address(), b.address());
  EXPECT_EQ(a.hostPort(), a.address() + ":8080");
  EXPECT_NE(Exchange(b.address(), 8080, "GET /x HTTP/1.0\r\n\r\n").find("200 OK"),
            std::string::npos);
}

// A fresh connection's response starts two round trips after the connect
// (handshake, request) and a body larger than the first window takes more.
TEST(DelayProxyTest, DelaysByRoundTripsAndRelaysEveryByte) {
  TempDir root;
  root.WritePatternFile("big", 1 << 20);
  NginxServer server(root.str());
  NORVANE_START_OR_SKIP(server);
  DelayProxy link(server.address(), server.port(), {20});
  NORVANE_START_OR_SKIP(link);
  const auto start = std::chrono::steady_clock::now();
  const std::string response = Exchange(link.address(), link.port(), "GET /big HTTP/1.0\r\n\r\n");
  // The bound below is 60 + 240 + 20 = 320 ms. Six rounds carry 14600 x 63 = 919800 bytes, short
  // of the 1048576 needed; the seventh raises the total to 1854200. Seven rounds have six gaps of
  // one 40 ms round trip.
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_GE(response.size(), size_t{1} << 20);
  // Compares from the end, as the header's length is not known; the size assertion before it keeps
  // the subtraction from wrapping.
  EXPECT_EQ(response.substr(response.size() - (1 << 20)), PatternBytes(1 << 20));
  // The request reaches the server after 60 ms; 14600 bytes doubling per
  // round trip need 7 rounds for 1 MiB, the last arriving 20 ms after it left.
  EXPECT_GE(took, std::chrono::milliseconds(60 + 6 * 40 + 20));
  EXPECT_EQ(link.connections(), 1);
}

TEST(ProxyServerTest, ForwardsAbsoluteFormAndLogsIt) {
  TempDir root;
  root.WriteFile("p.txt", "through");
  NginxServer server(root.str());
  NORVANE_START_OR_SKIP(server);
  ProxyServer proxy;
  NORVANE_START_OR_SKIP(proxy);

  // No port is needed in the URL because the server uses the default 80. The same string is
  // compared with the proxy's log later, so the line must be logged unaltered.
  const std::string line = "GET http://" + server.address() + "/p.txt HTTP/1.0";
  const std::string response =
      Exchange(proxy.address(), proxy.port(), line + "\r\nHost: " + server.address() + "\r\n\r\n");
  EXPECT_NE(response.find("200 OK"), std::string::npos) << response;
  EXPECT_EQ(response.substr(response.size() - 7), "through");
  const std::vector<std::string> requests = proxy.Requests(1);
  ASSERT_EQ(requests.size(), 1u) << proxy.Log();
  EXPECT_EQ(requests[0], line);
  // Shows that the request reached nginx and that the proxy did not answer it by itself.
  ASSERT_EQ(server.AccessLog(1).size(), 1u);

  const int pid = proxy.pid();
  proxy.Stop();
  EXPECT_FALSE(ProcessAlive(pid));
}

TEST(ScriptedServerTest, PlaysScriptsAndRecordsRequests) {
  // The split falls inside the name Content-Length, so a client that parses just the first piece
  // sees a broken header. Here the joined bytes must equal the two pieces exactly.
  ScriptedServer split(
      ScriptedServer::RespondInPieces({"HTTP/1.0 200 OK\r\nCon", "tent-Length: 0\r\n\r\n"}, 30));
  NORVANE_START_OR_SKIP(split);
  EXPECT_EQ(Exchange(split.address(), split.port(), "GET / HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(split.Requests(1).at(0), "GET / HTTP/1.0\r\n\r\n");

  // The script has no read step, so "x" is still unread when the close begins; the close action
  // drains it, and the client sees an orderly end with no data.
  ScriptedServer closer({Action::Close()});
  NORVANE_START_OR_SKIP(closer);
  EXPECT_EQ(Exchange(closer.address(), closer.port(), "x"), "");
  EXPECT_EQ(closer.connections(), 1);

  // The response is sent as it stands, so it needs no status line.
  ScriptedServer post(ScriptedServer::Respond("ok"));
  NORVANE_START_OR_SKIP(post);
  EXPECT_EQ(
      Exchange(post.address(), post.port(), "POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc"),
      "ok");
  // The body is part of the record: reading went on past the blank line until the 3 announced
  // bytes were in.
  EXPECT_EQ(post.Requests(1).at(0), "POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc");
}

TEST(ScriptedServerTest, StopEndsSilentAndEndlessConnections) {
  // Neither script in this test finishes on its own: one sends nothing and the other sends without
  // end until the peer leaves or Stop is called.
  ScriptedServer silent({Action::StaySilent()});
  NORVANE_START_OR_SKIP(silent);
  EXPECT_EQ(Exchange(silent.address(), silent.port(), "GET / HTTP/1.0\r\n\r\n", 100), "");
  ScriptedServer endless({Action::SendForever()});
  NORVANE_START_OR_SKIP(endless);
  EXPECT_GT(Exchange(endless.address(), endless.port(), "", 100).size(), 0u);
  // Stop joins the connection threads, so one that missed the stop flag would show up as a hang
  // here, not as a failed expectation.
  silent.Stop();
  endless.Stop();
}

}  // namespace
}  // namespace test_support
