// Every file that the update engine fetches (version files, the updater,
// packets) goes through this layer: it turns a version-file URL into a
// Transfer of the network client, judges a finished Transfer (usable body,
// retry, or failure), and runs the retry policy that first retries through
// the proxy, then without it, and finally declares the run offline. It also
// makes the unique suffix for URLs and temporary file names.
//
// All of it runs on the thread that drives the Updater, inside its step().
// The retry budget belongs to the Updater: six retries in all for one run,
// shared by every download of that run, and a new Updater starts afresh.
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_DOWNLOAD_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_DOWNLOAD_H_

#include <cstdint>
#include <string>
#include <string_view>

class Transfer;
class Updater;

// checkDownload results.
enum DownloadVerdict : int {
  kDownloadUsable = 0,   // the body and content length are the file
  kDownloadRetried = 1,  // the caller starts the same file again
  kDownloadGivenUp = 2,  // state is UPDATER_OFFLINE or UPDATER_FAILED
};

inline constexpr int32_t kRetryBudget = 6;
inline constexpr int32_t kRetriesThroughProxy = 3;

// Starts a GET of `url` (host[:port]/path, no scheme) through the updater's
// proxy when it uses one. Stores the URL and the new Transfer in the updater
// (the caller has deleted the old transfer) and returns it; null with the
// updater failed for a null URL or one without "/".
Transfer* startDownload(const char* url, Updater* updater);

// Fills the updater's proxy host, port and use-proxy flag from the system's
// setting. Called once, by the Updater's construction.
void readSystemProxy(Updater* updater);

// Judges the current transfer after its step() reported the end.
int checkDownload(Updater* updater);

// Spends one retry of the run's budget: true when the caller should
// start the download again (the transfer is deleted and the shared connection
// closed), false when the budget is spent (state UPDATER_OFFLINE).
bool retryDownload(Updater* updater);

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
