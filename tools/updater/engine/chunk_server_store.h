// The chunk store on the update server as the chunk worker reads it: a
// ChunkStoreAccess over the store client (chunk_store_client.h), which is
// made on the worker's first call, so that its connections belong to that
// thread, and cancelled from the engine's.
//
// Ownership: the ChunkPackets of the run owns it. Threads: as
// ChunkStoreAccess.
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_CHUNK_SERVER_STORE_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_CHUNK_SERVER_STORE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "tools/updater/engine/chunk_packets.h"

// The store at `store` (host[:port]/path, as the chunk list names it),
// through `proxyHost`:`proxyPort` (empty host: direct), as the run's
// downloads go.
std::unique_ptr<ChunkStoreAccess> serverChunkStore(std::string store, std::string proxyHost,
                                                   int32_t proxyPort);

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_CHUNK_SERVER_STORE_H_
