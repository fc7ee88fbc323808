#pragma once

// A recording IOP host for tests of the IOP emulation: it keeps every log
// line and every audio submission, serves a small EE memory, and answers the
// other operations as a runtime without files, cards or EE servers would.

#include <cstdint>
#include <string>
#include <vector>

#include "iop/iop_subsystem.h"

namespace zant::test {

class RecordingIopHost : public zant::iop::IopHost {
 public:
  struct LogLine {
    int32_t level = 0;
    std::string text;
    uint64_t cycle = 0;  // *clock when logged
  };
  std::vector<LogLine> lines;
  std::vector<uint64_t> audioSubmissions;  // frame counts, in order
  std::vector<uint8_t> guest = std::vector<uint8_t>(0x10000);  // EE addresses from 0
  const uint64_t* clock = nullptr;  // the IOP's cycle count, when set

  // The texts logged at `level`.
  std::vector<std::string> textsAt(int32_t level) const;

  bool readGuest(uint32_t address, void* destination, uint64_t length) override;
  bool writeGuest(uint32_t address, const void* source, uint64_t length) override;
  bool zeroGuest(uint32_t address, uint64_t length) override;
  bool translateGuestAddress(uint32_t address, uint32_t& offset) override;
  bool readIopMemory(uint32_t, void*, uint64_t) override { return false; }
  bool writeIopMemory(uint32_t, const void*, uint64_t) override { return false; }
  bool zeroIopMemory(uint32_t, uint64_t) override { return false; }
  bool translateIopAddress(uint32_t, uint32_t& physical) override {
    physical = 0;
    return false;
  }
  uint32_t allocRpcScratch(int32_t) override { return 0; }
  uint32_t allocGuestHeap(uint32_t, uint32_t) override { return 0; }
  void freeGuestHeap(uint32_t) override {}
  void onSoundRpc(uint32_t, uint32_t, zant::iop::IopGuestBuffer, zant::iop::IopGuestBuffer) override {}
  void submitAudio(const AudioFrame*, uint64_t count) override { audioSubmissions.push_back(count); }
  std::string hostPath(int32_t) override { return {}; }
  std::string resolveGuestPath(std::string_view) override { return {}; }
  uint64_t openHostFile(std::string_view) override { return 0; }
  bool hostFileSize(uint64_t, uint64_t&) override { return false; }
  bool readHostFile(uint64_t, uint64_t, void*, uint64_t, uint64_t& bytesRead) override {
    bytesRead = 0;
    return false;
  }
  void closeHostFile(uint64_t) override {}
  int32_t memoryCardOperation(const zant::iop::IopMemoryCardRequest&) override { return -1; }
  bool isGuestFunction(uint32_t) override { return false; }
  bool callEeFunction(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int32_t& result) override {
    result = 0;
    return false;
  }
  bool sendSifCommand(uint32_t, const uint8_t*, uint32_t) override { return false; }
  uint32_t lookupEeRpcServer(uint32_t) override { return 0; }
  bool callEeRpcServer(uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t, EeRpcCompletion) override {
    return false;
  }
  void log(int32_t level, std::string_view text) override {
    lines.push_back({level, std::string(text), clock ? *clock : 0});
  }
};

}  // namespace zant::test
