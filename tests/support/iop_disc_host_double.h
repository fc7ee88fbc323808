#pragma once

// A recording IOP host whose disc is real: the disc folder (host path 1) and
// the disc image file (host path 2) are plain host paths, and guest paths,
// host files and their opens go through PlainDiscHost over the disc folder,
// so the CD/DVD service reads real files (genisoimage images, sparse images
// of more than 4 GiB, the folder behind the virtual disc) and every open is
// recorded.

#include <string>

#include "tests/support/disc_host_double.h"
#include "tests/support/iop_host_double.h"

namespace zant::test {

class DiscIopHost final : public RecordingIopHost {
 public:
  // files.root is the disc folder.
  PlainDiscHost files;
  std::string discImage;

  std::string hostPath(int32_t kind) override {
    if (kind == 1) return files.root;
    return kind == 2 ? discImage : std::string();
  }
  std::string resolveGuestPath(std::string_view guestPath) override { return files.resolveGuestPath(guestPath); }
  uint64_t openHostFile(std::string_view hostPath) override { return files.openHostFile(hostPath); }
  // Not asked by the disc.
  bool hostFileSize(uint64_t, uint64_t&) override { return false; }
  bool readHostFile(uint64_t file, uint64_t offset, void* destination, uint64_t length,
                    uint64_t& bytesRead) override {
    return files.readHostFile(file, offset, destination, length, bytesRead);
  }
  void closeHostFile(uint64_t file) override { files.closeHostFile(file); }
};

}  // namespace zant::test
