// Downloads started one after the other on the shared connection, as a run
// starts the version file, its manifest and its timestamp.
#include <gtest/gtest.h>

#include <string>

#include "lib/core/wake_signal.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tools/updater/engine/download.h"
#include "tools/updater/engine/fetcher.h"
#include "tools/updater/net/http_connection.h"

namespace {

// A download that takes the place of one whose transfer is still held keeps
// its wake signal: the engine waits on that signal between its steps, and a
// transfer that never raises it moves only when the engine steps on its own
// (a check over loopback took 300 ms instead of 12). Each step here is
// followed by a wait that only the transfer's progress can end.
TEST(DownloadWakeTest, EachDownloadRaisesTheSignalAsItMoves) {
  test_support::TempDir root;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) root.WriteFile(std::string("f/") + name, name);
  test_support::NginxServer server(root.str());
  NORVANE_START_OR_SKIP(server);
  HTTPConnection::startup();
  {
    TransferFetcher fetcher;
    WakeSignal wake;
    Download download(fetcher, &wake, nullptr);
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
      SCOPED_TRACE(name);
      // The earlier transfer is not deleted first, as a run's timestamp
      // follows its manifest.
      const std::string url = server.hostPort() + "/f/" + name;
      Du3::StatusOr<Fetch*> started = download.start(url.c_str());
      ASSERT_TRUE(started.ok() && *started != nullptr);
      Fetch* fetch = *started;
      bool ended = false;
      for (int steps = 0; steps < 10000 && !ended; ++steps) {
        const uint64_t seen = wake.generation();
        ended = fetch->step();
        if (!ended) {
          ASSERT_TRUE(wake.waitFor(seen, 20000)) << "the transfer moved without a signal";
        }
      }
      ASSERT_TRUE(ended);
      EXPECT_EQ(fetch->getStatusCode(), 200);
      EXPECT_EQ(std::string(fetch->getBody(), fetch->getBodyLength()), name);
    }
  }
  HTTPConnection::shutdown();
}

}  // namespace
