#pragma once

// The IOP side as the runtime object and the EE side of the SIF hold it: the
// host interface through which the IOP emulation reaches the runtime, the
// runtime's implementation of it, the records exchanged across the SIF, and
// the facade the runtime owns.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "iop/host_audio.h"

class PS2Runtime;
struct R5900Context;

// The two argument forms an EE RPC call may use, offered to the IOP side's
// services so they can say which one the game's library uses.
struct RpcArgumentForms {
  uint32_t sid = 0;  // the client's bound SID, 0 when the client has no entry
  uint32_t rpcNumber = 0;
  // Register form: t0, t1, t2, t3 and the word at sp+0.
  uint32_t registerSendSize = 0;
  uint32_t registerReceiveAddress = 0;
  uint32_t registerReceiveSize = 0;
  uint32_t registerEndFunction = 0;
  uint32_t registerEndParameter = 0;
  uint8_t registerPlausible = 0;
  // Stack form: the words at sp+16, sp+20, sp+24, sp+28, sp+32.
  uint32_t stackSendSize = 0;
  uint32_t stackReceiveAddress = 0;
  uint32_t stackReceiveSize = 0;
  uint32_t stackEndFunction = 0;
  uint32_t stackEndParameter = 0;
  uint8_t stackPlausible = 0;
};

// The answer of IopSubsystem::rpcDisposition; any other value counts as the
// register form.
enum RpcArgumentForm : uint32_t {
  kRpcFormUndecided = 0,
  kRpcFormRegister = 1,
  kRpcFormStack = 2,
};

// One EE RPC call handed to the IOP side (written by the EE side, read only
// by the IOP side).
struct IopRpcRequest {
  uint64_t overrideSequence = 0;  // the guest-memory override of this call
  uint32_t client = 0;            // client record address
  uint32_t server = 0;            // server descriptor address, 0 when unbound
  uint32_t serverFunction = 0;    // the descriptor's function word
  uint32_t serverBuffer = 0;      // the descriptor's buffer word
  uint32_t sid = 0;
  uint32_t rpcNumber = 0;
  uint32_t mode = 0;
  uint32_t sendAddress = 0;
  uint32_t sendSize = 0;
  uint32_t receiveAddress = 0;
  uint32_t receiveSize = 0;
  uint32_t endFunction = 0;
  uint32_t endParameter = 0;
  uint32_t reserved = 0;
};

// The IOP side's answer; all zero when nobody answered.
struct IopRpcResult {
  uint8_t handled = 0;
  uint32_t replyAddress = 0;  // EE address of the reply bytes
  uint8_t signalWhenAsync = 0;
  uint8_t signal = 0;
  uint16_t reserved0 = 0;
  uint32_t reserved1 = 0;
  uint32_t skipEeServer = 0;  // 1: the EE-registered server function is not run
  uint32_t reserved2[6] = {};
};

// The note handed to IopSubsystem::onEeAccess around every copy between EE
// and IOP memory.
struct IopEeAccess {
  uint32_t direction = 0;  // 0 EE to IOP, 1 IOP to EE
  uint32_t phase = 0;      // 0 before the copy, 1 after it
  uint32_t source = 0;
  uint32_t destination = 0;
  uint32_t size = 0;
};

// The answer to a module load: the EE side treats not accepted, or an id
// below 1, as failure.
struct IopModuleLoad {
  bool accepted = false;
  int32_t moduleId = -1;
  int32_t extra = 0;
};

namespace zant::iop {

// A memory-card request of the IOP side: the operation (0 initialise, 1 get
// information, 2 open, 3 close, 4 seek, 5 read, 6 write, 7 flush, 8 change
// directory, 9 list directory, 10 set file information, 11 delete, 12 format,
// 13 unformat, 14 make directory) and the arguments of the memory-card
// function it names, in that function's order (0 where it takes fewer).
struct IopMemoryCardRequest {
  int32_t operation = 0;
  uint32_t args[5] = {};
};

// A guest buffer named by a sound-library request.
struct IopGuestBuffer {
  uint32_t address = 0;
  uint32_t size = 0;
};

// What the IOP emulation reaches of the runtime: EE memory, the IOP memory as
// the runtime sees it, scratch blocks and heap in EE RAM, the sound hooks,
// host folders and files, memory cards, SIF commands, the RPC servers the game
// registered on the EE side, and the log. Game thread, or the main thread
// before the game thread exists.
class IopHost {
 public:
  virtual ~IopHost() = default;

  // EE memory; a range counts only as one contiguous block of guest memory.
  virtual bool readGuest(uint32_t address, void* destination, uint64_t length) = 0;
  virtual bool writeGuest(uint32_t address, const void* source, uint64_t length) = 0;
  virtual bool zeroGuest(uint32_t address, uint64_t length) = 0;
  // The RDRAM offset of an EE address; false for the scratchpad.
  virtual bool translateGuestAddress(uint32_t address, uint32_t& offset) = 0;

  // IOP memory through the runtime's IOP side; false when it has none.
  virtual bool readIopMemory(uint32_t address, void* destination, uint64_t length) = 0;
  virtual bool writeIopMemory(uint32_t address, const void* source, uint64_t length) = 0;
  virtual bool zeroIopMemory(uint32_t address, uint64_t length) = 0;
  virtual bool translateIopAddress(uint32_t address, uint32_t& physical) = 0;

  // A zeroed RPC scratch block in EE RAM (kind 1: 64 bytes, else 128): its
  // EE address, 0 on failure.
  virtual uint32_t allocRpcScratch(int32_t kind) = 0;
  virtual uint32_t allocGuestHeap(uint32_t size, uint32_t alignment) = 0;
  virtual void freeGuestHeap(uint32_t address) = 0;

  // Every sound-library request to SID 0x80000701.
  virtual void onSoundRpc(uint32_t sid, uint32_t rpcNumber, IopGuestBuffer send, IopGuestBuffer receive) = 0;
  // 48 kHz stereo frames for the host audio output.
  virtual void submitAudio(const AudioFrame* frames, uint64_t count) = 0;

  // Host folders: 1 the disc root, 2 the disc image, 3 the host root, 4 the
  // memory-card root, any other kind the boot executable's folder (UTF-8).
  virtual std::string hostPath(int32_t kind) = 0;
  // The host path of a guest device path (UTF-8), empty when refused.
  virtual std::string resolveGuestPath(std::string_view guestPath) = 0;
  // Host files opened for reading: ids from 1, 0 on failure.
  virtual uint64_t openHostFile(std::string_view hostPath) = 0;
  virtual bool hostFileSize(uint64_t file, uint64_t& size) = 0;
  virtual bool readHostFile(uint64_t file, uint64_t offset, void* destination, uint64_t length,
                            uint64_t& bytesRead) = 0;
  virtual void closeHostFile(uint64_t file) = 0;

  // The memory-card layer's result of the request; -1 for an unknown operation.
  virtual int32_t memoryCardOperation(const IopMemoryCardRequest& request) = 0;

  virtual bool isGuestFunction(uint32_t address) = 0;
  // Running an EE function for the IOP side; not offered (false, result 0).
  virtual bool callEeFunction(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                              int32_t& result) = 0;

  // Delivers a SIF command packet to the EE handler registered for its id.
  virtual bool sendSifCommand(uint32_t commandId, const uint8_t* packet, uint32_t size) = 0;
  // The EE descriptor address of an EE-registered server for the SID, or 0.
  virtual uint32_t lookupEeRpcServer(uint32_t sid) = 0;
  // Queues a call of an EE-registered server; the completion receives the
  // reply bytes.
  using EeRpcCompletion = std::function<void(const uint8_t* reply, uint32_t size)>;
  virtual bool callEeRpcServer(uint32_t sid, uint32_t rpcNumber, const uint8_t* send, uint32_t sendSize,
                               uint32_t replySize, EeRpcCompletion completion) = 0;

  // One line on standard error: level 2 a warning, 3 an error, else plain.
  virtual void log(int32_t level, std::string_view text) = 0;
};

}  // namespace zant::iop

// The runtime's implementation of the IOP host interface. While a guest
// memory override is in force, the IOP side's accesses to EE memory go to
// the override's RDRAM (and context) instead of the runtime's.
class PS2IopHostAdapter final : public zant::iop::IopHost {
 public:
  // The state an override replaces, handed back to endGuestMemoryOverride.
  struct GuestMemoryOverride {
    PS2IopHostAdapter* adapter = nullptr;
    R5900Context* savedContext = nullptr;
    uint8_t* savedRdram = nullptr;
    uint64_t savedSequence = 0;
    uint64_t sequence = 0;  // the number this override was given
  };

  explicit PS2IopHostAdapter(PS2Runtime* runtime);
  ~PS2IopHostAdapter() override;
  PS2Runtime* runtime() const { return runtime_; }

  // Locks the adapter, saves its current target in the guard, takes a fresh
  // sequence number (never 0) and points EE-memory accesses at (context,
  // rdram). The adapter stays locked until endGuestMemoryOverride.
  static GuestMemoryOverride& beginGuestMemoryOverride(PS2IopHostAdapter& adapter, GuestMemoryOverride& guard,
                                                       R5900Context* context, uint8_t* rdram);
  static void endGuestMemoryOverride(GuestMemoryOverride& guard);

  // The RDRAM the IOP side reaches now: the override's when one is in force,
  // else the runtime's.
  uint8_t* currentRdram() const;
  R5900Context* currentContext() const { return overrideContext_; }
  uint64_t currentSequence() const { return overrideSequence_; }
  // The last sequence number handed out (tests start it near its wrap).
  void setLastSequence(uint64_t value) { sequenceCounter_ = value; }

  bool readGuest(uint32_t address, void* destination, uint64_t length) override;
  bool writeGuest(uint32_t address, const void* source, uint64_t length) override;
  bool zeroGuest(uint32_t address, uint64_t length) override;
  bool translateGuestAddress(uint32_t address, uint32_t& offset) override;
  bool readIopMemory(uint32_t address, void* destination, uint64_t length) override;
  bool writeIopMemory(uint32_t address, const void* source, uint64_t length) override;
  bool zeroIopMemory(uint32_t address, uint64_t length) override;
  bool translateIopAddress(uint32_t address, uint32_t& physical) override;
  uint32_t allocRpcScratch(int32_t kind) override;
  uint32_t allocGuestHeap(uint32_t size, uint32_t alignment) override;
  void freeGuestHeap(uint32_t address) override;
  void onSoundRpc(uint32_t sid, uint32_t rpcNumber, zant::iop::IopGuestBuffer send,
                  zant::iop::IopGuestBuffer receive) override;
  void submitAudio(const AudioFrame* frames, uint64_t count) override;
  std::string hostPath(int32_t kind) override;
  std::string resolveGuestPath(std::string_view guestPath) override;
  uint64_t openHostFile(std::string_view hostPath) override;
  bool hostFileSize(uint64_t file, uint64_t& size) override;
  bool readHostFile(uint64_t file, uint64_t offset, void* destination, uint64_t length,
                    uint64_t& bytesRead) override;
  void closeHostFile(uint64_t file) override;
  int32_t memoryCardOperation(const zant::iop::IopMemoryCardRequest& request) override;
  bool isGuestFunction(uint32_t address) override;
  bool callEeFunction(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                      int32_t& result) override;
  bool sendSifCommand(uint32_t commandId, const uint8_t* packet, uint32_t size) override;
  uint32_t lookupEeRpcServer(uint32_t sid) override;
  bool callEeRpcServer(uint32_t sid, uint32_t rpcNumber, const uint8_t* send, uint32_t sendSize, uint32_t replySize,
                       EeRpcCompletion completion) override;
  void log(int32_t level, std::string_view text) override;

  // The memory-card layer: runs the function of `operation` with the
  // arguments in a0 to t0 of `ctx` and answers the layer's last result. Bound
  // by the memory-card stubs; without one every operation answers -1.
  using MemoryCardLayer = int32_t (*)(int32_t operation, uint8_t* rdram, R5900Context* ctx);
  static void setMemoryCardLayer(MemoryCardLayer layer);

 private:
  PS2Runtime* runtime_;
  std::recursive_mutex mutex_;
  R5900Context* overrideContext_ = nullptr;
  uint8_t* overrideRdram_ = nullptr;
  uint64_t overrideSequence_ = 0;
  uint64_t sequenceCounter_ = 0;

  // The host files opened for the IOP side: id -> {stream, size at opening}.
  struct HostFile;
  std::mutex filesMutex_;
  std::map<uint64_t, std::unique_ptr<HostFile>> files_;
  uint64_t nextFileId_ = 1;
};

// One statistic of a built-in IOP service: shown as "0x" and hexadecimal
// when `hex`, else in decimal.
struct IopStatisticRow {
  std::string name;
  uint64_t value = 0;
  bool hex = false;
  bool operator==(const IopStatisticRow&) const = default;
};

class IopSubsystem {
 public:
  // One built-in service in the statistics: its SIDs, whether one of its
  // modules is present, the requests it answered and its own rows.
  struct ServiceStats {
    std::string name;
    uint64_t requests = 0;
    std::vector<uint32_t> sids;
    bool active = false;
    std::vector<IopStatisticRow> rows;
  };
  struct Stats {
    uint64_t cycles = 0;
    uint64_t instructions = 0;
    uint32_t modules = 0;
    uint32_t threads = 0;
    uint32_t rpcServers = 0;
    // Module loads that fell back or failed, then the SID map's error.
    std::vector<std::string> moduleMessages;
    std::vector<ServiceStats> services;
  };
  // The IOP's pending-EE-cycle counter and its batch threshold: the EE
  // scheduler adds EE cycles to the first and runs the IOP when it reaches
  // the second.
  struct CycleCounters {
    uint64_t* pending = nullptr;
    uint64_t* threshold = nullptr;
  };

  virtual ~IopSubsystem() = default;

  // Clears the module list, module messages and service statistics, resets
  // the emulator, registers the core modules again and rebuilds the SID map.
  virtual void reset() = 0;
  virtual CycleCounters cycleCounters() = 0;
  // Filled afresh; the caller owns the record.
  virtual Stats stats() = 0;

  // Adds EE cycles to the IOP's clock and runs the IOP when its threshold
  // is reached (game thread).
  virtual void advance(uint64_t eeCycles) = 0;

  // The first non-zero answer of an active built-in service, else 0.
  virtual uint32_t rpcDisposition(const RpcArgumentForms& forms) = 0;
  // Routes one EE RPC call: a guest IRX server first, then the built-in
  // service owning the SID; all zero when nobody answers.
  virtual IopRpcResult callRpc(const IopRpcRequest& request) = 0;
  virtual bool hasRpcServer(uint32_t sid) = 0;

  // Loads an IRX by path, or from an image in EE memory.
  virtual IopModuleLoad loadModule(const std::string& path, const uint8_t* args, uint32_t argSize) = 0;
  virtual IopModuleLoad loadModuleBuffer(uint32_t eeAddress, const uint8_t* args, uint32_t argSize) = 0;

  // Told before and after every copy between EE and IOP memory.
  virtual void onEeAccess(const IopEeAccess& access) = 0;

  // IOP RAM: 2 MiB at physical 0, mirrored at 0x80000000 and 0xA0000000.
  static constexpr uint32_t kIopRamBytes = 0x200000;
  static bool isValidIopRange(uint32_t address, uint64_t size);
  virtual bool readIopMemory(uint32_t address, uint8_t* buffer, uint32_t size) = 0;
  virtual bool writeIopMemory(uint32_t address, const uint8_t* bytes, uint32_t size) = 0;
  virtual bool zeroIopMemory(uint32_t address, uint32_t size) = 0;

  // The IOP's system-memory allocator: an IOP address, or 0.
  virtual uint32_t allocIopHeap(uint32_t size, uint32_t alignment) = 0;
  virtual bool freeIopHeap(uint32_t address) = 0;

  // The IOP side over the host adapter, made by the installed factory; null
  // while the build has no IOP emulation.
  static std::unique_ptr<IopSubsystem> create(zant::iop::IopHost& host);

  using Factory = std::unique_ptr<IopSubsystem> (*)(zant::iop::IopHost& host);
  // The IOP emulation installs its factory here (tests install doubles).
  static void setFactory(Factory factory);
};
