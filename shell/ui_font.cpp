/*
 * Chooses a font file, adds it to ImGui's atlas with the glyphs the interface language needs, and
 * prepares a new bake when the scale or the language changes. loadUiFont fills the one shared
 * FontState, and uiFont hands the font out only while the current context still uses the atlas it
 * was added to. rebakeUiFont changes the atlas's configuration and drops its pixels, but building
 * and uploading are left to the caller. The state holds plain pointers into a context's atlas, so
 * forgetUiFont has to run before that context goes away. When the font lacks the language's
 * letters, checkMenuFont puts the interface into English.
 */
#include "shell/ui_font.h"

#include <fontconfig/fontconfig.h>
#include <stb_truetype.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/files.h"
#include "shell/lang.h"
#include "shell/po_catalog.h"
#include "shell/overlay_look.h"

namespace zant::overlay {
namespace {

constexpr const char* kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr float kBakeUnits = 27.0f;  // the panel title, the largest text drawn

// Process-wide, main thread only.
struct FontState {
  bool searched = false;
  std::string bytes;  // the file, read once; empty when unusable
  ImFontAtlas* atlas = nullptr;
  ImFont* font = nullptr;
  // ImGui keeps the pointer to this array and reads it when the atlas is built, so it must outlive
  // the build, and refilling it calls for configureBake to hand over the new address.
  std::vector<ImWchar> ranges;
  float bakedScale = 0.0f;
  std::string bakedLanguage;
};

FontState& state() {
  static FontState s;
  return s;
}

// The interface language and the texts whose letters must be baked: every
// translation of its catalogue (English needs only Latin-1).
std::string interfaceLanguage() { return zant::lang::currentLanguage(); }
std::vector<std::string_view> interfaceTexts() {
  const std::string tag = interfaceLanguage();
  std::vector<std::string_view> texts;
  if (tag.empty() || tag == "en") return texts;
  std::lock_guard<std::mutex> lock(zant::lang::translationLock());
  // Catalogues are never freed or changed once cached: the views stay valid.
  if (const zant::lang::PoCatalog* catalog = zant::lang::loadCatalogue(tag)) {
    for (const auto& [msgid, entries] : catalog->entries) {
      for (const zant::lang::PoEntry& entry : entries) {
        // Plural forms are taken one by one, since a letter may occur in just one of them.
        for (const std::string& form : entry.forms) texts.emplace_back(form);
      }
    }
  }
  return texts;
}
void useEnglish() { zant::lang::setLanguage("en"); }

// The title last tested, kept by address; checkMenuFont repeats its test when translate returns
// another address.
const char* g_testedTitle = nullptr;  // main thread

bool isFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// A face stb_truetype (ImGui's baker) reads: checked before ImGui sees it,
// since the atlas asserts on data it cannot read.
bool bakeable(const std::string& bytes) {
  // A TrueType file begins with a 12-byte header; anything shorter would be read past its end by
  // the lookup below.
  if (bytes.size() < 12) return false;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const int offset = stbtt_GetFontOffsetForIndex(data, 0);
  if (offset < 0) return false;
  stbtt_fontinfo info;
  return stbtt_InitFont(&info, data, offset) != 0;
}

float displayScale() {
  const float h = ImGui::GetIO().DisplaySize.y;
  return h > 0.0f ? overlayScale(h) : 1.0f;
}

// Points every atlas entry of the UI font at the current ranges and size.
void configureBake(FontState& st, float s) {
  // The atlas may hold other fonts, which keep their settings; the entries changed are those that
  // bake into the UI font.
  for (ImFontConfig& cfg : st.atlas->ConfigData) {
    if (cfg.DstFont != st.font) continue;
    cfg.SizePixels = kBakeUnits * s;
    cfg.GlyphRanges = st.ranges.data();
  }
}

}  // namespace

std::string fontconfigMatch(const char* family, const std::string& language) {
  if (!FcInit()) return {};
  std::string found;
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  if (!language.empty()) {
    FcLangSet* langs = FcLangSetCreate();
    FcLangSetAdd(langs, reinterpret_cast<const FcChar8*>(language.c_str()));
    FcPatternAddLangSet(pattern, FC_LANG, langs);
    FcLangSetDestroy(langs);
  }
  // fontconfig needs both substitutions between filling in the pattern and matching it: they add
  // the configured aliases and the default values that the match compares.
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  if (match) {
    FcChar8* file = nullptr;
    if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file) {
      // The string belongs to the match pattern, so it is copied before that is destroyed.
      found = reinterpret_cast<const char*>(file);
    }
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pattern);
  // fontconfig answers with its nearest font even when family or language differ, so a result is
  // no proof that the letters are there; checkMenuFont tests that later.
  return isFile(found) ? found : std::string();
}

std::string findUiFontFile() {
  const char* given = std::getenv("ZANT_UI_FONT");
  if (given && *given) return given;
  std::string match = fontconfigMatch("sans-serif", interfaceLanguage());
  if (!match.empty()) return match;
  return isFile(kDejaVuSans) ? kDejaVuSans : std::string();
}

void loadUiFont() {
  FontState& st = state();
  if (!st.searched) {
    // Set before the search, so a missing or unusable file is not looked for again on later calls;
    // empty bytes then make them return early.
    st.searched = true;
    const std::string path = findUiFontFile();
    if (!path.empty() && (!zant::platform::readWholeFile(path, st.bytes) || !bakeable(st.bytes))) {
      st.bytes.clear();
    }
  }
  if (st.bytes.empty() || !ImGui::GetCurrentContext()) return;
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  if (st.atlas == atlas && st.font) return;
  // The atlas owns and frees its copy of the data.
  void* data = IM_ALLOC(st.bytes.size());
  std::memcpy(data, st.bytes.data(), st.bytes.size());
  const float s = displayScale();
  st.ranges = uiGlyphRanges(interfaceTexts());
  ImFontConfig cfg;
  cfg.FontDataOwnedByAtlas = true;
  st.font = atlas->AddFontFromMemoryTTF(data, static_cast<int>(st.bytes.size()), kBakeUnits * s, &cfg,
                                        st.ranges.data());
  // A font that could not be added leaves atlas null, so the next call tries again.
  st.atlas = st.font ? atlas : nullptr;
  st.bakedScale = s;
  st.bakedLanguage = interfaceLanguage();
}

ImFont* uiFont() {
  const FontState& st = state();
  if (!st.font || !ImGui::GetCurrentContext() || ImGui::GetIO().Fonts != st.atlas) return nullptr;
  return st.font;
}

ImFont* overlayFont() {
  ImFont* font = uiFont();
  return font ? font : ImGui::GetFont();
}

void forgetUiFont() {
  FontState& st = state();
  st.atlas = nullptr;
  st.font = nullptr;
}

void forgetUiFontFile() {
  forgetUiFont();
  FontState& st = state();
  st.searched = false;
  st.bytes.clear();
}

std::vector<ImWchar> uiGlyphRanges(const std::vector<std::string_view>& texts) {
  ImFontGlyphRangesBuilder builder;
  static const ImWchar kLatin1[] = {0x0020, 0x00FF, 0};
  builder.AddRanges(kLatin1);
  builder.AddText("\xE2\x80\xA6");  // "…", which cut texts end with
  for (std::string_view text : texts) builder.AddText(text.data(), text.data() + text.size());
  ImVector<ImWchar> built;
  builder.BuildRanges(&built);
  // The copy includes the closing zero that BuildRanges appends, which is how ImGui finds the end
  // of the list.
  return std::vector<ImWchar>(built.begin(), built.end());
}

bool rebakeUiFont(float s) {
  FontState& st = state();
  if (!uiFont()) return false;
  const std::string language = interfaceLanguage();
  if (s == st.bakedScale && language == st.bakedLanguage) return false;
  st.ranges = uiGlyphRanges(interfaceTexts());
  st.bakedScale = s;
  st.bakedLanguage = language;
  configureBake(st, s);
  // Dropping the pixels comes after the new settings are in place, so the caller's build starts
  // from the new size and ranges.
  st.atlas->ClearTexData();
  return true;
}

const char* checkMenuFont(const ImFont* font) {
  const char* title = zant::lang::translate("Settings");
  if (title == g_testedTitle) return title;
  // These two texts stand in for the menu's vocabulary; a letter missing from either is enough to
  // switch.
  if (!fontCoversText(font, title) || !fontCoversText(font, zant::lang::translate("Restore Defaults"))) {
    std::fprintf(stderr,
                 "[lang] the settings menu's font has no letters for the language in use (%s): the menu is in "
                 "English. ZANT_UI_FONT names a font file that has them.\n",
                 interfaceLanguage().c_str());
    useEnglish();
    // Fetched again because the earlier title is in the language just left. Remembering the
    // English one makes the following frames return at once, so the message is not repeated.
    title = zant::lang::translate("Settings");
  }
  g_testedTitle = title;
  return title;
}

bool fontCoversText(const ImFont* font, const char* text) {
  // With nothing to test the answer is yes, so a missing font does not cause a switch to English.
  if (!font || !text) return true;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    const unsigned lead = *p++;
    unsigned cp = lead;
    int more = 0;
    if (lead >= 0xF0) {
      cp = lead & 0x07;
      more = 3;
    } else if (lead >= 0xE0) {
      cp = lead & 0x0F;
      more = 2;
    } else if (lead >= 0xC0) {
      cp = lead & 0x1F;
      more = 1;
    }
    // Stops at the first byte that is not a continuation byte, the closing zero included, so a
    // cut-off sequence does not run past the end. For E2 80 A6 the value goes 0x2, 0x80, 0x2026.
    for (; more > 0 && *p >= 0x80 && *p <= 0xBF; --more) cp = (cp << 6) | (*p++ & 0x3F);
    // The lookup without fallback is needed here: the ordinary one returns the replacement glyph
    // for a missing letter and would hide the gap.
    if (cp >= 0x80 && cp <= 0xFFFF && !font->FindGlyphNoFallback(static_cast<ImWchar>(cp))) return false;
  }
  return true;
}

}  // namespace zant::overlay
