#pragma once

// Reader of 32-bit little-endian MIPS ELF files: the header, the program
// headers, the sections and the symbol table.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zant::xlate {

struct ElfSegment {
  uint32_t type = 0;
  uint32_t vaddr = 0;
  uint32_t memSize = 0;
  uint32_t flags = 0;           // PF_X 1, PF_W 2, PF_R 4
  std::vector<uint8_t> bytes;   // file contents (filesz bytes)
};

struct ElfSection {
  std::string name;
  uint32_t type = 0;
  uint32_t flags = 0;           // SHF_ALLOC 2, SHF_EXECINSTR 4
  uint32_t addr = 0;
  uint32_t size = 0;
  std::vector<uint8_t> bytes;   // empty for SHT_NOBITS
};

struct ElfSymbol {
  std::string name;
  uint32_t value = 0;
  uint32_t size = 0;
  uint8_t type = 0;             // STT_FUNC 2, STT_OBJECT 1
  uint8_t binding = 0;
  uint16_t section = 0;
};

class ElfFile {
 public:
  static constexpr uint32_t kLoad = 1;
  static constexpr uint32_t kExecInstr = 4;
  static constexpr uint8_t kFunc = 2;

  // Throws std::runtime_error with the reason when the bytes are not a 32-bit
  // little-endian MIPS executable or a table lies outside the file.
  static ElfFile parse(const std::vector<uint8_t>& bytes);
  static ElfFile read(const std::string& path);

  uint32_t entry() const { return entry_; }
  const std::vector<ElfSegment>& segments() const { return segments_; }
  const std::vector<ElfSection>& sections() const { return sections_; }
  const std::vector<ElfSymbol>& symbols() const { return symbols_; }

  std::optional<ElfSymbol> symbol(const std::string& name) const;

 private:
  uint32_t entry_ = 0;
  std::vector<ElfSegment> segments_;
  std::vector<ElfSection> sections_;
  std::vector<ElfSymbol> symbols_;
};

}  // namespace zant::xlate
