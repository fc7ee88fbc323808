// The Update sheet's drawing: what UpdatePanel says, through the kit.
#include <imgui.h>

#include <algorithm>
#include <string>

#include "launcher/driver.h"
#include "launcher/pages/update_panel.h"
#include "launcher/window/kit.h"
#include "runtime/game_info.h"
#include "shell/lang.h"

namespace zant::launcher {

namespace {

namespace lk = look;
using lk::Palette;
using zant::lang::format;
using zant::lang::translate;

// Call it directly before the button that is to get the focus, since ImGui applies it to the next
// widget. Clearing the flag keeps later frames from pulling the focus back.
void takeFocus(bool& focusFirst) {
  if (!focusFirst) return;
  ImGui::SetKeyboardFocusHere();
  focusFirst = false;
}

// Shows either the installed note or the running job with its bar. Cancel is the only button here,
// so in the installed view and during the installing phase focusFirst stays set.
void drawJob(lk::Kit& kit, UpdatePanel& panel, float w, float h, bool& focusFirst) {
  const float s = kit.scale;
  ImGui::BeginChild("##updating", ImVec2(w, h), false, ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NavFlattened);
  if (panel.view() == UpdatePanel::View::Installed) {
    kit.text(kit.fonts[lk::kSemibold], 19.0f, Palette::text, translate("Installed"));
    ImGui::Dummy(ImVec2(1.0f, 6.0f * s));
    const std::string line = format(translate("Close the launcher and start {1} again to play {2}."),
                                    {panel.target.exeName, panel.release().version});
    kit.wrappedText(kit.fonts[lk::kRegular], 14.0f, Palette::muted, line.c_str());
  } else {
    kit.text(kit.fonts[lk::kSemibold], 19.0f, Palette::text, panel.runningHeading().c_str());
    ImGui::Dummy(ImVec2(1.0f, 14.0f * s));
    kit.progressBar(panel.progress());
    ImGui::Dummy(ImVec2(1.0f, 8.0f * s));
    kit.wrappedText(kit.fonts[lk::kRegular], 13.0f, Palette::muted, panel.statusLine().c_str());
    ImGui::Dummy(ImVec2(1.0f, 14.0f * s));
    // From this phase on a note takes the place of Cancel.
    if (panel.installing()) {
      kit.text(kit.fonts[lk::kRegular], 13.0f, Palette::faint, translate("The launcher starts again when it is done."));
    } else {
      takeFocus(focusFirst);
      // Read before the button is drawn: once cancelled, the button is disabled and renamed until
      // the job has ended and the view changes.
      const bool cancelling = panel.cancelSet();
      if (kit.button(translate(cancelling ? "Cancelling..." : "Cancel"), 0.0f, lk::kPlain, !cancelling))
        panel.cancelJob();
    }
  }
  ImGui::EndChild();
}

// Draws the fixed bottom row first and the scrolling notes after it, in a child window of their
// own. With h 400 at scale 1 the buttons start at y + 356, the rule lies at y + 340 and the child
// ends at y + 336.
void drawRelease(lk::Kit& kit, UpdatePanel& panel, float x, float y, float w, float h, bool& focusFirst) {
  const float s = kit.scale;
  ImDrawList* list = ImGui::GetWindowDrawList();
  const Release& release = panel.release();
  const float yb = y + h - 44.0f * s;
  list->AddLine(ImVec2(x, yb - 16.0f * s), ImVec2(x + w, yb - 16.0f * s), lk::whiteAt(0x14), 1.0f);
  ImGui::SetCursorScreenPos(ImVec2(x, yb));
  takeFocus(focusFirst);
  // A press clears jobJoined, so the old error is already gone when errorText is asked further
  // down.
  if (kit.button(translate("Install Update"), 0.0f, lk::kPrimary)) panel.startJob();
  ImGui::SameLine(0.0f, 10.0f * s);
  if (kit.button(translate("Release Page"), 0.0f, lk::kPlain)) openHttpsLink(release.pageUrl);
  // Measured from the button just drawn, because translated labels change its width; another item
  // in between would move the result.
  const float x1 = ImGui::GetItemRectMax().x + 18.0f * s;
  const char* note = translate("Your game, saves and settings stay as they are. The launcher starts again when it is done.");
  // At least one pixel, so a narrow sheet never passes a zero or negative wrap width.
  const float room = std::max(1.0f, x + w - x1);
  const ImVec2 ns = kit.textSize(kit.fonts[lk::kRegular], 13.0f, note, room);
  // A note up to 32 units high starts 4 below the buttons' top. A taller one is centred on 40
  // units instead: at 48 high it starts 4 above.
  kit.drawText(list, kit.fonts[lk::kRegular], 13.0f, ImVec2(x1, std::min(yb + (40.0f * s - ns.y) / 2.0f, yb + 4.0f * s)),
               Palette::muted, note, room);

  ImGui::SetCursorScreenPos(ImVec2(x, y));
  ImGui::BeginChild("##update", ImVec2(w, std::max(1.0f, h - 64.0f * s)), false,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NavFlattened);
  const std::string title = windowTitle() + " " + release.version;
  kit.text(kit.fonts[lk::kSemibold], 19.0f, Palette::text, title.c_str());
  const GameInfo* game = gameInfo();
  const std::string facts = panel.factsLine(game && game->version ? game->version : "");
  kit.wrappedText(kit.fonts[lk::kRegular], 13.0f, Palette::muted, facts.c_str());
  if (const std::string* error = panel.errorText()) {
    ImGui::Dummy(ImVec2(1.0f, 6.0f * s));
    // The cancel flag outlives the job's end, so a message after a cancel is shown muted, not in
    // red.
    kit.wrappedText(kit.fonts[lk::kMedium], 14.0f, panel.cancelSet() ? Palette::muted : Palette::red, error->c_str());
    if (panel.putBackIncomplete())
      kit.wrappedText(kit.fonts[lk::kRegular], 13.0f, Palette::amber,
                      translate("Unzip the release from its page into this folder to finish."));
  }
  ImGui::Dummy(ImVec2(1.0f, 10.0f * s));
  for (const NoteLine& line : panel.notes) {
    if (line.heading) {
      ImGui::Dummy(ImVec2(1.0f, 6.0f * s));
      kit.text(kit.fonts[lk::kSemibold], 15.0f, Palette::text, line.text.c_str());
    } else if (line.bullet) {
      // The prefix is a bullet in UTF-8, which the font has to contain.
      const std::string text = "\xE2\x80\xA2 " + line.text;
      kit.wrappedText(kit.fonts[lk::kRegular], 13.0f, lk::fade(Palette::text, 0.82f), text.c_str());
    } else {
      kit.wrappedText(kit.fonts[lk::kRegular], 13.0f, Palette::muted, line.text.c_str());
    }
    ImGui::Dummy(ImVec2(1.0f, 3.0f * s));
  }
  ImGui::EndChild();
}

}  // namespace

// A failed job counts as Release here, so its error appears above the notes. drawJob starts at the
// cursor and needs it set; drawRelease places its own parts.
void drawUpdatePanel(lk::Kit& kit, UpdatePanel& panel, float x, float y, float w, float h, bool& focusFirst) {
  if (panel.view() == UpdatePanel::View::Release) {
    drawRelease(kit, panel, x, y, w, h, focusFirst);
  } else {
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    drawJob(kit, panel, w, h, focusFirst);
  }
}

}  // namespace zant::launcher
