/*
 * Drives a GsFrontEnd with register writes and GIF packets and checks what comes out on three
 * sides: the decoded state in its public fields, the calls a RecordingBackend logs, and the draw
 * history. Most tests build a Packet, feed it, then compare fields or the ordered list of back-end
 * calls. Direct writeRegister calls skip the packet walk where just the register's effect matters.
 * The history is recorded while it is not frozen, so tests that read it unfreeze it first. A reset
 * itself logs back-end calls, so tests that count calls clear the log after it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/gs/gif_harness.h"

using namespace gstest;

namespace {

// GoogleTest builds a new fixture for each test, so the registers, the privileged block and the
// call log start afresh and no test depends on another.
class FrontEnd : public ::testing::Test {
 protected:
  // Joins the parts before each test body. The recorder gets the same privileged block as the
  // front end, which lets it note the CSR word at the moment of a call; PrivilegedRegisters needs
  // this to prove an order of events.
  void SetUp() override {
    fe->backend = &backend;
    fe->bindMemory(vram.data(), kGsLocalMemorySize, privileged);
    backend.watched = privileged;
  }
  void feed(const Packet& p) { fe->processGifPacket(p.data(), p.size()); }
  std::vector<GsDrawRecord> history() {
    std::vector<GsDrawRecord> out;
    fe->copyDrawHistory(out);
    return out;
  }
  // Reduces the history to its kinds, so that a test can compare the order of records in one line.
  // In the expectations below 0 is a tag, 1 a register write, 2 a draw and 3 a transfer.
  std::vector<std::uint8_t> kinds() {
    std::vector<std::uint8_t> out;
    for (const auto& r : history()) out.push_back(r.kind);
    return out;
  }

  RecordingBackend backend;
  std::vector<std::uint8_t> vram = std::vector<std::uint8_t>(kGsLocalMemorySize);
  // Indexed by the GsPriv word constants and zeroed, so a word that a test finds at 0 has not been
  // written.
  std::uint64_t privileged[GsPriv::WORDS] = {};
  // Declared last and so destroyed first: the back end, the local memory and the privileged block
  // it points to outlive it.
  std::unique_ptr<GsFrontEnd> fe = std::make_unique<GsFrontEnd>();
};

using Strings = std::vector<std::string>;

TEST_F(FrontEnd, ResetValues) {
  // Three registers are moved off their defaults first, so that the checks below show values
  // restored by reset() and not just those of a new object.
  fe->writeRegister(0x4C, 0xFFFFFFFF'3F3F01FFull);
  fe->writeRegister(0x1A, 0);
  fe->writeRegister(0x01, 0x40000000'01020304ull);
  backend.calls.clear();
  fe->reset();
  // The order matters: pending work is finished and synced before the back end is told to reset.
  EXPECT_EQ(backend.ops(), (Strings{"finish", "sync", "reset"}));
  EXPECT_EQ(backend.calls[1].mode, 4);
  // Both contexts must get the defaults. FBW 10 counts units of 64 pixels, so the buffer is 640
  // wide, which agrees with the inclusive scissor of 0 to 639 by 0 to 447.
  for (const GsContextRegs& c : fe->contexts) {
    EXPECT_EQ(c.frame.fbp, 0u);
    EXPECT_EQ(c.frame.fbw, 10u);
    EXPECT_EQ(c.frame.psm, 0);
    EXPECT_EQ(c.frame.fbmsk, 0u);
    EXPECT_EQ(c.scissor.scax0, 0);
    EXPECT_EQ(c.scissor.scax1, 639);
    EXPECT_EQ(c.scissor.scay0, 0);
    EXPECT_EQ(c.scissor.scay1, 447);
    EXPECT_EQ(c.xyoffset.ofx, 0);
    EXPECT_EQ(c.zbuf.psm, 0);
  }
  EXPECT_EQ(fe->vertexColour.r, 0x80);
  EXPECT_EQ(fe->vertexColour.a, 0x80);
  EXPECT_EQ(fe->q, 1.0f);
  EXPECT_EQ(fe->prmodeCont, 1);
  EXPECT_EQ(fe->transferDirection, 3u);
  EXPECT_EQ(fe->queuedVertices, 0);
  EXPECT_FALSE(fe->lastPicture.valid);
}

// Runs a table of single register writes. Many values set more bits than a field has, so a missing
// mask shows up as a value that is too large.
TEST_F(FrontEnd, RegisterWritesDecodeTheirFields) {
  struct Case {
    const char* name;
    std::uint8_t reg;
    std::uint64_t value;
    std::function<void(const GsFrontEnd&)> check;
  };
  // Two of the RGBAQ rows concern Q alone: -0.0 compares equal to zero and becomes 1.0, while a
  // NaN is kept as it is. The bits are passed as integers because a NaN cannot be checked with
  // EXPECT_EQ.
  const Case cases[] = {
      {"RGBAQ", 0x01, (gstest::floatBits(2.5f) << 32) | 0x44332211u,
       [](const GsFrontEnd& f) {
         // The colour lies in the low word with red in the lowest byte: 0x44332211 gives R 0x11, G
         // 0x22, B 0x33 and A 0x44. Q is the float in the high word.
         EXPECT_EQ(f.vertexColour.r, 0x11);
         EXPECT_EQ(f.vertexColour.g, 0x22);
         EXPECT_EQ(f.vertexColour.b, 0x33);
         EXPECT_EQ(f.vertexColour.a, 0x44);
         EXPECT_EQ(f.q, 2.5f);
       }},
      {"RGBAQ with -0.0", 0x01, gstest::floatBits(-0.0f) << 32, [](const GsFrontEnd& f) { EXPECT_EQ(f.q, 1.0f); }},
      {"RGBAQ with NaN", 0x01, std::uint64_t{0x7FC00001} << 32, [](const GsFrontEnd& f) { EXPECT_TRUE(std::isnan(f.q)); }},
      {"ST", 0x02, (gstest::floatBits(0.25f) << 32) | gstest::floatBits(0.75f),
       [](const GsFrontEnd& f) {
         EXPECT_EQ(f.s, 0.75f);
         EXPECT_EQ(f.t, 0.25f);
       }},
      {"UV", 0x03, 0xFFFFFFFFull,
       [](const GsFrontEnd& f) {
         // Each coordinate has 14 bits in a 16-bit half, so 0xFFFF comes back as 0x3FFF and the
         // two top bits of each half are dropped.
         EXPECT_EQ(f.u, 0x3FFF);
         EXPECT_EQ(f.v, 0x3FFF);
       }},
      {"TEX0_2", 0x07,
       (std::uint64_t{5} << 61) | (std::uint64_t{0x1F} << 56) | (std::uint64_t{1} << 55) | (std::uint64_t{0xA} << 51) |
           (std::uint64_t{0x3FFF} << 37) | (std::uint64_t{2} << 35) | (std::uint64_t{1} << 34) |
           (std::uint64_t{9} << 30) | (std::uint64_t{8} << 26) | (std::uint64_t{0x13} << 20) |
           (std::uint64_t{0x3F} << 14) | 0x1234,
       [](const GsFrontEnd& f) {
         const GsTex0State& t = f.contexts[1].tex0;
         EXPECT_EQ(t.tbp0, 0x1234u);
         EXPECT_EQ(t.tbw, 0x3F);
         EXPECT_EQ(t.psm, 0x13);
         EXPECT_EQ(t.tw, 8);
         // TH spans bits 30 to 33 and so crosses the middle of the register. The 9 sets bits 30
         // and 33; a decoder that looked at the low word alone would read 1.
         EXPECT_EQ(t.th, 9);
         EXPECT_EQ(t.tcc, 1);
         EXPECT_EQ(t.tfx, 2);
         EXPECT_EQ(t.cbp, 0x3FFFu);
         EXPECT_EQ(t.cpsm, 0xA);
         EXPECT_EQ(t.csm, 1);
         EXPECT_EQ(t.csa, 0x1F);
         EXPECT_EQ(t.cld, 5);
         // The write to the second context must leave the first one alone.
         EXPECT_EQ(f.contexts[0].tex0.tbp0, 0u);
       }},
      {"FOG", 0x0A, std::uint64_t{0xAB} << 56, [](const GsFrontEnd& f) { EXPECT_EQ(f.f, 0xAB); }},
      {"XYOFFSET_1", 0x18, (std::uint64_t{0x8000} << 32) | 0x7FF0,
       [](const GsFrontEnd& f) {
         EXPECT_EQ(f.contexts[0].xyoffset.ofx, 0x7FF0);
         EXPECT_EQ(f.contexts[0].xyoffset.ofy, 0x8000);
       }},
      {"TEXCLUT", 0x1C, (std::uint64_t{0x3FF} << 12) | (std::uint64_t{0x3F} << 6) | 0x3F,
       [](const GsFrontEnd& f) {
         EXPECT_EQ(f.texclut.cbw, 0x3F);
         EXPECT_EQ(f.texclut.cou, 0x3F);
         EXPECT_EQ(f.texclut.cov, 0x3FF);
       }},
      {"TEXA", 0x3B, (std::uint64_t{0x66} << 32) | (1u << 15) | 0x55,
       [](const GsFrontEnd& f) {
         EXPECT_EQ(f.texa.ta0, 0x55);
         EXPECT_EQ(f.texa.aem, 1);
         EXPECT_EQ(f.texa.ta1, 0x66);
       }},
      {"FOGCOL", 0x3D, 0x332211,
       [](const GsFrontEnd& f) {
         EXPECT_EQ(f.fogColour.r, 0x11);
         EXPECT_EQ(f.fogColour.g, 0x22);
         EXPECT_EQ(f.fogColour.b, 0x33);
       }},
      {"SCISSOR_2", 0x41, 0xFFFF'FFFF'FFFF'FFFFull,
       [](const GsFrontEnd& f) {
         EXPECT_EQ(f.contexts[1].scissor.scax0, 0x7FF);
         EXPECT_EQ(f.contexts[1].scissor.scax1, 0x7FF);
         EXPECT_EQ(f.contexts[1].scissor.scay0, 0x7FF);
         EXPECT_EQ(f.contexts[1].scissor.scay1, 0x7FF);
       }},
      {"FRAME_1", 0x4C, 0x12345678'3F3F03FFull,
       [](const GsFrontEnd& f) {
         // FBP has 9 bits: the 0x3FF written sets bit 9 as well, which is dropped, leaving 0x1FF.
         EXPECT_EQ(f.contexts[0].frame.fbp, 0x1FFu);
         EXPECT_EQ(f.contexts[0].frame.fbw, 0x3Fu);
         EXPECT_EQ(f.contexts[0].frame.psm, 0x3F);
         EXPECT_EQ(f.contexts[0].frame.fbmsk, 0x12345678u);
       }},
      {"ZBUF_1 PSM 2 is Z16", 0x4E, (std::uint64_t{1} << 32) | (0x2u << 24) | 0x1A0,
       [](const GsFrontEnd& f) {
         // The format field holds just the low four bits of the depth format, and the decoder adds
         // 0x30: 2 becomes 0x32. In the next row 0xFF is cut to 0xF first and becomes 0x3F.
         EXPECT_EQ(f.contexts[0].zbuf.zbp, 0x1A0u);
         EXPECT_EQ(f.contexts[0].zbuf.psm, 0x32);
         EXPECT_EQ(f.contexts[0].zbuf.zmsk, 1);
       }},
      {"ZBUF_2 PSM field is 4 bits", 0x4F, 0xFFu << 24, [](const GsFrontEnd& f) { EXPECT_EQ(f.contexts[1].zbuf.psm, 0x3F); }},
      {"raw registers", 0x45, 0xDD, [](const GsFrontEnd& f) { EXPECT_EQ(f.dthe, 0xDDu); }},
      {"PABE", 0x49, 3, [](const GsFrontEnd& f) { EXPECT_EQ(f.pabe, 1); }},
      {"BITBLTBUF", 0x50, 0x3F3F3FFF'3F3F3FFFull,
       [](const GsFrontEnd& f) {
         EXPECT_EQ(f.transferRegs.sbp, 0x3FFFu);
         EXPECT_EQ(f.transferRegs.sbw, 0x3F);
         EXPECT_EQ(f.transferRegs.spsm, 0x3F);
         EXPECT_EQ(f.transferRegs.dbp, 0x3FFFu);
         EXPECT_EQ(f.transferRegs.dbw, 0x3F);
         EXPECT_EQ(f.transferRegs.dpsm, 0x3F);
       }},
      {"TRXPOS", 0x51, 0xFFFF'FFFF'FFFF'FFFFull,
       [](const GsFrontEnd& f) {
         // The four coordinates have 11 bits each and the direction has two, so a register of all
         // ones gives 0x7FF and 3.
         EXPECT_EQ(f.transferRegs.ssax, 0x7FF);
         EXPECT_EQ(f.transferRegs.dsay, 0x7FF);
         EXPECT_EQ(f.transferRegs.dir, 3);
       }},
      {"TRXREG", 0x52, 0xFFFF'FFFF'FFFF'FFFFull,
       [](const GsFrontEnd& f) {
         EXPECT_EQ(f.transferRegs.rrw, 0xFFF);
         EXPECT_EQ(f.transferRegs.rrh, 0xFFF);
       }},
      {"an unknown register", 0x7F, ~0ull, [](const GsFrontEnd& f) { EXPECT_EQ(f.dthe, 0u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the rows independent. Without it the 0xDD that the raw register row leaves in dthe
    // would fail the unknown register row, which expects 0.
    fe->reset();
    // Written through an A+D packet and not through writeRegister(), so that each row also covers
    // the packet walk down to the register decoder.
    Packet p;
    p.adWrites({{c.reg, c.value}});
    feed(p);
    c.check(*fe);
  }
}

// Sets all bits through TEX0_1, then writes 0 to TEX2_1. The fields that turn to 0 are the ones
// TEX2 owns; base, width, size and function keep their ones.
TEST_F(FrontEnd, Tex2KeepsTheBufferFieldsAndBothLoadTheClut) {
  fe->writeRegister(0x1C, 0x2);
  fe->writeRegister(0x06, ~0ull);
  fe->writeRegister(0x16, 0);
  const GsTex0State& t = fe->contexts[0].tex0;
  EXPECT_EQ(t.tbp0, 0x3FFFu);
  EXPECT_EQ(t.tbw, 0x3F);
  EXPECT_EQ(t.tw, 0xF);
  EXPECT_EQ(t.th, 0xF);
  EXPECT_EQ(t.tcc, 1);
  EXPECT_EQ(t.tfx, 3);
  EXPECT_EQ(t.psm, 0);
  EXPECT_EQ(t.cbp, 0u);
  EXPECT_EQ(t.cld, 0);
  // Both writes reach the back end, the second too although its CLD is 0: the front end does not
  // judge whether a load is needed.
  ASSERT_EQ(backend.ops(), (Strings{"loadClut", "loadClut"}));
  // The log holds the state at the time of each call: the first has CLD 7 even though the register
  // now says 0. TEXCLUT was written beforehand because the load takes its values along.
  EXPECT_EQ(backend.calls[0].tex0.cld, 7);
  EXPECT_EQ(backend.calls[0].texclut.cbw, 2);
  EXPECT_EQ(backend.calls[1].tex0.tbp0, 0x3FFFu);
  EXPECT_EQ(backend.calls[1].tex0.cld, 0);
}

TEST_F(FrontEnd, BackEndRegisters) {
  fe->writeRegister(0x3F, 0);
  // The 64-bit value goes up as eight bytes, lowest first, so the digits are written in reverse to
  // give 1 to 8.
  fe->writeRegister(0x54, 0x0807060504030201ull);
  ASSERT_EQ(backend.ops(), (Strings{"textureFlush", "upload"}));
  EXPECT_EQ(backend.calls[1].data, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// BITBLTBUF, TRXPOS and TRXREG just store their fields; the write of TRXDIR gathers them into one
// TransferSetup and starts the transfer. Each field gets a different value, so that two swapped
// fields cannot pass, save the pair that holds 4.
TEST_F(FrontEnd, TrxdirStartsTheTransferFromTheDecodedRegisters) {
  fe->setHistoryFrozen(false);
  backend.status.state = 0;
  // The transfer record takes its state and pixel count from the back end's status, so the test
  // sets that status before the transfer starts.
  backend.status.pixels = 640;
  fe->writeRegister(0x50, (std::uint64_t{0x3F} << 56) | (std::uint64_t{10} << 48) | (std::uint64_t{0x2000} << 32) |
                              (0x13u << 24) | (4u << 16) | 0x100);
  fe->writeRegister(0x51, (std::uint64_t{2} << 59) | (std::uint64_t{7} << 48) | (std::uint64_t{6} << 32) | (5u << 16) | 4);
  fe->writeRegister(0x52, (std::uint64_t{20} << 32) | 32);
  // 6 is binary 110: the low two bits give direction 2. The history record further down still
  // holds the raw 6.
  fe->writeRegister(0x53, 0x6);  // XDIR is bits 0-1
  ASSERT_EQ(backend.ops(), (Strings{"startTransfer"}));
  const TransferSetup& s = backend.calls[0].setup;
  EXPECT_EQ(s.sourceBase, 0x100u);
  EXPECT_EQ(s.sourceWidth, 4);
  EXPECT_EQ(s.sourceFormat, 0x13);
  EXPECT_EQ(s.destBase, 0x2000u);
  EXPECT_EQ(s.destWidth, 10);
  EXPECT_EQ(s.destFormat, 0x3F);
  EXPECT_EQ(s.sourceX, 4);
  EXPECT_EQ(s.sourceY, 5);
  EXPECT_EQ(s.destX, 6);
  EXPECT_EQ(s.destY, 7);
  EXPECT_EQ(s.order, 2);
  EXPECT_EQ(s.width, 32);
  EXPECT_EQ(s.height, 20);
  EXPECT_EQ(s.direction, 2u);
  EXPECT_EQ(fe->transferDirection, 2u);
  // Register records, then the transfer record before the TRXDIR record.
  const auto h = history();
  ASSERT_EQ(kinds(), (std::vector<std::uint8_t>{1, 1, 1, 3, 1}));
  EXPECT_EQ(h[3].transferPixels, 640u);
  EXPECT_EQ(h[3].transferState, 0u);
  EXPECT_EQ(h[3].bitbltbuf.dbp, 0x2000u);
  EXPECT_EQ(h[4].reg, 0x53);
  EXPECT_EQ(h[4].value, 0x6u);
}

TEST_F(FrontEnd, PrivilegedRegisters) {
  struct Display {
    std::uint8_t reg;
    int word;
  };
  // The register number is added to the value, so the five values differ and a write that lands in
  // another display word is noticed.
  for (const Display d : {Display{0x59, GsPriv::DISPFB1}, Display{0x5A, GsPriv::DISPLAY1},
                          Display{0x5B, GsPriv::DISPFB2}, Display{0x5C, GsPriv::DISPLAY2},
                          Display{0x5F, GsPriv::BGCOLOR}}) {
    fe->writeRegister(d.reg, 0x1234'5678'9ABC'DEF0ull + d.reg);
    EXPECT_EQ(privileged[d.word], 0x1234'5678'9ABC'DEF0ull + d.reg);
  }
  // The two halves start with different patterns, so that a write into the wrong half, or one that
  // ignores its mask, changes bits the checks look at.
  privileged[GsPriv::SIGLBLID] = 0xAAAA'AAAA'5555'5555ull;
  // The high word is a mask for the low one: bits under the mask are replaced and the rest kept,
  // so 0x55555555 becomes 0x55555678. SIGNAL also sets bit 0 of CSR.
  fe->writeRegister(0x60, 0x0000'FFFF'1234'5678ull);  // SIGNAL: mask 0xFFFF
  EXPECT_EQ(privileged[GsPriv::SIGLBLID], 0xAAAA'AAAA'5555'5678ull);
  EXPECT_EQ(privileged[GsPriv::CSR], 1u);
  // LABEL works in the same way on the high half: 0xAAAAAAAA becomes 0x1234AAAA. It raises no CSR
  // bit, so CSR stays at 1.
  fe->writeRegister(0x62, 0xFFFF'0000'1234'5678ull);  // LABEL: mask 0xFFFF0000
  EXPECT_EQ(privileged[GsPriv::SIGLBLID], 0x1234'AAAA'5555'5678ull);
  EXPECT_EQ(privileged[GsPriv::CSR], 1u);
  EXPECT_TRUE(backend.calls.empty());

  // FINISH: the back end finishes and syncs before CSR.FINISH is visible.
  fe->writeRegister(0x61, 0);
  ASSERT_EQ(backend.ops(), (Strings{"finish", "sync"}));
  EXPECT_EQ(backend.calls[1].mode, 0);
  // At the sync CSR holds just the SIGNAL bit from above. The FINISH bit, value 2, is added
  // afterwards and makes 3, so a program that polls CSR cannot see the end too early.
  EXPECT_EQ(backend.calls[1].csrAtCall, 1u);
  EXPECT_EQ(privileged[GsPriv::CSR], 3u);
}

// With no privileged block bound, writes to its registers are dropped. FINISH still has to finish
// and sync the back end, as that part does not need the block.
TEST_F(FrontEnd, PrivilegedRegistersNeedTheBlock) {
  fe->gsPrivileged = nullptr;
  fe->writeRegister(0x59, 1);
  fe->writeRegister(0x60, ~0ull);
  fe->writeRegister(0x62, ~0ull);
  fe->writeRegister(0x61, 0);
  EXPECT_EQ(backend.ops(), (Strings{"finish", "sync"}));
  for (std::uint64_t w : privileged) EXPECT_EQ(w, 0u);
}

TEST_F(FrontEnd, IgnoredPackets) {
  Packet p;
  p.adWrites({{0x3F, 0}});
  fe->processGifPacket(nullptr, 32);
  // 15 bytes is one short of a single 16-byte tag, so there is nothing to decode.
  fe->processGifPacket(p.data(), 15);
  // The packet writes 0x3F, which would call the back end. With none set the packet has to be
  // ignored as a whole; the recorder is put back just for the check.
  fe->backend = nullptr;
  fe->processGifPacket(p.data(), p.size());
  fe->backend = &backend;
  EXPECT_TRUE(backend.calls.empty());
}

TEST_F(FrontEnd, PackedDescriptors) {
  Packet p;
  // One loop with seven descriptors, so each quadword below is unpacked by the descriptor in the
  // same place of the list. The -1 leaves NREG to the length of the list.
  p.tag(1, PACKED, {0x1, 0x2, 0x3, 0xA, 0x6, 0xF, 0x0}, -1);
  // Packed colour has one component in the low byte of each 32-bit word: R and G come from the low
  // half, B and A from the high half.
  p.qword(0x000000AA'00000011ull, 0x000000BB'00000022ull);                        // RGBAQ, Q untouched
  p.qword((gstest::floatBits(0.5f) << 32) | gstest::floatBits(0.25f), gstest::floatBits(0.0f));  // ST, Q 0 -> 1
  p.qword((std::uint64_t{0xFFFF} << 32) | 0xFFFF, 0);                            // UV, 14 bits each
  p.qword(0, std::uint64_t{0x7E} << 36);                                          // FOG
  p.qword(std::uint64_t{0x13} << 20, 0);                                          // TEX0_1 from bits 0-63
  p.qword(~0ull, ~0ull);                                                          // NOP
  p.qword(0x3, 0);                                                                // PRIM
  feed(p);
  EXPECT_EQ(fe->vertexColour.r, 0x11);
  EXPECT_EQ(fe->vertexColour.g, 0xAA);
  EXPECT_EQ(fe->vertexColour.b, 0x22);
  EXPECT_EQ(fe->vertexColour.a, 0xBB);
  EXPECT_EQ(fe->s, 0.25f);
  EXPECT_EQ(fe->t, 0.5f);
  EXPECT_EQ(fe->q, 1.0f);
  EXPECT_EQ(fe->u, 0x3FFF);
  EXPECT_EQ(fe->v, 0x3FFF);
  EXPECT_EQ(fe->f, 0x7E);
  EXPECT_EQ(fe->contexts[0].tex0.psm, 0x13);
  EXPECT_EQ(fe->activePrim.type, 3);
  // TEX0 alone reaches the back end here. No descriptor carries a vertex, so nothing is drawn.
  EXPECT_EQ(backend.ops(), (Strings{"loadClut"}));
}

TEST_F(FrontEnd, PackedStCarriesQIntoTheVertex) {
  Packet p;
  // Primitive type 0 is a point, which one vertex completes, so each XYZ2 below gives a draw that
  // shows the Q of that moment. Q 3.0 is set first to prove that the next tag replaces it.
  p.adWrites({{0x00, prim(0)}, {0x01, gstest::floatBits(3.0f) << 32}});
  p.tag(1, PACKED, {0x1, 0x5});  // Q is 1.0 again at this tag; RGBAQ keeps it
  p.qword(0, 0);
  p.qword(0, 0);
  p.tag(1, PACKED, {0x2, 0x5});
  p.qword(0, gstest::floatBits(4.0f));
  p.qword(0, 0);
  feed(p);
  const auto draws = backend.draws();
  ASSERT_EQ(draws.size(), 2u);
  EXPECT_EQ(draws[0].vertices[0].q, 1.0f);
  EXPECT_EQ(draws[1].vertices[0].q, 4.0f);
}

// Covers the packed vertex formats with and without the ADC bit. A vertex that must not draw is
// still decoded and still takes its place in the queue.
TEST_F(FrontEnd, PackedVertices) {
  struct Case {
    const char* name;
    std::uint8_t descriptor;
    std::uint64_t low, high;
    bool draws;
    // A double, since 4294967295 has no exact float: it would round to 4294967296 and hide an
    // error in the last bit.
    double z;
    std::uint8_t f;
  };
  // Coordinates have four fraction bits: 0x8010 / 16 is 2049 and 0x1238 / 16 is 291.5. An X above
  // 0x7FFF also shows that the value is not taken as signed.
  const std::uint64_t xy = (std::uint64_t{0x1238} << 32) | 0x8010;  // X = 0x8010, Y = 0x1238
  // XYZF2 has Z in bits 4 to 27 of the high half and fog in bits 36 to 43; the 0xF below Z must be
  // ignored. Bit 47 is ADC and stops the draw. XYZ2 has no fog of its own and takes 0x31 from the
  // FOG register. The two last formats do not draw even without ADC.
  const Case cases[] = {
      {"XYZF2", 0x4, xy, (std::uint64_t{0xAB} << 36) | (std::uint64_t{0xABCDEF} << 4) | 0xF, true, 0xABCDEF, 0xAB},
      {"XYZF2 with ADC", 0x4, xy, (std::uint64_t{1} << 47) | (std::uint64_t{5} << 4), false, 5, 0},
      {"XYZ2", 0x5, xy, 0xFFFFFFFFull, true, 4294967295.0, 0x31},
      {"XYZ2 with ADC", 0x5, xy, (std::uint64_t{1} << 47) | 7, false, 7, 0x31},
      {"XYZF3", 0xC, xy, std::uint64_t{9} << 4, false, 9, 0},
      {"XYZ3", 0xD, xy, 11, false, 11, 0x31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fe->reset();
    // Comes after the reset, which logs calls of its own.
    backend.calls.clear();
    fe->writeRegister(0x0A, std::uint64_t{0x31} << 56);  // FOG
    fe->writeRegister(0x00, prim(0));
    Packet p;
    p.tag(1, PACKED, {c.descriptor});
    p.qword(c.low, c.high);
    feed(p);
    // The entry can still be read after the point is complete: the queue is emptied by its count,
    // and the vertex stays in the array.
    const GsVertex& v = fe->vertexQueue[0];
    EXPECT_EQ(v.x, 0x8010 / 16.0f);
    EXPECT_EQ(v.y, 0x1238 / 16.0f);
    EXPECT_EQ(v.z, c.z);
    EXPECT_EQ(v.f, c.f);
    EXPECT_EQ(backend.draws().size(), c.draws ? 1u : 0u);
    EXPECT_EQ(fe->queuedVertices, 0);  // a point completes either way
  }
}

TEST_F(FrontEnd, RegisterVertices) {
  fe->writeRegister(0x0A, std::uint64_t{0x42} << 56);
  fe->writeRegister(0x00, prim(0));
  // In the register form Z has 24 bits from bit 32 and fog the top byte. X 0x10 and Y 0x20 are 1.0
  // and 2.0 in sixteenths.
  fe->writeRegister(0x04, (std::uint64_t{0x99} << 56) | (std::uint64_t{0xFFFFFF} << 32) | (0x20u << 16) | 0x10);
  ASSERT_EQ(backend.draws().size(), 1u);
  GsVertex v = backend.draws()[0].vertices[0];
  EXPECT_EQ(v.x, 1.0f);
  EXPECT_EQ(v.y, 2.0f);
  EXPECT_EQ(v.z, 16777215.0);
  EXPECT_EQ(v.f, 0x99);
  fe->writeRegister(0x05, (std::uint64_t{0xFFFFFFFF} << 32) | 0x10);
  ASSERT_EQ(backend.draws().size(), 2u);
  v = backend.draws()[1].vertices[0];
  EXPECT_EQ(v.z, 4294967295.0);
  // The fog of the FOG register again: the 0x99 that came with the XYZF2 vertex belonged to that
  // vertex and did not change the register.
  EXPECT_EQ(v.f, 0x42);
  // The two registers without a drawing kick: the count of draws stays at 2.
  fe->writeRegister(0x0C, 0);
  fe->writeRegister(0x0D, 0);
  EXPECT_EQ(backend.draws().size(), 2u);
}

TEST_F(FrontEnd, ReglistAndItsFillWord) {
  // Three words: odd, so a fill word follows before the next tag.
  Packet p;
  // REGLIST packs one 64-bit word for each register, two to a quadword, so three registers fill
  // one and a half quadwords. Tags start on a quadword.
  p.tag(1, REGLIST, {0x1, 0x3, 0x0});
  p.word(0x00000000'C0FFEE11ull);
  p.word(0x20);
  p.word(prim(6));
  p.word(0xFFFFFFFF'FFFFFFFFull);  // the fill word: not a register write
  // A marker behind the list. It arrives in dthe only if the walk goes on at the right place; one
  // word off, the tag itself would be misread.
  p.adWrites({{0x45, 0x77}});
  feed(p);
  EXPECT_EQ(fe->vertexColour.r, 0x11);
  EXPECT_EQ(fe->u, 0x20);
  EXPECT_EQ(fe->activePrim.type, 6);
  EXPECT_EQ(fe->dthe, 0x77u);

  // Two loops of two: even, the next tag follows at once.
  fe->reset();
  Packet q;
  q.tag(2, REGLIST, {0x3, 0x3});
  q.word(1);
  q.word(2);
  q.word(3);
  q.word(4);
  q.adWrites({{0x45, 0x55}});
  feed(q);
  EXPECT_EQ(fe->u, 4);
  EXPECT_EQ(fe->dthe, 0x55u);
}

TEST_F(FrontEnd, NregZeroMeansSixteen) {
  fe->setHistoryFrozen(false);
  Packet p;
  // NREG is written as 0 while the list has sixteen entries. The A+D stands in the last of them,
  // so dthe changes only if all sixteen are walked.
  p.tag(1, PACKED, {0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xE}, 0);
  for (int i = 0; i < 15; ++i) p.qword(0, 0);
  p.ad(0x45, 0x16);
  p.adWrites({{0x44, 0x17}});
  feed(p);
  EXPECT_EQ(fe->dthe, 0x16u);
  EXPECT_EQ(fe->dimx, 0x17u);
  const auto h = history();
  // Two tags and nothing else: writes to 0x44 and 0x45 leave no record, unlike those to PRIM,
  // FRAME or the transfer registers in other tests.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].kind, GsDrawRecord::Gif);
  EXPECT_EQ(h[0].nreg, 16);
  EXPECT_EQ(h[0].nloop, 1u);
  EXPECT_EQ(h[0].flg, 0);
  // The record holds the size of the whole packet, not of the part that belongs to its tag.
  EXPECT_EQ(h[0].packetBytes, p.size());
}

TEST_F(FrontEnd, PreWritesPrimFromTheTag) {
  Packet p;
  p.tag(1, PACKED, {0x5}, -1, true, 0x6 | (1u << 4));
  p.qword(0, 0);
  feed(p);
  EXPECT_EQ(fe->primRegister.type, 6);
  EXPECT_EQ(fe->primRegister.tme, 1);
  // The sprite needs two vertices and has one, so it waits in the queue.
  EXPECT_EQ(fe->queuedVertices, 1);
}

TEST_F(FrontEnd, DataPastThePacketEnd) {
  // PACKED: the quadwords that fit are applied, the rest is dropped.
  Packet p;
  // Announces three loops but brings two quadwords.
  p.tag(3, PACKED, {0xE});
  p.ad(0x45, 1);
  p.ad(0x44, 2);
  feed(p);
  EXPECT_EQ(fe->dthe, 1u);
  EXPECT_EQ(fe->dimx, 2u);

  // REGLIST stops at the first word that does not fit.
  Packet r;
  r.tag(4, REGLIST, {0x3});
  r.word(9);
  // Half a word of zeros is added. Had it been applied, U would be 0 and not 9.
  r.bytes().resize(r.size() + 4);
  feed(r);
  EXPECT_EQ(fe->u, 9);

  // IMAGE: only the bytes present are uploaded.
  Packet i;
  // Four quadwords are 64 bytes, but just 40 follow. An image may end inside a quadword, as its
  // data needs no decoding.
  i.tag(4, IMAGE, {});
  for (int k = 0; k < 40; ++k) i.bytes().push_back(static_cast<std::uint8_t>(k));
  backend.calls.clear();
  feed(i);
  ASSERT_EQ(backend.ops(), (Strings{"upload"}));
  EXPECT_EQ(backend.calls[0].data.size(), 40u);
  EXPECT_EQ(backend.calls[0].data[39], 39);
}

// The data behind both kinds of tag looks like register writes in part. It must be stepped over by
// its length, and the write of 0x44 afterwards proves that the next tag was found.
TEST_F(FrontEnd, ImageAndDisabledTagsConsumeTheirQuadwords) {
  Packet p;
  p.tag(2, IMAGE, {});
  p.qword(0x1111, 0x2222);
  p.qword(0x3333, 0x4444);
  p.tag(2, DISABLED, {});
  p.ad(0x45, 0xBAD);  // data of the disabled tag, dropped
  p.ad(0x45, 0xBAD);
  p.adWrites({{0x44, 0x600D}});
  // An IMAGE tag with no loops must not cause a call with zero bytes, so the log keeps its single
  // upload.
  p.tag(0, IMAGE, {});  // nothing to upload
  feed(p);
  ASSERT_EQ(backend.ops(), (Strings{"upload"}));
  EXPECT_EQ(backend.calls[0].data.size(), 32u);
  EXPECT_EQ(fe->dthe, 0u);
  EXPECT_EQ(fe->dimx, 0x600Du);
}

// The upload packet: A+D writes of the four transfer registers, one IMAGE tag.
Packet uploadPacket(std::uint32_t qwords, std::uint64_t trxreg = (std::uint64_t{4} << 32) | 8,
                    std::uint64_t trxdir = 0) {
  Packet p;
  // The defaults describe 8 x 4 pixels of 4 bytes, 128 bytes or 8 quadwords. A tag, four writes
  // and the image tag take 96 bytes, so the image data starts at byte 96.
  p.adWrites({{0x50, std::uint64_t{0x20} << 32}, {0x51, 0}, {0x52, trxreg}, {0x53, trxdir}});
  std::vector<std::uint8_t> data(qwords * 16);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  p.image(data);
  return p;
}

// A packet of exactly this shape is handled without walking its tags. Each refused row changes one
// thing, and the ordinary walk must then give the right result on its own.
TEST_F(FrontEnd, UploadPacketFastPathAndItsRefusals) {
  fe->setHistoryFrozen(false);
  struct Case {
    const char* name;
    std::function<Packet()> make;
    bool fast;
    std::uint32_t uploadBytes;
    std::size_t tags;  // tags walked
  };
  const Case cases[] = {
      {"the upload packet", [] { return uploadPacket(8); }, true, 128, 0},
      {"TRXDIR local to host", [] { return uploadPacket(8, (std::uint64_t{4} << 32) | 8, 1); }, false, 128, 2},
      {"RRW 0", [] { return uploadPacket(8, std::uint64_t{4} << 32); }, false, 128, 2},
      {"RRH 0", [] { return uploadPacket(8, 8); }, false, 128, 2},
      {"a tag after the image", [] { return uploadPacket(8).adWrites({{0x45, 1}}); }, false, 128, 3},
      {"the image cut short", [] { return uploadPacket(8).cut(96 + 64); }, false, 64, 2},
      {"an empty image", [] { return uploadPacket(0); }, false, 0, 2},
      {"NREG 0",
       [] {
         Packet p = uploadPacket(2);
         // The top four bits of byte 7 are NREG.
         p.bytes()[7] &= 0x0F;  // NREG field 0: sixteen descriptors, the rest PRIM writes
         return p;  // that run out of data inside the first loop
       },
       false, 0, 1},
      {"registers out of order",
       [] {
         Packet p = uploadPacket(2);
         // The register number of an A+D quadword is its byte 8. The second and third writes start
         // at bytes 32 and 48, so bytes 40 and 56 swap TRXPOS and TRXREG and leave their values in
         // place.
         p.bytes()[40] = 0x52;
         p.bytes()[56] = 0x51;
         return p;
       },
       false, 32, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fe->clearDrawHistory();
    backend.calls.clear();
    // A tag sets Q back to 1.0, so a Q that is still 7.0 afterwards shows that no tag was walked.
    // The number of tag records is the second witness.
    fe->q = 7.0f;
    const Packet p = c.make();
    feed(p);
    std::uint32_t uploaded = 0;
    for (const auto& call : backend.calls)
      if (call.op == "upload") uploaded += static_cast<std::uint32_t>(call.data.size());
    EXPECT_EQ(uploaded, c.uploadBytes);
    std::size_t tags = 0;
    for (const auto& r : history()) tags += r.kind == GsDrawRecord::Gif;
    if (c.fast) {
      EXPECT_EQ(tags, 0u);
      EXPECT_EQ(fe->q, 7.0f);  // no tag was walked
      EXPECT_EQ(backend.ops(), (Strings{"startTransfer", "upload"}));
      EXPECT_EQ(backend.calls[0].setup.destBase, 0x20u);
      EXPECT_EQ(backend.calls[0].setup.width, 8);
      EXPECT_EQ(backend.calls[0].setup.height, 4);
    } else {
      EXPECT_EQ(fe->q, 1.0f);
    }
    EXPECT_EQ(tags, c.tags);
  }
}

TEST_F(FrontEnd, UploadImageNeedsDataAndABackEnd) {
  const std::uint8_t data[16] = {};
  // Both a null pointer and a size of 0 must return before a transfer starts, or the back end
  // would be left waiting for data.
  fe->uploadImage(0, 0, 0, 0, nullptr, 16);
  fe->uploadImage(0, 0, 0, 0, data, 0);
  EXPECT_TRUE(backend.calls.empty());
  fe->uploadImage(0, 0, 0, 0, data, 16);
  EXPECT_EQ(backend.ops(), (Strings{"startTransfer", "upload"}));
}

TEST_F(FrontEnd, HistoryRecordsTagsRegistersAndDrawsOnlyWhenNotFrozen) {
  fe->setHistoryFrozen(true);
  Packet p;
  // A point at (16, 32) in sixteenths is pixel (1, 2), which the bounds in the draw record repeat
  // below.
  p.adWrites({{0x00, prim(0)}, {0x4C, 0x5}, {0x05, xyz(16, 32, 1)}});
  feed(p);
  EXPECT_TRUE(history().empty());
  // Freezing stops the records, not the drawing.
  EXPECT_EQ(backend.draws().size(), 1u);

  fe->setHistoryFrozen(false);
  // The records take their frame number from this word.
  privileged[GsPriv::VBLANK_COUNT] = 42;
  feed(p);
  const auto h = history();
  // The tag, PRIM, FRAME_1 and the draw. The vertex write has no record of its own.
  ASSERT_EQ(kinds(), (std::vector<std::uint8_t>{0, 1, 1, 2}));
  // Numbering starts at 1, so the packet fed while frozen used up no numbers.
  EXPECT_EQ(h[0].sequence, 1u);
  EXPECT_EQ(h[3].sequence, 4u);
  EXPECT_EQ(h[3].frame, 42u);
  EXPECT_EQ(h[1].reg, 0x00);
  EXPECT_EQ(h[2].reg, 0x4C);
  // The record shows the state after its own write: the new FBP is already in it.
  EXPECT_EQ(h[2].frameReg.fbp, 5u);
  EXPECT_EQ(h[3].vertexCount, 1u);
  EXPECT_EQ(h[3].xMin, 1.0f);
  EXPECT_EQ(h[3].yMax, 2.0f);
  EXPECT_EQ(h[3].zMax, 1.0);

  fe->clearDrawHistory();
  EXPECT_TRUE(history().empty());
  EXPECT_FALSE(fe->historyFrozen());
  // Neither clearing nor a reset freezes the history again; the switch belongs to whoever set it.
  fe->reset();
  EXPECT_FALSE(fe->historyFrozen());
}

TEST_F(FrontEnd, DebugSnapshotCopiesRegistersTransferAndPicture) {
  Packet p;
  // FRAME_2, DIMX, BITBLTBUF, TRXREG, then a PRIM selecting context 2.
  p.adWrites({{0x4D, 0x7},
              {0x44, 0x1234},
              {0x50, (std::uint64_t{0x20} << 32) | 0x10},
              {0x52, (std::uint64_t{8} << 32) | 16},
              {0x00, prim(6) | (1u << 9)}});
  feed(p);
  // In order: destination X and Y, pixels moved, the done flag, the state and the bytes left to
  // read, as the checks below show.
  backend.status = TransferStatus{3, 4, 12, 1, 0, 96};
  {
    // The picture fields are guarded by this mutex. The block ends the lock before debugSnapshot()
    // is called on the same thread, which could not take it a second time.
    std::lock_guard<std::mutex> lock(fe->pictureMutex);
    fe->lastPicture.width = 640;
    fe->lastPicture.height = 448;
    fe->lastPicture.shownBase = 0x80;
    fe->lastPicture.fromFeedback = true;
    fe->lastPicture.valid = 1;
  }
  GsDebugSnapshot s;
  fe->debugSnapshot(s);
  EXPECT_EQ(s.contexts[1].frame.fbp, 7u);
  EXPECT_EQ(s.contexts[0].frame.fbp, 0u);
  EXPECT_EQ(s.activePrim.type, 6);
  // Bit 9 of PRIM selects the context, and the value 1 stands for the second one.
  EXPECT_EQ(s.activePrim.ctxt, 1);
  EXPECT_EQ(s.dimx, 0x1234u);
  EXPECT_EQ(s.bitbltbuf.sbp, 0x10u);
  EXPECT_EQ(s.bitbltbuf.dbp, 0x20u);
  EXPECT_EQ(s.trxreg.rrw, 16);
  EXPECT_EQ(s.trxreg.rrh, 8);
  EXPECT_EQ(s.transferState, 0u);
  EXPECT_EQ(s.destX, 3u);
  EXPECT_EQ(s.destY, 4u);
  EXPECT_EQ(s.transferPixels, 12u);
  EXPECT_EQ(s.transferDone, 1u);
  EXPECT_EQ(s.bytesLeftToRead, 96u);
  EXPECT_EQ(s.pictureWidth, 640u);
  EXPECT_EQ(s.pictureHeight, 448u);
  EXPECT_EQ(s.pictureShownBase, 0x80u);
  EXPECT_EQ(s.pictureFromFeedback, 1);
  EXPECT_EQ(s.pictureValid, 1);

  // Without a back end the transfer reads as none.
  fe->backend = nullptr;
  // The same snapshot object is filled again, so the values of the first call must be overwritten.
  // The register part does not depend on the back end and stays.
  fe->debugSnapshot(s);
  EXPECT_EQ(s.transferState, 3u);
  EXPECT_EQ(s.transferPixels, 0u);
  EXPECT_EQ(s.bytesLeftToRead, 0u);
  EXPECT_EQ(s.contexts[1].frame.fbp, 7u);
}

TEST_F(FrontEnd, HistoryKeepsTheLast512InOrder) {
  fe->setHistoryFrozen(false);
  for (int i = 0; i < 600; ++i) {
    // Frames 0 to 5, a hundred records each, so the frame number changes five times over the 600
    // records.
    privileged[GsPriv::VBLANK_COUNT] = static_cast<std::uint64_t>(i / 100);
    GsDrawRecord r;
    fe->captureDrawRecord(r, GsDrawRecord::Reg);
    fe->pushDrawRecord(r);
  }
  const auto h = history();
  ASSERT_EQ(h.size(), 512u);
  // 600 records were pushed and 512 kept: the oldest has number 600 - 512 + 1 = 89, and the order
  // is from old to new.
  for (std::size_t i = 0; i < h.size(); ++i) ASSERT_EQ(h[i].sequence, 89 + i);
  EXPECT_EQ(h.back().frameChanges, 5u);
  EXPECT_EQ(h.front().frame, 0u);
  // Without the block every record has frame 0.
  fe->gsPrivileged = nullptr;
  fe->clearDrawHistory();
  GsDrawRecord r;
  fe->captureDrawRecord(r, GsDrawRecord::Reg);
  fe->pushDrawRecord(r);
  EXPECT_EQ(history()[0].frame, 0u);
  // Clearing has also set the count of frame changes back from 5.
  EXPECT_EQ(history()[0].frameChanges, 0u);
}

}  // namespace
