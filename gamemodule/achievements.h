#pragma once

// The running achievements: one state per process holds the definitions and
// the unlock records, hands the enabled rules to rcheevos, evaluates them
// once per vertical blank on the game thread, tells a loaded save from play,
// marks casual unlocks, writes the unlock file and queues the pop-ups the
// overlay draws on the main thread.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gamemodule/achievement_files.h"
#include "shell/achievement_popups.h"

struct rc_runtime_event_t;

namespace zant::achievements {

// The most pop-ups waiting; a newer one drops the oldest.
inline constexpr size_t kPopupQueueLimit = 16;

// Pop-up timing, in seconds of the pop-up clock.
inline constexpr float kSlideIn = 0.35f;
inline constexpr float kShown = 5.6f;
inline constexpr float kSlideOut = 0.4f;
inline constexpr float kPopupLength = kSlideIn + kShown + kSlideOut;  // 6.35
inline constexpr double kLongestStep = 0.25;  // a stalled frame moves a pop-up no further

// Three is the most rules that unlock in one vertical blank; more are a save loaded.
inline constexpr size_t kMostUnlocksAtOnce = 3;

// The console memory rules may read.
inline constexpr uint32_t kRdramSize = 0x2000000;
inline constexpr uint32_t kScratchpadBase = 0x2000000;
inline constexpr uint32_t kScratchpadSize = 0x4000;

struct PreviewUnlock {
  uint32_t id = 0;
  uint64_t due = 0;
  bool casual = false;
  bool fired = false;
};

// Reads ZANT_ACHIEVEMENT_PREVIEW's form: "id[c][@seconds]" items split by ",".
std::vector<PreviewUnlock> parsePreview(const char* text);

class AchievementState final : public PopupSource {
 public:
  using MonotonicClock = uint64_t (*)();  // nanoseconds

  AchievementState();
  ~AchievementState() override;
  AchievementState(const AchievementState&) = delete;
  AchievementState& operator=(const AchievementState&) = delete;

  // Once per run: true when rules run or previews are due. The identity pair
  // (short name, version) is carried only.
  bool start(const char* definitions, const char* shortName = nullptr, const char* version = nullptr);
  bool started() const { return started_; }

  // Game thread, once per new vertical blank; either base may be null.
  void onVerticalBlank(const uint8_t* rdram, uint64_t count, const uint8_t* scratchpad);

  void beginSaveLoad();
  void endSaveLoad(bool loaded);
  void setCasual(const char* reason);

  // The memory reader over this vertical blank's bases: the byte count, or 0
  // with nothing copied for memory the console does not have.
  unsigned readMemory(uint32_t address, uint8_t* destination, unsigned bytes) const;
  // rcheevos's events of one evaluation.
  void noteChange(const rc_runtime_event_t* event);

  // Pop-ups. queuePopup takes the lock itself.
  void queuePopup(const AchievementDef& def, bool casual);
  bool popupPending() override;
  bool currentPopup(AchievementPopup& popup) override;
  void setClock(MonotonicClock clock) { clock_ = clock; }

  // The pop-ups setting cache: -1 not read yet, 0 off, 1 on.
  std::atomic<int32_t> popupsSetting{-1};

  // Copies under the lock, for the launcher-free views and tests.
  AchievementList list() const;
  std::vector<UnlockRecord> records() const;
  std::string unlockPath() const { return unlockPath_; }
  // The longest an unlock has held the lock, in nanoseconds.
  uint64_t longestUnlockLockNs() const { return longestLockNs_.load(std::memory_order_relaxed); }

 private:
  struct Rules;
  friend struct Rules;
  void unlock(uint32_t id);
  void queuePopupLocked(const AchievementDef& def, bool casual);
  bool popupsOn();
  const AchievementDef* entryLocked(uint32_t id) const;
  double seconds() const;

  mutable std::mutex lock_;
  std::unique_ptr<Rules> rules_;
  bool started_ = false;
  std::string unlockPath_;
  UnlockFileRead found_;
  std::vector<PreviewUnlock> previews_;
  const uint8_t* rdram_ = nullptr;
  const uint8_t* scratchpad_ = nullptr;
  uint64_t count_ = 0;
  std::vector<uint32_t> triggered_;
  std::vector<uint32_t> disabled_;
  std::atomic<bool> loading_{false};
  std::atomic<bool> resetPending_{false};
  std::atomic<bool> casual_{false};
  std::string casualReason_;
  AchievementList list_;
  std::vector<UnlockRecord> records_;
  std::atomic<uint64_t> longestLockNs_{0};

  // Pop-ups: the queue and the active flag under the lock; the one on show
  // and the clock on the overlay's thread alone.
  std::deque<AchievementPopup> queue_;
  std::atomic<bool> active_{false};
  AchievementPopup onShow_;
  bool showing_ = false;
  double popupClock_ = 0.0;
  double shownAt_ = 0.0;
  uint64_t lastTime_ = 0;
  bool timed_ = false;  // lastTime_ holds a reading
  MonotonicClock clock_;
};

// The process-wide state, made on first use.
AchievementState& state();

bool start(const char* definitions, const char* shortName, const char* version);
void onVerticalBlank(const uint8_t* rdram, uint64_t count, const uint8_t* scratchpad);
void beginSaveLoad();
void endSaveLoad(bool loaded);
void setCasual(const char* reason);
void queuePopup(const AchievementDef& def, bool casual);

// Registers "Achievement Pop-ups" on the "System" page.
void addSettingRow();

}  // namespace zant::achievements
