/*
 * Turns the GS's privileged registers, a snapshot of its drawing state and its recorded history
 * into text, both for the debugger's GS tab and for a dump file. The tab function loads the
 * registers and passes them to drawGsView, which takes one snapshot and one copy of the history
 * per call and gives the same data to the screen builders and to the dump. Screen text is built
 * with printf-style formatting and dump text with stream output, so most fields are written in two
 * places that have to be kept in step. The filters, the history copy and the dump outcome live in
 * one static state object that outlasts the frame; the builders take plain values and keep
 * nothing.
 */
#include "shell/debug_views_gs.h"

#include <fstream>
#include <system_error>

#include "gs/gs_front_end.h"
#include "runtime/ps2_memory.h"
#include "runtime/ps2_runtime.h"
#include "shell/debug_panel.h"

namespace zant::debugger {

namespace {

// A pair rather than an array slot, because the register numbers have gaps: 0x09 is followed by
// 0x0C, and 0x62 is the highest listed.
struct RegisterName {
  uint8_t number;
  const char* name;
};
constexpr RegisterName kRegisterNames[] = {
    {0x00, "PRIM"},       {0x01, "RGBAQ"},      {0x02, "ST"},         {0x03, "UV"},        {0x04, "XYZF2"},
    {0x05, "XYZ2"},       {0x06, "TEX0_1"},     {0x07, "TEX0_2"},     {0x08, "CLAMP_1"},   {0x09, "CLAMP_2"},
    {0x0C, "XYZF3"},      {0x0D, "XYZ3"},       {0x14, "TEX1_1"},     {0x15, "TEX1_2"},    {0x16, "TEX2_1"},
    {0x17, "TEX2_2"},     {0x18, "XYOFFSET_1"}, {0x19, "XYOFFSET_2"}, {0x1A, "PRMODECONT"}, {0x1B, "PRMODE"},
    {0x1C, "TEXCLUT"},    {0x3B, "TEXA"},       {0x40, "SCISSOR_1"},  {0x41, "SCISSOR_2"}, {0x42, "ALPHA_1"},
    {0x43, "ALPHA_2"},    {0x47, "TEST_1"},     {0x48, "TEST_2"},     {0x4A, "FBA_1"},     {0x4B, "FBA_2"},
    {0x4C, "FRAME_1"},    {0x4D, "FRAME_2"},    {0x4E, "ZBUF_1"},     {0x4F, "ZBUF_2"},    {0x50, "BITBLTBUF"},
    {0x51, "TRXPOS"},     {0x52, "TRXREG"},     {0x53, "TRXDIR"},     {0x54, "HWREG"},     {0x60, "SIGNAL"},
    {0x61, "FINISH"},     {0x62, "LABEL"},
};
// Indexed by the PRIM type, 0 for POINT up to 6 for SPRITE. The order is the lookup, so an entry
// can't be moved or left out.
constexpr const char* kPrimitiveNames[] = {"POINT", "LINE", "LINE_STRIP", "TRI", "TRI_STRIP", "TRI_FAN", "SPRITE"};
// Indexed by a record's kind, so the order has to follow the values of GsDrawRecord's kinds; a new
// kind needs its name at the matching position.
constexpr const char* kKindNames[] = {"GIF", "REG", "DRAW", "XFER", "PRESENT"};
// Indexed by the format value of a GIF tag, 0 to 3.
constexpr const char* kGifFormatNames[] = {"PACKED", "REGLIST", "IMAGE", "DISABLED"};
// Positions in the gsPrivileged array, in display order. readGsPrivileged fills slot i from entry
// i, and both name tables are read with the same i, so the three lists must change together or
// values appear under the wrong names.
constexpr uint32_t kPrivilegedWords[11] = {
    PS2Memory::kPmode,   PS2Memory::kSmode2,  PS2Memory::kDispfb1, PS2Memory::kDisplay1,
    PS2Memory::kDispfb2, PS2Memory::kDisplay2, PS2Memory::kBgcolor, PS2Memory::kCsr,
    PS2Memory::kImr,     PS2Memory::kBusdir,  PS2Memory::kSiglblid};
// The dump's names, padded to one column.
constexpr const char* kPrivilegedDumpNames[11] = {"PMODE    ", "SMODE2   ", "DISPFB1  ", "DISPLAY1 ",
                                                  "DISPFB2  ", "DISPLAY2 ", "BGCOLOR  ", "CSR      ",
                                                  "IMR      ", "BUSDIR   ", "SIGLBLID "};

// The TEST word's fields.
struct TestFields {
  // All are unsigned long long so that they match the %llu and %02llX conversions they are passed
  // to.
  unsigned long long ate, atst, aref, afail, date, datm, zte, ztst;
};
// Splits the word by shift and mask, lowest field first, in the member order of TestFields, since
// the braces fill by position. For 0x5080B this gives ATE=1, ATST=5, AREF=0x80, AFAIL=0, DATE=0,
// DATM=0, ZTE=1 and ZTST=2.
TestFields testFields(uint64_t t) {
  return {t & 1, (t >> 1) & 7, (t >> 4) & 0xFF, (t >> 12) & 3, (t >> 14) & 1, (t >> 15) & 1, (t >> 16) & 1,
          (t >> 17) & 3};
}

// Texture sizes are held as exponents: 8 gives 256 and 10 gives 1024. Shifting a 32-bit value by
// 32 or more is undefined in C++, so such an exponent gives 0 instead.
uint32_t sideOf(uint8_t log2) { return log2 < 32 ? 1u << log2 : 0u; }
// Widens a byte before it is printed. A stream would write a uint8_t as a character, so 65 would
// come out as the letter A.
unsigned u(uint8_t v) { return v; }
// Reduces any nonzero byte to 1, so a flag prints as 0 or 1 whatever value is stored.
unsigned flag(uint8_t v) { return v ? 1u : 0u; }

// The display base as a byte address (the picture's base counts 8 KiB pages).
uint32_t displayBaseBytes(const GsDebugSnapshot& s) { return s.pictureDisplayBase * kGsPageBytes; }

// Writes with the stream's hex, then back to decimal.
struct Hex {
  // Being 64 bits wide, the member also makes byte fields such as psm print as numbers instead of
  // characters.
  unsigned long long value;
  // Least number of digits, filled with zeros on the left; 0 means no padding.
  int width = 0;
};
// Hex{0x1A, 16} writes 000000000000001a and Hex{0x1A} writes 1a, in lower case, unlike the
// upper-case digits of the tab. The fill character and the number base stay set on a stream, so
// both are put back; otherwise later decimal fields on the same line would change.
std::ostream& operator<<(std::ostream& out, Hex h) {
  const char fill = out.fill('0');
  // The width holds for the next formatted output alone, so it is set directly before the value.
  out << std::hex;
  if (h.width) out.width(h.width);
  out << h.value << std::dec;
  out.fill(fill);
  return out;
}

}  // namespace

// Searches the table from the start and gives "?" for a number it doesn't list. The result points
// to a string literal, so callers may keep it.
const char* gsRegisterName(uint8_t reg) {
  for (const RegisterName& r : kRegisterNames)
    if (r.number == reg) return r.name;
  return "?";
}
// The bound check matters because a three-bit primitive type can also be 7, which has no entry and
// gives "?".
const char* gsPrimitiveName(uint8_t type) { return type < std::size(kPrimitiveNames) ? kPrimitiveNames[type] : "?"; }
const char* gsRecordKindName(uint8_t kind) { return kind < std::size(kKindNames) ? kKindNames[kind] : "?"; }
const char* gsGifFormatName(uint8_t format) {
  return format < std::size(kGifFormatNames) ? kGifFormatNames[format] : "?";
}

const std::array<const char*, 11> gsPrivilegedNames = {"PMODE",   "SMODE2",  "DISPFB1", "DISPLAY1",
                                                       "DISPFB2", "DISPLAY2", "BGCOLOR", "CSR",
                                                       "IMR",     "BUSDIR",  "SIGLBLID"};

// Loads the words one after another, not as a unit, so a register written during the loop may be
// newer than its neighbours. The result is a plain copy that later steps can format without going
// back to memory.
GsPrivileged readGsPrivileged(const PS2Memory& memory) {
  GsPrivileged regs{};
  for (size_t i = 0; i < regs.size(); ++i) regs[i] = PS2Memory::loadPrivileged(&memory.gsPrivileged[kPrivilegedWords[i]]);
  return regs;
}

// Shows each register as hex, decimal and two 32-bit halves. 0x0000000100000002 becomes
// lo=0x00000002 hi=0x00000001: the cast drops the upper bits and the shift brings them down.
TextRows gsPrivilegedRows(const GsPrivileged& regs) {
  TextRows rows;
  for (size_t i = 0; i < regs.size(); ++i) {
    const unsigned long long v = regs[i];
    rows.push_back({gsPrivilegedNames[i], format("0x%016llX", v), format("%llu", v),
                    format("lo=0x%08X hi=0x%08X", static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32))});
  }
  return rows;
}

// The tab's form of the draw state. writeDrawState puts the same fields into the dump, so a field
// added here is wanted there too. The arguments must agree in number, order and type with the
// conversions in each format string.
std::vector<std::string> gsDrawStateLines(const GsDebugSnapshot& s) {
  const GsPrimAttributes& p = s.activePrim;
  const auto& fb = s.feedbackBlend;
  return {
      format("PRIM type=%s iip=%u tme=%u fge=%u abe=%u aa1=%u fst=%u ctxt=%u fix=%u", gsPrimitiveName(p.type),
             flag(p.iip), flag(p.tme), flag(p.fge), flag(p.abe), flag(p.aa1), flag(p.fst), flag(p.ctxt), flag(p.fix)),
      format("TEXA ta0=0x%02X aem=%u ta1=0x%02X | TEXCLUT cbw=%u cou=%u cov=%u", u(s.texa.ta0), flag(s.texa.aem),
             u(s.texa.ta1), u(s.texclut.cbw), u(s.texclut.cou), unsigned{s.texclut.cov}),
      format("BITBLT sbp=%u sbw=%u spsm=0x%02X dbp=%u dbw=%u dpsm=0x%02X", s.bitbltbuf.sbp, u(s.bitbltbuf.sbw),
             u(s.bitbltbuf.spsm), s.bitbltbuf.dbp, u(s.bitbltbuf.dbw), u(s.bitbltbuf.dpsm)),
      format("TRXPOS ss=(%u,%u) ds=(%u,%u) dir=%u | TRXREG %ux%u TRXDIR=%u copied=%u/%u at=(%u,%u)",
             unsigned{s.trxpos.ssax}, unsigned{s.trxpos.ssay}, unsigned{s.trxpos.dsax}, unsigned{s.trxpos.dsay},
             u(s.trxpos.dir), unsigned{s.trxreg.rrw}, unsigned{s.trxreg.rrh}, s.transferState, s.transferDone,
             s.transferPixels, s.destX, s.destY),
      format("Host presentation: has=%u size=%ux%u displayFbp=%u sourceFbp=%u preferred=%u "
             "lastDisplayBaseBytes=0x%08X localToHostPending=%zu",
             flag(s.pictureValid), s.pictureWidth, s.pictureHeight, s.pictureDisplayBase, s.pictureShownBase,
             flag(s.pictureFromFeedback), displayBaseBytes(s), static_cast<size_t>(s.bytesLeftToRead)),
      format("Preferred source: has=%u frame fbp=%u fbw=%u psm=0x%02X destFbp=%u", flag(fb.active), fb.source.fbp,
             fb.source.fbw, u(fb.source.psm), fb.targetFbp),
  };
}

// drawGsContext relies on the position of these lines: index 5 is the raw TEST word and index 6
// its fields, which it joins on one row. A line inserted before them means changing that index as
// well. TEX0 shows tw and th here as raw exponents, while the dump writes the sizes.
std::vector<std::string> gsContextLines(const GsContextRegs& c) {
  const TestFields t = testFields(c.test);
  const GsTex0State& x = c.tex0;
  return {
      format("FRAME fbp=%u fbw=%u psm=0x%02X fbmsk=0x%08X", c.frame.fbp, c.frame.fbw, u(c.frame.psm), c.frame.fbmsk),
      format("ZBUF  zbp=%u psm=0x%02X zmask=%u", c.zbuf.zbp, u(c.zbuf.psm), flag(c.zbuf.zmsk)),
      format("SCISSOR x=%u..%u y=%u..%u", unsigned{c.scissor.scax0}, unsigned{c.scissor.scax1},
             unsigned{c.scissor.scay0}, unsigned{c.scissor.scay1}),
      format("TEX0 tbp0=%u tbw=%u psm=0x%02X tw=%u th=%u tcc=%u tfx=%u cbp=%u cpsm=0x%02X csm=%u csa=%u cld=%u", x.tbp0,
             u(x.tbw), u(x.psm), u(x.tw), u(x.th), u(x.tcc), u(x.tfx), x.cbp, u(x.cpsm), u(x.csm), u(x.csa), u(x.cld)),
      format("XYOFFSET ofx=%u ofy=%u", unsigned{c.xyoffset.ofx}, unsigned{c.xyoffset.ofy}),
      format("%s: 0x%016llX", "TEST", static_cast<unsigned long long>(c.test)),
      format("ATE=%llu ATST=%llu AREF=0x%02llX AFAIL=%llu DATE=%llu DATM=%llu ZTE=%llu ZTST=%llu", t.ate, t.atst,
             t.aref, t.afail, t.date, t.datm, t.zte, t.ztst),
      format("%s: 0x%016llX", "ALPHA", static_cast<unsigned long long>(c.alpha)),
      format("%s: 0x%016llX", "TEX1", static_cast<unsigned long long>(c.tex1)),
      format("%s: 0x%016llX", "CLAMP", static_cast<unsigned long long>(c.clamp)),
      format("%s: 0x%016llX", "FBA", static_cast<unsigned long long>(c.fba)),
  };
}

// The history runs from oldest to newest, so the last record carries the latest frame number. An
// empty history gives 0, which does no harm because there is then nothing to filter.
uint32_t gsLatestFrame(const std::vector<GsDrawRecord>& history) {
  return history.empty() ? 0 : history.back().frameChanges;
}

// Returns positions in the history, newest first, instead of copying records. A record has to pass
// both filters when both are on. With five records of which 1 and 3 are draws, drawsOnly gives {3,
// 1}. The positions hold only as long as the history is unchanged.
std::vector<uint32_t> gsHistoryOrder(const std::vector<GsDrawRecord>& history, bool currentFrameOnly, bool drawsOnly,
                                     uint32_t latestFrame) {
  std::vector<uint32_t> order;
  order.reserve(history.size());
  // Testing before the decrement lets the unsigned counter reach index 0 and stop; with an empty
  // history the body doesn't run.
  for (size_t i = history.size(); i-- > 0;) {
    const GsDrawRecord& r = history[i];
    if (currentFrameOnly && r.frameChanges != latestFrame) continue;
    if (drawsOnly && r.kind != GsDrawRecord::Draw) continue;
    order.push_back(static_cast<uint32_t>(i));
  }
  return order;
}

// One string per column, in the order of the header line that dumpGsDebugText writes: sequence,
// frame, tick, kind and so on. Register columns are filled for every kind of record, while columns
// that don't apply hold "-", so no cell is left empty.
std::array<std::string, 16> gsHistoryCells(const GsDrawRecord& r) {
  const TestFields t = testFields(r.test);
  std::array<std::string, 16> cells;
  cells[0] = format("%llu", static_cast<unsigned long long>(r.sequence));
  // The frame column is frameChanges, the number the current-frame filter compares; the record's
  // own frame member goes into the tick column after it.
  cells[1] = format("%u", r.frameChanges);
  cells[2] = format("%llu", static_cast<unsigned long long>(r.frame));
  cells[3] = gsRecordKindName(r.kind);
  cells[4] = gsPrimitiveName(r.prim.type);
  cells[5] = format("%u", flag(r.prim.ctxt));
  cells[6] = format("%u/%u/0x%02X", r.frameReg.fbp, r.frameReg.fbw, u(r.frameReg.psm));
  cells[7] = format("%u/0x%02X m=%u", r.zbuf.zbp, u(r.zbuf.psm), flag(r.zbuf.zmsk));
  cells[8] = format("ATE=%llu ATST=%llu AREF=%02llX AFAIL=%llu ZTE=%llu ZTST=%llu", t.ate, t.atst, t.aref, t.afail,
                    t.zte, t.ztst);
  cells[9] = format("0x%016llX", static_cast<unsigned long long>(r.alpha));
  cells[10] = format("tbp=%u psm=0x%02X %ux%u cbp=%u cpsm=0x%02X", r.tex0.tbp0, u(r.tex0.psm), sideOf(r.tex0.tw),
                     sideOf(r.tex0.th), r.tex0.cbp, u(r.tex0.cpsm));
  // Position, depth and alpha ranges are shown for draws alone; other kinds get a dash in all
  // three columns.
  if (r.kind == GsDrawRecord::Draw) {
    cells[11] = format("%.1f..%.1f / %.1f..%.1f", static_cast<double>(r.xMin), static_cast<double>(r.xMax),
                       static_cast<double>(r.yMin), static_cast<double>(r.yMax));
    cells[12] = format("%.0f..%.0f", r.zMin, r.zMax);
    cells[13] = format("%u..%u", u(r.alphaMin), u(r.alphaMax));
  } else {
    cells[11] = cells[12] = cells[13] = "-";
  }
  // The detail column depends on the kind. Draw and Present take the default dash, as their data
  // is in the range columns and the last column.
  switch (r.kind) {
    case GsDrawRecord::Gif:
      cells[14] = format("%s nloop=%u nreg=%u size=%u", gsGifFormatName(r.flg), r.nloop, u(r.nreg), r.packetBytes);
      break;
    case GsDrawRecord::Reg:
      cells[14] = format("%s(0x%02X)=0x%016llX", gsRegisterName(r.reg), u(r.reg), static_cast<unsigned long long>(r.value));
      break;
    case GsDrawRecord::Xfer:
      cells[14] = format("TRXDIR=%u %ux%u pix=%u sbp=%u dbp=%u", r.transferState, unsigned{r.trxreg.rrw},
                         unsigned{r.trxreg.rrh}, r.transferPixels, r.bitbltbuf.sbp, r.bitbltbuf.dbp);
      break;
    default: cells[14] = "-"; break;
  }
  cells[15] = r.kind == GsDrawRecord::Present ? format("%ux%u display=%u source=%u pref=%u", r.width, r.height,
                                                       r.displayBase, r.shownBase, flag(r.fromFeedback))
                                              : "-";
  return cells;
}

// The dump's counterpart to gsContextLines. It differs in writing the texture size, so tw=8 and
// th=7 read as 256x128, and in keeping the TEST word and its fields on one line.
void writeGsContextText(std::ostream& out, const char* label, const GsContextRegs& c) {
  const TestFields t = testFields(c.test);
  const GsTex0State& x = c.tex0;
  out << label << "\n";
  out << "  FRAME  fbp=" << c.frame.fbp << " fbw=" << c.frame.fbw << " psm=0x" << Hex{c.frame.psm}
      << " fbmsk=0x" << Hex{c.frame.fbmsk} << "\n";
  out << "  ZBUF   zbp=" << c.zbuf.zbp << " psm=0x" << Hex{c.zbuf.psm} << " zmask=" << flag(c.zbuf.zmsk) << "\n";
  out << "  SCISSOR x=" << c.scissor.scax0 << ".." << c.scissor.scax1 << " y=" << c.scissor.scay0 << ".."
      << c.scissor.scay1 << "\n";
  out << "  TEX0   tbp0=" << x.tbp0 << " tbw=" << u(x.tbw) << " psm=0x" << Hex{x.psm} << " size=" << sideOf(x.tw)
      << "x" << sideOf(x.th) << " tcc=" << u(x.tcc) << " tfx=" << u(x.tfx) << " cbp=" << x.cbp << " cpsm=0x"
      << Hex{x.cpsm} << " csm=" << u(x.csm) << " csa=" << u(x.csa) << " cld=" << u(x.cld) << "\n";
  out << "  XYOFFSET ofx=" << c.xyoffset.ofx << " ofy=" << c.xyoffset.ofy << "\n";
  out << "  TEST   0x" << Hex{c.test, 16} << " ATE=" << t.ate << " ATST=" << t.atst << " AREF=0x" << Hex{t.aref}
      << " AFAIL=" << t.afail << " DATE=" << t.date << " DATM=" << t.datm << " ZTE=" << t.zte << " ZTST=" << t.ztst
      << "\n";
  out << "  ALPHA  0x" << Hex{c.alpha, 16} << "\n";
  out << "  TEX1   0x" << Hex{c.tex1, 16} << "\n";
  out << "  CLAMP  0x" << Hex{c.clamp, 16} << "\n";
  out << "  FBA    0x" << Hex{c.fba, 16} << "\n";
}

namespace {

// Ends with an empty line, which separates this section from the context state written next.
void writeDrawState(std::ostream& out, const GsDebugSnapshot& s) {
  const GsPrimAttributes& p = s.activePrim;
  const auto& fb = s.feedbackBlend;
  out << "[GS draw state]\n";
  out << "PRIM type=" << gsPrimitiveName(p.type) << " iip=" << flag(p.iip) << " tme=" << flag(p.tme)
      << " fge=" << flag(p.fge) << " abe=" << flag(p.abe) << " aa1=" << flag(p.aa1) << " fst=" << flag(p.fst)
      << " ctxt=" << flag(p.ctxt) << " fix=" << flag(p.fix) << "\n";
  out << "TEXA ta0=0x" << Hex{s.texa.ta0} << " aem=" << flag(s.texa.aem) << " ta1=0x" << Hex{s.texa.ta1}
      << " TEXCLUT cbw=" << u(s.texclut.cbw) << " cou=" << u(s.texclut.cou) << " cov=" << s.texclut.cov << "\n";
  out << "BITBLT sbp=" << s.bitbltbuf.sbp << " sbw=" << u(s.bitbltbuf.sbw) << " spsm=0x" << Hex{s.bitbltbuf.spsm}
      << " dbp=" << s.bitbltbuf.dbp << " dbw=" << u(s.bitbltbuf.dbw) << " dpsm=0x" << Hex{s.bitbltbuf.dpsm} << "\n";
  out << "TRXPOS ss=(" << s.trxpos.ssax << "," << s.trxpos.ssay << ") ds=(" << s.trxpos.dsax << "," << s.trxpos.dsay
      << ") dir=" << u(s.trxpos.dir) << " TRXREG=" << s.trxreg.rrw << "x" << s.trxreg.rrh
      << " TRXDIR=" << s.transferState << " copied=" << s.transferDone << "/" << s.transferPixels << " at=("
      << s.destX << "," << s.destY << ")\n";
  out << "Host presentation has=" << flag(s.pictureValid) << " size=" << s.pictureWidth << "x" << s.pictureHeight
      << " displayFbp=" << s.pictureDisplayBase << " sourceFbp=" << s.pictureShownBase
      << " preferred=" << flag(s.pictureFromFeedback) << " lastDisplayBaseBytes=0x" << Hex{displayBaseBytes(s)}
      << " localToHostPending=" << s.bytesLeftToRead << "\n";
  out << "Preferred source has=" << flag(fb.active) << " frame fbp=" << fb.source.fbp << " fbw=" << fb.source.fbw
      << " psm=0x" << Hex{fb.source.psm} << " destFbp=" << fb.targetFbp << "\n\n";
}

// Writes one record as sixteen tab-separated columns matching the dump's header. Each branch has
// to write the same number of tabs, or the columns after it shift for that kind of record.
void writeHistoryLine(std::ostream& out, const GsDrawRecord& r) {
  out << r.sequence << "\t" << r.frameChanges << "\t" << r.frame << "\t" << gsRecordKindName(r.kind) << "\t"
      << gsPrimitiveName(r.prim.type) << "\t" << flag(r.prim.ctxt) << "\t";
  out << "fbp=" << r.frameReg.fbp << "/fbw=" << r.frameReg.fbw << "/psm=0x" << Hex{r.frameReg.psm} << "\t";
  out << "zbp=" << r.zbuf.zbp << "/psm=0x" << Hex{r.zbuf.psm} << "/m=" << flag(r.zbuf.zmsk) << "\t";
  // TEST stays a raw word here, where the tab's cell splits it into fields.
  out << "0x" << Hex{r.test} << "\t0x" << Hex{r.alpha} << "\t";
  out << "tbp=" << r.tex0.tbp0 << "/psm=0x" << Hex{r.tex0.psm} << "/size=" << sideOf(r.tex0.tw) << "x"
      << sideOf(r.tex0.th) << "/cbp=" << r.tex0.cbp << "\t";
  if (r.kind == GsDrawRecord::Draw) {
    out << r.xMin << ".." << r.xMax << "/" << r.yMin << ".." << r.yMax << "\t" << r.zMin << ".." << r.zMax << "\t"
        << u(r.alphaMin) << ".." << u(r.alphaMax) << "\t";
  } else {
    // Three dashes with their tabs stand in for the xy, z and a columns.
    out << "-\t-\t-\t";
  }
  switch (r.kind) {
    case GsDrawRecord::Gif:
      out << gsGifFormatName(r.flg) << " nloop=" << r.nloop << " nreg=" << u(r.nreg) << " size=" << r.packetBytes;
      break;
    case GsDrawRecord::Reg: out << gsRegisterName(r.reg) << "(0x" << Hex{r.reg} << ")=0x" << Hex{r.value}; break;
    case GsDrawRecord::Xfer:
      out << "TRXDIR=" << r.transferState << " " << r.trxreg.rrw << "x" << r.trxreg.rrh << " pix=" << r.transferPixels
          << " sbp=" << r.bitbltbuf.sbp << " dbp=" << r.bitbltbuf.dbp;
      break;
    default: out << "-"; break;
  }
  out << "\t";
  if (r.kind == GsDrawRecord::Present)
    out << r.width << "x" << r.height << " display=" << r.displayBase << " source=" << r.shownBase
        << " pref=" << flag(r.fromFeedback);
  else
    out << "-";
  out << "\n";
}

}  // namespace

// Writes the whole dump and returns true, or returns false with the reason in error; on success
// error isn't touched. A failure after the file was opened can leave a partial file, since nothing
// removes it.
bool dumpGsDebugText(const std::filesystem::path& path, const GsPrivileged& regs, const GsDebugSnapshot& snapshot,
                     const std::vector<GsDrawRecord>& history, bool currentFrameOnly, bool drawsOnly,
                     uint32_t latestFrame, std::string& error) {
  std::error_code ec;
  // A bare file name has no parent, so there is no directory to create and ec stays clear.
  // Directories that already exist are not an error.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  // Binary mode keeps each newline as a single byte on Windows too, and trunc replaces an earlier
  // file of the same name.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    error = "failed to open output file";
    return false;
  }
  // u8string gives the path as UTF-8 in char8_t, which a char stream doesn't print as text, so its
  // bytes are copied into an ordinary string.
  const std::u8string u8 = path.u8string();
  out << "PS2 Runtime GS debug dump\n";
  out << "path: " << std::string(u8.begin(), u8.end()) << "\n";
  out << "latestFrame: " << latestFrame << "\n";
  out << "filters: currentFrameOnly=" << (currentFrameOnly ? 1 : 0) << " drawsOnly=" << (drawsOnly ? 1 : 0) << "\n\n";
  out << "[GS private registers]\n";
  for (size_t i = 0; i < regs.size(); ++i) out << kPrivilegedDumpNames[i] << "0x" << Hex{regs[i], 16} << "\n";
  out << "\n";
  writeDrawState(out, snapshot);
  out << "[GS context state]\n";
  writeGsContextText(out, "Context 0", snapshot.contexts[0]);
  writeGsContextText(out, "Context 1", snapshot.contexts[1]);
  out << "\n[GS history]\n";
  out << "seq\tframe\ttick\tkind\tprim\tctx\tframe\tzbuf\ttest\talpha\ttex0\txy\tz\ta\tdetail\tpresent\n";
  // Uses the same filter function as the table, so the file lists the same rows in the same order,
  // newest first.
  for (uint32_t i : gsHistoryOrder(history, currentFrameOnly, drawsOnly, latestFrame)) writeHistoryLine(out, history[i]);
  // Closing flushes what is still buffered, so the check comes after it: a full disk may show up
  // only here. Errors from earlier writes are caught as well, because a failed stream stays
  // failed.
  out.close();
  if (!out) {
    // The stream keeps no cause for the failure, so the general text for an I/O error is used.
    error = std::make_error_code(std::errc::io_error).message();
    return false;
  }
  return true;
}

// Created on the first call and kept until the program ends, so the filters and the last dump's
// outcome survive from one frame to the next. All callers share the one object.
GsViewState& gsViewState() {
  static GsViewState state;
  return state;
}

void drawGsView(GsFrontEnd& gs, const GsPrivileged& regs) {
  GsViewState& state = gsViewState();
  GsDebugSnapshot snapshot;
  // Taken once, so the draw state, both contexts and a dump made in this frame show the same
  // values.
  gs.debugSnapshot(snapshot);

  separatorText("GS private registers");
  drawTextTable(kGsPrivTable, gsPrivilegedRows(regs), TableLook::Plain);
  separatorText("GS draw state");
  for (const std::string& line : gsDrawStateLines(snapshot)) ImGui::TextUnformatted(line.c_str());
  DebugPanel::drawGsContext("Context 0", snapshot.contexts[0]);
  DebugPanel::drawGsContext("Context 1", snapshot.contexts[1]);

  separatorText("GS history");
  // Asked of the front end each time and not stored in the view state; the checkbox below edits
  // this local copy and passes it back only when clicked.
  bool frozen = gs.historyFrozen();
  std::vector<GsDrawRecord>& history = state.history;
  gs.copyDrawHistory(history);
  uint32_t latest = gsLatestFrame(history);
  ImGui::Text("Ring entries: %zu / 512%s", history.size(), frozen ? " (paused)" : "");
  ImGui::SameLine();
  if (ImGui::Button("Clear GS history")) {
    gs.clearDrawHistory();
    // The local copy was taken before the click, so it is emptied too; otherwise the old rows
    // would still be drawn in this frame. latest goes to 0 to match what gsLatestFrame gives for
    // an empty history.
    history.clear();
    latest = 0;
  }
  ImGui::SameLine();
  if (ImGui::Checkbox("Pause capture", &frozen)) gs.setHistoryFrozen(frozen);
  ImGui::SameLine();
  if (ImGui::Button("Dump GS TXT")) {
    // The lambda refers to locals and to regs, so it must run before this function returns. The
    // latest frame number is also passed to runDump itself.
    runDump(state.dump, "gs_history", latest, [&](const std::filesystem::path& path, std::string& error) {
      return dumpGsDebugText(path, regs, snapshot, history, state.currentFrameOnly, state.drawsOnly, latest, error);
    });
  }
  // The checkbox has already updated frozen, so this note follows a click at once, while the
  // "(paused)" text above follows in the next frame.
  if (frozen) {
    ImGui::SameLine();
    disabledText("history capture stopped");
  }
  ImGui::Checkbox("Current frame only", &state.currentFrameOnly);
  ImGui::SameLine();
  ImGui::Checkbox("Draws only", &state.drawsOnly);
  drawDumpOutcome(state.dump, "Last dump copied to clipboard: %s");

  // Built after the checkboxes and the clear button, so a change to either shows in the table in
  // the same frame.
  const std::vector<uint32_t> order = gsHistoryOrder(history, state.currentFrameOnly, state.drawsOnly, latest);
  // EndTable may be called only when the table was really begun, so a refused table leaves here;
  // nothing but the table follows.
  if (!beginTable(kGsHistoryTable, TableLook::ScrollingBoth, 260.0f)) return;
  // Limits the work to the rows in view: cells are formatted for those alone, not for the whole
  // history. The clipper needs the row count beforehand, which is why the filtering is done first.
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(order.size()));
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      // Two steps of lookup: the table row picks an entry of order, and that entry picks the
      // record. With order {3, 1}, row 0 shows history[3].
      const std::array<std::string, 16> cells = gsHistoryCells(history[order[static_cast<size_t>(i)]]);
      ImGui::TableNextRow();
      for (int c = 0; c < 16; ++c) {
        ImGui::TableSetColumnIndex(c);
        ImGui::TextUnformatted(cells[static_cast<size_t>(c)].c_str());
      }
    }
  }
  ImGui::EndTable();
}

}  // namespace zant::debugger

using namespace zant::debugger;

void DebugPanel::drawGsContext(const char* label, const GsContextRegs& context) {
  // A closed node returns before any text is formatted and without TreePop, which belongs to open
  // nodes only. The label is also the node's ImGui ID, so two contexts drawn side by side need
  // different labels.
  if (!ImGui::TreeNode(label)) return;
  const std::vector<std::string> lines = gsContextLines(context);
  for (size_t i = 0; i < lines.size(); ++i) {
    ImGui::TextUnformatted(lines[i].c_str());
    if (i == 5) ImGui::SameLine();  // the TEST word, then its fields
  }
  ImGui::TreePop();
}

// The register copy is a temporary that lives until drawGsView returns, so the reference held by
// the dump's lambda stays valid during that call.
void DebugPanel::drawGsTab(PS2Runtime& runtime) { drawGsView(runtime.gs, readGsPrivileged(runtime.memory)); }
