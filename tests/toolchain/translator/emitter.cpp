#include "tests/toolchain/translator/emitter.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <set>

#include "tests/toolchain/translator/mips_decoder.h"

namespace zant::xlate {
namespace {

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  char stack[512];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(stack, sizeof stack, pattern, copy);
  va_end(copy);
  std::string out;
  if (n < int(sizeof stack)) {
    out.assign(stack, size_t(n));
  } else {
    out.resize(size_t(n) + 1);
    std::vsnprintf(out.data(), out.size(), pattern, args);
    out.resize(size_t(n));
  }
  va_end(args);
  return out;
}

std::string hex(uint32_t v) { return format("0x%08Xu", v); }
std::string label(uint32_t a) { return format("L_%08X", a); }
std::string slotLabel(uint32_t a) { return format("S_%08X", a); }
std::string functionName(uint32_t entry) { return format("f_%08X", entry); }

// Register operands as C++ expressions; register 0 reads as a constant.
std::string R(uint32_t n) { return n ? format("zt::r64(ctx, %u)", n) : "uint64_t(0)"; }
std::string R32(uint32_t n) { return n ? format("zt::r32(ctx, %u)", n) : "uint32_t(0)"; }
std::string S32(uint32_t n) { return n ? format("zt::s32(ctx, %u)", n) : "int32_t(0)"; }
std::string Q(uint32_t n) { return n ? format("zt::r128(ctx, %u)", n) : "Reg128{}"; }
std::string F(uint32_t n) { return format("zt::fpr(ctx, %u)", n); }

std::string set32(uint32_t n, const std::string& v) {
  return n ? format("zt::set32(ctx, %u, %s);", n, v.c_str()) : "";
}
std::string set64(uint32_t n, const std::string& v) {
  return n ? format("zt::set64(ctx, %u, %s);", n, v.c_str()) : "";
}
std::string set128(uint32_t n, const std::string& v) {
  return n ? format("zt::set128(ctx, %u, %s);", n, v.c_str()) : "";
}

// An effective address: base register plus immediate, in 32 bits.
std::string ea(const Insn& i) {
  if (i.rs() == 0) return hex(uint32_t(i.simm()));
  return format("uint32_t(zt::r32(ctx, %u) + %s)", i.rs(), hex(uint32_t(i.simm())).c_str());
}

constexpr const char* kM = "rdram, ctx, runtime";

// A load whose value must be produced even when the destination is r0 (the
// slow path may have side effects).
std::string load(const std::string& call, uint32_t rt, const std::string& store) {
  if (rt == 0) return format("(void)%s;", call.c_str());
  return format("{ const auto v = %s; %s }", call.c_str(), store.c_str());
}

const char* lane(uint32_t l) {
  static const char* names[] = {"0", "1", "2", "3"};
  return names[l & 3];
}

// The second operand of a VU0 arithmetic instruction by its form.
enum class VuForm { Vector, Broadcast, Q, I };

std::string vuOperand(const Insn& i, VuForm form) {
  switch (form) {
    case VuForm::Vector: return format("zt::vf(ctx, %u)", i.ft());
    case VuForm::Broadcast: return format("zt::broadcast(ctx, %u, %u)", i.ft(), i.bc());
    case VuForm::Q: return "zt::splat(zt::qReg(ctx))";
    case VuForm::I: return "zt::splat(zt::iReg(ctx))";
  }
  return {};
}

// VU0 arithmetic: fn over (fs, operand) or (acc, fs, operand), flags, then
// the destination (vf[fd] or the accumulator).
std::string vuArith(const Insn& i, const char* fn, VuForm form, bool toAcc, bool fused, bool flags) {
  const std::string b = vuOperand(i, form);
  std::string expr = fused ? format("zt::map3(zt::acc(ctx), zt::vf(ctx, %u), %s, %s)", i.fs(), b.c_str(), fn)
                           : format("zt::map2(zt::vf(ctx, %u), %s, %s)", i.fs(), b.c_str(), fn);
  std::string out = format("{ const zt::Lanes r = %s; ", expr.c_str());
  if (flags) out += format("zt::setFlags(ctx, %u, r); ", i.dest());
  out += toAcc ? format("zt::setAcc(ctx, %u, r); }", i.dest()) : format("zt::setVf(ctx, %u, %u, r); }", i.fd(), i.dest());
  return out;
}

std::string mmi2(const char* fn, const Insn& i) {
  return set128(i.rd(), format("zt::%s(%s, %s)", fn, Q(i.rs()).c_str(), Q(i.rt()).c_str()));
}
std::string mmi1(const char* fn, const Insn& i) { return set128(i.rd(), format("zt::%s(%s)", fn, Q(i.rt()).c_str())); }
std::string mmiShift(const char* fn, const Insn& i) {
  return set128(i.rd(), format("zt::%s(%s, %u)", fn, Q(i.rt()).c_str(), i.sa()));
}

struct Program;

class FunctionEmitter {
 public:
  FunctionEmitter(const Program& program, const GuestFunctionInfo& fn) : program_(program), fn_(fn) {}
  std::string emit();

 private:
  uint32_t word(uint32_t address) const;
  Insn insnAt(uint32_t address) const;
  [[noreturn]] void fail(uint32_t address, const std::string& why) const;
  bool inside(uint32_t a) const { return a >= fn_.entry && a < fn_.end; }
  bool isSlotAddress(uint32_t a) const { return slots_.count(a) != 0; }
  std::string gotoAddress(uint32_t a);
  std::string instruction(const Insn& i, uint32_t a);
  std::string counter() const { return count_ ? "++zt::executedInstructions; " : ""; }
  void branch(const Insn& b, uint32_t a);
  std::string transfer(const Insn& b, uint32_t a, const std::string& target);

  const Program& program_;
  const GuestFunctionInfo& fn_;
  std::set<uint32_t> slots_;  // delay-slot addresses inside the function
  bool endUsed_ = false;
  bool count_ = false;
  std::string out_;
};

struct Program {
  const ElfFile& elf;
  TranslateOptions options;
  std::map<uint32_t, uint32_t> words;  // executable bytes, by address
  std::vector<GuestFunctionInfo> functions;
  std::map<uint32_t, size_t> owner;  // table slot -> function index

  const GuestFunctionInfo* ownerOf(uint32_t a) const {
    auto it = owner.find(a);
    return it == owner.end() ? nullptr : &functions[it->second];
  }
};

uint32_t FunctionEmitter::word(uint32_t address) const {
  auto it = program_.words.find(address);
  if (it == program_.words.end()) fail(address, "no code at this address");
  return it->second;
}

Insn FunctionEmitter::insnAt(uint32_t address) const {
  const Insn i = decode(word(address));
  if (i.op == Op::Invalid)
    fail(address, format("unknown instruction 0x%08x", i.word));
  return i;
}

void FunctionEmitter::fail(uint32_t address, const std::string& why) const {
  throw TranslationError(format("0x%08x: %s (in %s)", address, why.c_str(), fn_.name.c_str()));
}

// A goto to an instruction of this function. A delay-slot address is reached
// through its branch, whose resume-in-slot test sees pc = the slot.
std::string FunctionEmitter::gotoAddress(uint32_t a) {
  if (a == fn_.end) {
    endUsed_ = true;
    return "goto L_end;";
  }
  if (isSlotAddress(a)) return format("ctx->pc = %s; goto %s;", hex(a).c_str(), label(a - 4).c_str());
  return format("goto %s;", label(a).c_str());
}

std::string FunctionEmitter::instruction(const Insn& i, uint32_t a) {
  const uint32_t rs = i.rs(), rt = i.rt(), rd = i.rd(), sa = i.sa();
  switch (i.op) {
    // Shifts.
    case Op::SLL: return set32(rd, format("%s << %u", R32(rt).c_str(), sa));
    case Op::SRL: return set32(rd, format("%s >> %u", R32(rt).c_str(), sa));
    case Op::SRA: return set32(rd, format("uint32_t(%s >> %u)", S32(rt).c_str(), sa));
    case Op::SLLV: return set32(rd, format("%s << (%s & 31)", R32(rt).c_str(), R32(rs).c_str()));
    case Op::SRLV: return set32(rd, format("%s >> (%s & 31)", R32(rt).c_str(), R32(rs).c_str()));
    case Op::SRAV: return set32(rd, format("uint32_t(%s >> (%s & 31))", S32(rt).c_str(), R32(rs).c_str()));
    case Op::DSLLV: return set64(rd, format("%s << (%s & 63)", R(rt).c_str(), R32(rs).c_str()));
    case Op::DSRLV: return set64(rd, format("%s >> (%s & 63)", R(rt).c_str(), R32(rs).c_str()));
    case Op::DSRAV:
      return set64(rd, format("uint64_t(int64_t(%s) >> (%s & 63))", R(rt).c_str(), R32(rs).c_str()));
    case Op::DSLL: return set64(rd, format("%s << %u", R(rt).c_str(), sa));
    case Op::DSRL: return set64(rd, format("%s >> %u", R(rt).c_str(), sa));
    case Op::DSRA: return set64(rd, format("uint64_t(int64_t(%s) >> %u)", R(rt).c_str(), sa));
    case Op::DSLL32: return set64(rd, format("%s << %u", R(rt).c_str(), sa + 32));
    case Op::DSRL32: return set64(rd, format("%s >> %u", R(rt).c_str(), sa + 32));
    case Op::DSRA32: return set64(rd, format("uint64_t(int64_t(%s) >> %u)", R(rt).c_str(), sa + 32));

    // Moves and HI/LO.
    case Op::MOVZ: return rd ? format("if (%s == 0) %s", R(rt).c_str(), set64(rd, R(rs)).c_str()) : "";
    case Op::MOVN: return rd ? format("if (%s != 0) %s", R(rt).c_str(), set64(rd, R(rs)).c_str()) : "";
    case Op::MFHI: return set64(rd, "ctx->hi");
    case Op::MFLO: return set64(rd, "ctx->lo");
    case Op::MTHI: return format("ctx->hi = %s;", R(rs).c_str());
    case Op::MTLO: return format("ctx->lo = %s;", R(rs).c_str());
    case Op::MFHI1: return set64(rd, "ctx->hi1");
    case Op::MFLO1: return set64(rd, "ctx->lo1");
    case Op::MTHI1: return format("ctx->hi1 = %s;", R(rs).c_str());
    case Op::MTLO1: return format("ctx->lo1 = %s;", R(rs).c_str());
    case Op::MFSA: return set64(rd, "ctx->sa");
    case Op::MTSA: return format("ctx->sa = %s;", R32(rs).c_str());
    case Op::MTSAB: return format("ctx->sa = ((%s ^ %uu) & 15) * 8;", R32(rs).c_str(), i.uimm() & 15);
    case Op::MTSAH: return format("ctx->sa = ((%s ^ %uu) & 7) * 16;", R32(rs).c_str(), i.uimm() & 7);

    // Multiply and divide.
    case Op::MULT: case Op::MULTU: case Op::MULT1: case Op::MULTU1: case Op::MADD: case Op::MADDU:
    case Op::MADD1: case Op::MADDU1: {
      const bool pipe1 = i.op == Op::MULT1 || i.op == Op::MULTU1 || i.op == Op::MADD1 || i.op == Op::MADDU1;
      const char* fn = (i.op == Op::MULT || i.op == Op::MULT1)     ? "mult"
                       : (i.op == Op::MULTU || i.op == Op::MULTU1) ? "multu"
                       : (i.op == Op::MADD || i.op == Op::MADD1)   ? "madd"
                                                                   : "maddu";
      const std::string call =
          format("zt::%s(ctx, %s, %s, %s)", fn, pipe1 ? "true" : "false", R32(rs).c_str(), R32(rt).c_str());
      return rd ? set32(rd, call) : call + ";";
    }
    case Op::DIV: case Op::DIVU: case Op::DIV1: case Op::DIVU1: {
      const bool pipe1 = i.op == Op::DIV1 || i.op == Op::DIVU1;
      const bool isSigned = i.op == Op::DIV || i.op == Op::DIV1;
      return format("zt::%s(ctx, %s, %s, %s);", isSigned ? "div" : "divu", pipe1 ? "true" : "false",
                    R32(rs).c_str(), R32(rt).c_str());
    }

    // Arithmetic and logic.
    case Op::ADD: return format("zt::add32Trap(runtime, ctx, %u, %s, %s);", rd, R32(rs).c_str(), R32(rt).c_str());
    case Op::SUB: return format("zt::sub32Trap(runtime, ctx, %u, %s, %s);", rd, R32(rs).c_str(), R32(rt).c_str());
    case Op::DADD: return format("zt::add64Trap(runtime, ctx, %u, %s, %s);", rd, R(rs).c_str(), R(rt).c_str());
    case Op::DSUB: return format("zt::sub64Trap(runtime, ctx, %u, %s, %s);", rd, R(rs).c_str(), R(rt).c_str());
    case Op::ADDU: return set32(rd, format("%s + %s", R32(rs).c_str(), R32(rt).c_str()));
    case Op::SUBU: return set32(rd, format("%s - %s", R32(rs).c_str(), R32(rt).c_str()));
    case Op::DADDU: return set64(rd, format("%s + %s", R(rs).c_str(), R(rt).c_str()));
    case Op::DSUBU: return set64(rd, format("%s - %s", R(rs).c_str(), R(rt).c_str()));
    case Op::AND: return set64(rd, format("%s & %s", R(rs).c_str(), R(rt).c_str()));
    case Op::OR: return set64(rd, format("%s | %s", R(rs).c_str(), R(rt).c_str()));
    case Op::XOR: return set64(rd, format("%s ^ %s", R(rs).c_str(), R(rt).c_str()));
    case Op::NOR: return set64(rd, format("~(%s | %s)", R(rs).c_str(), R(rt).c_str()));
    case Op::SLT: return set64(rd, format("uint64_t(int64_t(%s) < int64_t(%s))", R(rs).c_str(), R(rt).c_str()));
    case Op::SLTU: return set64(rd, format("uint64_t(%s < %s)", R(rs).c_str(), R(rt).c_str()));
    case Op::ADDI:
      return format("zt::add32Trap(runtime, ctx, %u, %s, %s);", rt, R32(rs).c_str(), hex(uint32_t(i.simm())).c_str());
    case Op::DADDI:
      return format("zt::add64Trap(runtime, ctx, %u, %s, uint64_t(int64_t(%d)));", rt, R(rs).c_str(), i.simm());
    case Op::ADDIU: return set32(rt, format("%s + %s", R32(rs).c_str(), hex(uint32_t(i.simm())).c_str()));
    case Op::DADDIU: return set64(rt, format("%s + uint64_t(int64_t(%d))", R(rs).c_str(), i.simm()));
    case Op::SLTI: return set64(rt, format("uint64_t(int64_t(%s) < int64_t(%d))", R(rs).c_str(), i.simm()));
    case Op::SLTIU: return set64(rt, format("uint64_t(%s < uint64_t(int64_t(%d)))", R(rs).c_str(), i.simm()));
    case Op::ANDI: return set64(rt, format("%s & 0x%Xu", R(rs).c_str(), i.uimm()));
    case Op::ORI: return set64(rt, format("%s | 0x%Xu", R(rs).c_str(), i.uimm()));
    case Op::XORI: return set64(rt, format("%s ^ 0x%Xu", R(rs).c_str(), i.uimm()));
    case Op::LUI: return set32(rt, hex(i.uimm() << 16));

    // Loads and stores.
    case Op::LB:
      return load(format("zt::ld8(%s, %s)", kM, ea(i).c_str()), rt, set64(rt, "uint64_t(int64_t(int8_t(v)))"));
    case Op::LBU: return load(format("zt::ld8(%s, %s)", kM, ea(i).c_str()), rt, set64(rt, "v"));
    case Op::LH:
      return load(format("zt::ld16(%s, %s)", kM, ea(i).c_str()), rt, set64(rt, "uint64_t(int64_t(int16_t(v)))"));
    case Op::LHU: return load(format("zt::ld16(%s, %s)", kM, ea(i).c_str()), rt, set64(rt, "v"));
    case Op::LW: return load(format("zt::ld32(%s, %s)", kM, ea(i).c_str()), rt, set32(rt, "v"));
    case Op::LWU: return load(format("zt::ld32(%s, %s)", kM, ea(i).c_str()), rt, set64(rt, "v"));
    case Op::LD: return load(format("zt::ld64(%s, %s)", kM, ea(i).c_str()), rt, set64(rt, "v"));
    case Op::LQ: return load(format("zt::ld128(%s, %s)", kM, ea(i).c_str()), rt, set128(rt, "v"));
    case Op::LWL: case Op::LWR: {
      const bool left = i.op == Op::LWL;
      return format("{ const uint32_t a = %s; const uint32_t w = zt::ld32(%s, a & ~3u); %s }", ea(i).c_str(), kM,
                    rt ? set64(rt, format("zt::%s(%s, w, a)", left ? "mergeLwl" : "mergeLwr", R(rt).c_str())).c_str()
                       : "(void)w;");
    }
    case Op::LDL: case Op::LDR: {
      const bool left = i.op == Op::LDL;
      return format("{ const uint32_t a = %s; const uint64_t d = zt::ld64(%s, a & ~7u); %s }", ea(i).c_str(), kM,
                    rt ? set64(rt, format("zt::%s(%s, d, a)", left ? "mergeLdl" : "mergeLdr", R(rt).c_str())).c_str()
                       : "(void)d;");
    }
    case Op::SB: return format("zt::st8(%s, %s, uint8_t(%s));", kM, ea(i).c_str(), R32(rt).c_str());
    case Op::SH: return format("zt::st16(%s, %s, uint16_t(%s));", kM, ea(i).c_str(), R32(rt).c_str());
    case Op::SW: return format("zt::st32(%s, %s, %s);", kM, ea(i).c_str(), R32(rt).c_str());
    case Op::SD: return format("zt::st64(%s, %s, %s);", kM, ea(i).c_str(), R(rt).c_str());
    case Op::SQ: return format("zt::st128(%s, %s, %s);", kM, ea(i).c_str(), Q(rt).c_str());
    case Op::SWL: case Op::SWR:
      return format(
          "{ const uint32_t a = %s; const uint32_t w = zt::ld32(%s, a & ~3u); zt::st32(%s, a & ~3u, zt::%s(w, %s, a)); }",
          ea(i).c_str(), kM, kM, i.op == Op::SWL ? "mergeSwl" : "mergeSwr", R32(rt).c_str());
    case Op::SDL: case Op::SDR:
      return format(
          "{ const uint32_t a = %s; const uint64_t d = zt::ld64(%s, a & ~7u); zt::st64(%s, a & ~7u, zt::%s(d, %s, a)); }",
          ea(i).c_str(), kM, kM, i.op == Op::SDL ? "mergeSdl" : "mergeSdr", R(rt).c_str());
    case Op::LWC1:
      return format("zt::setFpr(ctx, %u, zt::ld32(%s, %s));", i.ft(), kM, ea(i).c_str());
    case Op::SWC1: return format("zt::st32(%s, %s, %s);", kM, ea(i).c_str(), F(i.ft()).c_str());
    case Op::LQC2:
      return format("{ const Reg128 v = zt::ld128(%s, %s); %s }", kM, ea(i).c_str(),
                    i.ft() ? format("ctx->vf[%u] = v;", i.ft()).c_str() : "(void)v;");
    case Op::SQC2: return format("zt::st128(%s, %s, zt::vf128(ctx, %u));", kM, ea(i).c_str(), i.ft());
    case Op::CACHE: case Op::PREF: case Op::SYNC: return "";

    // Kernel entry and exceptions.
    case Op::SYSCALL:
      return format("ctx->pc = %s; PS2Runtime::handleSyscall(runtime, rdram, ctx, 0);", hex(a + 4).c_str());
    case Op::BREAK: return "ps2_runtime::raiseBreak(runtime, rdram, ctx);";

    // COP0.
    case Op::MFC0: return set32(rt, format("zt::mfc0(ctx, %u)", rd));
    case Op::MTC0: return format("zt::mtc0(ctx, %u, %s);", rd, R32(rt).c_str());
    case Op::EI: return "zt::ei(ctx);";
    case Op::DI: return "zt::di(ctx);";

    // FPU.
    case Op::MFC1: return set32(rt, F(i.fs()));
    case Op::MTC1: return format("zt::setFpr(ctx, %u, %s);", i.fs(), R32(rt).c_str());
    case Op::CFC1: return set32(rt, "ctx->fcr31");
    case Op::CTC1: return format("ctx->fcr31 = %s;", R32(rt).c_str());
    case Op::ADD_S: case Op::SUB_S: case Op::MUL_S: case Op::DIV_S: {
      const char* fn = i.op == Op::ADD_S ? "fadd" : i.op == Op::SUB_S ? "fsub" : i.op == Op::MUL_S ? "fmul" : "fdiv";
      return format("zt::setFpr(ctx, %u, zt::%s(%s, %s));", i.fd(), fn, F(i.fs()).c_str(), F(i.ft()).c_str());
    }
    case Op::ADDA_S: case Op::SUBA_S: case Op::MULA_S: {
      const char* fn = i.op == Op::ADDA_S ? "fadd" : i.op == Op::SUBA_S ? "fsub" : "fmul";
      return format("zt::setFpuAcc(ctx, zt::%s(%s, %s));", fn, F(i.fs()).c_str(), F(i.ft()).c_str());
    }
    case Op::MADD_S: case Op::MSUB_S:
      return format("zt::setFpr(ctx, %u, zt::%s(zt::fpuAcc(ctx), %s, %s));", i.fd(),
                    i.op == Op::MADD_S ? "fmadd" : "fmsub", F(i.fs()).c_str(), F(i.ft()).c_str());
    case Op::MADDA_S: case Op::MSUBA_S:
      return format("zt::setFpuAcc(ctx, zt::%s(zt::fpuAcc(ctx), %s, %s));", i.op == Op::MADDA_S ? "fmadd" : "fmsub",
                    F(i.fs()).c_str(), F(i.ft()).c_str());
    case Op::SQRT_S: return format("zt::setFpr(ctx, %u, zt::fsqrt(%s));", i.fd(), F(i.fs()).c_str());
    case Op::ABS_S: return format("zt::setFpr(ctx, %u, %s & 0x7FFFFFFFu);", i.fd(), F(i.fs()).c_str());
    case Op::NEG_S: return format("zt::setFpr(ctx, %u, %s ^ 0x80000000u);", i.fd(), F(i.fs()).c_str());
    case Op::MOV_S: return format("zt::setFpr(ctx, %u, %s);", i.fd(), F(i.fs()).c_str());
    case Op::CVT_W_S: return format("zt::setFpr(ctx, %u, zt::floatToWord(%s));", i.fd(), F(i.fs()).c_str());
    case Op::CVT_S_W: return format("zt::setFpr(ctx, %u, zt::wordToFloat(%s));", i.fd(), F(i.fs()).c_str());
    case Op::C_EQ_S: return format("zt::cEq(ctx, %s, %s);", F(i.fs()).c_str(), F(i.ft()).c_str());
    case Op::C_LT_S: return format("zt::cLt(ctx, %s, %s);", F(i.fs()).c_str(), F(i.ft()).c_str());
    case Op::C_LE_S: return format("zt::cLe(ctx, %s, %s);", F(i.fs()).c_str(), F(i.ft()).c_str());

    // MMI.
    case Op::PADDW: return mmi2("paddw", i);
    case Op::PSUBW: return mmi2("psubw", i);
    case Op::PADDH: return mmi2("paddh", i);
    case Op::PSUBH: return mmi2("psubh", i);
    case Op::PADDB: return mmi2("paddb", i);
    case Op::PSUBB: return mmi2("psubb", i);
    case Op::PCGTW: return mmi2("pcgtw", i);
    case Op::PCEQW: return mmi2("pceqw", i);
    case Op::PMAXW: return mmi2("pmaxw", i);
    case Op::PMINW: return mmi2("pminw", i);
    case Op::PEXTLW: return mmi2("pextlw", i);
    case Op::PEXTUW: return mmi2("pextuw", i);
    case Op::PEXTLH: return mmi2("pextlh", i);
    case Op::PEXTUH: return mmi2("pextuh", i);
    case Op::PEXTLB: return mmi2("pextlb", i);
    case Op::PEXTUB: return mmi2("pextub", i);
    case Op::PPACW: return mmi2("ppacw", i);
    case Op::PCPYLD: return mmi2("pcpyld", i);
    case Op::PCPYUD: return mmi2("pcpyud", i);
    case Op::PAND: return mmi2("pand", i);
    case Op::POR: return mmi2("por", i);
    case Op::PXOR: return mmi2("pxor", i);
    case Op::PNOR: return mmi2("pnor", i);
    case Op::PCPYH: return mmi1("pcpyh", i);
    case Op::PROT3W: return mmi1("prot3w", i);
    case Op::PEXCW: return mmi1("pexcw", i);
    case Op::PLZCW: return set64(rd, format("zt::plzcw(%s)", Q(rs).c_str()));
    case Op::PSLLW: return mmiShift("psllw", i);
    case Op::PSRLW: return mmiShift("psrlw", i);
    case Op::PSRAW: return mmiShift("psraw", i);
    case Op::PSLLH: return mmiShift("psllh", i);
    case Op::PSRLH: return mmiShift("psrlh", i);
    case Op::PSRAH: return mmiShift("psrah", i);
    case Op::PMFHI: return set128(rd, "zt::make128(ctx->hi, ctx->hi1)");
    case Op::PMFLO: return set128(rd, "zt::make128(ctx->lo, ctx->lo1)");
    case Op::PMTHI: return format("{ const Reg128 v = %s; ctx->hi = v.u64[0]; ctx->hi1 = v.u64[1]; }", Q(rs).c_str());
    case Op::PMTLO: return format("{ const Reg128 v = %s; ctx->lo = v.u64[0]; ctx->lo1 = v.u64[1]; }", Q(rs).c_str());
    case Op::QFSRV: return set128(rd, format("zt::qfsrv(%s, %s, ctx->sa)", Q(rs).c_str(), Q(rt).c_str()));

    // COP2 moves.
    case Op::QMFC2: return set128(rt, format("zt::vf128(ctx, %u)", rd));
    case Op::QMTC2: return rd ? format("ctx->vf[%u] = %s;", rd, Q(rt).c_str()) : "";
    case Op::CFC2:
      if (!cop2ControlReadable(rd)) fail(a, format("cfc2 from control register %u is not translated", rd));
      return set32(rt, format("zt::cfc2(ctx, %u)", rd));
    case Op::CTC2:
      if (!cop2ControlWritable(rd)) fail(a, format("ctc2 to control register %u is not translated", rd));
      return format("zt::ctc2(ctx, %u, %s);", rd, R32(rt).c_str());

    // VU0 macro mode.
    case Op::VADDbc: return vuArith(i, "zt::fadd", VuForm::Broadcast, false, false, true);
    case Op::VSUBbc: return vuArith(i, "zt::fsub", VuForm::Broadcast, false, false, true);
    case Op::VMULbc: return vuArith(i, "zt::fmul", VuForm::Broadcast, false, false, true);
    case Op::VMADDbc: return vuArith(i, "zt::fmadd", VuForm::Broadcast, false, true, true);
    case Op::VMSUBbc: return vuArith(i, "zt::fmsub", VuForm::Broadcast, false, true, true);
    case Op::VMAXbc: return vuArith(i, "zt::fmax", VuForm::Broadcast, false, false, false);
    case Op::VMINIbc: return vuArith(i, "zt::fmin", VuForm::Broadcast, false, false, false);
    case Op::VADDAbc: return vuArith(i, "zt::fadd", VuForm::Broadcast, true, false, true);
    case Op::VSUBAbc: return vuArith(i, "zt::fsub", VuForm::Broadcast, true, false, true);
    case Op::VMULAbc: return vuArith(i, "zt::fmul", VuForm::Broadcast, true, false, true);
    case Op::VMADDAbc: return vuArith(i, "zt::fmadd", VuForm::Broadcast, true, true, true);
    case Op::VMSUBAbc: return vuArith(i, "zt::fmsub", VuForm::Broadcast, true, true, true);
    case Op::VADDq: return vuArith(i, "zt::fadd", VuForm::Q, false, false, true);
    case Op::VSUBq: return vuArith(i, "zt::fsub", VuForm::Q, false, false, true);
    case Op::VMULq: return vuArith(i, "zt::fmul", VuForm::Q, false, false, true);
    case Op::VMADDq: return vuArith(i, "zt::fmadd", VuForm::Q, false, true, true);
    case Op::VMSUBq: return vuArith(i, "zt::fmsub", VuForm::Q, false, true, true);
    case Op::VADDi: return vuArith(i, "zt::fadd", VuForm::I, false, false, true);
    case Op::VSUBi: return vuArith(i, "zt::fsub", VuForm::I, false, false, true);
    case Op::VMULi: return vuArith(i, "zt::fmul", VuForm::I, false, false, true);
    case Op::VMADDi: return vuArith(i, "zt::fmadd", VuForm::I, false, true, true);
    case Op::VMSUBi: return vuArith(i, "zt::fmsub", VuForm::I, false, true, true);
    case Op::VMAXi: return vuArith(i, "zt::fmax", VuForm::I, false, false, false);
    case Op::VMINIi: return vuArith(i, "zt::fmin", VuForm::I, false, false, false);
    case Op::VADDAq: return vuArith(i, "zt::fadd", VuForm::Q, true, false, true);
    case Op::VSUBAq: return vuArith(i, "zt::fsub", VuForm::Q, true, false, true);
    case Op::VMULAq: return vuArith(i, "zt::fmul", VuForm::Q, true, false, true);
    case Op::VMADDAq: return vuArith(i, "zt::fmadd", VuForm::Q, true, true, true);
    case Op::VMSUBAq: return vuArith(i, "zt::fmsub", VuForm::Q, true, true, true);
    case Op::VADDAi: return vuArith(i, "zt::fadd", VuForm::I, true, false, true);
    case Op::VSUBAi: return vuArith(i, "zt::fsub", VuForm::I, true, false, true);
    case Op::VMULAi: return vuArith(i, "zt::fmul", VuForm::I, true, false, true);
    case Op::VMADDAi: return vuArith(i, "zt::fmadd", VuForm::I, true, true, true);
    case Op::VMSUBAi: return vuArith(i, "zt::fmsub", VuForm::I, true, true, true);
    case Op::VADD: return vuArith(i, "zt::fadd", VuForm::Vector, false, false, true);
    case Op::VSUB: return vuArith(i, "zt::fsub", VuForm::Vector, false, false, true);
    case Op::VMUL: return vuArith(i, "zt::fmul", VuForm::Vector, false, false, true);
    case Op::VMADD: return vuArith(i, "zt::fmadd", VuForm::Vector, false, true, true);
    case Op::VMSUB: return vuArith(i, "zt::fmsub", VuForm::Vector, false, true, true);
    case Op::VMAX: return vuArith(i, "zt::fmax", VuForm::Vector, false, false, false);
    case Op::VMINI: return vuArith(i, "zt::fmin", VuForm::Vector, false, false, false);
    case Op::VADDA: return vuArith(i, "zt::fadd", VuForm::Vector, true, false, true);
    case Op::VSUBA: return vuArith(i, "zt::fsub", VuForm::Vector, true, false, true);
    case Op::VMULA: return vuArith(i, "zt::fmul", VuForm::Vector, true, false, true);
    case Op::VMADDA: return vuArith(i, "zt::fmadd", VuForm::Vector, true, true, true);
    case Op::VMSUBA: return vuArith(i, "zt::fmsub", VuForm::Vector, true, true, true);
    case Op::VOPMULA:
      return format(
          "{ const zt::Lanes r = zt::map2(zt::yzx(zt::vf(ctx, %u)), zt::zxy(zt::vf(ctx, %u)), zt::fmul); "
          "zt::setFlags(ctx, %u, r); zt::setAcc(ctx, %u, r); }",
          i.fs(), i.ft(), i.dest(), i.dest());
    case Op::VOPMSUB:
      return format(
          "{ const zt::Lanes r = zt::map3(zt::acc(ctx), zt::yzx(zt::vf(ctx, %u)), zt::zxy(zt::vf(ctx, %u)), zt::fmsub); "
          "zt::setFlags(ctx, %u, r); zt::setVf(ctx, %u, %u, r); }",
          i.fs(), i.ft(), i.dest(), i.fd(), i.dest());
    case Op::VITOF0: case Op::VITOF4: case Op::VITOF12: case Op::VITOF15:
    case Op::VFTOI0: case Op::VFTOI4: case Op::VFTOI12: case Op::VFTOI15: {
      static const int shifts[] = {0, 4, 12, 15};
      const bool toFloat = i.op <= Op::VITOF15;
      const int shift = shifts[toFloat ? int(i.op) - int(Op::VITOF0) : int(i.op) - int(Op::VFTOI0)];
      return format("zt::setVf(ctx, %u, %u, zt::map1(zt::vf(ctx, %u), zt::%s<%d>));", i.ft(), i.dest(), i.fs(),
                    toFloat ? "fixedToFloat" : "floatToFixed", shift);
    }
    case Op::VABS:
      return format("zt::setVf(ctx, %u, %u, zt::map1(zt::vf(ctx, %u), zt::absBits));", i.ft(), i.dest(), i.fs());
    case Op::VMOVE: return format("zt::setVf(ctx, %u, %u, zt::vf(ctx, %u));", i.ft(), i.dest(), i.fs());
    case Op::VMR32: return format("zt::setVf(ctx, %u, %u, zt::mr32(zt::vf(ctx, %u)));", i.ft(), i.dest(), i.fs());
    case Op::VNOP: case Op::VWAITQ: return "";
    case Op::VDIV:
      return format("zt::vdiv(ctx, zt::vfLane(ctx, %u, %s), zt::vfLane(ctx, %u, %s));", i.fs(), lane(i.fsf()), i.ft(),
                    lane(i.ftf()));
    case Op::VSQRT: return format("zt::vsqrt(ctx, zt::vfLane(ctx, %u, %s));", i.ft(), lane(i.ftf()));
    case Op::VRSQRT:
      return format("zt::vrsqrt(ctx, zt::vfLane(ctx, %u, %s), zt::vfLane(ctx, %u, %s));", i.fs(), lane(i.fsf()), i.ft(),
                    lane(i.ftf()));
    case Op::VMTIR: return format("zt::setVi(ctx, %u, zt::vfLane(ctx, %u, %s));", i.ft(), i.fs(), lane(i.fsf()));
    case Op::VMFIR:
      return format("zt::setVf(ctx, %u, %u, zt::splat(uint32_t(int32_t(int16_t(zt::vi(ctx, %u))))));", i.ft(),
                    i.dest(), i.fs());
    case Op::VRNEXT: return format("{ const uint32_t r = zt::vrnext(ctx); zt::setVf(ctx, %u, %u, zt::splat(r)); }", i.ft(), i.dest());
    case Op::VRGET: return format("zt::setVf(ctx, %u, %u, zt::splat(zt::rReg(ctx)));", i.ft(), i.dest());
    case Op::VRINIT: return format("zt::vrinit(ctx, zt::vfLane(ctx, %u, %s));", i.fs(), lane(i.fsf()));
    case Op::VRXOR: return format("zt::vrxor(ctx, zt::vfLane(ctx, %u, %s));", i.fs(), lane(i.fsf()));
    case Op::VIADD: return format("zt::setVi(ctx, %u, zt::vi(ctx, %u) + zt::vi(ctx, %u));", i.fd(), i.fs(), i.ft());
    case Op::VISUB: return format("zt::setVi(ctx, %u, zt::vi(ctx, %u) - zt::vi(ctx, %u));", i.fd(), i.fs(), i.ft());
    case Op::VIAND: return format("zt::setVi(ctx, %u, zt::vi(ctx, %u) & zt::vi(ctx, %u));", i.fd(), i.fs(), i.ft());
    case Op::VIOR: return format("zt::setVi(ctx, %u, zt::vi(ctx, %u) | zt::vi(ctx, %u));", i.fd(), i.fs(), i.ft());
    case Op::VIADDI:
      return format("zt::setVi(ctx, %u, zt::vi(ctx, %u) + uint32_t(%d));", i.ft(), i.fs(), i.imm5());
    case Op::VCALLMS: return format("zt::vcallms(runtime, rdram, ctx, %s, %uu);", hex(a).c_str(), i.imm15());
    case Op::VCALLMSR: return format("zt::vcallmsr(runtime, rdram, ctx, %s);", hex(a).c_str());

    default:
      fail(a, format("no translation for %s", mnemonic(i).c_str()));
  }
}

// The transfer of a taken branch or jump whose target is `target` (an
// expression; a constant for the PC-relative and J forms).
std::string FunctionEmitter::transfer(const Insn& b, uint32_t a, const std::string& target) {
  switch (b.op) {
    case Op::JR:
      if (b.rs() == 31) return "ctx->pc = target; return;";
      return format(
          "ctx->pc = target; if (!PS2Runtime::callGuest(runtime, rdram, ctx, target, %s, 0, "
          "GuestBranchKind::IndirectJump, \"JR\")) return; %s",
          hex(a).c_str(), gotoAddress(a + 8).c_str());
    case Op::JALR:
      return format(
          "ctx->pc = target; if (!PS2Runtime::callGuest(runtime, rdram, ctx, target, %s, %s, "
          "GuestBranchKind::IndirectCall, \"JALR\")) return; %s",
          hex(a).c_str(), hex(a + 8).c_str(), gotoAddress(a + 8).c_str());
    default: break;
  }
  const bool call = b.op == Op::JAL || b.op == Op::BLTZAL || b.op == Op::BGEZAL || b.op == Op::BLTZALL ||
                    b.op == Op::BGEZALL;
  (void)target;
  uint32_t t;
  if (b.op == Op::J || b.op == Op::JAL) {
    t = ((a + 4) & 0xF0000000u) | (b.jumpIndex() << 2);
  } else {
    t = a + 4 + uint32_t(b.simm() * 4);
  }
  if (call) {
    return format(
        "ctx->pc = %s; if (!PS2Runtime::callGuest(runtime, rdram, ctx, %s, %s, %s, GuestBranchKind::DirectCall, "
        "\"JAL\")) return; %s",
        hex(t).c_str(), hex(t).c_str(), hex(a).c_str(), hex(a + 8).c_str(), gotoAddress(a + 8).c_str());
  }
  if (inside(t)) {
    if (t <= a)
      return format("ctx->pc = %s; if (ps2_runtime::checkYield(runtime, 32)) return; %s", hex(t).c_str(),
                    gotoAddress(t).c_str());
    return gotoAddress(t);
  }
  if (b.op == Op::J) {
    if (const GuestFunctionInfo* f = program_.ownerOf(t))
      return format("ctx->pc = %s; return %s(rdram, ctx, runtime);", hex(t).c_str(), functionName(f->entry).c_str());
  }
  return format("ctx->pc = %s; return;", hex(t).c_str());
}

void FunctionEmitter::branch(const Insn& b, uint32_t a) {
  const Insn slot = insnAt(a + 4);
  if (hasDelaySlot(slot.op) || slot.op == Op::ERET)
    fail(a + 4, format("%s in the delay slot of the transfer at 0x%08x", mnemonic(slot).c_str(), a));
  const bool nop = slot.word == 0;
  const uint32_t rs = b.rs(), rt = b.rt();

  std::string cond;
  switch (b.op) {
    case Op::BEQ: case Op::BEQL: cond = format("%s == %s", R(rs).c_str(), R(rt).c_str()); break;
    case Op::BNE: case Op::BNEL: cond = format("%s != %s", R(rs).c_str(), R(rt).c_str()); break;
    case Op::BLEZ: case Op::BLEZL: cond = format("int64_t(%s) <= 0", R(rs).c_str()); break;
    case Op::BGTZ: case Op::BGTZL: cond = format("int64_t(%s) > 0", R(rs).c_str()); break;
    case Op::BLTZ: case Op::BLTZL: case Op::BLTZAL: case Op::BLTZALL:
      cond = format("int64_t(%s) < 0", R(rs).c_str());
      break;
    case Op::BGEZ: case Op::BGEZL: case Op::BGEZAL: case Op::BGEZALL:
      cond = format("int64_t(%s) >= 0", R(rs).c_str());
      break;
    case Op::BC1F: case Op::BC1FL: cond = "!zt::condition(ctx)"; break;
    case Op::BC1T: case Op::BC1TL: cond = "zt::condition(ctx)"; break;
    default: cond = "true"; break;
  }

  // The link, written before the delay slot; a register target is read
  // before it too.
  std::string pre;
  if (b.op == Op::JR || b.op == Op::JALR) pre += format("const uint32_t target = %s; ", R32(rs).c_str());
  if (b.op == Op::JAL || b.op == Op::BLTZAL || b.op == Op::BGEZAL || b.op == Op::BLTZALL || b.op == Op::BGEZALL)
    pre += format("zt::set32(ctx, 31, %s); ", hex(a + 8).c_str());
  if (b.op == Op::JALR && b.rd() != 0) pre += format("zt::set32(ctx, %u, %s); ", b.rd(), hex(a + 8).c_str());

  const std::string slotCode = instruction(slot, a + 4);
  const std::string slotRun =
      nop ? counter()
          : format("ctx->pc = %s; ctx->in_delay_slot = true; ctx->branch_pc = %s; %s%s ctx->in_delay_slot = false; ",
                   hex(a + 4).c_str(), hex(a).c_str(), counter().c_str(), slotCode.c_str());

  out_ += label(a) + ":\n";
  out_ += format("  if (ctx->pc == %s) goto %s;\n", hex(a + 4).c_str(), slotLabel(a).c_str());
  out_ += format("  ctx->pc = %s; %s\n", hex(a).c_str(), counter().c_str());
  const bool conditional = isConditionalBranch(b.op);
  const std::string go = transfer(b, a, "target");
  if (!conditional) {
    out_ += format("  { %s%s%s }\n", pre.c_str(), slotRun.c_str(), go.c_str());
  } else if (isLikely(b.op)) {
    out_ += format("  { const bool taken = %s; %sif (taken) { %s%s } }\n", cond.c_str(), pre.c_str(), slotRun.c_str(),
                   go.c_str());
  } else {
    out_ += format("  { const bool taken = %s; %s%sif (taken) { %s } }\n", cond.c_str(), pre.c_str(), slotRun.c_str(),
                   go.c_str());
  }
  out_ += "  " + gotoAddress(a + 8) + "\n";
  // Resumed at the delay slot: only the slot runs, then a + 8.
  out_ += slotLabel(a) + ":\n";
  if (nop) {
    out_ += "  " + counter() + gotoAddress(a + 8) + "\n";
  } else {
    out_ += format("  ctx->in_delay_slot = true; ctx->branch_pc = %s; %s%s ctx->in_delay_slot = false;\n",
                   hex(a).c_str(), counter().c_str(), slotCode.c_str());
    out_ += "  " + gotoAddress(a + 8) + "\n";
  }
}

std::string FunctionEmitter::emit() {
  count_ = program_.options.countInstructions;
  // Find the delay slots first: their addresses dispatch to the branch.
  for (uint32_t a = fn_.entry; a < fn_.end; a += 4) {
    const Insn i = insnAt(a);
    if (hasDelaySlot(i.op)) {
      if (a + 4 < fn_.end) slots_.insert(a + 4);
      a += 4;
    }
  }

  out_ += format("// %s [0x%08x, 0x%08x)\n", fn_.name.c_str(), fn_.entry, fn_.end);
  out_ += format("void %s(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {\n", functionName(fn_.entry).c_str());
  out_ += "  switch (ctx->pc) {\n";
  for (uint32_t a = fn_.entry; a < fn_.end; a += 4) {
    const uint32_t target = isSlotAddress(a) ? a - 4 : a;
    out_ += format("    case %s: goto %s;\n", hex(a).c_str(), label(target).c_str());
  }
  out_ += format("    default: goto %s;\n  }\n", label(fn_.entry).c_str());

  for (uint32_t a = fn_.entry; a < fn_.end; a += 4) {
    const Insn i = insnAt(a);
    if (hasDelaySlot(i.op)) {
      branch(i, a);
      a += 4;
      continue;
    }
    out_ += label(a) + ":\n";
    if (i.op == Op::ERET) {
      out_ += format("  ctx->pc = %s; %szt::eret(ctx); return ps2_runtime::clearLinkState(rdram, ctx, runtime);\n",
                     hex(a).c_str(), counter().c_str());
      continue;
    }
    const std::string code = instruction(i, a);
    out_ += format("  ctx->pc = %s; %s%s\n", hex(a).c_str(), counter().c_str(), code.c_str());
  }
  if (endUsed_) out_ += "L_end:\n";
  out_ += format("  ctx->pc = %s;\n}\n\n", hex(fn_.end).c_str());
  return out_;
}

void collectCode(Program& p) {
  for (const ElfSection& s : p.elf.sections()) {
    if (!(s.flags & ElfFile::kExecInstr) || !(s.flags & 2) || s.bytes.empty()) continue;
    if (s.addr & 3) throw TranslationError(format("0x%08x: code section %s is not word-aligned", s.addr, s.name.c_str()));
    for (uint32_t o = 0; o + 4 <= s.bytes.size(); o += 4) {
      const uint32_t w = uint32_t(s.bytes[o]) | uint32_t(s.bytes[o + 1]) << 8 | uint32_t(s.bytes[o + 2]) << 16 |
                         uint32_t(s.bytes[o + 3]) << 24;
      p.words[s.addr + o] = w;
    }
  }
  if (p.words.empty()) throw TranslationError("the file holds no code");
  for (const auto& [a, w] : p.words) {
    (void)w;
    if (a < p.options.tableBase || a + 4 > p.options.tableEnd)
      throw TranslationError(format("0x%08x: code outside the function table's range [0x%08x, 0x%08x)", a,
                                    p.options.tableBase, p.options.tableEnd));
  }
}

// Functions: the ELF's function symbols; a symbol without a size runs to the
// next function or the end of its code; code no symbol covers becomes a
// function of its own from where it starts.
void findFunctions(Program& p) {
  // Runs of contiguous code.
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  for (const auto& [a, w] : p.words) {
    (void)w;
    if (!runs.empty() && runs.back().second == a) {
      runs.back().second = a + 4;
    } else {
      runs.push_back({a, a + 4});
    }
  }
  auto runEnd = [&](uint32_t a) -> uint32_t {
    for (const auto& r : runs)
      if (a >= r.first && a < r.second) return r.second;
    return 0;
  };

  std::map<uint32_t, GuestFunctionInfo> byEntry;
  for (const ElfSymbol& s : p.elf.symbols()) {
    if (s.type != ElfFile::kFunc || s.section == 0 || !p.words.count(s.value)) continue;
    if (byEntry.count(s.value)) continue;
    GuestFunctionInfo f;
    f.name = s.name;
    f.entry = s.value;
    f.end = s.size ? std::min(s.value + ((s.size + 3) & ~3u), runEnd(s.value)) : 0;
    byEntry[s.value] = f;
  }
  for (auto it = byEntry.begin(); it != byEntry.end(); ++it) {
    if (it->second.end) continue;
    auto next = std::next(it);
    const uint32_t limit = runEnd(it->first);
    it->second.end = (next != byEntry.end() && next->first < limit) ? next->first : limit;
  }
  // A transfer at the end keeps its delay slot.
  for (auto& [entry, f] : byEntry) {
    const auto last = p.words.find(f.end - 4);
    if (last != p.words.end() && hasDelaySlot(decode(last->second).op) && p.words.count(f.end)) f.end += 4;
  }
  // Uncovered code.
  std::set<uint32_t> covered;
  for (const auto& [entry, f] : byEntry)
    for (uint32_t a = f.entry; a < f.end; a += 4) covered.insert(a);
  for (const auto& [a, w] : p.words) {
    (void)w;
    if (covered.count(a)) continue;
    GuestFunctionInfo f;
    f.entry = a;
    f.name = format("code_%08x", a);
    uint32_t e = a;
    while (p.words.count(e) && !covered.count(e) && (e == a || !byEntry.count(e))) e += 4;
    f.end = e;
    for (uint32_t x = a; x < e; x += 4) covered.insert(x);
    byEntry[a] = f;
  }
  for (const auto& [entry, f] : byEntry) p.functions.push_back(f);

  // Table slots: every address of a function holds it (a later entry wins
  // where ranges overlap); an entry always holds its own function.
  for (size_t i = 0; i < p.functions.size(); ++i)
    for (uint32_t a = p.functions[i].entry; a < p.functions[i].end; a += 4) p.owner[a] = i;
  for (size_t i = 0; i < p.functions.size(); ++i) p.owner[p.functions[i].entry] = i;
}

std::string tableInitialiser(const Program& p) {
  std::vector<std::string> stores;
  for (const auto& [a, index] : p.owner)
    stores.push_back(format("  ps2_runtime::guestFunctionTable[(%s - 0x%08Xu) / 4] = &%s;\n", hex(a).c_str(),
                            p.options.tableBase, functionName(p.functions[index].entry).c_str()));
  const size_t half = stores.size() / 2;
  std::string out = "// The function table initialiser: one store per filled slot.\nstatic void installFunctionTableRest() {\n";
  for (size_t i = half; i < stores.size(); ++i) out += stores[i];
  out += "}\n\nvoid installFunctionTable() {\n";
  for (size_t i = 0; i < half; ++i) out += stores[i];
  out += "  installFunctionTableRest();\n}\n";
  return out;
}

}  // namespace

Translation translate(const ElfFile& elf, const TranslateOptions& options) {
  Program p{elf, options, {}, {}, {}};
  collectCode(p);
  findFunctions(p);

  Translation t;
  t.functions = p.functions;
  std::string& s = t.source;
  s += "// Translated guest code. Generated by zant_mips_translate; do not edit.\n";
  s += "#include \"guest_code.h\"\n\n#include \"tests/toolchain/guest_semantics.h\"\n\n";
  s += format("namespace %s {\n\n", options.ns.c_str());
  for (const GuestFunctionInfo& f : p.functions)
    s += format("void %s(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);\n", functionName(f.entry).c_str());
  s += "\n";
  for (const GuestFunctionInfo& f : p.functions) s += FunctionEmitter(p, f).emit();
  s += tableInitialiser(p);
  s += "\nconst TranslatedFunction kFunctions[] = {\n";
  for (const GuestFunctionInfo& f : p.functions)
    s += format("    {\"%s\", 0x%08Xu, 0x%08Xu, &%s},\n", f.name.c_str(), f.entry, f.end,
                functionName(f.entry).c_str());
  s += "};\n";
  s += format("const uint32_t kFunctionCount = %zuu;\n\n", p.functions.size());
  s += format("}  // namespace %s\n", options.ns.c_str());
  if (options.staticInit) {
    s += "\nnamespace {\nstruct FunctionTableFill {\n";
    s += format("  FunctionTableFill() { %s::installFunctionTable(); }\n", options.ns.c_str());
    s += "} functionTableFill;\n}  // namespace\n";
  }

  std::string& h = t.header;
  h += "// Translated guest code. Generated by zant_mips_translate; do not edit.\n#pragma once\n\n";
  h += "#include <cstdint>\n\n#include \"runtime/function_table.h\"\n\n";
  h += format("namespace %s {\n\n", options.ns.c_str());
  h += format("inline constexpr uint32_t kEntryPoint = 0x%08Xu;\n\n", elf.entry());
  h += "struct TranslatedFunction {\n  const char* name;\n  uint32_t entry;\n  uint32_t end;  // exclusive\n"
       "  GuestFunction function;\n};\n";
  h += "extern const TranslatedFunction kFunctions[];\nextern const uint32_t kFunctionCount;\n\n";
  h += "// Stores every function at its entry and at each of its resume points.\nvoid installFunctionTable();\n\n";
  h += format("}  // namespace %s\n", options.ns.c_str());
  return t;
}

}  // namespace zant::xlate
