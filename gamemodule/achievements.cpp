/*
 * Evaluates the achievement rules against the game's memory through rcheevos, stores what they
 * unlock and feeds the pop-ups. start reads list and unlock file and activates the rules still to
 * be earned; onVerticalBlank then evaluates them and passes each fired id to unlock. Pop-ups go
 * through a queue that currentPopup empties at its caller's pace. The lock guards the list,
 * records, queue and casual reason, while atomic flags carry the save-load state. The functions at
 * the end forward to one shared instance.
 */
#include "gamemodule/achievements.h"

#include <rcheevos/rc_error.h>
#include <rcheevos/rc_runtime.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime/settings.h"
#include "shell/frame_dump_settings.h"
#include "shell/menu.h"

namespace zant::achievements {
namespace {

constexpr double kFramesPerSecond = 59.94;

// A steady clock, so setting the system time does not disturb the pop-ups. The date of an unlock
// comes from std::time instead.
uint64_t steadyNanoseconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// rcheevos's event handler carries no user data: the state being evaluated
// (game thread only) is found here.
AchievementState* g_evaluating = nullptr;

void onEvent(const rc_runtime_event_t* event) {
  if (g_evaluating) g_evaluating->noteChange(event);
}

}  // namespace

struct AchievementState::Rules {
  rc_runtime_t runtime{};
  // True from rc_runtime_init until rc_runtime_destroy, so the destructor neither destroys the
  // runtime twice nor touches one that was never set up.
  bool live = false;
  AchievementState* owner = nullptr;
  const uint8_t* rdram = nullptr;  // this vertical blank's main memory, as owner->rdram_

  // rcheevos's memory reader, called for every memory reference on every
  // frame: main memory is read in place with one load (little-endian, as the
  // host) and no frame of its own; everything else goes out of line.
  static unsigned peek(unsigned address, unsigned bytes, void* data) {
    static_assert(std::endian::native == std::endian::little);
    static constexpr uint32_t kMasks[5] = {0, 0xFFu, 0xFFFFu, 0xFFFFFFu, 0xFFFFFFFFu};
    const auto* rules = static_cast<const Rules*>(data);
    // Four bytes are loaded whatever the size asked for, so an address in the last three bytes of
    // main memory takes the other path, which copies the exact count. A size of 0 wraps to a huge
    // number in the subtraction, so only 1 to 4 pass.
    if (rules->rdram != nullptr && address <= kRdramSize - 4 && bytes - 1u < 4u) [[likely]] {
      uint32_t v;
      std::memcpy(&v, rules->rdram + address, 4);
      // Cuts the load to the size asked for: bytes 78 56 34 12 load as 0x12345678, and a two-byte
      // read gives 0x5678.
      return v & kMasks[bytes];
    }
    return peekElsewhere(static_cast<Rules*>(data), address, bytes);
  }

  [[gnu::noinline]] static unsigned peekElsewhere(Rules* rules, unsigned address, unsigned bytes) {
    uint8_t value[4] = {};
    if (bytes == 0 || bytes > sizeof value || rules->owner->readMemory(address, value, bytes) != bytes) {
      // Said the same frame, so rcheevos disables the rule in this evaluation.
      rc_runtime_invalidate_address(&rules->runtime, address);
      return 0;
    }
    unsigned result = 0;
    for (unsigned i = bytes; i-- > 0;) result = (result << 8) | value[i];
    return result;
  }

  ~Rules() {
    if (live) rc_runtime_destroy(&runtime);
  }
};

// Reads "12c@5,40" as a casual preview of 12 due at five seconds and a plain one of 40 with the
// default due time. Reading stops at the first thing that does not fit and keeps what came before,
// so "12, 40" gives only 12 because of the space.
std::vector<PreviewUnlock> parsePreview(const char* text) {
  std::vector<PreviewUnlock> previews;
  if (!text) return previews;
  const char* at = text;
  // strtoul would also take spaces and signs. Requiring a digit keeps those out and makes sure
  // each pass moves forward.
  while (*at >= '0' && *at <= '9') {
    char* end = nullptr;
    PreviewUnlock preview;
    preview.id = static_cast<uint32_t>(std::strtoul(at, &end, 10));
    at = end;
    if (*at == 'c') {
      preview.casual = true;
      ++at;
    }
    if (*at == '@') {
      ++at;
      const double secondsDue = std::strtod(at, &end);
      at = end;
      preview.due = zant::debug::secondsToFrame(secondsDue);
    }
    previews.push_back(preview);
    if (*at != ',') break;
    ++at;
  }
  return previews;
}

AchievementState::AchievementState() : rules_(std::make_unique<Rules>()), clock_(&steadyNanoseconds) {
  rules_->owner = this;
}

// The event handler must not be left with a pointer to an object that is gone.
AchievementState::~AchievementState() {
  if (g_evaluating == this) g_evaluating = nullptr;
}

double AchievementState::seconds() const { return static_cast<double>(count_) / kFramesPerSecond; }

// A second call after a successful start changes nothing. A false return means there is nothing to
// evaluate or preview in this run.
bool AchievementState::start(const char* definitions, const char* /*shortName*/, const char* /*version*/) {
  if (started_) return true;
  const std::string text = listText(definitions);
  if (text.empty()) return false;
  std::string error;
  AchievementList parsed;
  if (!parseList(text, parsed, &error)) {
    std::fprintf(stderr, "[achievements] the list cannot be read (%s): no achievements in this run\n", error.c_str());
    return false;
  }
  std::vector<UnlockRecord> read;
  std::string path = unlockFilePath();
  readUnlockFile(path, read, &found_);
  // Has to come before any unlock is written, since a write replaces whatever is at the path.
  if (found_.unreadable) setUnreadableAside(path);
  if (found_.unopenable) {
    // Writing would rename over what could not be read: this run keeps its
    // unlocks in memory only.
    std::fprintf(stderr, "[achievements] %s is there but cannot be read: unlocks last until the game is closed\n",
                 path.c_str());
    path.clear();
  }
  // Comes before the activation loop, which looks at unlocked and casual to choose the rules.
  applyUnlocks(read, parsed);

  rc_runtime_init(&rules_->runtime);
  rules_->live = true;
  size_t checked = 0;
  for (const AchievementDef& def : parsed.entries) {
    // An entry with a real unlock needs no rule any more. One unlocked casually keeps its rule, so
    // it can still be earned for real.
    if (!def.enabled || (def.unlocked && def.casual.empty())) continue;
    const int result = rc_runtime_activate_achievement(&rules_->runtime, def.id, def.trigger.c_str(), nullptr, 0);
    // A rule that does not parse costs only its own entry; the others are still activated.
    if (result < 0) {
      std::fprintf(stderr, "[achievements] the rule of %u \"%s\" does not parse (%s): it is left out\n", def.id,
                   def.title.c_str(), rc_error_str(result));
      continue;
    }
    ++checked;
  }
  const AchievementTally t = tally(parsed);
  std::fprintf(stderr, "[achievements] %s: %zu rules checked, %d of %d entries unlocked before (%d of %d points), %zu listed%s%s\n",
               parsed.game.c_str(), checked, t.unlocked, t.listed, t.pointsUnlocked, t.pointsListed,
               parsed.entries.size(), path.empty() ? "; unlocks are not kept in this run" : "; unlocks in ",
               path.c_str());
  {
    // Other threads may ask for copies through list() and records(), so the finished data is moved
    // in under the lock.
    std::lock_guard<std::mutex> guard(lock_);
    list_ = std::move(parsed);
    records_ = std::move(read);
  }
  unlockPath_ = path;
  previews_ = parsePreview(std::getenv("ZANT_ACHIEVEMENT_PREVIEW"));
  // Previews alone are enough to keep running, even with no rule active. With neither, the runtime
  // is released, but list() still returns the entries read above.
  if (checked == 0 && previews_.empty()) {
    rc_runtime_destroy(&rules_->runtime);
    rules_->live = false;
    return false;
  }
  started_ = true;
  return true;
}

unsigned AchievementState::readMemory(uint32_t address, uint8_t* destination, unsigned bytes) const {
  // Added in 64 bits, as an address near 0xFFFFFFFF would wrap in 32 and seem to lie in main
  // memory.
  const uint64_t end = uint64_t(address) + bytes;
  if (end <= kRdramSize && rdram_) {
    std::memcpy(destination, rdram_ + address, bytes);
    return bytes;
  }
  if (address >= kScratchpadBase && end <= uint64_t(kScratchpadBase) + kScratchpadSize && scratchpad_) {
    std::memcpy(destination, scratchpad_ + (address - kScratchpadBase), bytes);
    return bytes;
  }
  // The read is all or nothing: a range that crosses the end of a region, or lies in one whose
  // pointer is null, gives 0 bytes, and peekElsewhere then invalidates the address.
  return 0;
}

// Only collects the ids, because rcheevos is still walking its rules. Unlocking can deactivate a
// rule, so it waits until rc_runtime_do_frame has returned.
void AchievementState::noteChange(const rc_runtime_event_t* event) {
  if (event->type == RC_RUNTIME_EVENT_ACHIEVEMENT_TRIGGERED) triggered_.push_back(event->id);
  else if (event->type == RC_RUNTIME_EVENT_ACHIEVEMENT_DISABLED) disabled_.push_back(event->id);
}

// The caller must hold the lock, and the pointer may be used only while it is held.
const AchievementDef* AchievementState::entryLocked(uint32_t id) const {
  for (const AchievementDef& def : list_.entries)
    if (def.id == id) return &def;
  return nullptr;
}

void AchievementState::onVerticalBlank(const uint8_t* rdram, uint64_t count, const uint8_t* scratchpad) {
  if (!started_) return;
  count_ = count;
  // Runs before the check for a save load, so previews appear during one too. They queue a card
  // directly: nothing is unlocked or written, and the pop-up setting is not asked.
  for (PreviewUnlock& preview : previews_) {
    if (preview.fired || preview.due > count) continue;
    // Set before the lookup, so an id missing from the list is logged once and not on every frame.
    preview.fired = true;
    std::lock_guard<std::mutex> guard(lock_);
    const AchievementDef* def = entryLocked(preview.id);
    if (!def) {
      std::fprintf(stderr, "[achievements] ZANT_ACHIEVEMENT_PREVIEW: the list has no %u\n", preview.id);
      continue;
    }
    std::fprintf(stderr, "[achievements] t=%.2fs (preview) %u \"%s\" (%d points)\n", seconds(), def->id,
                 def->title.c_str(), def->points);
    queuePopupLocked(*def, preview.casual);
  }
  // While the loader fills memory, its half-written values could look like progress, so no rule is
  // evaluated.
  if (loading_.load() || !rules_->live) return;
  // The exchange takes the request exactly once. The reset runs here rather than in endSaveLoad,
  // just before the first evaluation after the load.
  if (resetPending_.exchange(false)) rc_runtime_reset(&rules_->runtime);

  rdram_ = rdram;
  rules_->rdram = rdram;
  scratchpad_ = scratchpad;
  triggered_.clear();
  disabled_.clear();
  g_evaluating = this;
  rc_runtime_do_frame(&rules_->runtime, &onEvent, &Rules::peek, rules_.get(), nullptr);
  g_evaluating = nullptr;

  for (const uint32_t id : disabled_)
    std::fprintf(stderr, "[achievements] the rule of %u reads memory the console does not have: it is left out\n", id);
  if (triggered_.empty()) return;
  // Catches a loaded save that the bracket did not announce. Exactly kMostUnlocksAtOnce rules are
  // still accepted; one more discards the whole batch.
  if (triggered_.size() > kMostUnlocksAtOnce) {
    std::fprintf(stderr,
                 "[achievements] t=%.2fs %zu rules fired in one vertical blank: taken for a save loaded, nothing is "
                 "unlocked and the rules start over\n",
                 seconds(), triggered_.size());
    rc_runtime_reset(&rules_->runtime);
    return;
  }
  for (const uint32_t id : triggered_) unlock(id);
}

// Works in three steps: change list and records under the lock, write the file outside it, then
// deactivate the rule unless it is still wanted.
void AchievementState::unlock(uint32_t id) {
  std::vector<UnlockRecord> toWrite;
  bool write = false;
  {
    std::unique_lock<std::mutex> guard(lock_);
    // Taken once the lock is held, so the time measured is how long others may wait for this
    // thread, not how long it waited itself.
    const uint64_t heldFrom = steadyNanoseconds();
    AchievementDef* def = nullptr;
    for (AchievementDef& entry : list_.entries)
      if (entry.id == id) {
        def = &entry;
        break;
      }
    if (def) {
      const bool casualNow = !casualReason_.empty();
      const bool had = def->unlocked;
      // Nothing changes when the entry is already a real unlock, or is casual and would be casual
      // again. A real unlock does replace a casual one, with a new time and an empty reason.
      if (!(had && (def->casual.empty() || casualNow))) {
        def->unlocked = true;
        def->when = static_cast<int64_t>(std::time(nullptr));
        def->casual = casualReason_;
        UnlockRecord* record = nullptr;
        for (UnlockRecord& r : records_)
          if (r.id == id) {
            record = &r;
            break;
          }
        // An earlier casual record is overwritten in place, so the file keeps one record for each
        // id.
        if (!record) record = &records_.emplace_back();
        *record = {def->id, def->title, def->points, def->when, def->casual};
        std::fprintf(stderr, "[achievements] t=%.2fs unlocked %u \"%s\" (%d points)%s%s%s\n", seconds(), def->id,
                     def->title.c_str(), def->points, casualNow ? ", casual: " : "", casualNow ? casualReason_.c_str() : "",
                     had ? ", had as a casual one before" : "");
        if (popupsOn()) queuePopupLocked(*def, casualNow);
        if (!unlockPath_.empty()) {
          // A copy, because the records may not be read once the lock is released for the write.
          toWrite = records_;
          write = true;
        }
      }
    }
    const uint64_t held = steadyNanoseconds() - heldFrom;
    uint64_t longest = longestLockNs_.load(std::memory_order_relaxed);
    // Keeps the maximum without a lock. A failed exchange reloads longest, so the loop ends as
    // soon as the stored value is at least as large as this one.
    while (held > longest && !longestLockNs_.compare_exchange_weak(longest, held, std::memory_order_relaxed)) {
    }
    const std::string game = write ? list_.game : std::string();
    guard.unlock();
    // The write (with its flush) runs outside the lock so the overlay never
    // waits on the drive; only this thread writes, so writes stay in order.
    if (write && !writeUnlockFile(unlockPath_, game, toWrite))
      std::fprintf(stderr, "[achievements] %s could not be written: the unlock lasts until the game is closed\n",
                   unlockPath_.c_str());
  }
  bool keep = false;
  {
    // Looked up again because the earlier pointer was valid only under the first lock.
    std::lock_guard<std::mutex> guard(lock_);
    const AchievementDef* def = entryLocked(id);
    keep = def && !def->casual.empty();
  }
  // A casual unlock keeps its rule active; a real one, or an id missing from the list, drops it.
  if (!keep) rc_runtime_deactivate_achievement(&rules_->runtime, id);
}

// A negative value means the setting has not been read yet. The first call looks it up and stores
// 0 or 1, and the settings row later stores into the same variable.
bool AchievementState::popupsOn() {
  int32_t setting = popupsSetting.load();
  if (setting < 0) {
    setting = zant::settings::flag("ZANT_ACHIEVEMENT_POPUPS", "achievements.popups", true) ? 1 : 0;
    popupsSetting.store(setting);
  }
  return setting != 0;
}

void AchievementState::beginSaveLoad() { loading_.store(true); }

void AchievementState::endSaveLoad(bool loaded) {
  if (loaded && started_) {
    // Stored before loading_ is cleared. The other way round, a frame in between could evaluate
    // the loaded memory with the progress from before the load.
    resetPending_.store(true);
    std::fprintf(stderr, "[achievements] t=%.2fs a save was loaded: the rules start over\n", seconds());
  }
  loading_.store(false);
}

// The first reason stays for the rest of the run, as nothing here clears it. The check without the
// lock keeps repeated calls cheap; the one under the lock settles two callers arriving together.
void AchievementState::setCasual(const char* reason) {
  if (casual_.load()) return;
  std::lock_guard<std::mutex> guard(lock_);
  if (!casualReason_.empty()) return;
  // An empty reason would mark real unlocks, so a null or empty argument becomes "yes".
  casualReason_ = reason && *reason ? reason : "yes";
  casual_.store(true);
  if (started_) std::fprintf(stderr, "[achievements] unlocks are casual ones from here on: %s\n", casualReason_.c_str());
}

// The caller must hold the lock. When the queue is over its limit the oldest waiting card is
// dropped; the one on screen has already left the queue.
void AchievementState::queuePopupLocked(const AchievementDef& def, bool casual) {
  queue_.push_back({def.title, def.description, def.points, casual, 0.0f});
  while (queue_.size() > kPopupQueueLimit) queue_.pop_front();
  active_.store(true);
}

void AchievementState::queuePopup(const AchievementDef& def, bool casual) {
  std::lock_guard<std::mutex> guard(lock_);
  queuePopupLocked(def, casual);
}

bool AchievementState::popupPending() { return active_.load(); }

// Advances the pop-up clock, takes the next card if none is showing, and works out how far it has
// slid in. Returns false when there is nothing to draw, including the call on which a card ends;
// the next card starts with the call after.
bool AchievementState::currentPopup(AchievementPopup& popup) {
  if (!active_.load()) return false;
  const uint64_t now = clock_();
  // The signed difference turns a clock that went backwards into a negative step, which the clamp
  // makes 0. The upper limit keeps a long gap between calls from skipping most of a card.
  const double step = timed_ ? static_cast<double>(static_cast<int64_t>(now - lastTime_)) / 1e9 : 0.0;
  lastTime_ = now;
  timed_ = true;
  popupClock_ += std::clamp(step, 0.0, kLongestStep);
  if (!showing_) {
    std::lock_guard<std::mutex> guard(lock_);
    if (queue_.empty()) {
      // Cleared under the same lock that queuing takes, so a card added at this moment cannot be
      // left behind with the flag off.
      active_.store(false);
      return false;
    }
    onShow_ = std::move(queue_.front());
    queue_.pop_front();
    shownAt_ = popupClock_;
    showing_ = true;
  }
  const float age = static_cast<float>(popupClock_ - shownAt_);
  float slide = 1.0f;
  if (age < kSlideIn) {
    const float e = std::clamp(age / kSlideIn, 0.0f, 1.0f);
    // Starts fast and settles gently: halfway through, e is 0.5 and slide is already 1 - 0.125 =
    // 0.875.
    slide = 1.0f - (1.0f - e) * (1.0f - e) * (1.0f - e);
  } else if (age > kSlideIn + kShown) {
    const float t = std::clamp((age - kSlideIn - kShown) / kSlideOut, 0.0f, 1.0f);
    // The same curve run backwards: 1 at the start of the slide out, 0.125 halfway and 0 at the
    // end.
    slide = (1.0f - t) * (1.0f - t) * (1.0f - t);
  }
  popup = onShow_;
  popup.slide = slide;
  if (age < kPopupLength) return true;
  showing_ = false;
  std::lock_guard<std::mutex> guard(lock_);
  // Stays set while cards wait, so popupPending remains true between two cards.
  if (queue_.empty()) active_.store(false);
  return false;
}

// Returns a copy, so the caller can go through it without holding the lock.
AchievementList AchievementState::list() const {
  std::lock_guard<std::mutex> guard(lock_);
  return list_;
}

std::vector<UnlockRecord> AchievementState::records() const {
  std::lock_guard<std::mutex> guard(lock_);
  return records_;
}

// Created on first use; C++ guarantees that this happens once even if two threads arrive together.
AchievementState& state() {
  static AchievementState instance;
  return instance;
}

bool start(const char* definitions, const char* shortName, const char* version) {
  AchievementState& s = state();
  const bool running = s.start(definitions, shortName, version);
  // Bound only after a successful start, so a run without achievements leaves the pop-up source
  // alone.
  if (running) bindPopupSource(&s);  // the overlay's cards come from here
  return running;
}

void onVerticalBlank(const uint8_t* rdram, uint64_t count, const uint8_t* scratchpad) {
  state().onVerticalBlank(rdram, count, scratchpad);
}
void beginSaveLoad() { state().beginSaveLoad(); }
void endSaveLoad(bool loaded) { state().endSaveLoad(loaded); }
void setCasual(const char* reason) { state().setCasual(reason); }
void queuePopup(const AchievementDef& def, bool casual) { state().queuePopup(def, casual); }

void addSettingRow() {
  MenuRow row;
  row.page = "System";
  // Key and variable name must match those popupsOn passes to the settings, and the default option
  // "on" its default of true.
  row.key = "achievements.popups";
  row.envName = "ZANT_ACHIEVEMENT_POPUPS";
  row.label = "Achievement Pop-ups";
  row.description =
      "A note in the top right corner when an achievement is unlocked. Off, achievements are unlocked all the same, "
      "and the launcher lists them.";
  row.options = {{"on", "On"}, {"off", "Off"}};
  row.defaultOption = 0;
  // Takes effect at the next unlock; cards already queued are still shown.
  row.onChange = [](const std::string& value) { state().popupsSetting.store(value == "off" ? 0 : 1); };
  zant::settings::registerRow(std::move(row));
}

}  // namespace zant::achievements
