/*
 * Draws the install wizard frame by frame and hands what the user did back to the model. A wizard
 * frame runs between the model's beginFrame and endFrame: dropped paths go in first, then the step
 * rail, the current step's items and the footer are drawn from what the model returns, and clicks
 * reach it as they are read. Scale, fonts and the busy count come from the Kit base and are shared
 * by the drawing methods. The footer's answer becomes the frame's result, except while the
 * language chooser is shown, which takes the whole frame for itself.
 */
#include "launcher/pages/setup_page.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "launcher/driver.h"
#include "launcher/pages/setup_model.h"
#include "launcher/window/kit.h"
#include "launcher/window/look.h"
#include "launcher/window/shell.h"
#include "shell/lang.h"

namespace zant::launcher {

namespace {

using Kind = SetupItem::Kind;
using look::Palette;

// This page's own colour; the others are the Kit's.
constexpr ImU32 kGreen = IM_COL32(104, 200, 128, 255);
constexpr ImU32 kAmber = Palette::amber;

class Setup final : public Page, public look::Kit {
 public:
  explicit Setup(LauncherContext& ctx);
  int frame() override;

 private:
  ImU32 colour(Ink ink) const;
  ImFont* face(Face f) const { return fonts[static_cast<size_t>(f)]; }
  void stepRail();
  int footer(ImVec2 pos, ImVec2 size);
  int buttonRow(const std::vector<SetupModel::ButtonSpec>& row, float y, float right);
  void addRow();
  void drawItems(const std::vector<SetupItem>& items);
  void cardHeading(const SetupItem& it);
  void cardRow(const SetupItem& it);

  // Not owned: the context has to outlive the page, which reads its art and chooser on each frame.
  LauncherContext* context;
  // ImGui time at construction; the panel's 0.3 second opening is measured from it.
  double openedAt;
  SetupModel model;
};

// The model gets the address of the context's artPending, not its value, so both sides see the
// same flag for as long as the page lives.
Setup::Setup(LauncherContext& ctx) : context(&ctx), openedAt(ImGui::GetTime()), model(ctx.base) {
  fonts = ctx.fonts;
  model.fileDialogs = hasFileDialogs();
  model.artPending = &ctx.artPending;
}

// A tone outside the switch would come out in the text colour. Only a fade below 1 changes the
// tone's colour, so an ink with fade 1 is drawn exactly as the palette has it.
ImU32 Setup::colour(Ink ink) const {
  ImU32 c = Palette::text;
  switch (ink.tone) {
    case Tone::Text: c = Palette::text; break;
    case Tone::Muted: c = Palette::muted; break;
    case Tone::Faint: c = Palette::faint; break;
    case Tone::Red: c = Palette::red; break;
    case Tone::Amber: c = kAmber; break;
    case Tone::Green: c = kGreen; break;
  }
  return ink.fade >= 1.0f ? c : look::fade(c, ink.fade);
}

int Setup::frame() {
  newFrame();
  // Paths dropped on the window enter the model before anything is drawn, so this frame already
  // shows them. The string that comes back is empty unless a screenshot is wanted.
  const std::string shot = model.beginFrame(look::droppedPaths());
  if (!shot.empty()) look::requestScreenshot(shot);
  const double clock = time;
  const bool art = context->art.id != 0 && context->art.width > 0 && context->art.height > 0;
  // Without usable art the strength stays 0. With it the backdrop eases in over 1.2 seconds from
  // artTime: 0.6 seconds after it, easeOut is given 0.5.
  drawBackdrop(context->art, art ? look::easeOut(static_cast<float>((clock - context->artTime) / 1.2)) : 0.0f, 1.0f);
  beginPage("##setup");
  titleHeading();
  // The chooser replaces the rail, panel and footer. This branch has to end the page's window
  // itself before it returns, and -1 is its result whether or not the language was confirmed.
  if (context->chooser.shown) {
    const bool autoConfirm = model.languageAutoConfirm();
    if (context->chooser.frame(*this, autoConfirm)) model.languageConfirmed(autoConfirm);
    ImGui::End();
    drawToast();
    return -1;
  }
  stepRail();
  const SetupModel::Titles titles = model.stepTexts();
  ImVec2 pos, size;
  panel(titles.title.c_str(), titles.subtitle.c_str(), look::easeOut(static_cast<float>((clock - openedAt) / 0.3)),
        false, &pos, &size);
  ImGui::SetCursorScreenPos(pos);
  // The child stops 64 units above the panel's bottom and the footer's rule lies at 60, so
  // scrolled items end 4 units short of the rule. NavFlattened lets keyboard navigation cross from
  // the items to the footer's buttons.
  ImGui::BeginChild("##page", ImVec2(size.x, size.y - 64 * scale), false,
                    ImGuiWindowFlags_NavFlattened | ImGuiWindowFlags_NoBackground);
  if (model.stepEntered) ImGui::SetScrollY(0.0f);  // 1.86 has no next-window scroll
  drawItems(model.contents(clock));
  ImGui::Dummy(ImVec2(0, 4 * scale));
  ImGui::EndChild();
  // Drawn after EndChild, so the buttons belong to the page's window and stay put while the items
  // scroll.
  const int result = footer(pos, size);
  // Comes after the last reader of stepEntered in the frame: the scroll reset above and the focus
  // in buttonRow both depend on that flag.
  model.endFrame();
  ImGui::End();
  drawToast();
  return result;
}

// Lays out three rows 58 units apart, at 236, 294 and 352. Each has an invisible hit area under a
// numbered or ticked circle, a label and an optional status. The hit area comes first because its
// hover state drives the animation value t that the drawing below it uses.
void Setup::stepRail() {
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float s = scale;
  const auto items = model.railItems();
  for (int i = 0; i < 3; ++i) {
    const auto& it = items[static_cast<size_t>(i)];
    const float y = (236 + 58 * i) * s;
    const ImVec2 centre(84 * s, y + 12 * s);
    // The three hit areas share the label "##step"; the row number pushed here is what keeps their
    // IDs, and with them their animation values, apart.
    ImGui::PushID(i);
    ImGui::SetCursorScreenPos(ImVec2(62 * s, y - 8 * s));
    ImGui::BeginDisabled(!it.clickable);
    const bool clicked = look::hitArea("##step", ImVec2(300 * s, 50 * s));
    const bool hot = it.clickable && look::itemHot();
    ImGui::EndDisabled();
    float& t = animValue(ImGui::GetItemID());
    approach(t, hot ? 1.0f : 0.0f, 16.0f);
    ImGui::PopID();
    // A click is dropped while busy is not zero, though the row can still light up under the
    // pointer.
    if (clicked && busy == 0) model.railClick(i);
    // Joins this circle to the next, so the last row has none. From centre + 17 to centre + 41 it
    // leaves 5 units free beside each circle of radius 12, the next centre being at + 58.
    if (i < 2)
      list->AddLine(ImVec2(centre.x, centre.y + 17 * s), ImVec2(centre.x, centre.y + (58 - 17) * s),
                    it.done ? look::fade(kGreen, 0.35f) : look::whiteAt(20), 1.5f * s);
    // One digit and its terminator, which is enough for rows 1 to 3.
    char number[4] = {static_cast<char>('1' + i), 0};
    // Done is tested before current, so a row that is both gets the tick, while its label below
    // takes the current row's colour.
    if (it.done) {
      list->AddCircleFilled(centre, 12 * s, look::fade(kGreen, 0.14f + 0.1f * t));
      checkMark(list, centre, kGreen);
    } else if (it.current) {
      list->AddCircleFilled(centre, 12 * s, model.step == SetupModel::Failed ? Palette::red : accent);
      const ImVec2 ns = textSize(fonts[look::kSemibold], 12, number);
      drawText(list, fonts[look::kSemibold], 12, ImVec2(centre.x - ns.x / 2, centre.y - ns.y / 2), Palette::text, number);
    } else {
      list->AddCircle(centre, 12 * s, look::fade(Palette::text, 0.22f), 0, 1.4f * s);
      const ImVec2 ns = textSize(fonts[look::kSemibold], 12, number);
      drawText(list, fonts[look::kSemibold], 12, ImVec2(centre.x - ns.x / 2, centre.y - ns.y / 2), Palette::faint, number);
    }
    const ImU32 labelColour = it.current ? Palette::text
                              : it.done  ? look::mix(look::fade(Palette::text, 0.72f), Palette::text, t)
                                         : look::fade(Palette::text, 0.42f);
    const std::string& label = it.label;
    drawText(list, fonts[look::kMedium], 19, ImVec2((112 + 6 * t) * s, y + 1 * s), labelColour, label.c_str());
    if (!it.status.empty())
      drawText(list, fonts[look::kRegular], 13, ImVec2((112 + 6 * t) * s, y + 25 * s),
               it.current ? Palette::muted : look::fade(Palette::muted, 0.7f), it.status.c_str());
  }
  const std::string version = model.versionLine();
  drawText(list, fonts[look::kRegular], 13, ImVec2(72 * s, height - 52 * s), look::fade(Palette::muted, 0.8f),
           version.c_str());
}

// Draws the rule 60 units above the panel's bottom and the buttons 44 above it, then turns the
// chosen button into the frame's result by way of press and footerResult.
int Setup::footer(ImVec2 pos, ImVec2 size) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float s = scale;
  const float bottom = pos.y + size.y;
  list->AddLine(ImVec2(pos.x, bottom - 60 * s), ImVec2(pos.x + size.x, bottom - 60 * s), look::whiteAt(20), 1.0f);
  ImGui::SetCursorScreenPos(ImVec2(pos.x, bottom - 44 * s));
  // Runs before the buttons are asked for, so a file added in this frame is already in the model
  // when it decides which buttons to offer.
  if (model.step == SetupModel::GameDisc) addRow();
  const auto row = model.buttons();
  const int pressed = buttonRow(row, bottom - 44 * s, pos.x + size.x);
  return model.footerResult(model.press(pressed));
}

// Places the buttons against the right edge and returns the model's pick from the click and the
// keys. Widths are held unscaled and multiplied by the scale only for positions: at scale 1,
// buttons of 136 and 104 with a gap of 10 total 250, so the first starts at right - 250 and the
// second at right - 104.
int Setup::buttonRow(const std::vector<SetupModel::ButtonSpec>& row, float y, float right) {
  const float s = scale;
  std::vector<float> widths;
  float total = 0;
  for (const auto& b : row) {
    widths.push_back(std::max(buttonWidth(b.label.c_str(), 0) / s, b.primary ? 136.0f : 104.0f));
    total += widths.back() * s;
  }
  // The size is unsigned, so an empty row has to be caught before 1 is taken from it.
  total += 10 * s * static_cast<float>(row.size() > 0 ? row.size() - 1 : 0);
  float x = right - total;
  int clicked = -1;
  const bool navVisible = look::navCursorVisible();
  for (size_t i = 0; i < row.size(); ++i) {
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    // Gives the focus to the next widget, so it must stand directly before the button. It happens
    // only on entering a step with the navigation cursor visible; later frames leave the focus
    // where the user moved it.
    if (row[i].primary && model.stepEntered && navVisible) ImGui::SetKeyboardFocusHere();
    if (button(row[i].label.c_str(), widths[i], row[i].primary ? look::kPrimary : look::kPlain, row[i].enabled)) clicked = static_cast<int>(i);
    x += widths[i] * s + 10 * s;
  }
  // The keys are gathered even when a button was clicked; pickButton weighs them together with the
  // click, which is -1 when there was none.
  SetupModel::Keys keys;
  keys.navVisible = navVisible;
  keys.busy = busy > 0;
  keys.textInput = ImGui::GetIO().WantTextInput;
  keys.confirm = look::confirmPressed();
  keys.cancel = look::cancelPressed();
  return model.pickButton(row, clicked, keys);
}

// With file dialogs the row is two buttons that open them; without, it is a text field with an Add
// button. Either way the result goes into the model in the same frame.
void Setup::addRow() {
  const float s = scale;
  if (model.fileDialogs) {
    if (button(zant::lang::translate("Add File..."), 0, model.addFileIsPrimary() ? look::kPrimary : look::kPlain, true)) {
      model.add(pickFile(look::windowHandle(), model.addFileTitle()));
      // Runs after the dialog has closed, whether or not something was picked, as it does for the
      // folder button.
      look::forgetInput();
    }
    ImGui::SameLine(0, 10 * s);
    if (button(zant::lang::translate("Add Folder..."), 0, look::kPlain, true)) {
      const std::filesystem::path folder = pickFolder(look::windowHandle(), model.addFolderTitle());
      if (!folder.empty()) model.add({folder});
      look::forgetInput();
    }
    return;
  }
  ImGui::PushFont(look::sizedFont(fonts[look::kRegular], 14 * s));
  ImGui::SetNextItemWidth(260 * s);
  // EnterReturnsTrue makes the field report Enter rather than each edit, so typing alone submits
  // nothing. pathField has to stay an array: sizeof passes its capacity to ImGui, and on a pointer
  // it would give the pointer's size.
  const bool entered = ImGui::InputTextWithHint("##path", zant::lang::translate("the .iso, or the folder"), model.pathField,
                                                sizeof model.pathField, ImGuiInputTextFlags_EnterReturnsTrue);
  ImGui::PopFont();
  ImGui::SameLine(0, 10 * s);
  const bool add = button(zant::lang::translate("Add"), 0, look::kPlain, true);
  if (entered || add) model.submitPathField();
}

void Setup::cardHeading(const SetupItem& it) {
  // Taken before the text is drawn, because the text moves the cursor and the badge belongs on the
  // first line.
  const ImVec2 top = ImGui::GetCursorScreenPos();
  text(face(it.face), it.size, colour(it.ink), it.text.c_str());
  pill(ImGui::GetWindowDrawList(), ImVec2(cardOuterRight - 18 * scale, top.y + 2 * scale), it.badge.c_str(),
       colour(it.badgeInk));
}

void Setup::cardRow(const SetupItem& it) {
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float saved = cardRight;
  // Narrows the wrapping width so the text keeps clear of the badge: one measuring 40 pixels at
  // scale 1 takes 74 off. The old edge is put back before the detail line, which sits below the
  // badge and may use the full width.
  cardRight -= textSize(fonts[look::kSemibold], 12, it.badge.c_str()).x + 34 * scale;
  wrappedText(face(it.face), it.size, colour(it.ink), it.text.c_str());
  cardRight = saved;
  wrappedText(fonts[look::kRegular], 13, colour(it.detailInk), it.detail.c_str());
  pill(ImGui::GetWindowDrawList(), ImVec2(cardOuterRight - 18 * scale, top.y), it.badge.c_str(), colour(it.badgeInk));
  ImGui::Dummy(ImVec2(0, 7 * scale));
}

// Draws the items strictly in the order given. BeginCard and EndCard are separate items, so the
// model has to deliver them in pairs around a card's contents.
void Setup::drawItems(const std::vector<SetupItem>& items) {
  for (const SetupItem& it : items) {
    switch (it.kind) {
      case Kind::BeginCard: beginCard(); break;
      case Kind::EndCard: endCard(); break;
      case Kind::CardHeading: cardHeading(it); break;
      case Kind::CardRow: cardRow(it); break;
      case Kind::Text: wrappedText(face(it.face), it.size, colour(it.ink), it.text.c_str()); break;
      case Kind::PathLine: pathLine(face(it.face), it.size, colour(it.ink), it.text.c_str(), it.path); break;
      case Kind::Status: {
        const int mark = it.mark == Mark::Check ? look::kCheck
                         : it.mark == Mark::Dot ? look::kDot
                         : it.mark == Mark::Ring ? look::kRing
                                                 : look::kNoMark;
        statusLine(mark, colour(it.markInk), it.text.c_str(), colour(it.ink), it.detail.c_str(), colour(it.detailInk),
                   face(it.face), it.size);
        break;
      }
      // Here size is a height in unscaled units, not a font size.
      case Kind::Space: ImGui::Dummy(ImVec2(0, it.size * scale)); break;
      case Kind::Progress: progress(it.text.c_str(), it.done, it.total, it.detail.c_str()); break;
      case Kind::RemovePatch:
        if (button(it.text.c_str(), 0, look::kPlain, true)) model.removePatch();
        break;
      // The hit area is laid down first and the line drawn over it: the cursor goes back to the
      // top for the line, then to the saved place, so the toggle takes up only the hit area's
      // height. The width never falls below 40 units, however narrow the region.
      case Kind::KeepToggle: {
        ImGui::PushID("keep");
        const ImVec2 top = ImGui::GetCursorScreenPos();
        const float w = std::max(ImGui::GetContentRegionAvail().x, 40 * scale);
        const bool clicked = look::hitArea("##toggle", ImVec2(w, 24 * scale));
        const bool hot = look::itemHot();
        const ImVec2 after = ImGui::GetCursorScreenPos();
        ImGui::PopID();
        if (clicked && busy == 0) model.toggleKeep();
        ImGui::SetCursorScreenPos(top);
        statusLine(it.on ? look::kCheck : look::kRing, it.on ? kGreen : Palette::faint, it.text.c_str(),
                   hot ? Palette::text : look::fade(Palette::text, 0.85f), nullptr, 0, face(it.face), it.size);
        ImGui::SetCursorScreenPos(after);
        break;
      }
    }
  }
}

}  // namespace

// The page keeps a pointer to ctx, so ctx must live longer than the page returned.
std::unique_ptr<Page> makeSetupPage(LauncherContext& ctx) { return std::make_unique<Setup>(ctx); }

}  // namespace zant::launcher
