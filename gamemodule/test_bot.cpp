/*
 * Plays the game through the pad override. stepBot expects one call a frame and hands it to one of
 * two steps: inside a scene the bot reads the player, the objects and the camera from guest
 * memory, picks a target, and walks to it, strikes it or gets round what is in the way; outside
 * scenes it presses timed menu buttons or lets go of the override. One shared Bot holds what must
 * last from frame to frame. Frame numbers must not go backwards, as elapsed times are unsigned
 * differences.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gamemodule/game_features.h"
#include "gamemodule/test_tools.h"
#include "runtime/guest_memory.h"
#include "shell/frame_dump_settings.h"
#include "stubs/pad_stubs.h"

namespace skorvanhel2 {
namespace {

// Pad buttons (the override takes them active-low).
enum : uint16_t {
  kSelect = 0x0001, kStart = 0x0008, kUp = 0x0010, kRight = 0x0020, kDown = 0x0040, kLeft = 0x0080,
  kL2 = 0x0100, kR2 = 0x0200, kL1 = 0x0400, kR1 = 0x0800, kTriangle = 0x1000, kCircle = 0x2000,
  kCross = 0x4000, kSquare = 0x8000,
};

// The game's memory the bot reads and writes.
constexpr uint32_t kFacingX = 0x495720, kFacingZ = 0x495728;
// Y grows downwards: the status line negates it to print a height, and a put-down subtracts from
// it to land above the target.
constexpr uint32_t kPlayerX = 0x495730, kPlayerY = 0x495734, kPlayerZ = 0x495738;
constexpr uint32_t kGauge = 0x57521C;
constexpr uint32_t kMessageWaiting = 0x4C37A0;
constexpr uint32_t kMarkedPlace = 0x4C39D0, kMarkedCount = 0x4C39E0;
constexpr uint32_t kCameraRightX = 0x560F00, kCameraRightZ = 0x560F08;
constexpr uint32_t kCameraForwardX = 0x560F20, kCameraForwardZ = 0x560F28;
constexpr uint32_t kObjectsFrom = 0x700000, kObjectsTo = 0x1EFFFFF;
constexpr uint32_t kOne = 0x3F800000;  // 1.0f
constexpr uint32_t kSwitchWord = 332;

struct KindRow {
  uint32_t type;
  const char* name;
  int kind;  // 0 not a target, 1 to hit, 2 to pick up
};
// The game's class table as far as it is known here: the rows that matter to
// the bot. The game's other rows (kind 0 but for a few of kind 1) are not
// known; objects of those classes are left out of the target list.
constexpr KindRow kKinds[] = {
    {0x5988D0, "Box", 1},          {0x59BE00, "Soldier", 1},     {0x598188, "Sw", 1},
    {0x599010, "Item", 2},         {0x5A0F10, "DropItem", 2},    {0x5A0B70, "DropItemAir", 2},
    {0x5A0C58, "DropItemGold", 2}, {0x5A0E28, "DropItemHp", 2},  {0x5A0D40, "DropItemMp", 2},
};
constexpr uint32_t kSwitchType = 0x598188;

// The index is the combo number that comboButtons switches on, and stepInScene wraps it at 7, so a
// new row needs both changed as well.
constexpr const char* kCombos[] = {
    "blows", "a jump and a blow", "the slash upwards", "a jump and the slash downwards",
    "the slash upwards and then downwards", "a spell", "two jumps and a blow",
};

using Target = BotTarget;
// Frame numbers for one struck object. A strikeStart of 0 means no count is running.
struct Rest {
  uint64_t strikeStart = 0;
  uint64_t restUntil = 0;
};
// An object's key is its address, a multiple of 16 within the scan range, so it can't equal this
// value.
constexpr uint32_t kMarkedKey = 0xFFFFFFFFu;

struct Bot {
  bool settingsRead = false, on = false, health = false, menus = true;
  bool thenParsed = false;
  std::vector<std::vector<BotPress>> groups;
  bool inScene = false, everInScene = false;
  unsigned scenesEnded = 0;
  uint64_t sceneEnd = 0;
  std::vector<Target> targets;
  bool scanned = false;
  uint64_t lastScan = 0;
  bool hasLastTarget = false;
  uint32_t lastTarget = 0;
  // The nearest the player has come to the current target. progressFrame is the last frame that
  // counted as progress, and the time since then decides how hard the bot tries to get unstuck.
  double best = 1e9;
  uint64_t progressFrame = 0;
  unsigned putDowns = 0;
  float lastGauge = 0;
  // Signed and far in the past, so that the guard is not up at frame 0.
  int64_t hitFrame = -100000;
  bool wandering = false;
  double wanderAngle = 0, wanderX = 0, wanderZ = 0;
  uint64_t wanderTime = 0;
  int combo = 0;
  bool hasStruck = false;
  uint32_t struckKey = 0;
  uint64_t comboStart = 0;
  std::map<uint32_t, Rest> rests;
  uint64_t lastStatus = 0;
  // Set while a message waits and cleared by a striking step, so the first blow after a message
  // can see that one came up.
  bool messageLatch = false;
  int32_t healthHighest = 0;
};
Bot& bot() {
  static Bot b;
  return b;
}

float readFloat(const uint8_t* rdram, uint32_t address) {
  return std::bit_cast<float>(ps2_runtime::readGuest32(rdram, address));
}
void writeFloat(uint8_t* rdram, uint32_t address, float value) {
  ps2_runtime::writeGuest32(rdram, address, std::bit_cast<uint32_t>(value));
}
bool flagOn(const char* name) {
  // Unset, empty or starting with 0 is off; other text, even "no", is on.
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != 0 && v[0] != '0';
}
int kindRowOf(uint32_t type) {
  for (size_t i = 0; i < std::size(kKinds); ++i)
    if (kKinds[i].type == type) return static_cast<int>(i);
  return -1;
}

void line(const char* format, auto... args) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, format, args...);
  std::fputs(buffer, stderr);
}

}  // namespace

void rescanBotObjects(const uint8_t* rdram, std::vector<Target>& out) {
  out.clear();
  // The last field read ends at byte 104, so this bound keeps each read inside the range.
  for (uint32_t o = kObjectsFrom; o + 104 <= kObjectsTo + 1; o += 16) {
    uint32_t one;
    std::memcpy(&one, rdram + o + 60, 4);
    // Tested on its own first, so a block that fails costs a single read; a scan covers about 1.5
    // million blocks.
    if (one != kOne) [[likely]]
      continue;
    uint32_t words[2], type;
    std::memcpy(&words[0], rdram + o + 76, 4);
    std::memcpy(&words[1], rdram + o + 92, 4);
    std::memcpy(&type, rdram + o + 100, 4);
    // The unsigned subtraction checks both ends at once: a type below 0x580000 wraps to a huge
    // number and fails.
    if (words[0] != kOne || words[1] != kOne || type - 0x580000u >= 0x30000u || type % 4 != 0) continue;
    const int row = kindRowOf(type);
    if (row < 0) continue;
    float v[3];
    std::memcpy(v, rdram + o, 12);
    const float len2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    // The first three floats must form a vector of about unit length, which drops chance matches;
    // a NaN fails both comparisons.
    if (len2 >= 0.8f && len2 <= 1.25f) out.push_back({o, row});
  }
}

std::vector<std::vector<BotPress>> parseBotThen(const char* text) {
  static constexpr struct {
    const char* name;
    uint16_t mask;
  } kNames[] = {{"cross", kCross}, {"circle", kCircle}, {"triangle", kTriangle}, {"square", kSquare},
                {"start", kStart}, {"select", kSelect}, {"up", kUp},            {"right", kRight},
                {"down", kDown},   {"left", kLeft},     {"l1", kL1},            {"r1", kR1},
                {"l2", kL2},       {"r2", kR2}};
  std::vector<std::vector<BotPress>> groups;
  if (text == nullptr || *text == 0) return groups;
  std::string s;
  for (const char* p = text; *p != 0; ++p)
    if (*p != ' ') s += *p;
  size_t at = 0;
  for (;;) {
    const size_t semi = s.find(';', at);
    const std::string group = s.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
    std::vector<BotPress> presses;
    size_t e = 0;
    for (;;) {
      const size_t comma = group.find(',', e);
      const std::string entry = group.substr(e, comma == std::string::npos ? std::string::npos : comma - e);
      const size_t atSign = entry.find('@');
      if (atSign != std::string::npos) {
        const std::string name = entry.substr(0, atSign);
        for (const auto& n : kNames)
          if (name == n.name)
            presses.push_back({zant::debug::secondsToFrame(entry.c_str() + atSign + 1), n.mask});
      }
      if (comma == std::string::npos) break;
      e = comma + 1;
    }
    groups.push_back(std::move(presses));
    if (semi == std::string::npos) break;
    at = semi + 1;
  }
  return groups;
}

// Projects the direction on the camera's right and forward vectors and scales it to full tilt.
// With u 3 and v 4 the length is 5, giving x 204 and y 26; a smaller y is forward. A direction of
// almost no length, or a NaN, leaves the stick centred.
StickBytes stickToward(const uint8_t* rdram, float dx, float dz) {
  const double u = double{dx} * readFloat(rdram, kCameraRightX) + double{dz} * readFloat(rdram, kCameraRightZ);
  const double v = double{dx} * readFloat(rdram, kCameraForwardX) + double{dz} * readFloat(rdram, kCameraForwardZ);
  const double e = std::sqrt(u * u + v * v);
  StickBytes s;
  if (!(e > 0.001)) return s;
  s.x = static_cast<uint8_t>(std::clamp(128.0 + 127.0 * u / e, 0.0, 255.0));
  s.y = static_cast<uint8_t>(std::clamp(128.0 - 127.0 * v / e, 0.0, 255.0));
  return s;
}

namespace {

// Gives the buttons, as set bits, for frame s of a 60-frame cycle. The gaps between the ranges
// release a button, so that the next range is a new press.
uint16_t comboButtons(int combo, uint64_t s) {
  switch (combo) {
    case 0: return s % 15 < 5 ? kSquare : 0;
    case 1: return s < 5 ? kCross : (s >= 12 && s <= 17) ? kSquare : 0;
    case 2: return s < 5 ? kTriangle : 0;
    case 3: return s < 5 ? kCross : (s >= 14 && s <= 19) ? kTriangle : 0;
    case 4: return (s < 5 || (s >= 22 && s <= 27)) ? kTriangle : 0;
    case 5: return s % 30 < 5 ? kCircle : 0;
    default: return (s < 5 || (s >= 14 && s <= 18)) ? kCross : (s >= 26 && s <= 31) ? kSquare : 0;
  }
}

void stepInScene(uint8_t* rdram, uint64_t n) {
  Bot& b = bot();
  const double t = static_cast<double>(n) / 59.94;
  if (!b.inScene) {
    b.inScene = b.everInScene = true;
    b.hasLastTarget = false;
    b.wandering = false;
    // Taken afresh, or the difference from the last scene's gauge could pass for a hit.
    b.lastGauge = readFloat(rdram, kGauge);
    b.healthHighest = 0;
    line("[bot] t=%.2fs a scene\n", t);
  }
  // Writes back the highest value seen in this scene: after 100, a reading of 80 is set to 100
  // again, and a reading of 120 becomes the new mark.
  if (b.health) {
    const auto h = static_cast<int32_t>(ps2_runtime::readGuest32(rdram, kPlayerHealthAddress));
    if (h > b.healthHighest)
      b.healthHighest = h;
    else if (h < b.healthHighest)
      ps2_runtime::writeGuest32(rdram, kPlayerHealthAddress, static_cast<uint32_t>(b.healthHighest));
  }
  if (!b.scanned || n - b.lastScan > 29) {
    rescanBotObjects(rdram, b.targets);
    b.scanned = true;
    b.lastScan = n;
  }
  const float gauge = readFloat(rdram, kGauge);
  if (b.lastGauge - gauge > 0.5f) b.hitFrame = static_cast<int64_t>(n);
  b.lastGauge = gauge;
  // A gauge drop of more than 0.5 keeps the guard up for 600 frames, about ten seconds; a new hit
  // starts the time again.
  const bool guard = static_cast<int64_t>(n) - b.hitFrame < 600;

  const float px = readFloat(rdram, kPlayerX), py = readFloat(rdram, kPlayerY), pz = readFloat(rdram, kPlayerZ);
  // Both coordinates at exactly zero are taken to mean that the player is not in play.
  const bool story = px == 0 && pz == 0;
  const bool message = ps2_runtime::readGuest32(rdram, kMessageWaiting) != 0;
  if (message) b.messageLatch = true;
  uint16_t base = 0;
  // Cross is down for 4 frames in 20, or 4 in 45, so that the game sees separate presses and not
  // one long hold.
  if (message && n % 20 < 4)
    base = kCross;
  else if (story && n % 45 < 4)
    base = kCross;
  if (story && n % 120 >= 60 && n % 120 <= 63) base |= kStart;

  // The target.
  const uint32_t marked = ps2_runtime::readGuest32(rdram, kMarkedCount);
  const uint32_t place = ps2_runtime::readGuest32(rdram, kMarkedPlace);
  bool haveTarget = false;
  uint32_t key = 0;
  int row = -1;  // -1: the marked place
  float tx = 0, ty = 0, tz = 0;
  // A marked place goes before the objects, even in a scene of the story. The range checks must
  // come before the reads, since place is used as an address.
  if (marked >= 1 && marked <= 63 && place >= 0x100000 && place <= 0x1FFFFBF) {
    haveTarget = true;
    key = kMarkedKey;
    tx = readFloat(rdram, place), ty = readFloat(rdram, place + 4), tz = readFloat(rdram, place + 8);
  } else if (!story) {
    double nearest = 0;
    for (const Target& c : b.targets) {
      const KindRow& k = kKinds[c.row];
      // The list can be up to 30 frames old, so the type is read again to drop an object that has
      // gone or been replaced.
      if (k.kind == 0 || ps2_runtime::readGuest32(rdram, c.offset + 100) != k.type) continue;
      if (k.type == kSwitchType && ps2_runtime::readGuest32(rdram, c.offset + kSwitchWord) == 0) continue;
      const auto rest = b.rests.find(c.offset);
      if (rest != b.rests.end() && rest->second.restUntil > n) continue;
      const double d = std::hypot(readFloat(rdram, c.offset + 48) - px, readFloat(rdram, c.offset + 56) - pz);
      if (!haveTarget || d < nearest) {
        haveTarget = true, nearest = d, key = c.offset, row = c.row;
      }
    }
    if (haveTarget)
      tx = readFloat(rdram, key + 48), ty = readFloat(rdram, key + 52), tz = readFloat(rdram, key + 56);
  }

  uint16_t buttons = base;
  StickBytes stick;
  const char* mode;
  const double h = haveTarget ? std::hypot(double{tx} - px, double{tz} - pz) : 0.0;
  if (message) {
    mode = "held for a message";
    // Waiting for a message must not count as being stuck.
    b.progressFrame = n;
  } else if (haveTarget) {
    b.wandering = false;
    const float dx = tx - px, dz = tz - pz;
    const int kind = row < 0 ? 0 : kKinds[row].kind;
    // A new target starts the count afresh. For the same one, only a gain of more than 5 units is
    // progress: from a best of 200 the player must get below 195.
    if (!b.hasLastTarget || b.lastTarget != key) {
      b.putDowns = 0;
      b.best = h;
      b.progressFrame = n;
    } else if (h < b.best - 5) {
      b.best = h;
      b.progressFrame = n;
    }
    b.hasLastTarget = true;
    b.lastTarget = key;
    const double stop = kind == 1 ? 3 : kind == 2 ? 0.5 : 10;
    const bool striking = kind == 1 && h < 24;
    float ddx = dx, ddz = dz;
    mode = kind == 1 ? "to something to hit" : kind == 2 ? "to something to pick up" : "to the marked place";
    if (striking) {
      mode = "striking";
      bool fresh = false;
      // Another target starts at combo 0. On the same one the next combo comes after 360 frames,
      // or after 20 if a message came up in between. Striking needs kind 1, so row is a valid
      // index from here on.
      if (!b.hasStruck || b.struckKey != key) {
        b.combo = 0, fresh = true;
      } else if ((n - b.comboStart > 20 && b.messageLatch) || n - b.comboStart > 360) {
        b.combo = (b.combo + 1) % 7, fresh = true;
      }
      if (fresh) {
        line("[bot] t=%.2fs %s for the %s at %08x\n", t, kCombos[b.combo], kKinds[row].name, key);
        b.comboStart = n;
        b.hasStruck = true;
        b.struckKey = key;
      }
      b.messageLatch = false;
      // The cycle counts from comboStart, so after 20 quiet frames it is entered at 20; a combo
      // whose first press is at 0 to 4 plays in full from frame 60.
      if (n - b.comboStart >= 20) buttons |= comboButtons(b.combo, (n - b.comboStart) % 60);
      Rest& r = b.rests[key];
      // Struck from frame 1000 on, an object is left at 4601 and can be chosen again at 8201. A
      // count begun more than 7200 frames ago starts anew, so that a long-past fight doesn't send
      // the bot away at once.
      if (r.strikeStart == 0 || n - r.strikeStart > 7200) r.strikeStart = n;
      if (n - r.strikeStart > 3600) {
        r.strikeStart = 0;
        r.restUntil = n + 3600;
        line("[bot] t=%.2fs leaving the %s at %08x alone for a while\n", t, kKinds[row].name, key);
      }
    } else {
      // Frames without progress: up to 59 the bot walks straight on, from 150 to 269 it goes
      // right, from 330 to 449 left, in the gaps up to 539 it jumps, and from 540 the player's
      // position is written directly. The side ranges must be tested before f < 540, which takes
      // what they leave.
      const uint64_t f = n - b.progressFrame;
      if (f < 60) {
      } else if (f >= 150 && f <= 269) {
        mode = "round what is in the way to the right";
        ddx = dz, ddz = -dx;
      } else if (f >= 330 && f <= 449) {
        mode = "round what is in the way to the left";
        ddx = -dz, ddz = dx;
      } else if (f < 540) {
        mode = "jumping at what is in the way";
        if (f % 30 < 5) buttons |= kCross;
      } else {
        static constexpr double kShift[] = {20, 0, -20};
        static constexpr const char* kWhere[] = {"past", "short of", "onto"};
        // A positive shift lands on the player's side of the target: at h 100, 20 gives r 0.2 and
        // a spot 20 units short. At h 10 the cap of 1 leaves x and z as they are. kWhere is
        // indexed after putDowns has gone up, so its entries sit one place later than those of
        // kShift.
        const double r = std::min(kShift[b.putDowns % 3] / std::max(h, 0.001), 1.0);
        writeFloat(rdram, kPlayerX, static_cast<float>(tx - r * dx));
        writeFloat(rdram, kPlayerY, ty - 15);
        writeFloat(rdram, kPlayerZ, static_cast<float>(tz - r * dz));
        ++b.putDowns;
        // Any real distance beats this, so the next step measures progress from the new position.
        b.best = 1e9;
        b.progressFrame = n;
        line("[bot] t=%.2fs no nearer than %.0f to (%.0f, %.0f) from (%.0f, %.0f): put down %s it\n", t, h,
             double{tx}, double{tz}, double{px}, double{pz}, kWhere[b.putDowns % 3]);
      }
      if (guard) buttons |= kL2;
    }
    if (h > stop) stick = stickToward(rdram, ddx, ddz);
  } else if (story) {
    mode = "in a scene of the story";
    b.progressFrame = n;
  } else {
    mode = "nothing to go to, walking on";
    b.hasLastTarget = false;
    if (!b.wandering) {
      b.wandering = true;
      // The angle is atan2(x, z), so the sine below gives x back and the cosine z, and the walk
      // starts the way the player faces.
      b.wanderAngle = std::atan2(readFloat(rdram, kFacingX), readFloat(rdram, kFacingZ));
      b.wanderX = px, b.wanderZ = pz, b.wanderTime = n;
    } else if (n - b.wanderTime >= 90) {
      // Less than 20 units in 90 frames is taken as blocked, and the walk turns by a quarter
      // circle.
      if (std::hypot(px - b.wanderX, pz - b.wanderZ) < 20) b.wanderAngle -= 1.5707963;
      b.wanderX = px, b.wanderZ = pz, b.wanderTime = n;
    }
    stick = stickToward(rdram, static_cast<float>(std::sin(b.wanderAngle)), static_cast<float>(std::cos(b.wanderAngle)));
    if (n % 240 < 5) buttons |= (n / 240) % 2 == 0 ? kCross : kSquare;
    if (guard) buttons |= kL2;
  }
  // The masks above use set bits for pressed buttons, so they are inverted here. The second stick
  // stays centred.
  ps2_stubs::setPadOverride(static_cast<uint16_t>(~buttons), stick.x, stick.y, 128, 128);

  if (n - b.lastStatus >= 300) {
    b.lastStatus = n;
    std::string s;
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, "[bot] t=%.2fs at (%.0f, %.0f) %.0f up, health %.0f%s: %s", t, double{px},
                  double{pz}, -double{py}, double{gauge}, guard ? " (guard up)" : "", mode);
    s += buffer;
    if (haveTarget) {
      std::snprintf(buffer, sizeof buffer, " (%s%s%.0f, %.0f, %.0f away)", row < 0 ? "" : kKinds[row].name,
                    row < 0 ? "" : " at ", double{tx}, double{tz}, h);
      s += buffer;
    }
    std::snprintf(buffer, sizeof buffer, "; %u marked;", marked);
    s += buffer;
    unsigned counts[std::size(kKinds)] = {};
    // Counts the last scan as it stands, including objects the target choice passed over.
    for (const Target& c : b.targets) ++counts[c.row];
    for (size_t i = 0; i < std::size(kKinds); ++i)
      if (counts[i] != 0) {
        std::snprintf(buffer, sizeof buffer, " %u %s", counts[i], kKinds[i].name);
        s += buffer;
      }
    s += '\n';
    std::fputs(s.c_str(), stderr);
  }
}

void stepOutsideScenes(uint8_t* rdram, uint64_t n) {
  Bot& b = bot();
  if (!b.thenParsed) {
    b.thenParsed = true;
    b.groups = parseBotThen(std::getenv("SKORVANHEL2_BOT_THEN"));
  }
  if (b.inScene) {
    b.inScene = false;
    b.sceneEnd = n;
    ++b.scenesEnded;
    line("[bot] t=%.2fs no scene, for the %zu. time (health %.0f)\n", static_cast<double>(n) / 59.94,
         static_cast<size_t>(b.scenesEnded), double{readFloat(rdram, kGauge)});
  }
  const uint64_t since = n - b.sceneEnd;
  if (!b.groups.empty() && b.everInScene) {
    // The first scene's end uses group 0, and scenes beyond the last group reuse it: with two
    // groups, the fifth end gives index 1.
    const size_t g = std::clamp<size_t>(b.scenesEnded, 1, b.groups.size()) - 1;
    uint16_t mask = 0;
    // A press lasts 6 frames, so one set for frame 60 is down from 60 to 65. Presses that overlap
    // are joined in one mask.
    for (const BotPress& p : b.groups[g])
      if (p.frame <= since && since < p.frame + 6) mask |= p.mask;
    if (mask != 0) {
      ps2_stubs::setPadOverride(static_cast<uint16_t>(~mask), 128, 128, 128, 128);
      return;
    }
  } else if (b.groups.empty() && b.menus && b.everInScene && since > 180 && since % 90 < 5) {
    // Without a script, cross is tapped every 90 frames once 180 have passed. A script with a
    // single empty group turns these taps off too.
    ps2_stubs::setPadOverride(static_cast<uint16_t>(~kCross), 128, 128, 128, 128);
    return;
  }
  // Drops what an earlier step set, so that no button or stick stays held between presses.
  ps2_stubs::clearPadOverride();
}

}  // namespace

void stepBot(uint8_t* rdram, PS2Runtime*, uint64_t frame, bool sceneSetUp) {
  Bot& b = bot();
  if (!b.settingsRead) {
    b.settingsRead = true;
    b.on = flagOn("SKORVANHEL2_BOT");
    b.health = flagOn("SKORVANHEL2_BOT_HEALTH");
    const char* menus = std::getenv("SKORVANHEL2_BOT_MENUS");
    // On by default, unlike the flags above: only a value starting with 0 turns it off, and an
    // empty one leaves it on.
    b.menus = menus == nullptr || menus[0] != '0';
  }
  if (!b.on || rdram == nullptr) return;
  // Both signs are needed for a scene; the marker is read only once the scene is set up.
  if (sceneSetUp && ps2_runtime::readGuest32(rdram, kPlayerMarkerAddress) == kPlayerMarker)
    stepInScene(rdram, frame);
  else
    stepOutsideScenes(rdram, frame);
}

namespace detail {
// A new Bot has settingsRead and thenParsed off, so the environment is read again at the next
// step.
void resetBot() { bot() = Bot{}; }
}  // namespace detail

}  // namespace skorvanhel2
