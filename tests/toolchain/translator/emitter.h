#pragma once

// Turns the code of a MIPS ELF into C++ guest functions: one host function per
// guest function, re-entered through a switch on pc at every instruction
// address, with the delay-slot bookkeeping, transfers by kind, yield checks on
// backward branches and the table initialiser.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/toolchain/translator/elf_file.h"

namespace zant::xlate {

// A translation failure; the text names the guest address.
class TranslationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TranslateOptions {
  std::string ns = "guest_program";  // C++ namespace of the output
  bool countInstructions = false;     // ++zt::executedInstructions per guest instruction
  bool staticInit = false;            // also fill the table from a static initialiser
  uint32_t tableBase = 0x100008;      // the function table's range
  uint32_t tableEnd = 0x41930C;
};

struct GuestFunctionInfo {
  std::string name;
  uint32_t entry = 0;
  uint32_t end = 0;  // exclusive
};

struct Translation {
  std::vector<GuestFunctionInfo> functions;
  std::string source;  // guest_code.cpp
  std::string header;  // guest_code.h
};

// Throws TranslationError for an instruction outside the translated subset
// (naming its address and word), code outside the table's range, or a
// transfer in a delay slot.
Translation translate(const ElfFile& elf, const TranslateOptions& options);

}  // namespace zant::xlate
