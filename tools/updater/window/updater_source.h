// The progress window's view of the run's update engine: every read goes
// straight to the Updater.
//
// Does not own the Updater, which must outlive it. The Updater's thread.
#ifndef NORVANE_TOOLS_UPDATER_WINDOW_UPDATER_SOURCE_H_
#define NORVANE_TOOLS_UPDATER_WINDOW_UPDATER_SOURCE_H_

#include "tools/updater/engine/check_result.h"
#include "tools/updater/engine/updater.h"
#include "tools/updater/formats/version_file.h"
#include "tools/updater/window/progress_window.h"

// Adapts the engine to the ProgressSource interface by plain forwarding. It caches nothing, so two
// reads with a step() between them may disagree. To sleep, wakeGeneration() supplies the count
// that waitForWork() takes back as `seen`, both from the same wake signal.
class UpdaterSource final : public ProgressSource {
 public:
  // The pointer must not be null, as the methods use it unchecked; RunProgressWindow builds a
  // source only when the run has an updater.
  explicit UpdaterSource(Updater* updater) : updater_(updater) {}
  bool step() override { return updater_->step(); }
  int32_t getState() override { return updater_->getState(); }
  bool isNothingToInstall() override { return updater_->isNothingToInstall(); }
  std::string getCurrentFile() override { return updater_->getCurrentFile(); }
  std::string getVersionHash() override { return updater_->getVersionHash(); }
  std::u16string getErrorText() override { return updater_->getErrorText(); }
  int32_t getTotalBytes() override { return updater_->getTotalBytes(); }
  int32_t getDoneBytes() override { return updater_->getDoneBytes(); }
  int32_t getElapsedMs() override { return updater_->getElapsedMs(); }
  int32_t getPaketCount() override { return updater_->getPaketCount(); }
  int32_t getPaketsDone() override { return updater_->getPaketsDone(); }
  bool getCurrentPaketSize(int32_t* size) override {
    const Paket* paket = updater_->getCurrentPaket();
    // Without a current paket *size keeps the caller's old value, so it may be read only after a
    // true result.
    if (paket == nullptr) return false;
    *size = paket->size;
    return true;
  }
  int32_t getFollowedUpdateNumber() override { return updater_->getFollowedUpdateNumber(); }
  // The leading :: reaches the free function; unqualified, the name would find this member, which
  // takes no argument, and not compile.
  int32_t packetsFoundStatus() override { return ::packetsFoundStatus(*updater_); }
  bool isWaiting() override { return updater_->isWaiting(); }
  uint64_t wakeGeneration() override { return updater_->wakeSignal().generation(); }
  bool waitForWork(uint64_t seen, uint32_t timeoutMs) override {
    return updater_->wakeSignal().waitFor(seen, timeoutMs);
  }

 private:
  Updater* updater_;
};

#endif  // NORVANE_TOOLS_UPDATER_WINDOW_UPDATER_SOURCE_H_
