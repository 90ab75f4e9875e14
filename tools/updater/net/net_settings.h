// The time constants and limits of the network client. The defaults are the
// client's real values; tests shorten them to keep waits short.
//
// Set only while no connection exists (before HTTPConnection::startup or
// after shutdown): the workers read the values without a lock.
#ifndef NORVANE_TOOLS_UPDATER_NET_NET_SETTINGS_H_
#define NORVANE_TOOLS_UPDATER_NET_NET_SETTINGS_H_

#include <cstdint>

struct NetSettings {
  // Interval of an idle worker between two steps; also the pause of the
  // disconnect retry and the shutdown's look at the live list.
  uint32_t stepMs = 200;
  // Longest wait of the receive loop for a would-block socket.
  uint32_t receivePollMs = 10;
  // A transfer not connected after more whole seconds than this ends.
  uint32_t connectWindowSeconds = 30;
  // Nothing readable this long after the request was sent: E406.
  uint32_t responseTimeoutMs = 60000;
  // No byte this long while a response is being received: the receive fails.
  uint32_t receiveIdleTimeoutMs = 60000;
  // Fewer than lowRateMinBytes in any lowRateWindowMs while a response is
  // being received ends the receive like the idle time-out (a failed attempt
  // of the run's retry budget): a server that drips bytes must not hold the
  // run for ever. 40 KiB in 20 s is 2 KiB/s, an eighth of what a real slow
  // link (16 KiB/s) brings; under the player's bandwidth cap the floor is a
  // quarter of the cap instead when that is lower. A body dripped at 20 B/s
  // ends 20 s into each attempt, so its seven attempts end within 180 s.
  uint32_t lowRateWindowMs = 20000;
  uint32_t lowRateMinBytes = 40 * 1024;
  // The version file, the manifests and the other signed metadata are small:
  // each attempt at one must end within this long of its start, or it ends
  // as a failed attempt (E411), however the bytes come.
  uint32_t metadataDeadlineMs = 60000;
  // Responses larger than this end the exchange as a failure.
  int64_t maxResponseBytes = int64_t{512} << 20;
};

const NetSettings& netSettings();
void setNetSettings(const NetSettings& settings);

#endif  // NORVANE_TOOLS_UPDATER_NET_NET_SETTINGS_H_
