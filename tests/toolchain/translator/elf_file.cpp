/*
 * Decodes an ELF image held in memory into segments, sections and symbols, throwing
 * std::runtime_error when a check fails. The file header leads to the program headers and then to
 * the section headers. Section headers are all read before any is interpreted, because names and
 * symbol strings are found through other sections' headers. Field reads and copies go through a
 * bounds-checked view, and the result owns its data, so the input may be discarded afterwards.
 */
#include "tests/toolchain/translator/elf_file.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zant::xlate {
namespace {

class Bytes {
 public:
  explicit Bytes(const std::vector<uint8_t>& b) : b_(b) {}
  void need(uint64_t offset, uint64_t size, const char* what) const {
    // Written without offset + size, which could overflow. In a 100-byte file, offset 96 with size
    // 8 fails because only 4 bytes remain.
    if (offset > b_.size() || size > b_.size() - offset)
      throw std::runtime_error(std::string("ELF ") + what + " lies outside the file");
  }
  uint8_t u8(uint64_t o) const { need(o, 1, "field"); return b_[o]; }
  // Built byte by byte, so the host's byte order does not matter: 08 00 reads as 8.
  uint16_t u16(uint64_t o) const { need(o, 2, "field"); return uint16_t(b_[o] | b_[o + 1] << 8); }
  uint32_t u32(uint64_t o) const {
    need(o, 4, "field");
    // Each byte is widened before its shift; a plain int shifted by 24 could reach the sign bit.
    return uint32_t(b_[o]) | uint32_t(b_[o + 1]) << 8 | uint32_t(b_[o + 2]) << 16 | uint32_t(b_[o + 3]) << 24;
  }
  std::vector<uint8_t> slice(uint64_t o, uint64_t n, const char* what) const {
    need(o, n, what);
    return std::vector<uint8_t>(b_.begin() + long(o), b_.begin() + long(o + n));
  }
  // An index past the table gives an empty string, which also covers a table of size zero. strnlen
  // stops at the table's end when the terminator is absent.
  std::string cstr(uint64_t tableOffset, uint64_t tableSize, uint32_t index) const {
    if (index >= tableSize) return {};
    need(tableOffset, tableSize, "string table");
    const char* s = reinterpret_cast<const char*>(b_.data() + tableOffset + index);
    return std::string(s, strnlen(s, size_t(tableSize - index)));
  }

 private:
  // Only a reference, so the vector must outlive this object.
  const std::vector<uint8_t>& b_;
};

}  // namespace

ElfFile ElfFile::parse(const std::vector<uint8_t>& bytes) {
  Bytes b(bytes);
  // 52 bytes is the full 32-bit header, so the header reads below stay in range. The literal is
  // split because \x7f would otherwise take in the E as another hex digit.
  if (bytes.size() < 52 || std::memcmp(bytes.data(), "\x7f" "ELF", 4) != 0)
    throw std::runtime_error("not an ELF file");
  if (bytes[4] != 1) throw std::runtime_error("not a 32-bit ELF file");
  if (bytes[5] != 1) throw std::runtime_error("not a little-endian ELF file");
  if (b.u16(18) != 8) throw std::runtime_error("not a MIPS ELF file");

  ElfFile elf;
  elf.entry_ = b.u32(24);
  const uint32_t phoff = b.u32(28), shoff = b.u32(32);
  const uint16_t phentsize = b.u16(42), phnum = b.u16(44);
  const uint16_t shentsize = b.u16(46), shnum = b.u16(48), shstrndx = b.u16(50);

  if (phnum) {
    if (phentsize < 32) throw std::runtime_error("ELF program header too small");
    b.need(phoff, uint64_t(phnum) * phentsize, "program header table");
  }
  for (uint32_t i = 0; i < phnum; ++i) {
    // Computed in 64 bits so that a large offset cannot wrap. The stride comes from the file,
    // which allows entries larger than the fields read here.
    const uint64_t p = phoff + uint64_t(i) * phentsize;
    ElfSegment s;
    s.type = b.u32(p);
    const uint32_t offset = b.u32(p + 4);
    s.vaddr = b.u32(p + 8);
    const uint32_t fileSize = b.u32(p + 16);
    s.memSize = b.u32(p + 20);
    s.flags = b.u32(p + 24);
    // Only loadable segments get bytes; others keep just their header values. With memSize 0x300
    // and 0x200 bytes in the file, the remaining 0x100 are not stored, so a user has to supply
    // them as zeros.
    if (s.type == kLoad) {
      if (fileSize > s.memSize) throw std::runtime_error("ELF segment larger in the file than in memory");
      s.bytes = b.slice(offset, fileSize, "segment");
    }
    elf.segments_.push_back(std::move(s));
  }

  if (shnum) {
    if (shentsize < 40) throw std::runtime_error("ELF section header too small");
    b.need(shoff, uint64_t(shnum) * shentsize, "section header table");
  }
  // Keeps the offset, link and entry size, which ElfSection does not carry but the symbol pass
  // needs.
  struct Raw {
    uint32_t name, type, flags, addr, offset, size, link, entsize;
  };
  std::vector<Raw> raw;
  for (uint32_t i = 0; i < shnum; ++i) {
    const uint64_t h = shoff + uint64_t(i) * shentsize;
    raw.push_back({b.u32(h), b.u32(h + 4), b.u32(h + 8), b.u32(h + 12), b.u32(h + 16), b.u32(h + 20),
                   b.u32(h + 24), b.u32(h + 36)});
  }
  uint64_t namesOffset = 0, namesSize = 0;
  // An index out of range is not an error; section names are then empty.
  if (shstrndx < raw.size()) {
    namesOffset = raw[shstrndx].offset;
    namesSize = raw[shstrndx].size;
  }
  for (const Raw& r : raw) {
    ElfSection s;
    s.name = b.cstr(namesOffset, namesSize, r.name);
    s.type = r.type;
    s.flags = r.flags;
    s.addr = r.addr;
    s.size = r.size;
    // A NOBITS section states a size but occupies no file space, so slicing it could wrongly fail
    // the bounds check.
    if (r.type != 8 /* NOBITS */ && r.type != 0) s.bytes = b.slice(r.offset, r.size, "section");
    elf.sections_.push_back(std::move(s));
  }
  for (const Raw& r : raw) {
    if (r.type != 2 /* SYMTAB */) continue;
    if (r.link >= raw.size()) throw std::runtime_error("ELF symbol table without a string table");
    const Raw& strings = raw[r.link];
    // A zero entry size is taken as 16, the standard one; it would otherwise keep the loop below
    // from advancing.
    const uint32_t entsize = r.entsize ? r.entsize : 16;
    if (entsize < 16) throw std::runtime_error("ELF symbol entry too small");
    b.need(r.offset, r.size, "symbol table");
    // A partial entry at the end is ignored: 40 bytes of 16-byte entries give two symbols.
    for (uint64_t o = r.offset; o + entsize <= uint64_t(r.offset) + r.size; o += entsize) {
      ElfSymbol sym;
      sym.name = b.cstr(strings.offset, strings.size, b.u32(o));
      sym.value = b.u32(o + 4);
      sym.size = b.u32(o + 8);
      // Two fields share this byte: 0x12 splits into type 2, a function, and binding 1, global.
      const uint8_t info = b.u8(o + 12);
      sym.type = info & 0xF;
      sym.binding = info >> 4;
      sym.section = b.u16(o + 14);
      elf.symbols_.push_back(std::move(sym));
    }
  }
  return elf;
}

ElfFile ElfFile::read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse(bytes);
}

// Returns a copy of the first match in file order, so a later symbol with the same name is not
// seen.
std::optional<ElfSymbol> ElfFile::symbol(const std::string& name) const {
  for (const ElfSymbol& s : symbols_)
    if (s.name == name) return s;
  return std::nullopt;
}

}  // namespace zant::xlate
