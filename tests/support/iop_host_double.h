#pragma once

// A recording IOP host for tests of the IOP emulation: it keeps every log
// line and every audio submission, serves a small EE memory, and answers the
// other operations as a runtime without files, cards or EE servers would,
// unless a test gives it host files, a memory-card answer, SIF command and
// sound-request records, or EE-side RPC servers.

#include <cstdint>
#include <functional>
#include <map>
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

  // Host files: guest paths that resolve (guest path -> host path) and the
  // bytes of host paths that open; the ids still open, and every read.
  std::map<std::string, std::string> resolvedPaths;
  std::map<std::string, std::vector<uint8_t>> hostFiles;
  std::map<uint64_t, std::string> openFiles;
  uint64_t nextFile = 1;
  uint64_t bytesRead = 0;
  std::vector<std::string> resolveQueries;

  // Memory cards: every request, answered by `cardAnswer` (else 0).
  std::vector<zant::iop::IopMemoryCardRequest> cardRequests;
  std::function<int32_t(const zant::iop::IopMemoryCardRequest&)> cardAnswer;

  struct SoundRequest {
    uint32_t sid, rpcNumber;
    zant::iop::IopGuestBuffer send, receive;
  };
  std::vector<SoundRequest> soundRequests;

  struct SentCommand {
    uint32_t id;
    std::vector<uint8_t> packet;
  };
  std::vector<SentCommand> sentCommands;

  // EE-side servers: SID -> descriptor address; calls are kept with their
  // completions for the test to run.
  std::map<uint32_t, uint32_t> eeServers;
  struct EeCall {
    uint32_t sid, rpcNumber;
    std::vector<uint8_t> send;
    uint32_t replySize;
    EeRpcCompletion completion;
  };
  std::vector<EeCall> eeCalls;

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
  void submitAudio(const AudioFrame*, uint64_t count) override { audioSubmissions.push_back(count); }
  std::string hostPath(int32_t) override { return {}; }
  std::string resolveGuestPath(std::string_view guestPath) override;
  uint64_t openHostFile(std::string_view hostPath) override;
  bool hostFileSize(uint64_t file, uint64_t& size) override;
  bool readHostFile(uint64_t file, uint64_t offset, void* destination, uint64_t length,
                    uint64_t& bytesRead) override;
  void closeHostFile(uint64_t file) override { openFiles.erase(file); }
  int32_t memoryCardOperation(const zant::iop::IopMemoryCardRequest& request) override;
  bool isGuestFunction(uint32_t) override { return false; }
  bool callEeFunction(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int32_t& result) override {
    result = 0;
    return false;
  }
  bool sendSifCommand(uint32_t commandId, const uint8_t* packet, uint32_t size) override;
  uint32_t lookupEeRpcServer(uint32_t sid) override;
  bool callEeRpcServer(uint32_t sid, uint32_t rpcNumber, const uint8_t* send, uint32_t sendSize, uint32_t replySize,
                       EeRpcCompletion completion) override;
  void onSoundRpc(uint32_t sid, uint32_t rpcNumber, zant::iop::IopGuestBuffer send,
                  zant::iop::IopGuestBuffer receive) override {
    soundRequests.push_back({sid, rpcNumber, send, receive});
  }
  void log(int32_t level, std::string_view text) override {
    lines.push_back({level, std::string(text), clock ? *clock : 0});
  }
};

}  // namespace zant::test
