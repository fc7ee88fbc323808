/*
 * Builds IOP modules by running a MIPS compiler and linker in a temporary directory and then
 * patching the linked ELF bytes in memory. buildIopModule turns each source into an object, links
 * the objects with the script that fits the requested form and reads the result back. The section
 * reader then serves two users: one collects the symbols, the other rewrites the relocations. A
 * tool that fails, or an image too short for a field being read, ends the build with an exception.
 */
#include "tests/support/irx_fixtures.h"

#include <cstdio>
#include <stdexcept>

#include "platform/bytes.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace zant::test {

namespace {

// ELF section types and one flag bit. The symbol type and the allocated flag are both 2 but belong
// to different header fields.
constexpr uint32_t kSectionRelocations = 9;
constexpr uint32_t kSectionRelocationsWithAddends = 4;
constexpr uint32_t kSectionSymbols = 2;
constexpr uint32_t kFlagAllocated = 2;

// Shared by assembly and C sources. Without abicalls and PIC the code addresses symbols directly
// instead of through a global offset table, and -G0 keeps the compiler from placing small data for
// gp-relative access.
const std::vector<std::string> kAssemblerFlags = {"-march=r3000", "-mabi=32", "-msoft-float", "-mno-abicalls",
                                                  "-fno-pic", "-G0"};

// The first element serves both as the program to start and as its own argv[0]. Both output
// streams go into the exception, because compilers and linkers report on either.
void run(const std::vector<std::string>& argv, const std::string& what) {
  const ProcessResult r = runProcess(argv.at(0), argv);
  if (r.exitCode != 0) throw std::runtime_error(what + " failed:\n" + r.out + r.err);
}

// The dot is part of the answer and the last one counts: "echo.c" gives ".c". A name without a dot
// gives an empty string and so gets no C flags.
std::string extensionOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// The .text.entry input comes first so that it lands at address 0. _gp lies 0x7ff0 above the
// aligned end of .data because gp offsets are signed 16-bit: data ending at 0x1234 aligns to
// 0x1240, _gp becomes 0x9230, and the reach starts at 0x1230. The information section has a
// segment of its own and takes no room in the load segment.
const char* irxScript() {
  return "PHDRS { text PT_LOAD; iopmod 0x70000080; }\n"
         "SECTIONS {\n"
         "  . = 0;\n"
         "  .text : { *(.text.entry) *(.text .text.*) } :text\n"
         "  .rodata : { *(.rodata .rodata.*) } :text\n"
         "  .data : { *(.data .data.*) *(.sdata .sdata.*) } :text\n"
         "  _gp = ALIGN(16) + 0x7ff0;\n"
         "  .bss : { *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON) } :text\n"
         "  .iopmod 0 : { KEEP(*(.iopmod)) } :iopmod\n"
         "  /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.gnu.attributes) *(.comment) *(.mdebug*) *(.note*) }\n"
         "}\n";
}

// A relocatable object with its code first (the module starts at the first
// placed section).
const char* objectScript() {
  // Each output section starts at 0, which is why symbol values in this form are section offsets.
  return "SECTIONS {\n"
         "  .text 0 : { *(.text.entry) *(.text .text.*) }\n"
         "  .rodata 0 : { *(.rodata .rodata.*) }\n"
         "  .data 0 : { *(.data .data.*) *(.sdata .sdata.*) }\n"
         "  .bss 0 : { *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON) }\n"
         "  /DISCARD/ : { *(.MIPS.abiflags) *(.gnu.attributes) *(.comment) *(.mdebug*) *(.note*) }\n"
         "}\n";
}

// An executable at `address` that keeps its register information (gp at
// +20) in a segment of its own, as a default link does.
std::string executableScript(uint32_t address) {
  // Eight hex digits, the longest case, make a line of 18 characters plus the terminator.
  char start[32];
  std::snprintf(start, sizeof start, "  . = 0x%x;\n", address);
  return std::string("PHDRS { text PT_LOAD; reginfo 0x70000000; }\nSECTIONS {\n") + start +
         "  .text : { *(.text .text.*) } :text\n"
         "  .rodata : { *(.rodata .rodata.*) } :text\n"
         "  .data : { *(.data .data.*) *(.sdata .sdata.*) } :text\n"
         "  _gp = ALIGN(16) + 0x7ff0;\n"
         "  .bss : { *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON) } :text\n"
         "  .reginfo : { KEEP(*(.reginfo)) } :text :reginfo\n"
         "  /DISCARD/ : { *(.MIPS.abiflags) *(.gnu.attributes) *(.comment) *(.mdebug*) *(.note*) }\n"
         "}\n";
}

// The range is checked before the read, so a cut-off image throws instead of reading past the
// vector.
uint32_t load32(const std::vector<uint8_t>& image, size_t at) {
  if (at + 4 > image.size()) throw std::runtime_error("built module is truncated");
  return zant::bytes::load32(image.data() + at);
}

uint16_t load16(const std::vector<uint8_t>& image, size_t at) {
  if (at + 2 > image.size()) throw std::runtime_error("built module is truncated");
  return zant::bytes::load16(image.data() + at);
}

// `header` is the file offset of the section header itself, kept so that a patch can find its
// fields again. The initializer in sectionsOf is positional, so the member order must match it;
// `name` comes last here although it is first in the file.
struct Section {
  size_t header;
  uint32_t type, flags, offset, size, link, info, entrySize, name;
};

// The ELF32 header holds the section table's offset at 32, the size of one header at 46 and their
// number at 48. No header is skipped, not even the null one, because link and info fields are used
// as indexes into this vector.
std::vector<Section> sectionsOf(const std::vector<uint8_t>& image) {
  const uint32_t offset = load32(image, 32);
  const uint16_t size = load16(image, 46), count = load16(image, 48);
  std::vector<Section> sections;
  for (uint32_t i = 0; i < count; ++i) {
    // With a table at 0x1000 and 40-byte headers, section 3 has its header at 0x1078.
    const size_t h = offset + size_t{i} * size;
    sections.push_back({h, load32(image, h + 4), load32(image, h + 8), load32(image, h + 16), load32(image, h + 20),
                        load32(image, h + 24), load32(image, h + 28), load32(image, h + 36), load32(image, h)});
  }
  return sections;
}

// Relocations as IRX tools write them (see the header).
void writeRelocationsAsIrxTools(std::vector<uint8_t>& image, bool symbolZero) {
  // These are copies of the headers, so clearing a type in the image does not disturb the loop.
  const std::vector<Section> sections = sectionsOf(image);
  for (const Section& s : sections) {
    if (s.type != kSectionRelocations && s.type != kSectionRelocationsWithAddends) continue;
    // For a relocation section, info is the number of the section whose words it patches. A number
    // outside the table is handled like an unallocated target.
    if (s.info >= sections.size() || (sections[s.info].flags & kFlagAllocated) == 0) {
      zant::bytes::store32(image.data() + s.header + 4, 0);  // no longer a relocation section
      continue;
    }
    // A relocatable object keeps its symbol numbers, since its words do not yet hold final symbol
    // values.
    if (!symbolZero) continue;
    // A header without an entry size falls back to the standard one: 8 bytes for offset and info,
    // 12 with an addend.
    const uint32_t entry = s.entrySize ? s.entrySize : (s.type == kSectionRelocations ? 8 : 12);
    for (uint64_t at = 0; at + entry <= s.size; at += entry) {
      const size_t info = s.offset + at + 4;
      // The low byte of info is the relocation type and the upper 24 bits are the symbol number,
      // so 0x00000504 (symbol 5, type 4) becomes 0x00000004.
      zant::bytes::store32(image.data() + info, load32(image, info) & 0xFF);
    }
  }
}

// Walks each symbol table and takes the names from the string table its link field points to. When
// a name occurs twice, the later entry wins.
std::map<std::string, uint32_t> symbolsOf(const std::vector<uint8_t>& image) {
  std::map<std::string, uint32_t> symbols;
  const std::vector<Section> sections = sectionsOf(image);
  for (const Section& s : sections) {
    if (s.type != kSectionSymbols || s.link >= sections.size() || s.entrySize < 16) continue;
    const Section& names = sections[s.link];
    for (uint64_t at = 0; at + 16 <= s.size; at += 16) {
      const uint32_t name = load32(image, s.offset + at);
      // Offset 0 is the empty name, which sections and the null symbol use.
      if (name == 0 || name >= names.size) continue;
      const char* text = reinterpret_cast<const char*>(image.data() + names.offset + name);
      // strnlen stops at the end of the string table even if the last name lacks its terminator.
      // The symbol's value is the word at +4.
      symbols[std::string(text, strnlen(text, names.size - name))] = load32(image, s.offset + at + 4);
    }
  }
  return symbols;
}

}  // namespace

// The layout is fixed by position: entry at 4, gp at 8, version at 24 and the name at 26. The
// section has no flags, so it is unallocated, and `.previous` returns the assembler to the section
// it was in.
std::string iopModuleInfo(const std::string& name, const std::string& entrySymbol, bool withGp) {
  return "        .section .iopmod,\"\"\n"
         "        .word 0xFFFFFFFF\n"
         "        .word " + entrySymbol + "\n"
         "        .word " + (withGp ? std::string("_gp") : std::string("0")) + "\n"
         "        .word 0, 0, 0\n"
         "        .half 0x0101\n"
         "        .asciz \"" + name + "\"\n"
         "        .previous\n";
}

// The sources are copied into the build directory under these names, so their includes are found
// through the fixture directory passed with -I.
BuiltIopModule buildEchoModule() {
  const std::string dir = ZANT_IOP_FIXTURE_DIR "/irx/";
  return buildIopModule({{"echo.c", readFile(dir + "echo.c")},
                         {"echo_imports.S", readFile(dir + "echo_imports.S")},
                         {"echo_info.s", iopModuleInfo("echo")}});
}

BuiltIopModule buildCallerModule() {
  const std::string dir = ZANT_IOP_FIXTURE_DIR "/irx/";
  return buildIopModule({{"caller.c", readFile(dir + "caller.c")},
                         {"caller_imports.S", readFile(dir + "caller_imports.S")},
                         {"caller_info.s", iopModuleInfo("caller")}});
}

BuiltIopModule buildIopModule(const std::vector<IopModuleSource>& sources, const IopModuleBuild& build) {
  TempDir dir;
  std::vector<std::string> objects;
  for (const IopModuleSource& source : sources) {
    const std::string path = dir.file(source.name);
    writeFile(path, source.text);
    std::vector<std::string> argv{ZANT_MIPS_CC};
    argv.insert(argv.end(), kAssemblerFlags.begin(), kAssemblerFlags.end());
    if (extensionOf(source.name) == ".c") {
      // The output links against no C library, so GCC must not turn plain loops into calls of
      // memcpy or memset, which the pattern flag prevents.
      for (const char* flag : {"-ffreestanding", "-nostdlib", "-fno-tree-loop-distribute-patterns", "-O2",
                               "-fno-strict-aliasing", "-Wall", "-Wextra", "-Werror"})
        argv.emplace_back(flag);
    }
    // The suffix is added to the full name, so echo.c and echo.s give the separate objects
    // echo.c.o and echo.s.o.
    const std::string object = path + ".o";
    argv.insert(argv.end(), {"-I" ZANT_IOP_FIXTURE_DIR, "-c", path, "-o", object});
    run(argv, "compiling " + source.name);
    objects.push_back(object);
  }

  const std::string elf = dir.file("module.elf");
  switch (build.form) {
    // -q keeps the relocations in the linked file, which the rewriting below needs; -n turns off
    // page alignment of the sections.
    case IopModuleForm::Irx: {
      const std::string script = dir.file("irx.ld");
      writeFile(script, irxScript());
      std::vector<std::string> argv{ZANT_MIPS_LD, "-n", "-q", "--build-id=none", "-T", script, "-o", elf};
      argv.insert(argv.end(), objects.begin(), objects.end());
      run(argv, "linking the IRX");
      break;
    }
    case IopModuleForm::Relocatable: {
      const std::string script = dir.file("object.ld");
      writeFile(script, objectScript());
      std::vector<std::string> argv{ZANT_MIPS_LD, "-r", "-T", script, "-o", elf};
      argv.insert(argv.end(), objects.begin(), objects.end());
      run(argv, "combining the object");
      break;
    }
    case IopModuleForm::Executable: {
      const std::string script = dir.file("exec.ld");
      writeFile(script, executableScript(build.address));
      std::vector<std::string> argv{ZANT_MIPS_LD, "-n", "--build-id=none", "-e", "_start", "-T", script, "-o", elf};
      argv.insert(argv.end(), objects.begin(), objects.end());
      run(argv, "linking the executable");
      break;
    }
  }

  BuiltIopModule built;
  const std::string bytes = readFile(elf);
  built.image.assign(bytes.begin(), bytes.end());
  built.symbols = symbolsOf(built.image);
  // An executable is linked without -q and has no relocations to rewrite. Only an IRX has its
  // symbol numbers cleared.
  if (build.form != IopModuleForm::Executable)
    writeRelocationsAsIrxTools(built.image, build.form == IopModuleForm::Irx);
  if (build.form == IopModuleForm::Irx) zant::bytes::store<uint16_t>(built.image.data() + kElfTypeOffset, 0xFF80);
  return built;
}

}  // namespace zant::test
