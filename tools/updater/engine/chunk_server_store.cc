/*
 * Puts a ChunkStoreClient behind the ChunkStoreAccess interface. The client is built by the first
 * getFiles() or getChunks(), on the thread that makes that call, while cancel() may come from
 * another thread before or after that, so lock_ guards the pointer and the cancelled flag
 * together.
 */
#include "tools/updater/engine/chunk_server_store.h"

#include <mutex>
#include <utility>

#include "tools/updater/engine/chunk_store_client.h"

namespace {

class ServerChunkStore final : public ChunkStoreAccess {
 public:
  ServerChunkStore(std::string store, std::string proxyHost, int32_t proxyPort)
      : store_(std::move(store)), proxyHost_(std::move(proxyHost)), proxyPort_(proxyPort) {}

  bool getFiles(const std::vector<std::string>& paths, size_t maxBytes,
                const Deliver& deliver) override {
    ChunkStoreClient* c = client();
    return c != nullptr && c->getFiles(paths, maxBytes, deliver);
  }
  bool getChunks(const std::vector<ChunkRequest>& requests, const Deliver& deliver) override {
    ChunkStoreClient* c = client();
    return c != nullptr && c->getChunks(requests, deliver);
  }
  void cancel() override {
    std::lock_guard<std::mutex> hold(lock_);
    cancelled_ = true;
    if (client_) client_->cancel();
  }
  std::string lastFailure() const override {
    std::lock_guard<std::mutex> hold(lock_);
    if (!client_) return std::string();
    // An address the client could not use is named here, since getFiles() and getChunks() never
    // reach such a client.
    return client_->valid() ? client_->lastFailure() : "no store at " + store_;
  }

 private:
  // The lock is held only to find or make the client, not during a transfer, so cancel() gets
  // through while one runs.
  ChunkStoreClient* client() {
    std::lock_guard<std::mutex> hold(lock_);
    if (!client_) {
      client_ = std::make_unique<ChunkStoreClient>(store_, proxyHost_, proxyPort_);
      // A cancel that came before there was a client is passed on now.
      if (cancelled_) client_->cancel();
    }
    return client_->valid() ? client_.get() : nullptr;
  }

  const std::string store_, proxyHost_;
  const int32_t proxyPort_;
  mutable std::mutex lock_;
  bool cancelled_ = false;
  std::unique_ptr<ChunkStoreClient> client_;
};

}  // namespace

std::unique_ptr<ChunkStoreAccess> serverChunkStore(std::string store, std::string proxyHost,
                                                   int32_t proxyPort) {
  return std::make_unique<ServerChunkStore>(std::move(store), std::move(proxyHost), proxyPort);
}
