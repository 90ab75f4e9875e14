// Every file that the update engine fetches (version files, the updater,
// packets) goes through this layer: it turns a version-file URL into a
// Transfer of the network client, judges a finished Transfer (usable body,
// retry, or failure), and runs the retry policy that first retries through
// the proxy, then without it, and finally declares the run offline. It also
// makes the unique suffix for URLs and temporary file names.
//
// Ownership: the Updater holds one Download for its run; the Download owns
// the running fetch, which its Fetcher made (fetcher.h). The retry budget belongs to it too: six retries in
// all for one run, shared by every download of that run, so a new Updater
// starts afresh. The Download never changes the Updater's state: it says what
// happened and the Updater decides.
//
// Threads: all of it runs on the thread that drives the Updater, inside its
// step(). The wake signal is raised by the network worker.
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_DOWNLOAD_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_DOWNLOAD_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/status.h"
#include "lib/core/thread_checker.h"
#include "tools/updater/engine/body_writers.h"
#include "tools/updater/engine/spilling_body.h"

class Fetch;
class Fetcher;
class WakeSignal;
class LocalizedTexts;

inline constexpr int32_t kRetryBudget = 6;
inline constexpr int32_t kRetriesThroughProxy = 3;

// What Download::check found in a finished transfer.
enum class DownloadVerdict {
  kUsable,         // the body and content length are the file
  kRetried,        // a retry was spent: the caller starts the same file again
  kFailed,         // the run fails with the reason check() gave
  kServerRefused,  // as kFailed, for a status line the server meant; its response goes to the log
  kOffline,        // the retry budget is spent
};

// Download::check's answer. `reason` is a failure for kFailed and
// kServerRefused; for kRetried and kOffline it is the failed attempt's reason
// when there was one (a transfer that lost its connection gives none), which
// the caller keeps so that the last reason stays when the budget runs out.
struct DownloadCheck {
  DownloadVerdict verdict = DownloadVerdict::kUsable;
  Du3::Status reason;
};

// Bounds of a file that is used only once it is whole (Transfer::setBounds):
// its body ends at `cap` bytes while it arrives (-1: the client's own cap)
// and, with `deadlineMs` > 0, each attempt after that long. A body whose cap
// passes SpillingBody::kInMemoryBytes is received through a SpillingBody.
// With `sha256` (64 lowercase hex digits) the body is hashed as it arrives
// and, when it is another, never read back: Download::body() is then empty.
struct DownloadBounds {
  int64_t cap = -1;
  uint32_t deadlineMs = 0;
  std::string sha256;
};

class Download {
 public:
  // Reads the proxy setting from `fetcher`, which makes every transfer.
  // `wake` is given to every transfer; `texts` gives the user text of a
  // failed download. All three must outlive the Download.
  Download(Fetcher& fetcher, WakeSignal* wake, const LocalizedTexts* texts);
  ~Download();
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  // Starts a GET of `url` (host[:port]/path, no scheme) through the proxy
  // when one is used, in place of the current transfer, and returns it. A
  // failure (and the current transfer kept) for a null URL or one without
  // "/"; null when no transfer could be made. `bounds` hold for this
  // transfer only.
  Du3::StatusOr<Fetch*> start(const char* url, DownloadBounds bounds = {});
  // Judges the current transfer after its step() reported the end. Only
  // reports: the caller decides what the verdict does to the run. `sunk` is
  // the body the transfer's sink kept (the whole file, resumed bytes
  // included), null when the transfer held its body; either is where an
  // error page under status 200 is recognised.
  DownloadCheck check(const std::vector<uint8_t>* sunk = nullptr);
  // One step of the current transfer (which must exist) and, once it has
  // finished, its check.
  struct Poll {
    bool finished = false;
    // Unfinished and nothing taken in: the caller may wait on the signal.
    bool unmoved = false;
    // The server would not continue the range asked for (before check()).
    bool rangeRefused = false;
    DownloadCheck check;
  };
  Poll poll(const std::vector<uint8_t>* sunk = nullptr);
  // The body of the finished transfer once check() found it usable: the
  // bytes its SpillingBody gathered (read back from its file by check()), or
  // those the transfer holds. Valid until the next start() or reset().
  std::string_view body() const;
  // Writes the finished transfer's response (its header block) to the update log.
  void logResponse() const;
  // Deletes the current transfer (and what its SpillingBody held).
  void reset();

  Fetch* transfer() const { return transfer_.get(); }
  const std::string& currentUrl() const { return currentUrl_; }
  const std::string& proxyHost() const { return proxyHost_; }
  int32_t proxyPort() const { return proxyPort_; }
  bool useProxy() const { return useProxy_; }
  int32_t retriesSpent() const { return retriesSpent_; }

 private:
  void readSystemProxy();
  // Spends one retry of the budget: true when the caller should start the
  // download again (the transfer is deleted and the shared connection
  // closed), false when the budget is spent.
  bool retry();

  Du3::ThreadChecker thread_{"Download"};
  Fetcher& fetcher_;
  WakeSignal* wake_;
  const LocalizedTexts* texts_;
  // The current transfer's sink when it has one; declared before the
  // transfer, which goes first (its end stops the calls into the sink).
  SpillingBody spill_;
  Sha256Writer hashing_{&spill_, nullptr};  // into spill_, for a body of known SHA-256
  bool spilling_ = false;
  std::string expectedSha256_;
  std::unique_ptr<Fetch> transfer_;
  std::string currentUrl_;
  std::string proxyHost_;
  int32_t proxyPort_ = 0;
  bool useProxy_ = false;
  int32_t retriesSpent_ = 0;
};

// The body bytes a finished transfer holds: its content length, but never
// more than arrived (a server may announce more than it sends).
size_t bodyLengthOf(Fetch* transfer);

// The pause around closing the connection on a retry (100 ms each); tests
// shorten it.
void setRetryPauseForTesting(uint32_t ms);

// The n-th field (from 0) of `text` split at `separator`; empty past the end.
std::string splitField(std::string_view text, char separator, int32_t n);

// Lowercase hexadecimal text of the tick count and the low and high halves of
// the performance counter, one after the other.
void uniqueSuffix(std::string* out);

// A download address split into its parts: the host before the first "/"
// (ended early by a ":" before that "/", after which stands the decimal port,
// read like atoi), the path from the first "/" on. False without a "/".
struct DownloadAddress {
  std::string host;
  int32_t port = 80;
  std::string path;
};
bool splitDownloadUrl(std::string_view url, DownloadAddress* out);

// Reads a decimal number like atoi (blanks, sign, leading digits; 0 for
// none) but clamps instead of overflowing.
int32_t decimalPrefix(std::string_view text);

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_DOWNLOAD_H_
