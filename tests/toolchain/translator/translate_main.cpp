// zant_mips_translate: translates the code of a 32-bit little-endian MIPS ELF
// into C++ guest functions for the runtime (see tests/toolchain/README.md).

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/toolchain/translator/elf_file.h"
#include "tests/toolchain/translator/emitter.h"

namespace {

void usage() {
  std::fputs(
      "usage: zant_mips_translate [--namespace NAME] [--count-instructions] [--static-init] "
      "--output FOLDER INPUT.elf\n",
      stderr);
}

// Returns false if opening, writing or renaming fails; the target path is touched only by the
// final rename.
bool writeText(const std::filesystem::path& path, const std::string& text) {
  // Written beside and renamed, so a failed run leaves no half file behind.
  const std::filesystem::path partial = path.string() + ".partial";
  {
    // The inner block closes the stream before the rename, which some systems refuse for an open
    // file. Binary mode keeps the line ends as generated.
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    // Flushing here brings out a late write error, such as a full disk, while the rename can still
    // be skipped.
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(partial, path, ec);
  return !ec;
}

// Accepts a single ASCII identifier. A nested name such as a::b is refused because of its colons.
bool validNamespace(const std::string& ns) {
  if (ns.empty() || (ns[0] >= '0' && ns[0] <= '9')) return false;
  for (char c : ns)
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  zant::xlate::TranslateOptions options;
  std::string output, input;
  // An option missing its value fails the i + 1 < argc test and, like a second input file, ends in
  // the usage branch with exit code 2.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--output" && i + 1 < argc) {
      output = argv[++i];
    } else if (arg == "--namespace" && i + 1 < argc) {
      options.ns = argv[++i];
    } else if (arg == "--count-instructions") {
      options.countInstructions = true;
    } else if (arg == "--static-init") {
      options.staticInit = true;
    } else if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    } else if (!arg.empty() && arg[0] != '-' && input.empty()) {
      input = arg;
    } else {
      usage();
      return 2;
    }
  }
  if (input.empty() || output.empty()) {
    usage();
    return 2;
  }
  if (!validNamespace(options.ns)) {
    std::fprintf(stderr, "zant_mips_translate: not a C++ identifier: %s\n", options.ns.c_str());
    return 2;
  }
  // Exit code 1 marks a failure while reading, translating or writing; 2 is kept for a wrong
  // command line.
  try {
    const zant::xlate::ElfFile elf = zant::xlate::ElfFile::read(input);
    const zant::xlate::Translation t = zant::xlate::translate(elf, options);
    // Comes after translate(), so an input that cannot be translated does not even create the
    // folder.
    std::filesystem::create_directories(output);
    const std::filesystem::path folder(output);
    if (!writeText(folder / "guest_code.h", t.header) || !writeText(folder / "guest_code.cpp", t.source)) {
      std::fprintf(stderr, "zant_mips_translate: cannot write into %s\n", output.c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zant_mips_translate: %s: %s\n", input.c_str(), e.what());
    return 1;
  }
  return 0;
}
