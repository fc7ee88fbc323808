#pragma once

// Boot executables for the loader's tests: byte-built ELF files for the
// refusals, and small guest programs assembled and linked by the mipsel cross
// binutils at test time for the loads.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace zant::test {

// An ELF header and program headers written byte by byte; every field can be
// set to a wrong value. Payload bytes follow the program-header table.
struct ByteElf {
  struct Segment {
    uint32_t type = 1;
    uint32_t offset = 0;  // 0: at the segment's payload in `payloads`
    uint32_t vaddr = 0;
    uint32_t filesz = 0;
    uint32_t memsz = 0;
    uint32_t flags = 6;
    std::vector<uint8_t> payload;  // stored after the table when offset is 0
  };

  uint32_t magic = 0x464C457F;
  uint8_t elfClass = 1;
  uint8_t data = 1;
  uint16_t type = 2;
  uint16_t machine = 8;
  uint32_t entry = 0x100008;
  uint32_t phoff = 52;
  uint16_t phentsize = 32;
  std::vector<Segment> segments;
  int32_t phnumOverride = -1;  // >= 0: e_phnum as given
  std::vector<uint8_t> trailing;  // appended after everything

  std::string bytes() const {
    std::vector<uint8_t> out(52, 0);
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(out.data() + at, &v, 2); };
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
    put32(0, magic);
    out[4] = elfClass;
    out[5] = data;
    out[6] = 1;
    put16(16, type);
    put16(18, machine);
    put32(20, 1);
    put32(24, entry);
    put32(28, phoff);
    put16(40, 52);
    put16(42, phentsize);
    put16(44, uint16_t(phnumOverride >= 0 ? phnumOverride : int32_t(segments.size())));
    // The table at phoff, each entry phentsize bytes (the first 32 filled).
    const size_t tableEnd = size_t(phoff) + size_t(phentsize) * segments.size();
    if (!segments.empty() && out.size() < tableEnd) out.resize(tableEnd, 0);
    size_t payloadAt = out.size();
    std::vector<uint32_t> offsets;
    for (const Segment& s : segments) {
      offsets.push_back(s.offset != 0 || s.payload.empty() ? s.offset : uint32_t(payloadAt));
      if (s.offset == 0) payloadAt += s.payload.size();
    }
    for (size_t i = 0; i < segments.size(); ++i) {
      const Segment& s = segments[i];
      const size_t at = size_t(phoff) + i * phentsize;
      if (at + 32 > out.size()) continue;
      put32(at + 0, s.type);
      put32(at + 4, offsets[i]);
      put32(at + 8, s.vaddr);
      put32(at + 12, s.vaddr);
      put32(at + 16, s.filesz);
      put32(at + 20, s.memsz);
      put32(at + 24, s.flags);
      put32(at + 28, 0x1000);
    }
    for (const Segment& s : segments)
      if (s.offset == 0) out.insert(out.end(), s.payload.begin(), s.payload.end());
    out.insert(out.end(), trailing.begin(), trailing.end());
    return std::string(out.begin(), out.end());
  }
};

// Assembles `source` (R5900 assembly) and links it with `script`; the ELF's
// path, or "" with the tools' messages in `error`.
inline std::string buildGuestElf(const TempDir& dir, const std::string& name, const std::string& source,
                                 const std::string& script, std::string& error) {
  const std::string s = dir.file(name + ".s"), o = dir.file(name + ".o"), ld = dir.file(name + ".ld"),
                    elf = dir.file(name + ".elf");
  writeFile(s, source);
  writeFile(ld, script);
  ProcessResult as = runProcess("/usr/bin/mipsel-linux-gnu-as", {"mipsel-linux-gnu-as", "-march=r5900", "-o", o, s});
  if (as.exitCode != 0) {
    error = "as: " + as.err;
    return "";
  }
  ProcessResult link = runProcess("/usr/bin/mipsel-linux-gnu-ld", {"mipsel-linux-gnu-ld", "-T", ld, "-o", elf, o});
  if (link.exitCode != 0) {
    error = "ld: " + link.err;
    return "";
  }
  return elf;
}

// A linker script: one PT_LOAD per segment at its address, holding one
// output section per input pattern, in order (file-backed sections first,
// so that a NOBITS one adds to the memory size only).
struct ScriptSegment {
  uint32_t address;
  const char* flags;                  // "5" (read, execute) or "6" (read, write)
  std::vector<const char*> sections;  // e.g. {"*(.data)", "*(.bss)"}
};

inline std::string linkerScript(const std::vector<ScriptSegment>& segments, const char* entry = "_start") {
  std::string s = std::string("ENTRY(") + entry + ")\nPHDRS {\n";
  for (size_t i = 0; i < segments.size(); ++i)
    s += "  seg" + std::to_string(i) + " PT_LOAD FLAGS(" + segments[i].flags + ");\n";
  s += "}\nSECTIONS {\n";
  for (size_t i = 0; i < segments.size(); ++i) {
    char address[16];
    std::snprintf(address, sizeof address, "0x%x", segments[i].address);
    s += "  . = " + std::string(address) + ";\n";
    for (size_t j = 0; j < segments[i].sections.size(); ++j)
      s += "  .part" + std::to_string(i) + "_" + std::to_string(j) + " : { " + segments[i].sections[j] + " } :seg" +
           std::to_string(i) + "\n";
  }
  s += "  /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.gnu.attributes) *(.comment) }\n}\n";
  return s;
}

}  // namespace zant::test
