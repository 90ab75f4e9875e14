// The client side of the chunk store on the update server: fetches whole
// small files of the store (chunk indexes) and stored chunks out of its pack
// files, over the launcher's own HTTP/1.0 client (tools/updater/net).
//
// Chunks that lie next to each other in one pack (a changed file's new
// chunks do) go in one Range request; a gap of up to kChunkRangeGap bytes
// between two is fetched and thrown away rather than paying for another
// request. Ranges are cut at kChunkRangeMax bytes so that one call's bytes
// spread over the parallel connections, at most kChunkStoreConnections at a
// time. Every response is bounded by what was asked (ParallelGet): a range
// answers with exactly its bytes or fails, an index is at most its cap.
//
// Each request is its own TCP connection (HTTP/1.0), which starts slowly on a
// long link; a caller that builds file after file would pay that start for
// every file. expect() lets it announce the requests of the files to come:
// the client then fetches them ahead, up to kChunkReadAhead bytes held or in
// flight beyond what getChunks has taken, so the connections stay busy across
// calls and a later getChunks finds its bytes there or on their way.
//
// Failures: a call that could not fetch everything delivers what did arrive
// and returns false; lastFailure() then says what went wrong first, for the
// caller's one log line before it falls back to the packets.
//
// Threads: called from one thread (the chunk builder's worker, not the
// engine's), which may differ from the one that makes and destroys it;
// cancel() and the counters from any thread. `deliver` runs on the calling
// thread, one piece at a time; the bytes it is given are valid during that
// call only. HTTPConnection::startup() must have been called (the run does)
// before the client is made, and the client must be destroyed before
// HTTPConnection::shutdown(): it keeps its connections (and a thread that
// drives them, see ParallelGet) between calls, and announced ranges arrive in
// the background until it is destroyed. The player's bandwidth cap
// (-maxrate, setReceiveRateLimit) is the process's and holds for these
// connections as for every other; the deadlines take it into account.
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_CHUNK_STORE_CLIENT_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_CHUNK_STORE_CLIENT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/updater/engine/chunk_assembly.h"
#include "tools/updater/net/parallel_get.h"

// The measured parameters: docs/net.md, "Parameters and why".
inline constexpr int kChunkStoreConnections = 16;
inline constexpr uint64_t kChunkRangeGap = uint64_t{256} << 10;
inline constexpr uint64_t kChunkRangeMax = uint64_t{4} << 20;
inline constexpr uint64_t kChunkReadAhead = uint64_t{64} << 20;

class ChunkStoreClient {
 public:
  using Deliver = std::function<void(size_t, std::string_view)>;

  // Tunables, for tests and the benchmark; the defaults are the measured ones.
  struct Settings {
    int connections = kChunkStoreConnections;
    uint64_t rangeGap = kChunkRangeGap;
    uint64_t rangeMax = kChunkRangeMax;
    uint64_t readAhead = kChunkReadAhead;
  };

  // `store` is the chunk list's store address (host[:port]/path, no scheme);
  // `proxyHost`/`proxyPort` the proxy the run's Download chose (empty host
  // and 0 for none).
  ChunkStoreClient(std::string_view store, std::string proxyHost, int32_t proxyPort);
  ChunkStoreClient(std::string_view store, std::string proxyHost, int32_t proxyPort,
                   const Settings& settings);
  ~ChunkStoreClient();
  ChunkStoreClient(const ChunkStoreClient&) = delete;
  ChunkStoreClient& operator=(const ChunkStoreClient&) = delete;

  // False when the store address is not host[:port]/path; every call then fails.
  bool valid() const { return valid_; }

  // Fetches the files at `paths` (relative to the store, such as
  // chunkIndexPath(digest)), several at a time, each a 200 of at most
  // `maxBytesEach` bytes; deliver(i, bytes) for each that came. True when all did.
  bool getFiles(const std::vector<std::string>& paths, size_t maxBytesEach,
                const Deliver& deliver);

  // Fetches the stored chunks (best sorted by pack and offset, as ChunkAssembly
  // asks for them) and hands each one's bytes to deliver(i, bytes), in any
  // order. True when every one came. Matches ChunkFetch.
  bool getChunks(const std::vector<ChunkRequest>& requests, const Deliver& deliver);
  // Announces requests that later getChunks calls will make, in the order
  // they will make them (each call's own requests sorted by pack and offset,
  // as ChunkAssembly asks). They are fetched ahead, within the read-ahead
  // bound; a getChunks request that was announced is served from them, any
  // other is fetched by that call. An announced request never asked for is
  // fetched all the same (and dropped once a call has asked for a later one),
  // so announce only what will be asked. May be called again for later files.
  void expect(const std::vector<ChunkRequest>& requests);

  // getChunks as a ChunkFetch; the client must outlive it.
  ChunkFetch fetch();

  // Ends the call under way at once (it returns false) and every later one.
  // Any thread.
  void cancel();

  // Body bytes received from the store (gaps between chunks included), the
  // bytes delivered, and the requests sent, over the client's life. Any thread.
  uint64_t bytesFetched() const;
  uint64_t bytesDelivered() const { return delivered_.load(); }
  uint64_t requestsSent() const;

  // Why the last call that returned false failed (the first failure of it).
  const std::string& lastFailure() const { return failure_; }

 private:
  // A range announced by expect(), in the order announced.
  struct Planned {
    enum State { kWaiting, kRunning, kArrived, kFailed, kGone };
    ChunkDigest pack{};
    uint64_t first = 0, end = 0;
    State state = kWaiting;
    bool stale = false;       // dropped while it was on its way
    size_t undelivered = 0;   // announced requests not delivered yet
    std::string body;
    std::string failure;
  };
  struct Announced {
    size_t plan = 0;
    bool delivered = false;
  };

  bool fail(std::string why);
  std::string packPath(const ChunkDigest& pack) const;
  // Submits announced ranges while the read-ahead bound allows, and all up to
  // `through` whatever it says.
  void pumpPlan(size_t through = 0);
  void submitPlanned(size_t p);
  // A finished job of the plan: true when `done` was one (it is then kept).
  bool takePlanned(ParallelGet::Done& done, size_t* plan);
  void release(size_t p);

  std::vector<Planned> plan_;
  size_t planNext_ = 0;   // the first entry not submitted yet
  size_t planFloor_ = 0;  // entries below are gone
  uint64_t held_ = 0;     // bytes of entries submitted and not released
  std::map<std::pair<ChunkDigest, uint64_t>, Announced> announced_;
  std::unordered_map<size_t, size_t> planJobs_;  // job -> plan entry

  bool valid_ = false;
  std::string host_, path_;
  Settings settings_;
  std::unique_ptr<ParallelGet> get_;
  std::atomic<bool> cancelled_{false};
  std::atomic<uint64_t> delivered_{0};
  std::string failure_;
};

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_CHUNK_STORE_CLIENT_H_
