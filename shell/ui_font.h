#pragma once

// The overlay's interface font: which file it comes from, its place in the
// ImGui atlas and the letters baked into it. The state is process-wide and
// main-thread only: the file is chosen and read once per process, and added to
// each ImGui context the overlay sets up.

#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace zant::overlay {

// The font file: ZANT_UI_FONT as given when set and not empty (not tested for
// existence), else fontconfig's match for "sans-serif" in the interface
// language, else DejaVu Sans; empty when none of them is there.
std::string findUiFontFile();

// fontconfig's file for a family in a language (an empty language asks for
// none); empty when fontconfig has no match that is a file.
std::string fontconfigMatch(const char* family, const std::string& language);

// Adds the UI font to the current context's atlas (once per context; the file
// is read once per process). Nothing is loaded when no file is found or the
// file is not a font ImGui can bake. Call between frames.
void loadUiFont();

// The UI font of the current context, or null.
ImFont* uiFont();
// The UI font, else ImGui's current font.
ImFont* overlayFont();

// Forgets the UI font of a context that is about to be destroyed.
void forgetUiFont();
// For tests: the next loadUiFont searches for and reads the file again.
void forgetUiFontFile();

// The glyph ranges to bake: Basic Latin and Latin-1, "…", and every code point
// of the given texts (UTF-8). Zero-terminated pairs as ImGui wants them.
std::vector<ImWchar> uiGlyphRanges(const std::vector<std::string_view>& texts);

// Sets the UI font up to be baked again, at 27 s (near the largest size
// drawn) and with the letters of the interface texts, when s or the interface
// language differ from the last bake. True when it did: the caller then
// rebuilds the atlas and uploads it (the glue's rebuildAtlas). Between frames.
bool rebakeUiFont(float s);

// True when the font has a glyph for every code point from 0x80 to 0xFFFF of
// the UTF-8 text (read leniently; others are not tested).
bool fontCoversText(const ImFont* font, const char* text);

// The translation of "Settings" for the panel's title. After each change of
// language it tests whether the font shows the menu's words; when it does not,
// the interface is switched to English for the rest of the run (the setting
// keeps its value) with one "[lang]" line on standard error.
const char* checkMenuFont(const ImFont* font);

}  // namespace zant::overlay
