// The VIF0 and VIF1 command processors over a real memory map and GIF
// batcher: register commands, the double buffer and microprogram calls,
// MPG, commands held across buffers, DIRECT with its partial packets and
// IMAGE continuation, MSKPATH3, the trace.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/vu/vif_stream.h"
#include "vu/vif_unpack.h"

namespace {

using namespace viftest;

using Vif = Owner;

// ---------------------------------------------------------------------------
// Register commands

struct RegisterCase {
  // Becomes the test's name through the generator at the end of the instantiation, so it must be
  // unique and hold only letters, digits and underscores.
  std::string name;
  bool vif1;
  std::function<void(Stream&)> build;
  // Gets the registers of the unit under test and the whole memory map, since some cases look at
  // VU data, the path-3 mask or a held command as well.
  std::function<void(const VifRegisters&, const PS2Memory&)> check;
};

class RegisterCommands : public Owner, public ::testing::WithParamInterface<RegisterCase> {};

// Builds one stream, runs it on the VIF the case names and lets the case check the result. The
// same body serves both units, so a case also shows which commands a unit leaves alone.
TEST_P(RegisterCommands, SetTheRegisters) {
  const RegisterCase& c = GetParam();
  Stream s;
  c.build(s);
  if (c.vif1)
    vif1(s);
  else
    vif0(s);
  c.check(c.vif1 ? mem.vif1Regs : mem.vif0Regs, mem);
  // No case may reach the GIF or start a microprogram. For the VIF0 cases that send MSCAL, MSCNT
  // and DIRECT this is the check that those codes had no such effect.
  EXPECT_TRUE(packets.empty());
  EXPECT_TRUE(calls.empty());
}

// googletest finds this by argument-dependent lookup and prints the name in its messages; without
// it a case would show up as a dump of its bytes.
void PrintTo(const RegisterCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Both, RegisterCommands,
    ::testing::Values(
        RegisterCase{"stcycl", true, [](Stream& s) { s.stcycl(3, 4); },
                     [](const VifRegisters& r, const PS2Memory&) { EXPECT_EQ(r.cycle, 0x0403u); }},
        RegisterCase{"itop_masks_10_bits", false, [](Stream& s) { s.op(ITOP, 0x7FF); },
                     [](const VifRegisters& r, const PS2Memory&) { EXPECT_EQ(r.itops, 0x3FFu); }},
        RegisterCase{"stmod_masks_2_bits", true, [](Stream& s) { s.stmod(6); },
                     [](const VifRegisters& r, const PS2Memory&) { EXPECT_EQ(r.mode, 2u); }},
        RegisterCase{"mark_sets_mrk", false, [](Stream& s) { s.op(MARK, 0xBEEF); },
                     [](const VifRegisters& r, const PS2Memory&) {
                       EXPECT_EQ(r.mark, 0xBEEFu);
                       // 0x40 is the MRK bit. The exact comparison also requires that no other
                       // status bit was set on the way.
                       EXPECT_EQ(r.stat, 0x40u);
                     }},
        RegisterCase{"stmask_strow_stcol", true,
                     [](Stream& s) { s.stmask(0x12345678).strow(1, 2, 3, 4).stcol(5, 6, 7, 8); },
                     [](const VifRegisters& r, const PS2Memory&) {
                       EXPECT_EQ(r.mask, 0x12345678u);
                       EXPECT_EQ(std::vector<uint32_t>(r.row, r.row + 4), (std::vector<uint32_t>{1, 2, 3, 4}));
                       EXPECT_EQ(std::vector<uint32_t>(r.col, r.col + 4), (std::vector<uint32_t>{5, 6, 7, 8}));
                     }},
        RegisterCase{"num_and_code_follow_every_code", true, [](Stream& s) { s.op(NOP, 0x12, 0x34).op(0x08, 1, 9); },
                     [](const VifRegisters& r, const PS2Memory&) {
                       // Both registers hold the last code read, here the one with command 0x08:
                       // NUM is 9 and no longer the 0x34 of the NOP before it. A code that does
                       // nothing else still updates them.
                       EXPECT_EQ(r.num, 9u);
                       EXPECT_EQ(r.code, code(0x08, 1, 9));
                     }},
        RegisterCase{"interrupt_bit_sets_int_and_goes_on", true,
                     [](Stream& s) { s.op(NOP, 0, 0, true).op(MARK, 7).op(UNPACK | S32, 0, 1, true).word(5); },
                     [](const VifRegisters& r, const PS2Memory& m) {
                       // 0x840 is 0x800 for the interrupt bit plus 0x40 from the MARK. That MARK
                       // and the UNPACK took effect shows that an interrupt does not stall the
                       // stream, and that the bit on the UNPACK does not disturb its command
                       // number.
                       EXPECT_EQ(r.stat, 0x840u);
                       EXPECT_EQ(r.mark, 7u);
                       EXPECT_EQ(qwordAt(m.vu1Data, 0), (std::array<uint32_t, 4>{5, 5, 5, 5}));
                     }},
        RegisterCase{"unknown_code_is_one_word", false, [](Stream& s) { s.op(0x08, 0xFFFF, 0xFF).op(MARK, 3); },
                     [](const VifRegisters& r, const PS2Memory&) { EXPECT_EQ(r.mark, 3u); }},
        RegisterCase{"base_offset_on_vif1", true, [](Stream& s) { s.op(BASE, 0x500).op(OFFSET, 0x4080); },
                     [](const VifRegisters& r, const PS2Memory&) {
                       // Both immediates are cut to 10 bits: 0x500 & 0x3FF is 0x100, and 0x4080 &
                       // 0x3FF is 0x80. TOPS then equals BASE because OFFSET restarts the double
                       // buffer.
                       EXPECT_EQ(r.base, 0x100u);
                       EXPECT_EQ(r.ofst, 0x80u);
                       EXPECT_EQ(r.tops, 0x100u);
                     }},
        RegisterCase{"vif0_ignores_vif1_commands", false,
                     [](Stream& s) { s.op(BASE, 0x100).op(OFFSET, 0x80).op(MSCAL, 1).op(MSCNT).op(MSKPATH3, 0x8000); },
                     [](const VifRegisters& r, const PS2Memory& m) {
                       EXPECT_EQ(r.base, 0u);
                       EXPECT_EQ(r.ofst, 0u);
                       EXPECT_EQ(r.tops, 0u);
                       EXPECT_EQ(r.top, 0u);
                       EXPECT_FALSE(m.path3Masked);
                     }},
        // VIF0 passes no DIRECT data on: the words after it are codes.
        RegisterCase{"vif0_direct_is_a_code_word", false, [](Stream& s) { s.op(DIRECT, 1).op(MARK, 9).nop().nop(); },
                     [](const VifRegisters& r, const PS2Memory&) { EXPECT_EQ(r.mark, 9u); }},
        RegisterCase{"flushes_wait_for_nothing", true,
                     [](Stream& s) { s.op(FLUSHE).op(FLUSH).op(FLUSHA).op(MARK, 1); },
                     [](const VifRegisters& r, const PS2Memory&) { EXPECT_EQ(r.mark, 1u); }},
        RegisterCase{"stmask_cut_by_the_end_is_held", true, [](Stream& s) { s.op(MARK, 1).op(STMASK); },
                     [](const VifRegisters& r, const PS2Memory& m) {
                       EXPECT_EQ(r.mark, 1u);
                       // STMASK needs one data word and the buffer ends before it, so the command
                       // waits in vif1Held while the MARK ahead of it has already taken effect.
                       EXPECT_TRUE(m.vif1Held.active());
                     }}),
    [](const ::testing::TestParamInfo<RegisterCase>& info) { return info.param.name; });

TEST_F(Vif, BytesShortOfAWordAreDropped) {
  Stream s;
  s.op(MARK, 2).word(code(MARK, 3));
  // Six bytes are one whole word and half of the next, so the first MARK runs and the second does
  // not.
  Vif1::process(mem, s.data(), 6);
  EXPECT_EQ(mem.vif1Regs.mark, 2u);
  // Three bytes hold no whole word, so nothing runs and the mark stays as it was.
  Vif1::process(mem, s.data(), 3);
  EXPECT_EQ(mem.vif1Regs.mark, 2u);
}

// ---------------------------------------------------------------------------
// Double buffer and microprogram calls

TEST_F(Vif, MscalMscalMscntWalkTheDoubleBuffer) {
  // With BASE 0x100 and OFFSET 0x80 the two buffers start at 0x100 and 0x180. The steps below rely
  // on this state and on each other, so their order matters.
  Stream setup;
  setup.op(BASE, 0x100).op(OFFSET, 0x80).op(ITOP, 0x25);
  vif1(setup);
  EXPECT_EQ(mem.vif1Regs.tops, 0x100u);

  // Each call takes the current TOPS as its TOP and then flips TOPS to the other buffer, with DBF
  // set while TOPS points at BASE + OFFSET. The immediate counts 8-byte instructions, so 0x10
  // starts at byte 0x80 and 0x20 at 0x100. MSCNT goes on where the program stopped, so its call
  // carries no address.
  struct Step {
    uint32_t cmd, imm;
    StartCall call;
    uint32_t tops;
    bool dbf;
  } steps[] = {
      {MSCAL, 0x10, {true, 0x80, 0x100, 0x25}, 0x180, true},
      {MSCALF, 0x20, {true, 0x100, 0x180, 0x25}, 0x100, false},
      {MSCNT, 0, {false, 0, 0x100, 0x25}, 0x180, true},
  };
  for (const Step& step : steps) {
    Stream s;
    s.op(step.cmd, step.imm);
    vif1(s);
    // Stops the test here if no call was recorded, because back() on an empty vector is undefined.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), step.call);
    EXPECT_EQ(mem.vif1Regs.top, step.call.top);
    EXPECT_EQ(mem.vif1Regs.itop, 0x25u);
    EXPECT_EQ(mem.vif1Regs.tops, step.tops);
    EXPECT_EQ((mem.vif1Regs.stat & 0x80) != 0, step.dbf);
  }
  EXPECT_EQ(calls.size(), 3u);

  // OFFSET clears DBF and puts TOPS back on BASE.
  Stream again;
  // The third step left DBF set and TOPS at 0x180, so both checks below see a real change.
  again.op(OFFSET, 0x40);
  vif1(again);
  EXPECT_EQ(mem.vif1Regs.stat & 0x80, 0u);
  EXPECT_EQ(mem.vif1Regs.tops, 0x100u);
}

TEST_F(Vif, MicroprogramCallsWithoutCallbacksStillSwap) {
  // Callbacks are optional: with none set, the calls must still move the registers and let the
  // stream go on.
  mem.vu1StartCallback = nullptr;
  mem.vu1ContinueCallback = nullptr;
  Stream s;
  s.op(BASE, 0x10).op(OFFSET, 0x20).op(MSCAL, 4).op(MSCNT).op(MARK, 1);
  vif1(s);
  // MSCAL takes TOP 0x10 and moves TOPS to 0x30; MSCNT then takes TOP 0x30 and moves TOPS back to
  // 0x10.
  EXPECT_EQ(mem.vif1Regs.top, 0x30u);
  EXPECT_EQ(mem.vif1Regs.tops, 0x10u);
  EXPECT_EQ(mem.vif1Regs.mark, 1u);
}

// The callback runs before the next code is read: a microprogram sees the
// data unpacked before its MSCAL and none of what follows.
TEST_F(Vif, CallbackRunsBetweenTheCodes) {
  std::vector<uint32_t> seen;
  // Takes the place of the recording callback and samples the first word of VU1 data at the moment
  // of the call. Both unpacks write the same address, so running the calls late would give 2
  // twice.
  mem.vu1StartCallback = [&](uint32_t, uint32_t, uint32_t) { seen.push_back(qwordAt(mem.vu1Data, 0)[0]); };
  Stream s;
  s.op(UNPACK | S32, 0, 1).word(1).op(MSCAL, 0).op(UNPACK | S32, 0, 1).word(2).op(MSCAL, 0);
  vif1(s);
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2}));
}

// ---------------------------------------------------------------------------
// MPG

struct MpgCase {
  std::string name;
  bool vif1;
  // The address counts 8-byte instructions, as does NUM, where 0 stands for 256.
  uint32_t imm, num;
  uint32_t copiedAt, copiedBytes;  // where the copy lands and how much of it
};

class Mpg : public Owner, public ::testing::WithParamInterface<MpgCase> {};

void PrintTo(const MpgCase& c, std::ostream* os) { *os << c.name; }

// Compares the whole microcode memory, not just the target, so a copy that wraps round to the
// start or runs past its length fails too.
TEST_P(Mpg, CopiesMicrocodeAndCountsOnce) {
  const MpgCase& c = GetParam();
  uint8_t* micro = c.vif1 ? mem.vu1Code : mem.vu0Code;
  const uint32_t size = c.vif1 ? 0x4000 : 0x1000;
  std::atomic<uint64_t>& counter = c.vif1 ? mem.vu1MicrocodeWrites : mem.vu0MicrocodeWrites;
  // The counter is compared by difference, so it need not start at zero.
  const uint64_t before = counter.load();
  const uint32_t count = c.num ? c.num : 256;
  std::vector<uint64_t> code;
  // The upper half is never zero, so each instruction differs from the zeroed memory around it,
  // and the lower half tells the instructions apart.
  for (uint32_t i = 0; i < count; ++i) code.push_back(0x1111111100000000ull | i);
  Stream s;
  s.mpg(c.imm, code).op(MARK, 0x77);  // 256 instructions are written as NUM 0
  if (c.vif1)
    vif1(s);
  else
    vif0(s);
  const std::vector<uint8_t> expected(reinterpret_cast<const uint8_t*>(code.data()),
                                      reinterpret_cast<const uint8_t*>(code.data()) + c.copiedBytes);
  std::vector<uint8_t> image(micro, micro + size);
  // ASSERT ends the test at the first wrong byte; EXPECT could report thousands of them.
  for (uint32_t i = 0; i < size; ++i) {
    const bool inside = i >= c.copiedAt && i < c.copiedAt + c.copiedBytes;
    if (inside)
      ASSERT_EQ(image[i], expected[i - c.copiedAt]) << "byte " << i;
    else
      ASSERT_EQ(image[i], 0) << "byte " << i;
  }
  // One MPG adds one to the counter however many instructions it brings, and one that copies
  // nothing leaves the counter alone.
  EXPECT_EQ(counter.load() - before, c.copiedBytes ? 1u : 0u);
  // The whole data was consumed: the code after it ran.
  EXPECT_EQ((c.vif1 ? mem.vif1Regs : mem.vif0Regs).mark, 0x77u);
}

// VIF1 has 16,384 bytes: 2040 * 8 is 16,320, so only 64 of the 128 bytes fit, and address 2048 is
// already the end. VIF0 has 4,096 bytes and wraps its address at 512 instructions: 0x201 becomes
// 1, which is byte 8, while 0x1FC is byte 4,064 and leaves room for 32 of 64 bytes.
INSTANTIATE_TEST_SUITE_P(Both, Mpg,
                         ::testing::Values(MpgCase{"vif1_cut_at_the_end", true, 2040, 16, 16320, 64},
                                           MpgCase{"vif1_num0_is_256", true, 4, 0, 32, 2048},
                                           MpgCase{"vif1_past_the_end_copies_nothing", true, 2048, 2, 0, 0},
                                           MpgCase{"vif0_wraps_the_address", false, 0x201, 2, 8, 16},
                                           MpgCase{"vif0_cut_at_the_end", false, 0x1FC, 8, 4064, 32}),
                         [](const ::testing::TestParamInfo<MpgCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Commands whose data runs on into the next buffer

// A stream with every kind of data command and DIRECT packets without IMAGE
// data. However it is cut into buffers, it leaves the same registers,
// memories, microcode count, calls and GIF bytes as in one piece.
Stream everyDataCommand() {
  Stream s;
  s.stmask(0xE4E4E4E4).strow(1, 2, 3, 4).stcol(5, 6, 7, 8).stcycl(1, 1);
  s.mpg(10, {0x0102030405060708ull, 0x1112131415161718ull, 0x2122232425262728ull});
  s.unpack(V4_32, 0x20, 4, labelled(7, 4));
  // Five elements of three bytes make 15 bytes, which do not fill whole words; the S16 unpack
  // below has 6 bytes for the same reason. A cut must not upset the count of padding bytes.
  s.unpack(V3_8, 0x30, 5, packed<uint8_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}), true);
  s.op(MSCAL, 3);
  Packet a;
  a.adWrites({{0x00, 6}, {0x01, 0x10}, {0x05, 0x20}});
  Packet b;
  b.tag(2, gstest::REGLIST, {0x1, 0x5}).qword(0xAAAA, 0xBBBB).qword(0xCCCC, 0xDDDD);
  std::vector<uint8_t> both = a.bytes();
  both.insert(both.end(), b.bytes().begin(), b.bytes().end());
  // Two packets in one DIRECT, so that a cut can fall inside the first, between the two or inside
  // the second.
  s.direct(both);
  s.direct(a.bytes(), true);
  s.stmod(1).unpack(S16, 0x40, 3, packed<uint16_t>({0xFFFF, 2, 3}));
  s.op(MARK, 0x55).alignFor(0);  // whole FIFO writes, no padding codes
  return s;
}

// An owner outside a test body.
struct Rig : Owner {
  // googletest calls SetUp only for tests it runs itself, so the constructor has to do it.
  Rig() { SetUp(); }
  // TestBody is pure virtual in the googletest base class; without this override a Rig could not
  // be created.
  void TestBody() override {}
};

// Holds copies, so the result of the uncut run stays usable after the Rig it came from is gone.
struct Outcome {
  VifRegisters regs;
  std::vector<uint8_t> micro, data, gif;
  uint64_t microcodeWrites;
  std::vector<StartCall> calls;
};

Outcome outcomeOf(Owner& o, uint64_t writesBefore) {
  Outcome out;
  out.regs = o.mem.vif1Regs;
  out.micro.assign(o.mem.vu1Code, o.mem.vu1Code + 0x4000);
  out.data.assign(o.mem.vu1Data, o.mem.vu1Data + 0x4000);
  // Joined bytes rather than the list of packets: a cut may change how the data is divided among
  // deliveries, but not the data or its order.
  out.gif = o.gifStream();
  out.microcodeWrites = o.mem.vu1MicrocodeWrites.load() - writesBefore;
  out.calls = o.calls;
  return out;
}

void expectSame(const Outcome& a, const Outcome& b) {
  // Compares raw bytes, so a register added later is covered too. This works as long as
  // VifRegisters is plain data without pointers or padding.
  EXPECT_EQ(std::memcmp(&a.regs, &b.regs, sizeof a.regs), 0);
  EXPECT_EQ(a.micro, b.micro);
  EXPECT_EQ(a.data, b.data);
  EXPECT_EQ(a.gif, b.gif);
  EXPECT_EQ(a.microcodeWrites, b.microcodeWrites);
  EXPECT_EQ(a.calls, b.calls);
}

// The uncut run gives the reference, then the same stream is cut once at each word boundary and
// finally into FIFO writes. A fresh Rig for each run keeps held state from leaking into the next
// one.
TEST(VifHeld, ACommandCutAnywhereContinuesInTheNextBuffer) {
  const Stream s = everyDataCommand();
  Outcome whole;
  {
    Rig o;
    // Read after the Rig is set up, so that anything counted during set-up stays out of the
    // difference.
    const uint64_t w = o.mem.vu1MicrocodeWrites.load();
    o.vif1(s);
    whole = outcomeOf(o, w);
    // The reference is checked on its own first: if the stream stopped early in every run, the
    // comparisons would still agree. The MARK comes last in the stream, so its value shows that
    // all before it was consumed.
    EXPECT_EQ(whole.regs.mark, 0x55u);
    EXPECT_EQ(whole.microcodeWrites, 1u);
    EXPECT_EQ(whole.calls.size(), 1u);
  }
  // Starts at 4 and ends before the full size, so neither buffer is empty.
  for (uint32_t cut = 4; cut < s.size(); cut += 4) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Rig o;
    const uint64_t w = o.mem.vu1MicrocodeWrites.load();
    Vif1::process(o.mem, s.data(), cut);
    Vif1::process(o.mem, s.data() + cut, s.size() - cut);
    expectSame(outcomeOf(o, w), whole);
  }
  {
    SCOPED_TRACE("16-byte FIFO writes");
    Rig o;
    const uint64_t w = o.mem.vu1MicrocodeWrites.load();
    o.fifo1(s);
    expectSame(outcomeOf(o, w), whole);
  }
}

TEST_F(Vif, StrowCutByAFifoWriteSetsTheRowsWhenTheRestArrives) {
  const uint32_t first[4] = {code(STROW), 11, 12, 13};
  // The 14 is the fourth row value still owed to STROW. The MARK behind it must be read as a code
  // again, and the two zero words are NOPs.
  const uint32_t second[4] = {14, code(MARK, 5), 0, 0};
  mem.write128(PS2Memory::kVif1Fifo, reinterpret_cast<const uint8_t*>(first));
  // Three of the four values have arrived, yet no row changes: the command takes effect only once
  // its data is complete.
  EXPECT_EQ(std::vector<uint32_t>(mem.vif1Regs.row, mem.vif1Regs.row + 4), (std::vector<uint32_t>{0, 0, 0, 0}));
  EXPECT_EQ(mem.vif1Regs.mark, 0u);
  mem.write128(PS2Memory::kVif1Fifo, reinterpret_cast<const uint8_t*>(second));
  EXPECT_EQ(std::vector<uint32_t>(mem.vif1Regs.row, mem.vif1Regs.row + 4), (std::vector<uint32_t>{11, 12, 13, 14}));
  EXPECT_EQ(mem.vif1Regs.mark, 5u);
}

TEST_F(Vif, MpgHeldOverFifoWritesLandsAtOnceAndCountsOnce) {
  const uint64_t before = mem.vu0MicrocodeWrites.load();
  Stream s;
  s.mpg(0, {0x1111, 0x2222, 0x3333, 0x4444});
  std::vector<uint8_t> bytes = s.bytes();
  // The four instructions take 32 bytes and their code comes on top, so the data ends in the third
  // write. The zeros that fill it up read as NOPs.
  bytes.resize(48, 0);
  mem.write128(PS2Memory::kVif0Fifo, bytes.data());
  mem.write128(PS2Memory::kVif0Fifo, bytes.data() + 16);
  // After two writes the data is still incomplete, so neither the microcode nor its counter may
  // show any of it.
  EXPECT_EQ(qwordAt(mem.vu0Code, 0), (std::array<uint32_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(mem.vu0MicrocodeWrites.load(), before);
  mem.write128(PS2Memory::kVif0Fifo, bytes.data() + 32);
  // Each instruction is 8 bytes with its low word first, so the first two give 0x1111, 0, 0x2222,
  // 0.
  EXPECT_EQ(qwordAt(mem.vu0Code, 0), (std::array<uint32_t, 4>{0x1111, 0, 0x2222, 0}));
  EXPECT_EQ(mem.vu0MicrocodeWrites.load(), before + 1);
}

// What a reset drops: the held command's data is read as codes afterwards.
TEST_F(Vif, ResetsDropTheHeldCommand) {
  struct Case {
    const char* name;
    uint32_t fifo;
    std::function<void(PS2Memory&)> reset;
    bool vif1;
  } cases[] = {
      {"vif1 through FBRST", PS2Memory::kVif1Fifo,
       [](PS2Memory& m) { m.writeIORegister(PS2Memory::kVif1Regs + 0x10, 1); }, true},
      {"vif0 through FBRST", PS2Memory::kVif0Fifo,
       [](PS2Memory& m) { m.writeIORegister(PS2Memory::kVif0Regs + 0x10, 1); }, false},
      {"memory map initialised", PS2Memory::kVif1Fifo, [](PS2Memory& m) { ASSERT_TRUE(m.initialize()); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from fresh memory; a mark of 6 left by the case before would otherwise
    // satisfy the check below.
    ASSERT_TRUE(mem.initialize());
    const uint32_t first[4] = {code(STROW), 11, 12, 13};
    // Had the STROW survived, it would take this MARK code as its fourth value: row[3] would hold
    // the code and the mark would stay 0. The two checks at the end tell these outcomes apart.
    const uint32_t second[4] = {code(MARK, 6), 0, 0, 0};
    mem.write128(c.fifo, reinterpret_cast<const uint8_t*>(first));
    c.reset(mem);
    EXPECT_FALSE((c.vif1 ? mem.vif1Held : mem.vif0Held).active());
    mem.write128(c.fifo, reinterpret_cast<const uint8_t*>(second));
    const VifRegisters& r = c.vif1 ? mem.vif1Regs : mem.vif0Regs;
    EXPECT_EQ(r.mark, 6u);
    EXPECT_EQ(r.row[3], 0u);
  }
}

// A VIF0 FBRST write resets nothing else of VIF0.
TEST_F(Vif, Vif0ResetKeepsItsRegisters) {
  Stream s;
  s.op(MARK, 4).stcycl(2, 2);
  vif0(s);
  mem.writeIORegister(PS2Memory::kVif0Regs + 0x10, 1);
  EXPECT_EQ(mem.vif0Regs.mark, 4u);
  EXPECT_EQ(mem.vif0Regs.cycle, 0x0202u);
}

// ---------------------------------------------------------------------------
// DIRECT and DIRECTHL

TEST_F(Vif, DirectImm0Takes65536QwordsOverSeveralBuffers) {
  // 32,768 two-qword A+D packets.
  std::vector<uint8_t> data;
  // Each packet is a tag and one register write, two qwords. The value i makes every packet
  // different, so a lost or swapped one shows in the comparison.
  for (uint32_t i = 0; i < 32768; ++i) {
    Packet p;
    p.adWrites({{0x01, i}});
    data.insert(data.end(), p.bytes().begin(), p.bytes().end());
  }
  ASSERT_EQ(data.size(), 65536u * 16);
  Stream first;
  // An immediate of 0 means 65,536 qwords. The six given here are three complete packets, which
  // are delivered at once and together instead of waiting for the rest of the DIRECT.
  first.alignFor(1).op(DIRECT, 0).raw(data.data(), 6 * 16);
  vif1(first);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].size(), 6u * 16);
  // A MARK code here is data of the DIRECT.
  Stream middle;
  middle.raw(data.data() + 6 * 16, 16 * 1000);
  vif1(middle);
  EXPECT_EQ(mem.vif1Regs.mark, 0u);
  Stream rest;
  // 65,536 - 6 - 1000 leaves 64,530 qwords. The MARK comes directly after them, so it runs only if
  // the count kept over three buffers is exact.
  rest.raw(data.data() + 6 * 16 + 16 * 1000, data.size() - 6 * 16 - 16 * 1000).op(MARK, 8);
  vif1(rest);
  EXPECT_EQ(mem.vif1Regs.mark, 8u);
  EXPECT_EQ(gifStream(), data);
  EXPECT_FALSE(mem.vif1Held.active());
}

TEST_F(Vif, PackedTagInOneDirectAndItsDataInTheNext) {
  Packet p;
  p.adWrites({{0x01, 5}, {0x02, 6}});
  Stream s;
  s.direct(std::vector<uint8_t>(p.bytes().begin(), p.bytes().begin() + 16));
  vif1(s);
  EXPECT_TRUE(packets.empty());
  // The tag announces two qwords that are not there yet, so its 16 bytes wait in partialPacket.
  // The next DIRECT completes them and the sink sees one packet, as if it had never been split.
  EXPECT_EQ(mem.vif1Direct.partialPacket.size(), 16u);
  Stream t;
  t.direct(std::vector<uint8_t>(p.bytes().begin() + 16, p.bytes().end()));
  vif1(t);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], p.bytes());
  EXPECT_TRUE(mem.vif1Direct.partialPacket.empty());
}

// An IMAGE of 100 qwords with 40 of them in the first DIRECT and 60 in the
// second.
std::vector<uint8_t> image100() {
  // One tag and 100 qwords of data, 101 qwords in all; the tests cut it after 41, the tag and 40
  // of data.
  Packet p;
  p.tag(100, gstest::IMAGE, {}).raw(labelled(3, 100));
  return p.bytes();
}

// The first part goes out under its own tag, which still says 100. The rest cannot stand without a
// tag, so it gets a new one in front: 60 data qwords make 61.
void expectImageSplit(const std::vector<std::vector<uint8_t>>& packets, const std::vector<uint8_t>& image) {
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0], std::vector<uint8_t>(image.begin(), image.begin() + 41 * 16));
  ASSERT_EQ(packets[1].size(), 61u * 16);
  const uint64_t tag = tagLow(packets[1]);
  // NLOOP is the 60 qwords left, EOP is set and FLG is 2 for IMAGE. The last check wants all other
  // bits of the low half zero, so the new tag carries no PRIM or register count.
  EXPECT_EQ(tag & 0x7FFF, 60u);
  EXPECT_EQ((tag >> 15) & 1, 1u);
  EXPECT_EQ((tag >> 58) & 3, 2u);
  EXPECT_EQ(tag & ~((0x7FFFull) | (1ull << 15) | (3ull << 58)), 0u);
  EXPECT_EQ(std::vector<uint8_t>(packets[1].begin() + 16, packets[1].end()),
            std::vector<uint8_t>(image.begin() + 41 * 16, image.end()));
}

TEST_F(Vif, ImageSplitOverTwoDirects) {
  const std::vector<uint8_t> image = image100();
  Stream s;
  s.direct(std::vector<uint8_t>(image.begin(), image.begin() + 41 * 16));
  // This DIRECT starts with plain image data, which must not be read as a tag. The count left over
  // by the first one decides that.
  s.direct(std::vector<uint8_t>(image.begin() + 41 * 16, image.end()));
  vif1(s);
  expectImageSplit(packets, image);
  EXPECT_EQ(mem.vif1Direct.pendingImageQwords, 0u);
}

TEST_F(Vif, ImageSplitOverTwoBuffersInsideOneDirect) {
  const std::vector<uint8_t> image = image100();
  Stream s;
  s.direct(image).op(MARK, 9);
  // Leaves off the 4 bytes of the MARK and the last 60 qwords, so the first buffer ends after 40
  // qwords of image data.
  const uint32_t cut = static_cast<uint32_t>(s.size() - 4 - 60 * 16);
  Vif1::process(mem, s.data(), cut);
  // Inside a DIRECT that goes on, the state between the buffers shows the continuation armed with
  // 60 qwords to come; the second buffer uses it up.
  EXPECT_TRUE(mem.vif1Direct.continuationArmed);
  EXPECT_EQ(mem.vif1Direct.pendingImageQwords, 60u);
  Vif1::process(mem, s.data() + cut, s.size() - cut);
  expectImageSplit(packets, image);
  EXPECT_FALSE(mem.vif1Direct.continuationArmed);
  EXPECT_EQ(mem.vif1Regs.mark, 9u);
}

TEST_F(Vif, DirectInFifoWritesDeliversWholePackets) {
  Packet p;
  p.adWrites({{0x01, 1}, {0x02, 2}, {0x03, 3}});
  Stream s;
  s.op(DIRECT, 4).raw(p.bytes()).op(MARK, 2);  // the data straddles every FIFO write
  fifo1(s);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], p.bytes());
  EXPECT_EQ(mem.vif1Regs.mark, 2u);
}

// With one register per loop the tag lacks nloop * 16 bytes: 4096 gives exactly 65,536 and is
// still held, while 4097 gives 65,552 and goes out at once as the bare 16-byte tag.
TEST_F(Vif, CutPackedPacketIsHeldOnlyUpTo64KiBShort) {
  struct Case {
    uint32_t nloop;
    bool held;
  } cases[] = {{4096, true}, {4097, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nloop);
    // Starts over, so that the tag held by the first case is not joined with the second one.
    ASSERT_TRUE(mem.initialize());
    packets.clear();
    Packet p;
    p.tag(c.nloop, gstest::PACKED, {0x1});
    Stream s;
    s.direct(p.bytes());
    vif1(s);
    EXPECT_EQ(packets.size(), c.held ? 0u : 1u);
    EXPECT_EQ(mem.vif1Direct.partialPacket.size(), c.held ? 16u : 0u);
  }
}

// Inside one DIRECT, a packet cut by the end of a buffer goes out as if the
// DIRECT had come in one piece, whatever its size or kind.
TEST_F(Vif, PacketsCutInsideAHeldDirectGoOutWhole) {
  Packet big;  // 80,000 bytes of PACKED data: more than a cut packet may lack
  big.tag(5000, gstest::PACKED, {0x1});
  for (uint32_t i = 0; i < 5000; ++i) big.qword(i, ~uint64_t(i));
  Packet disabled;
  disabled.tag(3, gstest::DISABLED, {}).raw(labelled(6, 3));
  Packet ad;
  ad.adWrites({{0x01, 1}});
  struct Case {
    const char* name;
    Packet* packet;
  } cases[] = {{"packed over 64 KiB", &big}, {"flg 3", &disabled}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A complete packet goes ahead, so the cut packet does not start at the beginning of the
    // DIRECT.
    std::vector<uint8_t> data = ad.bytes();
    data.insert(data.end(), c.packet->bytes().begin(), c.packet->bytes().end());
    Stream s;
    s.direct(data).op(MARK, 4);
    // The sums count 16 bytes ahead of the data and 32 for the A+D packet. The cuts then fall in
    // the middle of the second tag, one qword after that tag, and one qword before the end of the
    // data.
    for (uint32_t cut : {16u + 32 + 8, 16u + 32 + 16 + 16, s.size() - 4 - 16}) {
      SCOPED_TRACE(cut);
      ASSERT_TRUE(mem.initialize());
      packets.clear();
      Vif1::process(mem, s.data(), cut);
      Vif1::process(mem, s.data() + cut, s.size() - cut);
      EXPECT_EQ(gifStream(), data);
      ASSERT_FALSE(packets.empty());
      // The last delivery is the cut packet alone and complete, so the A+D packet had gone out
      // before it and no piece of the cut one went with it.
      EXPECT_EQ(packets.back(), c.packet->bytes());
      EXPECT_EQ(mem.vif1Regs.mark, 4u);
      EXPECT_TRUE(mem.vif1Direct.partialPacket.empty());
    }
  }
}

// Path 2 goes ahead of a waiting path-3 IMAGE packet; DIRECTHL behind it.
// The rest of a DIRECTHL image keeps its flag in a later DIRECT.
TEST_F(Vif, DirectHlFlagOrdersBehindPath3Images) {
  Packet path3;
  path3.tag(1, gstest::IMAGE, {}).qword(0x33, 0x33);
  struct Case {
    const char* name;
    bool hl;
    bool path3First;
  } cases[] = {{"DIRECT", false, false}, {"DIRECTHL", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    packets.clear();
    Packet a;
    a.adWrites({{0x01, 1}});
    // Queues the path-3 packet without delivering it, so it is still waiting when the DIRECT
    // arrives and the batcher has an order to decide.
    mem.submitGif(3, path3.data(), path3.size(), false, false);
    Stream s;
    s.direct(a.bytes(), c.hl);
    vif1(s);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[c.path3First ? 0 : 1], path3.bytes());
  }

  packets.clear();
  Packet image;
  // The tag asks for two qwords and only one is given, so one stays pending after this DIRECTHL.
  image.tag(2, gstest::IMAGE, {}).qword(1, 1);
  Stream begin;
  begin.direct(image.bytes(), true);
  vif1(begin);
  mem.submitGif(3, path3.data(), path3.size(), false, false);
  Stream rest;
  rest.direct(labelled(4, 1));
  vif1(rest);
  // First the start of the image, then the path-3 packet, then a new tag with the last qword, 32
  // bytes. As a plain DIRECT the rest would have gone ahead of the path-3 IMAGE.
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[1], path3.bytes());
  EXPECT_EQ(packets[2].size(), 32u);
}

// ---------------------------------------------------------------------------
// MSKPATH3

TEST_F(Vif, Mskpath3DefersPath3UntilItIsCleared) {
  Packet p;
  p.adWrites({{0x01, 3}});
  Stream mask;
  mask.op(MSKPATH3, 0x8000);
  vif1(mask);
  EXPECT_TRUE(mem.path3Masked);
  // Bit 1 of GIF_STAT is how a program sees the mask that MSKPATH3 set.
  EXPECT_EQ(mem.readIORegister(PS2Memory::kGifStat) & 2, 2u);
  mem.submitGif(3, p.data(), p.size(), true, false);
  EXPECT_TRUE(packets.empty());
  Stream unmask;
  unmask.op(MSKPATH3, 0);
  vif1(unmask);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], p.bytes());
  // Clearing the mask a second time delivers nothing: the deferred packet was handed out once and
  // is gone.
  vif1(unmask);
  EXPECT_EQ(packets.size(), 1u);
  EXPECT_FALSE(mem.path3Masked);
}

// ---------------------------------------------------------------------------
// Trace

TEST_F(Vif, TraceListsCommandsAndDirectTags) {
  Packet ad;
  ad.adWrites({{0x4C, 0x123456789ull}});
  Packet packed;
  packed.tag(1, gstest::PACKED, {0x1, 0x5}, -1, false, 0x6, true).qword(1, 2).qword(3, 4);
  Packet reglist;
  reglist.tag(1, gstest::REGLIST, {0x1, 0x5}).qword(1, 2);
  Packet image;
  // The tag announces four qwords and two are here, so the image stays open and the second stream
  // can supply the other two.
  image.tag(4, gstest::IMAGE, {}).raw(labelled(1, 2));
  std::vector<uint8_t> data = ad.bytes();
  for (Packet* p : {&packed, &reglist, &image}) data.insert(data.end(), p->bytes().begin(), p->bytes().end());

  Stream s;
  // The data is 2 + 3 + 2 + 3 qwords, hence DIRECT 10. It starts at 0x10 and takes 0xa0 bytes,
  // which puts the first MARK at 0xb0.
  s.nop().op(STCYCL, 0x101, 0, true).nop().op(DIRECT, 10).raw(data).op(MARK, 1).op(MARK, 2);
  // Each command listed costs one, and NOPs are neither listed nor counted. STCYCL, DIRECT and the
  // first MARK use up the three; the tag lines under a DIRECT cost nothing.
  Vif1::traceBudget.store(3);
  testing::internal::CaptureStderr();
  vif1(s);
  const int32_t afterFirst = Vif1::traceBudget.load();
  Vif1::traceBudget.store(2);
  Stream more;
  // Padding puts the DIRECT code at 0xc. It costs one of the budget of two, so one is left at the
  // end.
  more.alignFor(1).op(DIRECT, 2).raw(labelled(2, 2));
  vif1(more);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(afterFirst, 0);
  const std::string expected =
      "[vif1] +000004 STCYCL (irq) imm=0x101 num=0\n"
      "[vif1] +00000c DIRECT imm=0xa num=0\n"
      "[vif1]     reg 0x4c = 0x0000000123456789\n"
      "[vif1]     packed nloop=1 nreg=2 regs=0x51 prim=0x6 (tag 2003000000008001 0000000000000051)\n"
      "[vif1]     reglist nloop=1 nreg=2\n"
      "[vif1]     image 4 qwords (2 here)\n"
      "[vif1] +0000b0 MARK imm=0x1 num=0\n"
      "[vif1] +00000c DIRECT imm=0x2 num=0\n"
      "[vif1]     image data, 2 of 2 qwords\n";
  EXPECT_EQ(err, expected);
  EXPECT_EQ(Vif1::traceBudget.load(), 1);
  // The second MARK had no budget left for a trace line but was still carried out.
  EXPECT_EQ(mem.vif1Regs.mark, 2u);
}

TEST_F(Vif, Vif0IsNotTraced) {
  Stream s;
  s.op(MARK, 1);
  Vif1::traceBudget.store(5);
  testing::internal::CaptureStderr();
  vif0(s);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The budget belongs to VIF1, so a VIF0 command must neither print nor use any of it.
  EXPECT_EQ(Vif1::traceBudget.load(), 5);
}

}  // namespace
