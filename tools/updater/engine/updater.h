// The update engine as one object. It is created for one update run with the
// host of the update server and then driven from outside by repeated calls of
// step(): the progress window from its timer, the exported version check from
// its loop. Each call does one bounded piece of work (look at the running
// download, evaluate a version file, install a packet, start the next
// download) and never waits for the network. A driver runs steps back to back
// while isWaiting() is false and otherwise sleeps on wakeSignal(), which the
// running download raises when it may have made progress, so the run moves
// as fast as its work completes.
//
// Ownership: the driver creates one Updater per run (RunContext holds it)
// and deletes it when the run's window phase ends. The Updater owns its Download (and through
// it the current Transfer), its stored version files and its packet
// pipeline, which holds the install list (packet_pipeline.h). The server
// host text belongs to the creator and must outlive the Updater.
//
// Threads: one thread creates it, calls step() and reads every other
// operation. The network client's worker thread is only polled through the
// current Transfer; wakeSignal() may be waited on by the driving thread and
// is raised from others.
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_UPDATER_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_UPDATER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/status.h"
#include "lib/core/thread_checker.h"
#include "lib/core/wake_signal.h"
#include "tools/updater/engine/chunk_formats.h"
#include "tools/updater/engine/download.h"
#include "tools/updater/engine/packet_pipeline.h"

class ChainFreshness;
class ChunkStoreAccess;
class DiskSpaceCheck;
class Fetcher;
class FileDigests;
class SeedCutMemory;
struct RunContext;
class Fetch;
struct Paket;
class ReleaseTrust;
struct RsaKey;
struct VersionFile;

// The run's states. Updater::setState() is the only writer; the numbers are
// what the window's "state N" lines and the drivers see.
enum UpdaterState : int32_t {
  UPDATER_START = 0,           // constructed; the first step starts the version file
  UPDATER_OFFLINE = 1,         // download retries spent; final
  UPDATER_VERSION = 2,         // fetching/evaluating version files
  UPDATER_PAKETS_FOUND = 3,    // the install list is settled
  UPDATER_NEW_UPDATER = 4,     // the first version file names another updater
  UPDATER_UPDATER_SAVED = 5,   // the new updater is on disk; final
  UPDATER_PAKET_DOWNLOAD = 6,  // a packet download is running
  UPDATER_PAKET_SAVED = 7,     // a packet was installed
  UPDATER_FINISHED = 8,        // install list done; final
  UPDATER_FAILED = 9,          // any failure; final
};

class Updater final {
 public:
  // `serverHost` is not copied and must outlive the Updater (null or empty
  // makes the first step fail). `ownPath` is the launcher's own executable as
  // named on its command line; its SHA-256 is compared with the updater hash
  // that the newest version file announces. `serverPort` is the build's
  // server port unless a test points the engine elsewhere. `run` gives the
  // option values, the mode and the version file path; it is not copied and
  // must outlive the Updater, which reads it on the thread that steps it.
  // `fetcher` makes every download (null: the network client's); one given
  // must outlive the Updater.
  Updater(RunContext& run, const char* serverHost, std::string ownPath, int32_t serverPort,
          Fetcher* fetcher = nullptr);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // One bounded piece of work. True in the call in which the run has just
  // ended in failure (a download given up, a failure without transfer) and in
  // every call while the state is UPDATER_FAILED; false otherwise, also in the
  // final states UPDATER_OFFLINE, UPDATER_UPDATER_SAVED and UPDATER_FINISHED,
  // so drivers look at getState() after each call.
  bool step();
  int32_t getState() const;
  // The install list is empty.
  bool isNothingToInstall() const;
  // The own path at first; the announced updater's file name once a new
  // updater is found; the saved updater's path after its download; the
  // packet's file name while a packet is downloaded and installed.
  std::string getCurrentFile() const;
  // 32 lowercase hexadecimal digits of the newest version file, or empty.
  std::string getVersionHash() const;
  std::u16string getErrorText() const;
  // In UPDATER_NEW_UPDATER the updater download's content length (0 while
  // unknown, 1 without a transfer); in every other state the sum of the
  // install list's packet sizes, at least 1.
  int32_t getTotalBytes() const;
  // Bytes of the installed packets plus the body bytes of a running download.
  int32_t getDoneBytes() const;
  // Milliseconds from construction to the start of the latest step().
  int32_t getElapsedMs() const;

  // The latest step() found nothing to do but wait: the download has not
  // moved, or the run is in a final state. Then the driver waits on
  // wakeSignal() (with a time-out, so that the download's own time-outs are
  // still looked at) before the next step().
  bool isWaiting() const { return waiting_; }
  WakeSignal& wakeSignal() { return wake_; }

  // For the progress window.
  int32_t getPaketCount() const { return paketCount_; }
  // The paket count minus the entries still in the install list.
  int32_t getPaketsDone() const;
  // The first entry of the install list, or null. Valid until the next step().
  const Paket* getCurrentPaket() const;
  int32_t getFollowedUpdateNumber() const { return followedUpdateNumber_; }

  // Read-only views for tests and diagnostics.
  const char* serverHost() const { return serverHost_; }
  std::vector<Paket> installList() const;
  int32_t versionFilesEvaluated() const { return versionFilesEvaluated_; }
  const std::string& currentUrl() const { return download_.currentUrl(); }
  const std::string& proxyHost() const { return download_.proxyHost(); }
  int32_t proxyPort() const { return download_.proxyPort(); }
  bool useProxy() const { return download_.useProxy(); }
  // Retries of this run's budget (kRetryBudget) spent so far.
  int32_t retriesSpent() const { return download_.retriesSpent(); }

  // Ends what the run still has on the network besides its Download: the
  // chunk worker's fetches are cancelled and its connections closed (the
  // packet it was building is not installed). Before the network client
  // shuts down; the run enters a final state before it anyway.
  void releaseNetwork();

  // Tests run strict and legacy clients in one build: the manifest key text
  // ("legacy" for none) in place of the build's. Before the first step().
  void setManifestKeyForTesting(std::string_view keyText);

  // Makes the source of a verified chunk list's store (its address,
  // host[:port]/path) in place of the update server's (chunk_server_store.h);
  // one that gives null builds no packet from chunks. Tests give one that
  // reads a directory. Before the first step().
  using ChunkSourceFactory = std::function<std::unique_ptr<ChunkStoreAccess>(const std::string& store)>;
  void setChunkSourceForTesting(ChunkSourceFactory factory);

 private:
  // Evaluates one zero-terminated version-file text (cut up by the parser).
  // `verify`: the first version file of the run (its digest is the version
  // hash, its updater hash is compared with the own one).
  void handleVersionFile(char* text, bool verify);
  // Makes the first install-list entry the current packet (or finishes) and
  // keeps the downloads ahead of it going.
  void startNextPaket();
  // What the packet pipeline's call asks of the run: the waiting flag, the
  // error text, the done bytes and the state. Returns what step() returns.
  bool takeTurn(PacketPipeline::Turn turn);

  // One function per state; each returns what step() returns. setState() is
  // the one place that changes the state.
  const std::string& ownUpdaterHash();
  bool stepStart();
  bool stepVersion();
  bool stepLocalVersion();
  bool stepPaketsFound();
  // Before the first packet of a strict run with packets: the newest version
  // file's chunk list is fetched and judged; one that holds lets the
  // pipeline build packets from chunks. Anything else leaves the packets to
  // their downloads. Returns what step() returns.
  bool wantsChunkList() const;
  bool stepChunkList();
  void takeChunkList(std::string_view body);
  bool stepNewUpdater();
  bool stepPaketDownload();
  // Before the first packet byte: whether the run fits on the disk.
  bool stepDiskSpace();
  bool stepPaketSaved();
  bool stepIdle();
  bool stepFailed();
  // The one transition function: every change of the state goes through it,
  // with the hash cache and installed-release bookkeeping that entering a
  // state brings.
  void setState(int32_t state);
  // The one way a step fails: `failure`'s text goes into the error text by its
  // join (in place of it, or after what the run holds), and the run enters
  // UPDATER_FAILED (once: a failure that follows one in the same call only
  // changes the text). `failure` must not be ok. Returns true, what step()
  // returns in the failing call.
  bool fail(const Du3::Status& failure);
  // As above with a text that replaces the error text.
  bool fail(std::u16string text);
  void deleteTransfer();
  // Starts the download of `url` in place of the current one; a URL that
  // cannot be fetched fails the run. The new transfer, or null. `bounds`
  // hold for its retries too (signed metadata: its cap and
  // NetSettings::metadataDeadlineMs; the renewal: kMaxUpdaterBytes).
  Fetch* startDownload(const char* url, DownloadBounds bounds = {});
  // One look at the running download of the version-file or updater state:
  // kPollWaiting (step() returns false), kPollEnded (the run failed or went
  // offline; step() returns true) or kPollReady (the body is usable). A
  // retried download is started again here, from the same URL.
  enum DownloadPoll { kPollWaiting, kPollEnded, kPollReady };
  DownloadPoll pollDownload(const char16_t* noTransferText);
  // The finished transfer's body decrypted into a zero-terminated text, or
  // null; the caller fails the run.
  std::unique_ptr<char[]> decryptBody(const uint8_t* body, size_t length);
  // The manifest step of a downloaded version file (strict builds): the
  // version file's body is held and its manifest fetched; once that is
  // verified the held bytes are in *version. kPollWaiting while the manifest
  // is on its way, kPollEnded when the run failed.
  DownloadPoll takeVerifiedVersionFile(std::vector<uint8_t>* version);
  // The timestamp step after the manifest (strict builds): the version file
  // vouched for by its manifest is held and its timestamp fetched
  // (askForTimestamp), then judged (takeTimestamp). kPollReady with the bytes
  // in *version when it is accepted or none is asked for; kPollEnded when the
  // run failed or went offline (an expired or missing timestamp).
  DownloadPoll askForTimestamp(std::vector<uint8_t>* version);
  DownloadPoll takeTimestamp(std::vector<uint8_t>* version);
  // After the run finished from a downloaded version file: the installation
  // keeps the highest update number it reached, and that it has seen a
  // timestamp.
  void recordInstalledRelease();

  Du3::ThreadChecker thread_{"Updater"};
  RunContext& run_;
  const char* serverHost_;
  int32_t serverPort_;
  int32_t state_ = UPDATER_START;
  bool waiting_ = false;
  // Declared before every producer that raises it, so that it outlives them.
  WakeSignal wake_;
  // Whether the packets fit on the disk; it owns its head requests, and the
  // pipeline asks it before each packet is staged, so it outlives the pipeline.
  std::unique_ptr<DiskSpaceCheck> diskSpace_;
  // The install list and every packet's way from its fetch to its commit.
  // It holds the sinks of the download's transfer, so it is declared before
  // the Download (which deletes the transfer first).
  std::unique_ptr<PacketPipeline> pipeline_;
  // The network client's fetcher when the creator gave none.
  std::unique_ptr<Fetcher> ownFetcher_;
  Download download_;
  std::u16string errorText_;
  std::string currentFile_;
  // The own program's hash until a new updater is announced, then the
  // announced one (ownUpdaterHash()).
  std::string ownUpdaterHash_;
  bool ownUpdaterHashKnown_ = false;
  std::string versionHash_;
  int32_t versionFilesEvaluated_ = 0;
  int32_t followedUpdateNumber_ = 0;
  std::vector<VersionFile> storedVersionFiles_;
  int32_t paketCount_ = 0;
  int32_t totalBytes_ = 1;
  int32_t doneBytes_ = 0;
  uint32_t startTick_ = 0;
  uint32_t lastStepTick_ = 0;
  std::unique_ptr<RsaKey> rsaKey_;  // loaded on the first decryption
  std::unique_ptr<ReleaseTrust> trust_;  // manifests, packet lines, installed release
  std::unique_ptr<ChainFreshness> freshness_;  // the chain's timestamps
  std::string heldVersionUrl_;  // the version file whose manifest is on its way
  int32_t newestUpdateNumber_ = -1;      // of the run's first downloaded version file
  // The run's file digests and hash cache; the cache is written whenever the
  // run reaches a state that ends the version walk.
  std::unique_ptr<FileDigests> digests_;
  // The cuts of seeds and built files (norvane.chunkcuts), read once a run
  // has a chunk list; written with the hash cache.
  std::unique_ptr<SeedCutMemory> cuts_;
  // The local version file to read next (the "local" option, then the
  // previous version files beside it). Empty without the option.
  std::string localPath_;
  DownloadBounds currentBounds_;  // of the running download, for its retries
  std::string manifestKeyText_;
  // The newest downloaded version file: its address and the SHA-256 of its
  // bytes as served, to which its chunk list is bound.
  std::string newestVersionUrl_;
  ChunkDigest newestVersionSha256_{};
  enum class ChunkListStep { kNotAsked, kAsking, kDone };
  ChunkListStep chunkListStep_ = ChunkListStep::kNotAsked;
  ChunkSourceFactory chunkSources_;
};

// Deletes an Updater that a RunContext holds (UpdaterDeleter).
void destroyUpdater(Updater* updater);

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_UPDATER_H_
