// The runtime's side of the IOP host interface: EE memory (or the override's
// RDRAM while an EE entry into the IOP is in progress), the runtime's IOP
// memory, RPC scratch blocks and heap, host paths and files, memory cards,
// the SIF and the log. The adapter owns its host-file table; everything else
// belongs to the runtime.

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "ee/ps2_sif.h"
#include "ee/ps2_sif_rpc.h"
#include "ee/ps2_syscalls.h"
#include "iop/iop_subsystem.h"
#include "runtime/guest_diagnostics.h"
#include "runtime/host_paths.h"
#include "runtime/ps2_runtime.h"

// One open host file, held by unique_ptr in files_ and touched only under filesMutex_. The stream
// keeps a single read position, which readHostFile moves on each call.
struct PS2IopHostAdapter::HostFile {
  std::ifstream stream;
  // Length in bytes, measured once when the file is opened; hostFileSize reports this value even
  // if the file grows later.
  uint64_t size = 0;
};

namespace {

// Shared by all adapters in the process. While it is null, memoryCardOperation answers -1.
constinit std::atomic<PS2IopHostAdapter::MemoryCardLayer> gMemoryCardLayer{nullptr};
// Valid operation numbers run from 0 to 14; memoryCardOperation turns the rest away before they
// reach the layer.
constexpr int32_t kMemoryCardOperations = 15;

// The host bytes of [address, address + length) when they form one block of
// guest memory (RDRAM or the scratchpad), else null. A length of 0 needs only
// the address to map.
uint8_t* contiguousGuestRange(uint8_t* rdram, uint32_t address, uint64_t length) {
  if (!rdram) return nullptr;
  uint8_t* first = ps2_syscalls::guestPointer(rdram, address);
  if (length == 0 || !first) return first;
  // The end is computed in 64 bits so that a range running past the top of the address space is
  // caught instead of wrapping. With address 0xFFFFFFF0 and length 0x20 the last byte would be
  // 0x10000000F, so the result is null.
  if (static_cast<uint64_t>(address) + length - 1 > 0xFFFFFFFFull) return nullptr;
  const uint8_t* last = ps2_syscalls::guestPointer(rdram, static_cast<uint32_t>(address + length - 1));
  // Both ends can map and still lie in different blocks, or one can be a mirror of the other.
  // Comparing host distance with guest distance catches this: for 16 bytes, last must be exactly
  // 15 past first. Callers rely on it to use one memcpy or memset.
  if (!last || last < first || static_cast<uint64_t>(last - first) != length - 1) return nullptr;
  return first;
}

// u8string gives char8_t text, so its bytes are copied one by one into a plain string. The IOP
// side thus gets UTF-8 whatever encoding the platform uses for paths.
std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Building the path from char8_t text makes the library read it as UTF-8. A plain char string
// would be read in the native narrow encoding, which on Windows can differ and break names outside
// ASCII.
std::filesystem::path fromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

PS2IopHostAdapter::PS2IopHostAdapter(PS2Runtime* runtime) : runtime_(runtime) {}

PS2IopHostAdapter::~PS2IopHostAdapter() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    overrideContext_ = nullptr;
    overrideRdram_ = nullptr;
    overrideSequence_ = 0;
  }
  std::lock_guard<std::mutex> files(filesMutex_);
  for (auto& [id, file] : files_) file->stream.close();
  files_.clear();
}

// Makes the given RDRAM the target of guest accesses until endGuestMemoryOverride. The mutex stays
// locked in between: other threads wait in readGuest and its like, while this thread can still
// call them, or nest another override, because the mutex is recursive. The guard keeps the
// previous values, so nested overrides must end in reverse order and on the same thread.
PS2IopHostAdapter::GuestMemoryOverride& PS2IopHostAdapter::beginGuestMemoryOverride(PS2IopHostAdapter& adapter,
                                                                                    GuestMemoryOverride& guard,
                                                                                    R5900Context* context,
                                                                                    uint8_t* rdram) {
  adapter.mutex_.lock();
  guard.adapter = &adapter;
  guard.savedContext = adapter.overrideContext_;
  guard.savedRdram = adapter.overrideRdram_;
  guard.savedSequence = adapter.overrideSequence_;
  // The counter skips 0 when it wraps, because 0 is the sequence the destructor sets along with
  // null override pointers.
  if (++adapter.sequenceCounter_ == 0) ++adapter.sequenceCounter_;
  guard.sequence = adapter.sequenceCounter_;
  adapter.overrideContext_ = context;
  adapter.overrideRdram_ = rdram;
  adapter.overrideSequence_ = guard.sequence;
  return guard;
}

void PS2IopHostAdapter::endGuestMemoryOverride(GuestMemoryOverride& guard) {
  PS2IopHostAdapter* adapter = guard.adapter;
  // A guard that has already ended has a null adapter, so a second call does nothing and the mutex
  // is not unlocked twice.
  if (!adapter) return;
  adapter->overrideContext_ = guard.savedContext;
  adapter->overrideRdram_ = guard.savedRdram;
  adapter->overrideSequence_ = guard.savedSequence;
  guard.adapter = nullptr;
  // Unlocking comes last, so another thread that gets the mutex finds the restored values and not
  // a half-undone override.
  adapter->mutex_.unlock();
}

// Read this with mutex_ held, since an override on another thread may change the pointer. The
// result is null when there is neither an override nor a runtime, and callers must cope with that.
uint8_t* PS2IopHostAdapter::currentRdram() const {
  if (overrideRdram_) return overrideRdram_;
  return runtime_ ? runtime_->memory.rdram : nullptr;
}

void PS2IopHostAdapter::setMemoryCardLayer(MemoryCardLayer layer) { gMemoryCardLayer.store(layer); }

// --- EE memory ---

bool PS2IopHostAdapter::readGuest(uint32_t address, void* destination, uint64_t length) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!destination && length) return false;
  const uint8_t* source = contiguousGuestRange(currentRdram(), address, length);
  if (!source) return false;
  if (length) std::memcpy(destination, source, length);
  return true;
}

bool PS2IopHostAdapter::writeGuest(uint32_t address, const void* source, uint64_t length) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!source && length) return false;
  uint8_t* rdram = currentRdram();
  uint8_t* destination = contiguousGuestRange(rdram, address, length);
  if (!destination) return false;
  // A zero length succeeds once the address maps, and leaves before the watch check because no
  // byte changes.
  if (length == 0) return true;
  // The check comes before the copy, while guest memory still holds the old bytes.
  zant::debug::checkWatchedWrite(rdram, address, static_cast<uint32_t>(length), 0, 0, "IopHost::writeGuest", nullptr);
  std::memcpy(destination, source, length);
  return true;
}

bool PS2IopHostAdapter::zeroGuest(uint32_t address, uint64_t length) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  uint8_t* rdram = currentRdram();
  uint8_t* destination = contiguousGuestRange(rdram, address, length);
  if (!destination) return false;
  if (length == 0) return true;
  zant::debug::checkWatchedWrite(rdram, address, static_cast<uint32_t>(length), 0, 0, "IopHost::zeroGuest", nullptr);
  std::memset(destination, 0, length);
  return true;
}

// Turns an EE address into an offset within RDRAM by arithmetic alone, without looking at memory.
// Scratchpad addresses have no such offset and return false.
bool PS2IopHostAdapter::translateGuestAddress(uint32_t address, uint32_t& offset) {
  // Dropping the top bit lets one comparison catch the scratchpad window and its alias with bit 31
  // set.
  const uint32_t window = address & 0x7FFFFFFFu;
  if (window >= ps2_syscalls::kScratchpadWindow &&
      window < ps2_syscalls::kScratchpadWindow + ps2_syscalls::kScratchpadBytes) {
    offset = 0;
    return false;
  }
  uint32_t a = address;
  if (a > 0x1FFFFFFFu) {
    // These ranges are not direct views of RDRAM and give offset 0, still with a true result.
    // Other high addresses lose their top three bits: 0x80100000 and 0xA0100000 both become
    // 0x00100000.
    if ((a >= 0x40000000u && a <= 0x7FFFFFFFu) || a >= 0xC0000000u) {
      a = 0;
    } else {
      a &= 0x1FFFFFFFu;
    }
  }
  // Addresses past the end of RDRAM wrap round to its start. The mask works as a remainder only
  // while kRdramBytes is a power of two.
  offset = a < ps2_syscalls::kRdramBytes ? a : (a & (ps2_syscalls::kRdramBytes - 1));
  return true;
}

// --- IOP memory ---

bool PS2IopHostAdapter::readIopMemory(uint32_t address, void* destination, uint64_t length) {
  IopSubsystem* iop = runtime_ ? runtime_->iop.get() : nullptr;
  // The length is checked before it is narrowed to 32 bits; otherwise 0x100000004 would pass as a
  // 4-byte request. The write and zero calls below do the same.
  if (!iop || length > IopSubsystem::kIopRamBytes) return false;
  return iop->readIopMemory(address, static_cast<uint8_t*>(destination), static_cast<uint32_t>(length));
}

bool PS2IopHostAdapter::writeIopMemory(uint32_t address, const void* source, uint64_t length) {
  IopSubsystem* iop = runtime_ ? runtime_->iop.get() : nullptr;
  if (!iop || length > IopSubsystem::kIopRamBytes) return false;
  return iop->writeIopMemory(address, static_cast<const uint8_t*>(source), static_cast<uint32_t>(length));
}

bool PS2IopHostAdapter::zeroIopMemory(uint32_t address, uint64_t length) {
  IopSubsystem* iop = runtime_ ? runtime_->iop.get() : nullptr;
  if (!iop || length > IopSubsystem::kIopRamBytes) return false;
  return iop->zeroIopMemory(address, static_cast<uint32_t>(length));
}

bool PS2IopHostAdapter::translateIopAddress(uint32_t address, uint32_t& physical) {
  physical = 0;
  if (!runtime_ || !runtime_->iop || !IopSubsystem::isValidIopRange(address, 0)) return false;
  // Keeps the low 29 bits, so that the mirrored views of IOP memory share one physical address:
  // 0xA0001000 becomes 0x00001000.
  physical = address & 0x1FFFFFFFu;
  return true;
}

// --- EE RAM for the IOP side ---

uint32_t PS2IopHostAdapter::allocRpcScratch(int32_t kind) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  uint8_t* rdram = currentRdram();
  // Tested before a slot is taken, so a call without memory does not use one up.
  if (!rdram) return 0;
  // Kind 1 asks for an RPC packet; any other value gets a server descriptor. The two come from
  // separate pools and differ in size, so the slot taken and the byte count cleared must follow
  // the same choice.
  const bool packet = kind == 1;
  const uint32_t block = packet ? ps2_syscalls::takeRpcPacketSlot() : ps2_syscalls::takeMadeDescriptorSlot();
  ps2_syscalls::rpcZeroRdram(rdram, block,
                             packet ? ps2_syscalls::kRpcPacketBytes : ps2_syscalls::SifServerDescriptor::kSlotBytes);
  return block;
}

uint32_t PS2IopHostAdapter::allocGuestHeap(uint32_t size, uint32_t alignment) {
  return runtime_ ? runtime_->guestMalloc(size, alignment) : 0;
}

void PS2IopHostAdapter::freeGuestHeap(uint32_t address) {
  if (runtime_) runtime_->guestFree(address);
}

// --- Sound ---

void PS2IopHostAdapter::onSoundRpc(uint32_t sid, uint32_t rpcNumber, zant::iop::IopGuestBuffer send,
                                   zant::iop::IopGuestBuffer) {
  if (!runtime_) return;
  // Looks up the current RDRAM at each call, so an override in progress applies to the sound data
  // as well. A null result tells the player that the range is not one contiguous block.
  const zant::iop::GuestRange range = [this](uint32_t address, uint32_t size) -> const uint8_t* {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return contiguousGuestRange(currentRdram(), address, size);
  };
  zant::iop::playSoundRequest(runtime_->soundSamples, range, sid, rpcNumber, send.address, send.size);
}

void PS2IopHostAdapter::submitAudio(const AudioFrame* frames, uint64_t count) { HostAudio::submit(frames, count); }

// --- Host paths and files ---

std::string PS2IopHostAdapter::hostPath(int32_t kind) {
  const HostPaths& paths = HostPaths::instance();
  switch (kind) {
    case 1:
      return utf8(paths.cdRoot);
    case 2:
      return utf8(paths.cdImage);
    case 3:
      return utf8(paths.hostRoot);
    case 4:
      return utf8(paths.mcRoot);
    default:
      return utf8(paths.elfDirectory);
  }
}

std::string PS2IopHostAdapter::resolveGuestPath(std::string_view guestPath) {
  const HostPaths& paths = HostPaths::instance();
  const std::filesystem::path hostRoot = paths.hostRoot, cdRoot = paths.cdRoot, mcRoot = paths.mcRoot;
  std::filesystem::path resolved;
  // An empty string is how the caller learns that the guest path could not be resolved.
  if (!resolveHostPath(guestPath, hostRoot, cdRoot, mcRoot, resolved)) return {};
  return utf8(resolved);
}

// Returns an id for use with the other file calls, or 0 on failure. Opening and measuring happen
// before the lock is taken, so a slow disk does not hold up reads of other files.
uint64_t PS2IopHostAdapter::openHostFile(std::string_view hostPath) {
  if (hostPath.empty()) return 0;
  auto file = std::make_unique<HostFile>();
  file->stream.open(fromUtf8(hostPath), std::ios::binary | std::ios::in);
  if (!file->stream.is_open()) return 0;
  // Seeking to the end gives the size. The position is left there, which does no harm because
  // readHostFile seeks before it reads.
  file->stream.seekg(0, std::ios::end);
  const std::streamoff size = file->stream.tellg();
  if (!file->stream || size < 0) return 0;  // the stream closes with the record
  file->size = static_cast<uint64_t>(size);
  std::lock_guard<std::mutex> lock(filesMutex_);
  // Id 0 means failure to callers, so it is skipped when the counter starts at or wraps to it.
  if (nextFileId_ == 0) ++nextFileId_;
  const uint64_t id = nextFileId_++;
  files_[id] = std::move(file);
  return id;
}

bool PS2IopHostAdapter::hostFileSize(uint64_t file, uint64_t& size) {
  std::lock_guard<std::mutex> lock(filesMutex_);
  const auto it = files_.find(file);
  if (it == files_.end() || !it->second->stream.is_open()) return false;
  size = it->second->size;
  return true;
}

bool PS2IopHostAdapter::readHostFile(uint64_t file, uint64_t offset, void* destination, uint64_t length,
                                     uint64_t& bytesRead) {
  bytesRead = 0;
  if (!destination && length) return false;
  // Held through the seek and the read: two readers of one file would otherwise move each other's
  // position, and closeHostFile could destroy the stream midway.
  std::lock_guard<std::mutex> lock(filesMutex_);
  const auto it = files_.find(file);
  if (it == files_.end()) return false;
  std::ifstream& stream = it->second->stream;
  if (offset > static_cast<uint64_t>(std::numeric_limits<std::streamoff>::max())) return false;
  // A read that reached the end leaves the eof and fail bits set, and the seek would fail while
  // the fail bit stands.
  stream.clear();
  stream.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
  if (!stream) {
    stream.clear();
    return false;
  }
  if (length == 0) return true;
  const uint64_t most = std::min<uint64_t>(length, static_cast<uint64_t>(std::numeric_limits<std::streamsize>::max()));
  stream.read(static_cast<char*>(destination), static_cast<std::streamsize>(most));
  bytesRead = static_cast<uint64_t>(stream.gcount());
  // Only a bad stream counts as a failure; reaching the end does not. Reading 20 bytes at offset
  // 90 of a 100-byte file returns true with bytesRead 10, so callers must check bytesRead.
  const bool failed = stream.bad();
  stream.clear();
  return !failed;
}

void PS2IopHostAdapter::closeHostFile(uint64_t file) {
  std::unique_ptr<HostFile> closing;
  {
    std::lock_guard<std::mutex> lock(filesMutex_);
    const auto it = files_.find(file);
    if (it == files_.end()) return;
    // Once the record is moved out and erased, the id is unknown to later calls. A read in
    // progress has finished by now, since it holds the same lock.
    closing = std::move(it->second);
    files_.erase(it);
  }
}  // the file closes here, outside the lock

// --- Memory cards and the EE side ---

int32_t PS2IopHostAdapter::memoryCardOperation(const zant::iop::IopMemoryCardRequest& request) {
  if (request.operation < 0 || request.operation >= kMemoryCardOperations) return -1;
  const MemoryCardLayer layer = gMemoryCardLayer.load();
  if (!layer) return -1;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  R5900Context ctx;
  ctx.reset();
  // Puts the five arguments in registers 4 to 8, sign-extended as the EE keeps 32-bit values:
  // 0xFFFFFFFF becomes 0xFFFFFFFFFFFFFFFF, so the layer sees -1.
  for (uint32_t i = 0; i < 5; ++i) ctx.setGpr64(4 + i, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(request.args[i]))));
  return layer(request.operation, currentRdram(), &ctx);
}

bool PS2IopHostAdapter::isGuestFunction(uint32_t address) { return PS2Runtime::hasFunction(address); }

bool PS2IopHostAdapter::callEeFunction(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int32_t& result) {
  result = 0;
  return false;
}

bool PS2IopHostAdapter::sendSifCommand(uint32_t commandId, const uint8_t* packet, uint32_t size) {
  // dispatchSifCommand takes the SIF mutex while this one is held. Code holding the SIF mutex must
  // therefore not call an adapter method that locks mutex_, or the two threads could deadlock.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return ps2_stubs::dispatchSifCommand(currentRdram(), runtime_, commandId, packet, size);
}

uint32_t PS2IopHostAdapter::lookupEeRpcServer(uint32_t sid) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  uint8_t* rdram = currentRdram();
  return rdram ? ps2_syscalls::findRpcServer(rdram, sid) : 0;
}

bool PS2IopHostAdapter::callEeRpcServer(uint32_t sid, uint32_t rpcNumber, const uint8_t* send, uint32_t sendSize,
                                        uint32_t replySize, EeRpcCompletion completion) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return ps2_syscalls::callEeRpcServer(currentRdram(), runtime_, sid, rpcNumber, send, sendSize, replySize,
                                       std::move(completion));
}

void PS2IopHostAdapter::log(int32_t level, std::string_view text) {
  const char* tag = level == 2 ? "[zantIOP:warning]" : level == 3 ? "[zantIOP:error]" : "[zantIOP]";
  // A string_view need not end in a zero byte, so the length is passed along with the pointer.
  std::fprintf(stderr, "%s %.*s\n", tag, static_cast<int>(text.size()), text.data());
}
