// The translator: its decoder against binutils' disassembler, how it splits
// an ELF into functions, and its command line with the errors it reports.
// Every fixture is assembled at test time by the Debian cross toolchain.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/toolchain/translator/elf_file.h"
#include "tests/toolchain/translator/emitter.h"
#include "tests/toolchain/translator/mips_decoder.h"

namespace {

using zant::test::ProcessResult;
using zant::test::runProcess;
using zant::test::TempDir;
using namespace zant::xlate;

const std::string kCc = ZT_MIPS_CC;
// Drops the last three characters of the compiler's path and appends objdump, so a path ending in
// mips-linux-gnu-gcc becomes one ending in mips-linux-gnu-objdump. This works only while
// ZT_MIPS_CC ends in a three-letter name such as gcc.
const std::string kObjdump = std::string(ZT_MIPS_CC).substr(0, std::string(ZT_MIPS_CC).size() - 3) + "objdump";
const std::string kLinkScript = std::string(ZANT_SOURCE_DIR) + "/tests/toolchain/guest/link.ld";

// The architecture flag makes the assembler accept the R5900's own instructions. The flags against
// PIC and abicalls keep the code position-dependent, and -G0 keeps data out of the gp-relative
// sections.
const std::vector<std::string> kGuestFlags = {"-march=r5900", "-mabi=32", "-msingle-float", "-ffreestanding",
                                              "-nostdlib", "-fno-pic", "-mno-abicalls", "-G0"};

// Assembles `source` and links it (with the test programs' script unless
// other link flags are given); returns the ELF path.
std::string buildElf(const TempDir& dir, const std::string& name, const std::string& source,
                     std::vector<std::string> linkFlags = {}) {
  const std::string asmPath = dir.file(name + ".S"), elfPath = dir.file(name + ".elf");
  // With noreorder the assembler neither fills delay slots nor moves instructions, so the words
  // follow the source line by line and the tests can count on addresses. gp=64 permits the 64-bit
  // register instructions despite the 32-bit ABI, and noat leaves $1 to the source.
  zant::test::writeFile(asmPath, ".set noreorder\n.set noat\n.set gp=64\n.text\n" + source + "\n");
  std::vector<std::string> args = {kCc};
  args.insert(args.end(), kGuestFlags.begin(), kGuestFlags.end());
  args.insert(args.end(), {"-static", "-no-pie", "-Wl,--build-id=none"});
  // Flags from the caller replace the script instead of adding to it, which lets a test place its
  // code elsewhere.
  if (linkFlags.empty()) linkFlags = {"-T", kLinkScript};
  args.insert(args.end(), linkFlags.begin(), linkFlags.end());
  args.insert(args.end(), {asmPath, "-o", elfPath});
  const ProcessResult r = runProcess(kCc, args);
  // A failed build is recorded with the tool's own message, but the path is still returned, so the
  // calling test runs on and must cope with a missing ELF.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return elfPath;
}

// Address, word and mnemonic of every instruction objdump lists.
struct Listed {
  uint32_t address;
  uint32_t word;
  std::string mnemonic;
};

std::vector<Listed> disassemble(const std::string& elf) {
  // With no-aliases objdump prints the real instruction, sll instead of nop, which is what
  // mnemonic() returns. Registers are printed as numbers, and only .text is listed.
  const ProcessResult r =
      runProcess(kObjdump, {kObjdump, "-d", "-M", "no-aliases,gpr-names=numeric", "--section=.text", elf});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<Listed> out;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    // "  100010:\t70641008 \tpaddw\t$2,$3,$4"
    const size_t colon = line.find(":\t");
    // Section headings and label lines have no colon followed by a tab, so this drops them.
    if (colon == std::string::npos) continue;
    std::istringstream fields(line.substr(colon + 2));
    std::string word, mnemonic;
    // An instruction word is printed as exactly eight hex digits; a line whose first field has
    // another length is not an instruction.
    if (!(fields >> word >> mnemonic) || word.size() != 8) continue;
    // For the sample line above this stores 0x100010, 0x70641008 and "paddw"; the operands are
    // dropped. stoul skips the leading blanks of the address.
    out.push_back({uint32_t(std::stoul(line.substr(0, colon), nullptr, 16)), uint32_t(std::stoul(word, nullptr, 16)),
                   mnemonic});
  }
  return out;
}

// One or more forms of every instruction of the translated subset.
const char* const kSubset = R"(
sll $2,$3,5
srl $2,$3,31
sra $2,$3,1
sllv $2,$3,$4
srlv $2,$3,$4
srav $2,$3,$4
jr $31
nop
jalr $31,$2
nop
movz $2,$3,$4
movn $2,$3,$4
syscall
break
sync
sync.p
mfhi $2
mthi $2
mflo $2
mtlo $2
dsllv $2,$3,$4
dsrlv $2,$3,$4
dsrav $2,$3,$4
mult $2,$3,$4
multu $2,$3,$4
div $0,$3,$4
divu $0,$3,$4
add $2,$3,$4
addu $2,$3,$4
sub $2,$3,$4
subu $2,$3,$4
and $2,$3,$4
or $2,$3,$4
xor $2,$3,$4
nor $2,$3,$4
mfsa $2
mtsa $3
slt $2,$3,$4
sltu $2,$3,$4
dadd $2,$3,$4
daddu $2,$3,$4
dsub $2,$3,$4
dsubu $2,$3,$4
dsll $2,$3,5
dsrl $2,$3,5
dsra $2,$3,5
dsll32 $2,$3,5
dsrl32 $2,$3,5
dsra32 $2,$3,5
1:
bltz $3,1b
nop
bgez $3,1b
nop
bltzl $3,1b
nop
bgezl $3,1b
nop
bltzal $3,1b
nop
bgezal $3,1b
nop
bltzall $3,1b
nop
bgezall $3,1b
nop
mtsab $3,5
mtsah $3,2
j 1b
nop
jal 1b
nop
beq $2,$3,1b
nop
bne $2,$3,1b
nop
blez $2,1b
nop
bgtz $2,1b
nop
addi $2,$3,-5
addiu $2,$3,5
slti $2,$3,-1
sltiu $2,$3,7
andi $2,$3,0xffff
ori $2,$3,0x8000
xori $2,$3,1
lui $2,0xbf80
beql $2,$3,1b
nop
bnel $2,$3,1b
nop
blezl $2,1b
nop
bgtzl $2,1b
nop
daddi $2,$3,-1
daddiu $2,$3,1
ldl $2,7($3)
ldr $2,0($3)
lq $2,16($3)
sq $2,-16($3)
lb $2,1($3)
lh $2,2($3)
lwl $2,3($3)
lw $2,4($3)
lbu $2,5($3)
lhu $2,6($3)
lwr $2,7($3)
lwu $2,8($3)
sb $2,9($3)
sh $2,10($3)
swl $2,11($3)
sw $2,12($3)
sdl $2,13($3)
sdr $2,14($3)
swr $2,15($3)
cache 0x18,0($3)
lwc1 $f1,4($3)
pref 0,0($3)
lqc2 $vf1,16($3)
ld $2,8($3)
swc1 $f1,4($3)
sqc2 $vf1,16($3)
sd $2,8($3)
madd $2,$3,$4
maddu $2,$3,$4
plzcw $2,$3
mfhi1 $2
mthi1 $2
mflo1 $2
mtlo1 $2
mult1 $2,$3,$4
multu1 $2,$3,$4
div1 $0,$3,$4
divu1 $0,$3,$4
madd1 $2,$3,$4
maddu1 $2,$3,$4
psllh $2,$3,1
psrlh $2,$3,2
psrah $2,$3,3
psllw $2,$3,4
psrlw $2,$3,5
psraw $2,$3,6
paddw $2,$3,$4
psubw $2,$3,$4
pcgtw $2,$3,$4
pmaxw $2,$3,$4
paddh $2,$3,$4
psubh $2,$3,$4
paddb $2,$3,$4
psubb $2,$3,$4
pextlw $2,$3,$4
ppacw $2,$3,$4
pextlh $2,$3,$4
pextlb $2,$3,$4
pceqw $2,$3,$4
pminw $2,$3,$4
pextuw $2,$3,$4
pextuh $2,$3,$4
pextub $2,$3,$4
qfsrv $2,$3,$4
pmfhi $2
pmflo $2
pcpyld $2,$3,$4
pand $2,$3,$4
pxor $2,$3,$4
prot3w $2,$3
pmthi $2
pmtlo $2
pcpyud $2,$3,$4
por $2,$3,$4
pnor $2,$3,$4
pcpyh $2,$3
pexcw $2,$3
mfc0 $2,$12
mtc0 $2,$14
eret
ei
di
mfc1 $2,$f1
cfc1 $2,$31
mtc1 $2,$f1
ctc1 $2,$31
bc1f 1b
nop
bc1t 1b
nop
bc1fl 1b
nop
bc1tl 1b
nop
add.s $f1,$f2,$f3
sub.s $f1,$f2,$f3
mul.s $f1,$f2,$f3
div.s $f1,$f2,$f3
sqrt.s $f1,$f2
sqrt.s $f31,$f0
abs.s $f1,$f2
mov.s $f1,$f2
neg.s $f1,$f2
adda.s $f1,$f2
suba.s $f1,$f2
mula.s $f1,$f2
madd.s $f1,$f2,$f3
msub.s $f1,$f2,$f3
madda.s $f1,$f2
msuba.s $f1,$f2
trunc.w.s $f1,$f2
c.eq.s $f1,$f2
c.lt.s $f1,$f2
c.le.s $f1,$f2
cvt.s.w $f1,$f2
qmfc2 $2,$vf3
qmfc2.i $2,$vf3
cfc2 $2,$vi27
qmtc2 $2,$vf3
ctc2 $2,$vi27
vaddx.xyzw $vf1,$vf2,$vf3x
vaddy.x $vf1,$vf2,$vf3y
vsubz.y $vf1,$vf2,$vf3z
vmaddw.z $vf1,$vf2,$vf3w
vmsubx.w $vf1,$vf2,$vf3x
vmaxy.xy $vf1,$vf2,$vf3y
vminiz.zw $vf1,$vf2,$vf3z
vmulw.xyz $vf1,$vf2,$vf3w
vaddax.xyzw $ACC,$vf2,$vf3x
vsubay.xyzw $ACC,$vf2,$vf3y
vmaddaz.xyzw $ACC,$vf2,$vf3z
vmsubaw.xyzw $ACC,$vf2,$vf3w
vmulax.xyzw $ACC,$vf2,$vf3x
vmulq.xyzw $vf1,$vf2,$Q
vmaxi.xyzw $vf1,$vf2,$I
vmuli.xyzw $vf1,$vf2,$I
vminii.xyzw $vf1,$vf2,$I
vaddq.xyzw $vf1,$vf2,$Q
vmaddq.xyzw $vf1,$vf2,$Q
vaddi.xyzw $vf1,$vf2,$I
vmaddi.xyzw $vf1,$vf2,$I
vsubq.xyzw $vf1,$vf2,$Q
vmsubq.xyzw $vf1,$vf2,$Q
vsubi.xyzw $vf1,$vf2,$I
vmsubi.xyzw $vf1,$vf2,$I
vmulaq.xyzw $ACC,$vf2,$Q
vmulai.xyzw $ACC,$vf2,$I
vaddaq.xyzw $ACC,$vf2,$Q
vmaddaq.xyzw $ACC,$vf2,$Q
vaddai.xyzw $ACC,$vf2,$I
vmaddai.xyzw $ACC,$vf2,$I
vsubaq.xyzw $ACC,$vf2,$Q
vmsubaq.xyzw $ACC,$vf2,$Q
vsubai.xyzw $ACC,$vf2,$I
vmsubai.xyzw $ACC,$vf2,$I
vadd.xyzw $vf1,$vf2,$vf3
vmadd.xyzw $vf1,$vf2,$vf3
vmul.xyzw $vf1,$vf2,$vf3
vmax.xyzw $vf1,$vf2,$vf3
vsub.xyzw $vf1,$vf2,$vf3
vmsub.xyzw $vf1,$vf2,$vf3
vopmsub.xyz $vf1,$vf2,$vf3
vmini.xyzw $vf1,$vf2,$vf3
vadda.xyzw $ACC,$vf2,$vf3
vmadda.xyzw $ACC,$vf2,$vf3
vmula.xyzw $ACC,$vf2,$vf3
vsuba.xyzw $ACC,$vf2,$vf3
vmsuba.xyzw $ACC,$vf2,$vf3
vopmula.xyz $ACC,$vf2,$vf3
viadd $vi1,$vi2,$vi3
visub $vi1,$vi2,$vi3
viaddi $vi1,$vi2,-3
viand $vi1,$vi2,$vi3
vior $vi1,$vi2,$vi3
vcallms 0x8
vcallmsr $vi27
vitof0.xyzw $vf1,$vf2
vitof4.xyzw $vf1,$vf2
vitof12.xyzw $vf1,$vf2
vitof15.xyzw $vf1,$vf2
vftoi0.xyzw $vf1,$vf2
vftoi4.xyzw $vf1,$vf2
vftoi12.xyzw $vf1,$vf2
vftoi15.xyzw $vf1,$vf2
vabs.xyzw $vf1,$vf2
vnop
vmove.xyzw $vf1,$vf2
vmr32.xyzw $vf1,$vf2
vsqrt $Q,$vf3z
vrsqrt $Q,$vf2x,$vf3y
vdiv $Q,$vf1x,$vf2y
vdiv $Q,$vf31w,$vf0z
vwaitq
vmtir $vi1,$vf2x
vmfir.xyzw $vf1,$vi2
vrnext.xyzw $vf1,$R
vrget.xyzw $vf1,$R
vrinit $R,$vf2x
vrxor $R,$vf2x
)";

// Valid R5900 code outside the translated subset.
const char* const kOutside = R"(
teq $2,$3
tge $2,$3
tlbwi
tlbr
c.f.s $f1,$f2
rsqrt.s $f1,$f2,$f3
max.s $f1,$f2,$f3
min.s $f1,$f2,$f3
vclipw.xyz $vf1,$vf2w
vlqi.xyzw $vf1,($vi2++)
vilwr.x $vi1,($vi2)
bc2f 1f
nop
1:
pmaddw $2,$3,$4
phmadh $2,$3,$4
pmulth $2,$3,$4
pdivw $3,$4
pabsw $2,$3
bc0f 1b
nop
mfpc $2,0
)";

// Checks both directions: each word objdump lists must decode to the same name, and each op of the
// enum must turn up at least once. An op added to ZANT_XLATE_OPS therefore also needs a line in
// kSubset.
TEST(Decoder, AgreesWithTheDisassemblerOnTheWholeSubset) {
  TempDir dir;
  const auto listed = disassemble(buildElf(dir, "subset", kSubset));
  // Without this bound a failed build would give an empty list, and the loop below would pass
  // without comparing anything.
  ASSERT_GT(listed.size(), 250u);
  std::set<Op> seen;
  for (const Listed& l : listed) {
    const Insn i = decode(l.word);
    EXPECT_NE(i.op, Op::Invalid) << l.mnemonic << " " << std::hex << l.word;
    EXPECT_EQ(mnemonic(i), l.mnemonic) << std::hex << l.word;
    seen.insert(i.op);
  }
  // Runs over the ops strictly between the two markers Invalid and Count, which no instruction
  // stands for.
  for (size_t op = size_t(Op::Invalid) + 1; op < size_t(Op::Count); ++op)
    EXPECT_TRUE(seen.count(Op(op))) << "no test instruction for op " << op;
}

// These instructions assemble for the same processor but must come out as Op::Invalid, not as a
// neighbour that shares most of their bits.
TEST(Decoder, CodeOutsideTheSubsetIsInvalid) {
  TempDir dir;
  const auto listed = disassemble(buildElf(dir, "outside", kOutside));
  size_t checked = 0;
  for (const Listed& l : listed) {
    // A nop is the word 0 and decodes as SLL, so it would fail the check.
    if (l.word == 0) continue;  // the nops of the branch delay slots
    EXPECT_EQ(decode(l.word).op, Op::Invalid) << l.mnemonic << " " << std::hex << l.word;
    ++checked;
  }
  // The exact number of instructions in kOutside without the nops. It catches a listing that came
  // out short, and has to change together with the fixture.
  EXPECT_EQ(checked, 19u);
}

TEST(Decoder, FieldsAndDelaySlots) {
  // Bits 23 and 24 of this word are 2, the selector of lane z, and bits 16 to 20 name register 3.
  const Insn vsqrt = decode(0x4b2303bd);  // vsqrt $Q,$vf3z
  EXPECT_EQ(vsqrt.op, Op::VSQRT);
  EXPECT_EQ(vsqrt.ft(), 3u);
  EXPECT_EQ(vsqrt.ftf(), 2u);
  const Insn sqrt = decode(0x46001044);  // sqrt.s $f1,$f2: the assembler puts the operand in fs
  EXPECT_EQ(sqrt.op, Op::SQRT_S);
  EXPECT_EQ(sqrt.fd(), 1u);
  EXPECT_EQ(sqrt.fs(), 2u);
  // The two lane selectors sit side by side: bits 21 and 22 are 0 for x of the first operand, bits
  // 23 and 24 are 1 for y of the second.
  const Insn vdiv = decode(0x4a820bbc);  // vdiv $Q,$vf1x,$vf2y
  EXPECT_EQ(vdiv.op, Op::VDIV);
  EXPECT_EQ(vdiv.fs(), 1u);
  EXPECT_EQ(vdiv.fsf(), 0u);
  EXPECT_EQ(vdiv.ft(), 2u);
  EXPECT_EQ(vdiv.ftf(), 1u);
  const Insn viaddi = decode(0x4a011772);  // viaddi $vi1,$vi2,-3
  // The five-bit field holds 29, binary 11101. Shifting it up to bit 31 and back copies its top
  // bit, which makes it 29 - 32 = -3.
  EXPECT_EQ(viaddi.imm5(), -3);
  EXPECT_EQ(decode(0x4a000078).imm15(), 1u) << "vcallms 0x8 encodes 8 / 8";
  EXPECT_EQ(decode(0x4a231040).dest(), 1u) << "vaddx.w";
  // The list mixes jumps, a plain branch and likely branches, so each link in the chain of
  // predicates is exercised.
  for (Op op : {Op::J, Op::JAL, Op::JR, Op::JALR, Op::BEQ, Op::BC1TL, Op::BGEZALL}) EXPECT_TRUE(hasDelaySlot(op));
  for (Op op : {Op::SYSCALL, Op::ERET, Op::BREAK, Op::VCALLMS}) EXPECT_FALSE(hasDelaySlot(op));
  for (Op op : {Op::BEQL, Op::BC1FL, Op::BLTZALL}) EXPECT_TRUE(isLikely(op));
  // A linking branch and a jump are included because neither linking nor being unconditional makes
  // a transfer a likely one.
  for (Op op : {Op::BEQ, Op::BC1F, Op::BLTZAL, Op::J}) EXPECT_FALSE(isLikely(op));
}

// --- Splitting into functions ---

TEST(Translate, FunctionsComeFromSymbolsAndUncoveredCode) {
  TempDir dir;
  const std::string elfPath = buildElf(dir, "split", R"(
        .globl _start
_start:                         # no type: uncovered code, a function of its own
        nop
        .globl sized
        .type sized, @function
sized:
        jr $31
        nop
        .size sized, . - sized
        nop                     # between two symbols
        .globl unsized
        .type unsized, @function
unsized:                        # runs to the next function
        addiu $2, $2, 1
        .globl last
        .type last, @function
last:
        addiu $2, $2, 2
        j last                  # a transfer at the end keeps its delay slot
        .size last, . - last
        nop
)");
  const ElfFile elf = ElfFile::read(elfPath);
  // Ranges are compared as offsets from _start, so the expected numbers do not depend on where the
  // link script puts the code.
  const uint32_t base = elf.symbol("_start")->value;
  const Translation t = translate(elf, {});
  std::map<std::string, std::pair<uint32_t, uint32_t>> ranges;
  for (const GuestFunctionInfo& f : t.functions) ranges[f.name] = {f.entry - base, f.end - base};
  // The expected ranges cover all 32 bytes without a gap. "last" has a symbol size of 8, offsets
  // 20 to 28, but its final instruction is the j at 24, so the range grows by the delay slot and
  // ends at 32. "unsized" has no size and stops at 20, where "last" begins.
  const std::map<std::string, std::pair<uint32_t, uint32_t>> expected = {
      {"code_" + [&] {
         // Code that belongs to no function symbol is named after its address, in eight lower-case
         // hex digits. _start lands here because it has no function type.
         char b[16];
         std::snprintf(b, sizeof b, "%08x", base);
         return std::string(b);
       }(),
       {0, 4}},
      {"sized", {4, 12}},
      {"code_" + [&] {
         char b[16];
         // The single nop after "sized" ends at offset 12 becomes a function of its own and is not
         // added to the one before it.
         std::snprintf(b, sizeof b, "%08x", base + 12);
         return std::string(b);
       }(),
       {12, 16}},
      {"unsized", {16, 20}},
      {"last", {20, 32}},
  };
  EXPECT_EQ(ranges, expected);
  EXPECT_NE(t.source.find("void installFunctionTable()"), std::string::npos);
  EXPECT_NE(t.source.find("installFunctionTableRest();"), std::string::npos) << "two halves, the first calls the second";
  // Neither option was set, so neither the counter nor the static initialiser may appear; the
  // second translation below switches both on and expects them.
  EXPECT_EQ(t.source.find("executedInstructions"), std::string::npos);
  EXPECT_EQ(t.source.find("FunctionTableFill"), std::string::npos);

  TranslateOptions counted;
  counted.countInstructions = true;
  counted.staticInit = true;
  const Translation c = translate(elf, counted);
  EXPECT_NE(c.source.find("++zt::executedInstructions;"), std::string::npos);
  EXPECT_NE(c.source.find("FunctionTableFill"), std::string::npos);
}

// --- The command line ---

class TranslatorCommand : public ::testing::Test {
 protected:
  // The program's path is passed twice, once to start it and once as argv[0]. The extra options go
  // before --output and the input file.
  ProcessResult translateFile(const std::string& elf, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {ZT_TRANSLATOR};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--output", out(), elf});
    return runProcess(ZT_TRANSLATOR, args);
  }
  // The folder is not created in advance, so a successful run also shows that the command creates
  // it.
  std::string out() const { return dir.file("out"); }
  // True if either file exists, so asserting that it is false rules out a partial result as well.
  bool produced() const {
    return std::filesystem::exists(dir.file("out/guest_code.cpp")) ||
           std::filesystem::exists(dir.file("out/guest_code.h"));
  }
  // GoogleTest builds a new fixture object for each test, so every test starts with its own folder
  // and cannot see another's output.
  TempDir dir;
};

TEST_F(TranslatorCommand, WritesTheSourceAndHeader) {
  const std::string elf = buildElf(dir, "good", ".globl _start\n.type _start, @function\n_start:\njr $31\nnop\n");
  const ProcessResult r = translateFile(elf, {"--namespace", "my_program"});
  // An ASSERT, because the files read next exist only after a successful run.
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string header = zant::test::readFile(dir.file("out/guest_code.h"));
  const std::string source = zant::test::readFile(dir.file("out/guest_code.cpp"));
  EXPECT_NE(header.find("namespace my_program {"), std::string::npos);
  EXPECT_NE(header.find("kEntryPoint = 0x00100010u"), std::string::npos) << header;
  EXPECT_NE(source.find("switch (ctx->pc)"), std::string::npos);
  // 0x00100014 is the nop in the delay slot, not a function's entry. Its slot is (0x00100014 -
  // 0x00100008) / 4 = 3, counted from the default tableBase.
  EXPECT_NE(source.find("ps2_runtime::guestFunctionTable[(0x00100014u - 0x00100008u) / 4]"), std::string::npos)
      << "every instruction address is a slot";
}

TEST_F(TranslatorCommand, ErrorsNameTheAddress) {
  const struct {
    const char* what;
    std::string source;
    // Left empty, this selects the usual link script, which puts the first instruction at
    // 0x00100010. The last case supplies its own flags to place the code at 0x500000, above the
    // default tableEnd of 0x41930C.
    std::vector<std::string> linkFlags;
    // Only a part of the error output: it is searched for, not compared as a whole, because the
    // command puts its own name and the input path in front.
    std::string message;
  } cases[] = {
      {"unknown instruction", "_start: nop\ntlbwi\njr $31\nnop\n", {}, "0x00100014: unknown instruction 0x42000002"},
      {"trap", "_start: teq $2,$3\n", {}, "0x00100010: unknown instruction 0x00430034"},
      {"transfer in a delay slot", "_start: jr $31\nj _start\nnop\n", {}, "0x00100014: j in the delay slot of the transfer at 0x00100010"},
      {"control register with side effects", "_start: ctc2 $2,$vi31\n", {}, "0x00100010: ctc2 to control register 31"},
      {"code outside the table", "_start: nop\n", {"-Wl,-Ttext=0x500000", "-Wl,-e,_start"}, "code outside the function table's range"},
  };
  // Each round overwrites the same bad.S and bad.elf, while the output folder is shared, so a file
  // written by one case would also fail the cases after it.
  for (const auto& c : cases) {
    const std::string elf = buildElf(dir, "bad", c.source, c.linkFlags);
    const ProcessResult r = translateFile(elf);
    EXPECT_EQ(r.exitCode, 1) << c.what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    EXPECT_FALSE(produced()) << c.what << ": nothing is written after an error";
  }
}

TEST_F(TranslatorCommand, RefusesBadInputAndArguments) {
  zant::test::writeFile(dir.file("text.elf"), "this is not an ELF file at all, just some text to read");
  ProcessResult r = translateFile(dir.file("text.elf"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("not an ELF file"), std::string::npos) << r.err;

  // A file that cannot be opened gets the same exit code as one with wrong contents; only the
  // message tells them apart.
  r = translateFile(dir.file("missing.elf"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("cannot open"), std::string::npos) << r.err;

  // Started directly because translateFile always adds an input, and the missing input is what
  // this step is about.
  r = runProcess(ZT_TRANSLATOR, {ZT_TRANSLATOR, "--output", out()});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("usage: zant_mips_translate"), std::string::npos);

  // The input is again the text file, which would give exit code 1 if it were read. Getting 2
  // shows that the namespace is checked first.
  r = translateFile(dir.file("text.elf"), {"--namespace", "not valid"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_FALSE(produced());
}

}  // namespace
