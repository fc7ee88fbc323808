#include "gamemodule/button_prompts.h"

#include <algorithm>
#include <cstring>

#include <emmintrin.h>

#include "gamemodule/game_attach.h"
#include "gamemodule/game_steps.h"
#include "platform/fnv1a.h"
#include "runtime/guest_memory.h"
#include "runtime/settings.h"
#include "shell/input.h"
#include "stubs/pad_input.h"

namespace skorvanhel2 {
namespace {

// The game's prompt textures (the hashes are of the game's own bytes).
constexpr testing::PromptRow kGameTextures[] = {
    {"circle", 0x5ea1e705d9708f15ull, 32, 22, PromptKind::Button, 0x2000},
    {"triangle", 0xb08eef4a6aa54755ull, 32, 22, PromptKind::Button, 0x1000},
    {"square", 0x02eca388ddd17c8full, 32, 22, PromptKind::Button, 0x8000},
    {"cross", 0x473711a881e6b1dcull, 32, 22, PromptKind::Button, 0x4000},
    {"start", 0xccd3a55be99d699aull, 32, 22, PromptKind::Button, 0x8},
    {"select", 0xd9439a41b2c1d80aull, 32, 22, PromptKind::Button, 0x1},
    {"l1", 0x20961e8f825df2d8ull, 48, 30, PromptKind::Button, 0x400},
    {"l2", 0x9532abc37e55587eull, 48, 30, PromptKind::Button, 0x100},
    {"r1", 0xbadbfbe1ba1dccb2ull, 48, 30, PromptKind::Button, 0x800},
    {"r2", 0xbfa1bf82f2fca492ull, 48, 30, PromptKind::Button, 0x200},
    {"l3", 0x531e262d1f94932cull, 48, 30, PromptKind::Button, 0x2},
    {"r3", 0xbd300c02a189e4d1ull, 48, 30, PromptKind::Button, 0x4},
    {"directions", 0x815c0f69fc8de2e6ull, 48, 30, PromptKind::DirectionPad, 0},
    {"up", 0x2a3250bc2075a050ull, 8, 10, PromptKind::Direction, 0x10},
    {"right", 0x8b9a708efae8b3a9ull, 16, 8, PromptKind::Direction, 0x20},
    {"down", 0x5317a009f4e87fd0ull, 8, 10, PromptKind::Direction, 0x40},
    {"left", 0x1c8a40a10b529e74ull, 16, 8, PromptKind::Direction, 0x80},
};

constexpr uint32_t kTransferRegister = 0x52;   // TRXREG
constexpr uint32_t kDirectionRegister = 0x53;  // TRXDIR
constexpr uint32_t kHeaderBytes = 64;
constexpr uint32_t kPaletteBytes = 64;

std::vector<PromptTexture> tableOf(const testing::PromptRow* rows, size_t count) {
  std::vector<PromptTexture> table(count);
  for (size_t i = 0; i < count; ++i) {
    const testing::PromptRow& r = rows[i];
    table[i].name = r.name;
    table[i].gameHash = r.gameHash;
    table[i].width = r.width;
    table[i].height = r.height;
    table[i].kind = r.kind;
    table[i].padMask = r.padMask;
  }
  return table;
}

// Game thread: the walk's cursor and whether replacing has begun.
constinit uint32_t cursor = kPromptScanFrom;
constinit bool replacing = false;

int hostDevice() { return zant::input::activeDevice(); }
std::string hostDeviceName() { return zant::input::activeDeviceName(); }
const char* hostButtonLabel(uint16_t mask) { return zant::input::buttonLabel(mask); }
constinit PromptInputs inputs{&hostDevice, &hostDeviceName, &hostButtonLabel};

// An upload header: {width, height} then TRXREG, then TRXDIR.
bool isUploadHeader(const uint8_t* rdram, uint32_t at, uint32_t width, uint32_t height) {
  return ps2_runtime::readGuest32(rdram, at) == width && ps2_runtime::readGuest32(rdram, at + 4) == height &&
         ps2_runtime::readGuest64(rdram, at + 8) == kTransferRegister &&
         ps2_runtime::readGuest64(rdram, at + 24) == kDirectionRegister;
}

// `bytes` from `address` lie wholly in RDRAM, behind room for a header.
bool inRdram(uint32_t address, uint32_t bytes) {
  return address >= kHeaderBytes && address <= ps2_runtime::kGuestRdramSize &&
         bytes <= ps2_runtime::kGuestRdramSize - address;
}

bool isKnownLocation(const std::vector<PromptTexture>& table, uint32_t image) {
  for (const PromptTexture& t : table)
    for (const PromptLocation& l : t.locations)
      if (l.image == image) return true;
  return false;
}

// The palette's upload that follows the pixels, within 256 bytes; 0 when none.
uint32_t paletteAfter(const uint8_t* rdram, uint32_t pixelsEnd) {
  for (uint32_t k = pixelsEnd; k <= pixelsEnd + kPaletteSearchBytes; k += 8) {
    if (!inRdram(k + kHeaderBytes, kPaletteBytes)) break;
    if (isUploadHeader(rdram, k, 8, 2)) return k + kHeaderBytes;
  }
  return 0;
}

// The style of a built replacement image of `row` with this hash, or -1;
// -2 when rows of the same size hold it for the same style (ambiguous).
int replacementStyleOf(const std::vector<PromptTexture>& table, const PromptTexture& row, uint64_t hash) {
  if (!row.images[0].built) return -1;
  for (int style = 1; style <= 3; ++style) {
    if (!row.images[style].built || row.images[style].hash != hash) continue;
    int holders = 0;
    for (const PromptTexture& other : table)
      if (other.width == row.width && other.height == row.height && other.images[style].built &&
          other.images[style].hash == hash)
        ++holders;
    return holders >= 2 ? -2 : style;
  }
  return -1;
}

// The rows are offered the candidate whose header is at `at` in table order
// until one takes it.
void offerCandidate(const uint8_t* rdram, std::vector<PromptTexture>& table, uint32_t at) {
  const uint32_t image = at + kHeaderBytes;
  for (PromptTexture& row : table) {
    if (!inRdram(image, row.pixelBytes()) || !isUploadHeader(rdram, at, row.width, row.height)) continue;
    const uint64_t hash = zant::fnv1a(rdram + image, row.pixelBytes());
    int style = 0;
    if (hash != row.gameHash) {
      style = replacementStyleOf(table, row, hash);
      if (style == -2) return;  // ambiguous: no row takes it
      if (style < 0) continue;
    }
    const uint32_t palette = paletteAfter(rdram, image + row.pixelBytes());
    if (palette == 0) continue;
    if (!row.images[0].built) {
      PromptIconImage& own = row.images[0];
      own.pixels.assign(rdram + image, rdram + image + row.pixelBytes());
      std::memcpy(own.palette, rdram + palette, kPaletteBytes);
      own.hash = row.gameHash;
      own.built = true;
    }
    row.locations.push_back({image, palette, style});
    return;
  }
}

// The location still holds one of the row's images; `current` follows it.
bool stillHolds(const uint8_t* rdram, const PromptTexture& row, PromptLocation& at) {
  if (!inRdram(at.image, row.pixelBytes()) || !inRdram(at.palette, kPaletteBytes) ||
      !isUploadHeader(rdram, at.image - kHeaderBytes, row.width, row.height) ||
      !isUploadHeader(rdram, at.palette - kHeaderBytes, 8, 2))
    return false;
  const uint64_t hash = zant::fnv1a(rdram + at.image, row.pixelBytes());
  if (hash == row.gameHash) {
    at.style = 0;
    return true;
  }
  const PromptIconImage& current = row.images[at.style];
  return current.built && hash == current.hash;
}

// Bits 0 and 8 of the answer: whether any of the 16 steps whose i + 8 lies
// at an even (bit 0) or odd (bit 8) multiple of 8 bytes from `p` holds
// 0x52 there and 0x53 16 bytes on. Reads 144 bytes.
uint32_t candidateLanes(const uint8_t* p) {
  const __m128i tag = _mm_set1_epi8(char(kTransferRegister));
  const __m128i direction = _mm_set1_epi8(char(kDirectionRegister));
  __m128i any = _mm_setzero_si128();
  __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  for (int q = 0; q < 8; ++q) {
    const __m128i here = next;
    next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * (q + 1)));
    any = _mm_or_si128(any, _mm_and_si128(_mm_cmpeq_epi8(here, tag), _mm_cmpeq_epi8(next, direction)));
  }
  return uint32_t(_mm_movemask_epi8(any)) & 0x0101u;
}

}  // namespace

std::vector<PromptTexture>& promptTextures() {
  static std::vector<PromptTexture> table = tableOf(kGameTextures, std::size(kGameTextures));
  return table;
}

int detectPromptStyle() {
  const int style = promptStyleInForce();
  if (style >= 0) return style;
  const int device = inputs.device();
  if (device == -1) return kPromptKeyboard;
  if (device < 0) return kPromptPlayStation;
  const std::string name = lowercaseAscii(inputs.deviceName());
  const auto has = [&](const char* piece) { return name.find(piece) != std::string::npos; };
  if (has("xbox") || has("xinput")) return kPromptXbox;
  if (has("nintendo") || has("switch") || has("joy-con") || name == "pro controller") return kPromptSwitch;
  return kPromptPlayStation;
}

void scanPromptTextures(uint8_t* rdram) {
  const uint32_t from = cursor;
  const uint32_t to = std::min(from + kPromptScanStep, kPromptScanTo);
  cursor = from + kPromptScanStep > kPromptScanTo - 1 ? kPromptScanFrom : to;
  std::vector<PromptTexture>& table = promptTextures();
  // The two-byte test, sixteen steps at a time: the 144 bytes from the first
  // step's i + 8 are loaded once; a step's lane is byte 0 or 8 of the vector
  // holding its i + 8 (== 0x52) and the same byte of the next (i + 24 == 0x53).
  for (uint32_t run = from; run < to; run += 128) {
    const uint32_t hits = candidateLanes(rdram + run + 8);
    if (hits == 0) [[likely]]
      continue;
    for (uint32_t k = 0; k < 16; ++k) {
      const uint32_t i = run + 8 * k;
      if ((hits >> (k % 2 == 0 ? 0 : 8) & 1) == 0 || i >= to) continue;
      if (rdram[i + 8] != kTransferRegister || rdram[i + 24] != kDirectionRegister) continue;
      if (isKnownLocation(table, i + kHeaderBytes)) continue;
      offerCandidate(rdram, table, i);
    }
  }
}

void replacePromptTextures(uint8_t* rdram) {
  const int style = detectPromptStyle();
  if (!replacing && style == kPromptPlayStation) [[likely]]
    return;
  replacing = true;
  scanPromptTextures(rdram);
  for (PromptTexture& row : promptTextures()) {
    const bool padLook = row.kind != PromptKind::Button;
    const int wanted = (style == kPromptXbox || style == kPromptSwitch) && padLook ? kPromptPlayStation : style;
    for (size_t l = 0; l < row.locations.size();) {
      PromptLocation& at = row.locations[l];
      if (!stillHolds(rdram, row, at)) {
        row.locations.erase(row.locations.begin() + std::ptrdiff_t(l));
        continue;
      }
      if (wanted != at.style) {
        PromptIconImage& image = row.images[wanted];
        if (!image.built) image = buildPromptIcon(row, wanted);
        std::memcpy(rdram + at.image, image.pixels.data(), std::min<size_t>(image.pixels.size(), row.pixelBytes()));
        std::memcpy(rdram + at.palette, image.palette, kPaletteBytes);
        at.style = wanted;
      }
      ++l;
    }
  }
}

const char* promptButtonLabel(uint16_t mask) {
  const char* label = inputs.buttonLabel(mask);
  return label != nullptr ? label : "";
}

}  // namespace skorvanhel2

namespace skorvanhel2::testing {
void setPromptInputs(const PromptInputs& seam) {
  inputs.device = seam.device != nullptr ? seam.device : &hostDevice;
  inputs.deviceName = seam.deviceName != nullptr ? seam.deviceName : &hostDeviceName;
  inputs.buttonLabel = seam.buttonLabel != nullptr ? seam.buttonLabel : &hostButtonLabel;
}
void resetPrompts(const std::vector<PromptRow>* rows) {
  cursor = kPromptScanFrom;
  replacing = false;
  promptTextures() = rows != nullptr ? tableOf(rows->data(), rows->size())
                                     : tableOf(kGameTextures, std::size(kGameTextures));
}
uint32_t promptScanCursor() { return cursor; }
}  // namespace skorvanhel2::testing
