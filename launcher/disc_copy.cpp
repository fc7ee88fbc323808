/*
 * Copies a listed disc, image or folder, into a destination folder, file by file in listing order.
 * Each piece passes through one shared buffer to the optional digest, the output file and then the
 * progress callback, which can stop the copy. The first failure ends everything with one message;
 * files already written stay in place.
 */
#include "launcher/disc_copy.h"

#include <fstream>
#include <memory>
#include <system_error>

#include "launcher/sha1.h"
#include "launcher/text.h"
#include "shell/lang.h"

namespace zant::launcher {
namespace fs = std::filesystem;

namespace {

const char* const kImageNotOpened = "the disc image could not be opened";
const char* const kCannotWrite = "could not write {1}";
const char* const kCannotRead = "could not read {1}";
const char* const kImageReadFailed = "a read failed in {1} (the disc image is cut short?)";
const char* const kFileReadFailed = "a read failed in {1}";
const char* const kWriteFailed = "a write failed for {1} (is the drive full?)";
const char* const kCancelled = "cancelled";

}  // namespace

// Checks each part between slashes, so "/A", "A/" and "A//B" fail through their empty part, and
// "A/../B" through its "..".
bool isPlainDiscName(const std::string& name) {
  if (name.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string component = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// Used while building error messages, so a path that cannot be converted falls back to its native
// bytes instead of throwing.
std::string shownPath(const fs::path& path) {
  try {
    return pathToUtf8(path);
  } catch (const std::system_error&) {
    return path.native();
  }
}

bool copyDiscFiles(const DiscListing& listing, const fs::path& destination, const CopyProgress& progress,
                   std::string& error, DigestMap* digests) {
  std::error_code ec;
  fs::create_directories(destination, ec);  // a failure shows at the first file

  std::ifstream image;
  if (listing.isImage) {
    image.open(listing.path, std::ios::in | std::ios::binary);
    if (!image.is_open()) {
      error = zant::lang::translate(kImageNotOpened);
      return false;
    }
  }

  const std::unique_ptr<char[]> buffer(new char[kCopyPiece]);
  uint64_t copied = 0;
  for (const DiscFile& file : listing.files) {
    // Listings only hold plain names; one that is not would leave the folder.
    fs::path target = destination;
    bool plain = isPlainDiscName(file.name);
    if (plain) {
      try {
        target /= pathFromUtf8(file.name);
      } catch (const std::system_error&) {
        plain = false;
      }
    }
    if (!plain) {
      error = trArgs(kCannotWrite, {shownPath(destination / file.name)});
      return false;
    }
    fs::create_directories(target.parent_path(), ec);
    std::ofstream out(target, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!out.is_open()) {
      error = trArgs(kCannotWrite, {shownPath(target)});
      return false;
    }

    std::ifstream hostFile;
    std::istream* in = &image;
    if (listing.isImage) {
      // One stream serves all files of an image, and seekg does nothing while a failure flag is
      // set. A seek that fails here shows up as a short read below.
      image.clear();
      image.seekg(std::streamoff(file.offset));
    } else {
      hostFile.open(file.hostPath, std::ios::in | std::ios::binary);
      if (!hostFile.is_open()) {
        error = trArgs(kCannotRead, {shownPath(file.hostPath)});
        return false;
      }
      in = &hostFile;
    }

    Sha1 digest;
    uint64_t left = file.size;
    while (left > 0) {
      const uint64_t piece = left < kCopyPiece ? left : kCopyPiece;
      in->read(buffer.get(), std::streamsize(piece));
      // The listing fixed the size, so fewer bytes than asked for are an error even at the end of
      // the file.
      if (uint64_t(in->gcount()) != piece) {
        error = trArgs(listing.isImage ? kImageReadFailed : kFileReadFailed, {file.name});
        return false;
      }
      if (digests) digest.update(buffer.get(), piece);
      out.write(buffer.get(), std::streamsize(piece));
      if (!out) {
        error = trArgs(kWriteFailed, {shownPath(target)});
        return false;
      }
      left -= piece;
      copied += piece;
      // Called after each written piece, with the count running over all files; an empty file is
      // created without a call.
      if (!progress(copied, listing.totalBytes)) {
        error = zant::lang::translate(kCancelled);
        return false;
      }
    }
    // Closing flushes what the stream still buffers, so a full drive may show only here; the check
    // must follow it.
    out.close();
    if (!out) {
      error = trArgs(kWriteFailed, {shownPath(target)});
      return false;
    }
    // Stored only once the file is completely written, so a file that failed has no digest from
    // this run.
    if (digests) (*digests)[file.name] = digest.hex();
  }
  return true;
}

}  // namespace zant::launcher
