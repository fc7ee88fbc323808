#pragma once

// The CD/DVD service of the IOP: the "cdvdman" library answered natively for
// IRX modules. It reads 2,048-byte sectors into IOP memory from the disc
// image file when the host names one, and otherwise from the virtual disc
// laid out from the installed disc folder; it finds files by path, reports a
// ready disc and signals completion through the disc event flag and a
// registered callback. One per emulation core; game thread only.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "iop/iop_kernel.h"
#include "iop/iop_memory.h"
#include "iop/iop_services.h"
#include "iop/iop_subsystem.h"
#include "iop/virtual_disc.h"

namespace zant::iop::detail {

// The record the file search writes into IOP memory: 32 bytes,
// little-endian: first sector, size, the name (16 bytes, zero-filled, not
// terminated when 16 long), the flags byte at 24, then zeros.
struct IopCdvdFileRecord {
  static constexpr uint32_t kBytes = 32;
  static constexpr uint32_t kNameBytes = 16;
  static constexpr uint8_t kFolder = 2;

  uint32_t firstSector = 0;
  uint32_t size = 0;
  std::array<char, kNameBytes> name{};
  uint8_t flags = 0;

  // The entry's record: its disc name without a version suffix, cut to 16 bytes.
  static IopCdvdFileRecord of(const IopVirtualDiscEntry& entry);
  std::array<uint8_t, kBytes> encode() const;
};

// The library's error code after a failed read.
inline constexpr uint32_t kCdvdReadError = 0x30;
inline constexpr uint32_t kCdvdMaxSectorsPerRead = 1024;
// The bits the disc event flag is created with and set to on completion.
inline constexpr uint32_t kCdvdEventBits = 0x29;
// Completion reasons passed to the callback: a sector read, a seek.
inline constexpr uint32_t kCdvdReasonRead = 1;
inline constexpr uint32_t kCdvdReasonSeek = 4;

class NativeIopCdvdService final : public IopCdvdService {
 public:
  NativeIopCdvdService(IopHost& host, IopMemory& memory, NativeIopKernel& kernel);
  ~NativeIopCdvdService() override;
  NativeIopCdvdService(const NativeIopCdvdService&) = delete;
  NativeIopCdvdService& operator=(const NativeIopCdvdService&) = delete;

  bool handleImport(uint16_t ordinal, IopCpuState& state, IopImportCall& call) override;
  std::optional<IopCallbackRequest> takeCallback() override;
  void reset() override;

  // Reads `count` sectors from `first` into IOP memory at `address`; false
  // (error 0x30) for more than 1,024 sectors, a destination not entirely in
  // use, or sectors neither the image file nor the virtual disc delivers.
  bool readSectors(uint32_t first, uint32_t count, uint32_t address);
  // Writes the file record of the disc path at `name` to `record`: 1, or 0
  // when either address is 0, the path finds nothing or the write fails.
  uint32_t searchFile(uint32_t record, uint32_t name);
  // Sets the disc event flag's bits and leaves the registered callback
  // pending with `reason`.
  void signalDone(uint32_t reason);
  // Closes the image file and the virtual disc's host files.
  void closeFiles();

  uint32_t errorCode() const { return errorCode_; }
  int32_t eventFlagId() const { return eventFlagId_; }
  IopVirtualDisc& virtualDisc() { return disc_; }

 private:
  // The virtual disc's host operations over the IOP host.
  class DiscHost final : public VirtualDiscHost {
   public:
    explicit DiscHost(IopHost& host) : host_(host) {}
    std::string discRoot() override { return host_.hostPath(1); }
    std::string resolveGuestPath(std::string_view guestPath) override { return host_.resolveGuestPath(guestPath); }
    uint64_t openHostFile(std::string_view hostPath) override { return host_.openHostFile(hostPath); }
    bool readHostFile(uint64_t file, uint64_t offset, void* destination, uint64_t length,
                      uint64_t& bytesRead) override {
      return host_.readHostFile(file, offset, destination, length, bytesRead);
    }
    void closeHostFile(uint64_t file) override { host_.closeHostFile(file); }
    void log(int level, std::string_view line) override { host_.log(level, line); }

   private:
    IopHost& host_;
  };

  uint32_t diagnosticQuery(int32_t operation, uint32_t pointer);
  bool readFromImage(uint32_t first, uint64_t bytes);

  IopHost& host_;
  IopMemory& memory_;
  NativeIopKernel& kernel_;
  uint32_t callbackFunction_ = 0;  // 0: none registered
  uint32_t callbackGp_ = 0;
  IopCallbackRequest pendingCallback_;
  bool callbackPending_ = false;
  uint32_t errorCode_ = 0;
  int32_t mode_ = 0;
  int32_t eventFlagId_ = 0;
  uint64_t imageFile_ = 0;
  DiscHost discHost_;
  IopVirtualDisc disc_;
  std::vector<uint8_t> buffer_;  // one read's sectors on their way into IOP memory
};

}  // namespace zant::iop::detail
