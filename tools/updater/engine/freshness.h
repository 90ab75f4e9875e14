// What a strict launcher asks of the signed timestamps of one run's chain
// walk (the format is in timestamp.h). After a version file's manifest has
// vouched for it, its timestamp is fetched and judged before anything of the
// version file is used:
// - the newest version file's timestamp must name it and must not have
//   expired (one day of clock skew allowed); its `previous` digest names the
//   one version file the chain's first link may be answered with;
// - every link must be that file, and its own timestamp must name it and
//   names the next link in turn (its expiry is not looked at);
// - an expired timestamp, or a missing one where this installation or this
//   run has seen one, makes the run stale (it behaves as offline);
// - a missing timestamp of the newest version file on an installation that
//   has never seen one is accepted, and the run then asks for no more.
//
// Ownership: one ChainFreshness per Updater, owned by it; it keeps a copy of
// the version file it holds while the timestamp is on its way. Threads: the
// thread that drives the Updater.
#ifndef NORVANE_TOOLS_UPDATER_ENGINE_FRESHNESS_H_
#define NORVANE_TOOLS_UPDATER_ENGINE_FRESHNESS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/status.h"
#include "tools/updater/formats/manifest.h"

// The clock skew a timestamp's expiry allows for.
inline constexpr int64_t kTimestampSkewSeconds = 86400;

class ChainFreshness {
 public:
  // `keyText`: the Base64 manifest key, or "legacy" for a client that asks
  // for no timestamps. A key text that does not decode refuses every one.
  explicit ChainFreshness(std::string_view keyText);

  // What judge() found.
  enum class Verdict {
    kAccepted,  // the held version file is released for use
    kStale,     // expired, or missing after one was seen: the run is offline
    kRefused,   // a timestamp that does not bind the chain: the run fails
  };

  // A downloaded version file at `url` (its download address) whose
  // manifest vouched for `version` (its bytes as served). A link that is not
  // the file the newer timestamp names is refused here ("timestamp
  // mismatch"). Otherwise the bytes are held and *timestampUrl is the
  // address to fetch, or they stay in *version and *timestampUrl is empty
  // when no timestamp is asked for (legacy, or a run whose newest version
  // file had none).
  Du3::Status holdVersionFile(std::vector<uint8_t>* version, const std::string& url,
                              std::string* timestampUrl);
  bool holding() const { return holding_; }

  // The held version file's timestamp: its body, or nullopt when it could
  // not be had (an error status, an error page). `seenBefore` says whether
  // the installation recorded a timestamp in an earlier run; `now` is the
  // time in seconds since 1970 (UTC). On kAccepted the held bytes move to
  // *version; on kRefused *refusal says why; kStale leaves the reason in
  // staleReason() for the log. Either way nothing is held afterwards.
  Verdict judge(std::optional<std::string_view> body, bool seenBefore, int64_t now,
                std::vector<uint8_t>* version, Du3::Status* refusal);

  // The newest version file's timestamp was accepted in this run.
  bool newestStamped() const { return newestStamped_; }
  // Why the latest judgement was kStale, for the update log.
  const std::string& staleReason() const { return staleReason_; }

 private:
  bool required_ = false;
  bool keyValid_ = false;
  ManifestPublicKey key_{};
  int32_t judged_ = 0;          // version files judged in this run; 0: the newest is next
  bool stopped_ = false;        // the newest had none: no more are asked for
  bool newestStamped_ = false;
  std::string expectedNext_;    // the `previous` digest of the latest accepted timestamp
  bool holding_ = false;
  std::vector<uint8_t> held_;
  std::string heldDigest_;
  std::string heldUrl_;
  std::string staleReason_;
};

#endif  // NORVANE_TOOLS_UPDATER_ENGINE_FRESHNESS_H_
