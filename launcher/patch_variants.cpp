/*
 * Recognises patches for the variants a game lists and applies one to a disc image, keeping only
 * the files the variant needs. A patch file is matched against the game's table first, and
 * needsPatch and checkPatchSource then judge whether it is wanted and fits the source added.
 * applyVariantPatch streams the decoder's output into VariantFiles, which finds the files in the
 * image as it arrives, writes and hashes them, and settles in finish whether the result is right.
 */
#include "launcher/patch_variants.h"

#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

#include "launcher/disc_copy.h"
#include "launcher/sha1.h"
#include "launcher/text.h"
#include "launcher/vcdiff_file.h"
#include "runtime/game_info.h"
#include "shell/lang.h"

namespace zant::launcher {
namespace fs = std::filesystem;

namespace {

// The numbers follow the order of the arguments at the trArgs call: {1} is the game's title here
// and {2} the list of patch files it takes.
const char* const kUnknownPatch = "this is a patch, but not one {1} knows: it takes {2}";
const char* const kNoPatches = "this is a patch, and {1} takes none";
const char* const kMadeForVariant =
    "This port is made for {1}: add its patch, {2}, or the image it makes in the place of the disc.";
const char* const kAlreadyVariant = "the disc added is {1} already: the patch is not needed";
const char* const kNotAFolder =
    "the patch is applied to the {1} disc's image, the .iso it was made for, not to a folder: add the .iso";
const char* const kOtherImage =
    "the patch applies to the Redump image of the {1} disc ({2} bytes, MD5 {3}), and this image is another copy of "
    "it ({4} bytes): use one that is that image";
const char* const kImageNotOpened = "the disc image could not be opened";
const char* const kNotDiscImageBecause = "what the patch makes is not a disc image: {1}";
const char* const kNotDiscImage = "what the patch makes is not a disc image";
const char* const kFoldersTooFar =
    "what the patch makes has its folders where the setup does not look for them: apply the patch with xdelta3 and "
    "add the image it makes";
const char* const kNotVariant = "what the patch makes is not {1}: its {2} is not there, or not at its size";
const char* const kCannotWrite = "could not write {1}";
const char* const kNoBoot = "what the patch makes has no {1}";
const char* const kOutOfOrder = "the patch's result came out of order";
const char* const kWriteFailed = "a write failed for {1} (is the drive full?)";
const char* const kWrongFile =
    "the patch made a {1} that is not {2}'s (SHA-1 {3}): the patch or the image it was applied to is not the one it "
    "is to be";

// Table fields may be null. Through this, a test such as !*text(x) covers null and empty alike,
// and a std::string is never built from a null pointer.
const char* text(const char* s) { return s ? s : ""; }

// A negative index stands for no variant and gives null, as does one past the end. The pointer
// goes into the game's own table.
const GameVariant* variantAt(int index) {
  const GameInfo& game = discGame();
  if (index < 0 || size_t(index) >= game.variants.size()) return nullptr;
  return &game.variants[size_t(index)];
}

// Callers pass the largest 64-bit value as the fallback, so a file whose size cannot be read
// matches no size in the table.
uint64_t fileSizeOr(const fs::path& path, uint64_t fallback) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  return ec ? fallback : uint64_t(size);
}

// One wanted file of the patched image.
struct VariantFile {
  std::string name;
  fs::path path;  // empty for the boot program, which is only checked
  uint64_t offset = 0;
  uint64_t size = 0;
  // Bytes taken so far; offset + written is the next image byte this file waits for.
  uint64_t written = 0;
  // When empty, finish checks only the length.
  std::string expectedSha1;
  Sha1 sha1;
  std::unique_ptr<std::ofstream> out;
};

// The patched image as it streams out of the decoder: its start is held until
// its folders can be read, then only the variant's files are kept.
class VariantFiles : public vcdiff::Target {
 public:
  // variant must not be null: plan and finish read it without a check.
  VariantFiles(fs::path folder, const GameVariant* variant) : folder_(std::move(folder)), variant_(variant) {}
  ~VariantFiles() override = default;

  // Until the folders can be read, each call adds to head_ and tries readIso again from the start.
  // Once that works, plan opens the files and the whole head is replayed from offset 0; later
  // calls go straight to writeRange at the running offset.
  bool write(const uint8_t* data, uint64_t length, std::string* error) override {
    if (recognised_) {
      if (!writeRange(data, length, received_, *error)) return false;
      received_ += length;
      return true;
    }
    head_.insert(head_.end(), data, data + length);
    received_ += length;

    bool needMore = false;
    // Serves only bytes already received and notes when more were asked for. With 65536 bytes
    // held, 2048 bytes at offset 65536 set needMore. Comparing against the remainder avoids adding
    // offset and count, which could overflow.
    const ImageReader reader = [this, &needMore](uint64_t offset, void* buffer, uint64_t count) {
      if (offset <= head_.size() && count <= head_.size() - offset) {
        if (count) std::memcpy(buffer, head_.data() + offset, size_t(count));
        return true;
      }
      needMore = true;
      return false;
    };
    std::vector<DiscFile> listing;
    std::string reason;
    if (readIso(reader, listing, reason)) {
      if (!plan(listing, *error)) return false;
      return writeRange(head_.data(), head_.size(), 0, *error);
    }
    // The parse failed though each byte it asked for was there, so more data would not help and
    // the error is final.
    if (!needMore) {
      *error = trArgs(kNotDiscImageBecause, {reason});
      return false;
    }
    // Bounds the memory spent waiting for the folders. It is tested after the parse, so a head
    // that passes the limit but can now be read is still accepted.
    if (head_.size() > kMaxPatchedHead) {
      *error = zant::lang::translate(kFoldersTooFar);
      return false;
    }
    return true;
  }

  // The decoder may copy from output it made earlier. A request is met only when it lies wholly in
  // the head or wholly in the written part of one file; the rest of the image is not kept, and
  // asking for it fails. For a file at 1000 with 500 bytes written, 300 bytes at 1200 can be read
  // and 301 cannot.
  bool read(uint64_t offset, uint8_t* dest, uint64_t length) override {
    if (offset <= head_.size() && length <= head_.size() - offset) {
      if (length) std::memcpy(dest, head_.data() + offset, size_t(length));
      return true;
    }
    for (VariantFile& f : files_) {
      // The order of the tests matters: each subtraction is reached only when the test before it
      // has shown that it cannot go below zero.
      if (!f.out || offset < f.offset || offset - f.offset > f.written || length > f.written - (offset - f.offset))
        continue;
      // The file is read through a second stream, which sees only what has left the first one's
      // buffer.
      f.out->flush();
      std::ifstream in(f.path, std::ios::in | std::ios::binary);
      if (!in.is_open()) return false;
      in.seekg(std::streamoff(offset - f.offset));
      in.read(reinterpret_cast<char*>(dest), std::streamsize(length));
      return uint64_t(in.gcount()) == length;
    }
    return false;
  }

  // Must follow the last write. Closing comes first, because buffered bytes can still fail to
  // reach the drive, and only then are length and SHA-1 compared. The digest comparison is exact,
  // so the table has to spell it as hex() does.
  bool finish(std::string& error) {
    if (!recognised_) {
      error = zant::lang::translate(kNotDiscImage);
      return false;
    }
    const char* label = zant::lang::translate(text(variant_->label));
    for (VariantFile& f : files_) {
      if (f.out) {
        f.out->close();
        if (f.out->fail()) {
          error = trArgs(kWriteFailed, {shownPath(f.path)});
          return false;
        }
      }
      const std::string digest = f.sha1.hex();
      if (f.written != f.size || (!f.expectedSha1.empty() && digest != f.expectedSha1)) {
        error = trArgs(kWrongFile, {f.name, label, digest});
        return false;
      }
    }
    return true;
  }

 private:
  // Finds the variant's files in the image's listing by name and size, opens an output for each,
  // and adds the boot program as an entry without one. A file missing or of another size means the
  // patch made something other than the variant.
  bool plan(const std::vector<DiscFile>& listing, std::string& error) {
    recognised_ = true;
    const GameInfo& game = discGame();
    for (const GameFile& gf : variant_->files) {
      const DiscFile* found = findDiscFile(listing, text(gf.name));
      if (!found || found->size != gf.size) {
        error = trArgs(kNotVariant, {zant::lang::translate(text(variant_->label)), text(gf.name)});
        return false;
      }
      fs::path path = folder_;
      // The name comes from the image and becomes a path below folder_, so only a plain one is
      // accepted. A name the platform cannot convert is refused in the same way instead of
      // throwing.
      bool plain = isPlainDiscName(found->name);
      if (plain) {
        try {
          path /= pathFromUtf8(found->name);
        } catch (const std::system_error&) {
          plain = false;
        }
      }
      if (!plain) {
        error = trArgs(kCannotWrite, {shownPath(folder_ / found->name)});
        return false;
      }
      // The result is not looked at: if the folder could not be made, opening the file fails and
      // reports it.
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      auto out = std::make_unique<std::ofstream>(path, std::ios::out | std::ios::binary | std::ios::trunc);
      if (!out->is_open()) {
        error = trArgs(kCannotWrite, {shownPath(path)});
        return false;
      }
      VariantFile file;
      file.name = found->name;
      file.path = path;
      file.offset = found->offset;
      file.size = found->size;
      file.expectedSha1 = text(gf.sha1);
      file.out = std::move(out);
      files_.push_back(std::move(file));
    }
    const DiscFile* boot = findDiscFile(listing, text(game.bootElf));
    if (!boot) {
      error = trArgs(kNoBoot, {text(game.bootElf)});
      return false;
    }
    VariantFile file;
    file.name = boot->name;
    file.offset = boot->offset;
    file.size = boot->size;
    // The variant's own digest comes first; without one, the boot program has to match the game's.
    file.expectedSha1 = *text(variant_->bootElfSha1) ? variant_->bootElfSha1 : text(game.bootElfSha1);
    files_.push_back(std::move(file));
    return true;
  }

  // Gives each file the part of this range it still waits for. For a file at 1000, 500 long with
  // 200 written, a range of 1000 bytes from 1100 yields 1200 to 1500: 300 bytes, starting 100 into
  // the buffer. A finished file, or one the range does not touch, is skipped.
  bool writeRange(const uint8_t* bytes, uint64_t length, uint64_t base, std::string& error) {
    for (VariantFile& f : files_) {
      const uint64_t next = f.offset + f.written;
      const uint64_t from = base > next ? base : next;
      const uint64_t fileEnd = f.offset + f.size, rangeEnd = base + length;
      const uint64_t to = fileEnd < rangeEnd ? fileEnd : rangeEnd;
      if (from >= to) continue;
      // The range starts past the next byte wanted, so a piece is missing. Hash and file are both
      // filled strictly in order and cannot take it later.
      if (from != next) {
        error = zant::lang::translate(kOutOfOrder);
        return false;
      }
      const uint8_t* p = bytes + (from - base);
      const uint64_t n = to - from;
      f.sha1.update(p, n);
      if (f.out) {
        f.out->write(reinterpret_cast<const char*>(p), std::streamsize(n));
        if (!*f.out) {
          error = trArgs(kWriteFailed, {shownPath(f.path)});
          return false;
        }
      }
      f.written += n;
    }
    return true;
  }

  fs::path folder_;
  const GameVariant* variant_;
  // Kept after the folders are read, because read() still serves the start of the image from it.
  std::vector<uint8_t> head_;
  bool recognised_ = false;
  // Also the image offset of the next write.
  uint64_t received_ = 0;
  std::vector<VariantFile> files_;
};

}  // namespace

// A match needs both the exact file size and the SHA-1 of the first kPatchHeadBytes, so a large
// patch is not read whole. patch is reset first and stays so on failure; the patch files passed
// over are collected to tell the user which ones are taken.
bool recognisePatch(const fs::path& path, Patch& patch, std::string& error) {
  patch = Patch{};
  vcdiff::Header header;
  if (!vcdiff::readPatchHeader(path, header, error)) return false;

  const uint64_t size = fileSizeOr(path, ~uint64_t(0));
  Sha1 sha;
  {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    std::vector<char> head(kPatchHeadBytes);
    in.read(head.data(), std::streamsize(head.size()));
    // A file shorter than the buffer is hashed over the bytes it has.
    sha.update(head.data(), uint64_t(in.gcount() > 0 ? in.gcount() : 0));
  }
  const std::string digest = sha.hex();

  const GameInfo& game = discGame();
  std::string names;
  for (size_t i = 0; i < game.variants.size(); ++i) {
    const GameVariant& v = game.variants[i];
    if (!*text(v.patchFile)) continue;
    if (size == v.patchSize && digest == text(v.patchSha1)) {
      patch = Patch{path, int(i)};
      return true;
    }
    if (!names.empty()) names += ", ";
    names += v.patchFile;
  }
  const char* title = zant::lang::translate(text(game.title));
  error = names.empty() ? trArgs(kNoPatches, {title}) : trArgs(kUnknownPatch, {title, names});
  return false;
}

// VCDIFF files begin with the letters V, C and D with the high bit set. The fourth byte must exist
// but may hold any value. Testing for a regular file first keeps folders and devices from being
// opened.
bool looksLikeVcdiff(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec)) || ec) return false;
  std::ifstream in(path, std::ios::in | std::ios::binary);
  unsigned char magic[4];
  in.read(reinterpret_cast<char*>(magic), 4);
  return in.gcount() == 4 && magic[0] == 0xD6 && magic[1] == 0xC3 && magic[2] == 0xC4;
}

// Looks through the image's folder once for each variant, so the order of the variants goes before
// that of the folder. The size test spares reading and hashing files that cannot match.
bool findPatchBeside(const fs::path& image, Patch& patch) {
  fs::path folder = image.parent_path();
  // An image given by its bare name has no parent path; its folder is then the current one.
  if (folder.empty()) folder = ".";
  const GameInfo& game = discGame();
  for (const GameVariant& v : game.variants) {
    if (!*text(v.patchFile)) continue;
    std::error_code ec;
    for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code entryError;
      if (!it->is_regular_file(entryError) || entryError) continue;
      const uintmax_t size = it->file_size(entryError);
      if (entryError || size != v.patchSize) continue;
      std::string reason;
      if (recognisePatch(it->path(), patch, reason)) return true;
    }
  }
  patch = Patch{};
  return false;
}

// True only when the plain release is not accepted, no patch is chosen, and the source has files
// but is not a variant already. The message is optional, and it is left as it was when no variant
// has a patch file to name.
bool needsPatch(const Source& source, const Patch& patch, std::string* message) {
  const GameInfo& game = discGame();
  if (game.plainReleaseAccepted || patch.variant >= 0 || source.fileCount == 0 || source.variant >= 0) return false;
  if (message) {
    // A variant with a boot program digest of its own is preferred. Only when there is none does
    // the second loop take the first one with a patch file.
    int named = -1;
    for (size_t i = 0; i < game.variants.size(); ++i) {
      const GameVariant& v = game.variants[i];
      if (*text(v.bootElfSha1) && *text(v.patchFile)) named = int(i);
    }
    for (size_t i = 0; named < 0 && i < game.variants.size(); ++i)
      if (*text(game.variants[i].patchFile)) named = int(i);
    if (named >= 0)
      *message = trArgs(kMadeForVariant, {variantLabel(named), text(game.variants[size_t(named)].patchFile)});
  }
  return true;
}

// An invalid variant returns false without touching message, so callers should not rely on a text
// in that case. A source that is already a variant is reported before the folder test, whichever
// form it has.
bool checkPatchSource(const Source& source, const Patch& patch, std::string& message) {
  const GameVariant* variant = variantAt(patch.variant);
  if (!variant) return false;
  const GameInfo& game = discGame();
  if (source.variant >= 0) {
    message = trArgs(kAlreadyVariant, {variantLabel(source.variant)});
    return false;
  }
  if (!source.isImage) {
    message = trArgs(kNotAFolder, {text(game.region)});
    return false;
  }
  const uint64_t size = fileSizeOr(source.path, ~uint64_t(0));
  // A size of 0 in the table accepts any image. Only the size is compared; the MD5 is there for
  // the user to read in the message.
  if (variant->sourceSize == 0 || variant->sourceSize == size) return true;
  message = trArgs(kOtherImage,
                   {text(game.region), decimalText(variant->sourceSize), text(variant->sourceMd5), decimalText(size)});
  return false;
}

// Sums the sizes in the variant's file list; an unknown variant gives 0.
uint64_t variantBytes(int variant) {
  const GameVariant* v = variantAt(variant);
  if (!v) return 0;
  uint64_t total = 0;
  for (const GameFile& f : v->files) total += f.size;
  return total;
}

// Any index without a variant, such as -1, is named by the game's region instead.
std::string variantLabel(int variant) {
  if (const GameVariant* v = variantAt(variant)) return trArgs("the {1}", {zant::lang::translate(text(v->label))});
  return trArgs("the {1} release", {text(discGame().region)});
}

// finish must run after a successful apply, as it alone closes the files and checks them. Files
// already created stay in folder when a later step fails. An unknown variant and an image that
// does not open give the same message.
bool applyVariantPatch(const fs::path& image, const Patch& patch, const fs::path& folder,
                       const vcdiff::ProgressFn& progress, std::string& error) {
  const GameVariant* variant = variantAt(patch.variant);
  vcdiff::FileSource source;
  if (!variant || !source.open(image)) {
    error = zant::lang::translate(kImageNotOpened);
    return false;
  }
  VariantFiles files(folder, variant);
  if (!vcdiff::apply(patch.path, source, files, progress, error)) return false;
  return files.finish(error);
}

// Only the wanted name is turned to upper case, so the listing's names have to be upper case
// already. The pointer goes into files and holds until that vector changes.
const DiscFile* findDiscFile(const std::vector<DiscFile>& files, const std::string& name) {
  const std::string wanted = toUpperAscii(name);
  for (const DiscFile& f : files)
    if (f.name == wanted) return &f;
  return nullptr;
}

std::string decimalText(uint64_t value) { return std::to_string(value); }

}  // namespace zant::launcher
