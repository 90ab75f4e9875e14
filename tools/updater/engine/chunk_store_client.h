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
// Failures: a call that could not fetch everything delivers what did arrive
// and returns false; lastFailure() then says what went wrong first, for the
// caller's one log line before it falls back to the packets.
//
// Threads: constructed, called and destroyed on one thread (the chunk
// builder's worker, not the engine's); cancel() and the counters from any
// thread. `deliver` runs on the calling thread, one piece at a time; the bytes
// it is given are valid during that call only. HTTPConnection::startup() must
// have been called (the run does) and HTTPConnection::shutdown() must not run
// while a call is under way. The player's bandwidth cap (-maxrate,
// setReceiveRateLimit) is the process's and holds for these connections as for
// every other; the deadlines take it into account.
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_CHUNK_STORE_CLIENT_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_CHUNK_STORE_CLIENT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/updater/engine/chunk_assembly.h"

class ParallelGet;

// Parallel connections to the store: see docs/net.md ("Chunk store client")
// for the measurement behind the numbers.
inline constexpr int kChunkStoreConnections = 8;
inline constexpr uint64_t kChunkRangeGap = uint64_t{256} << 10;
inline constexpr uint64_t kChunkRangeMax = uint64_t{4} << 20;

class ChunkStoreClient {
 public:
  using Deliver = std::function<void(size_t, std::string_view)>;

  // Tunables, for tests and the benchmark; the defaults are the measured ones.
  struct Settings {
    int connections = kChunkStoreConnections;
    uint64_t rangeGap = kChunkRangeGap;
    uint64_t rangeMax = kChunkRangeMax;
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
  bool fail(std::string why);

  bool valid_ = false;
  std::string host_, path_;
  Settings settings_;
  std::unique_ptr<ParallelGet> get_;
  std::atomic<bool> cancelled_{false};
  std::atomic<uint64_t> delivered_{0};
  std::string failure_;
};

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_CHUNK_STORE_CLIENT_H_
