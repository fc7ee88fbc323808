/*
 * Answers the guest's disc calls one ordinal at a time, taking arguments from a0 to a2 and putting
 * the answer in the guest's state. Reads finish within the call: sectors are gathered in buffer_,
 * from the image file or else the virtual disc, then copied into IOP memory. A finished read or
 * seek goes through signalDone, which sets the event flag if one exists and parks the callback
 * until takeCallback collects it. errorCode_ is shared by the calls and holds the latest outcome
 * for the guest to query.
 */
#include "iop/iop_cdvd.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/bytes.h"

namespace zant::iop::detail {

namespace {

using namespace iop_reg;

constexpr uint32_t kMaxSearchName = 1024;
constexpr int32_t kHostPathDiscImage = 2;
constexpr uint32_t kEventFlagAttributes = 2;

// Answers of the library's queries that report a ready disc.
constexpr uint32_t kDiscTypeDvd = 20;
constexpr uint32_t kTrayClosed = 2;
constexpr uint32_t kSpinDvd = 10;

}  // namespace

IopCdvdFileRecord IopCdvdFileRecord::of(const IopVirtualDiscEntry& entry) {
  IopCdvdFileRecord record;
  record.firstSector = entry.firstSector;
  record.size = entry.size;
  const std::string shown = normalizeIsoComponent(entry.isoName);
  std::memcpy(record.name.data(), shown.data(), std::min<size_t>(shown.size(), kNameBytes));
  record.flags = entry.isFolder ? kFolder : 0;
  return record;
}

// Fields go to fixed offsets because the struct in host memory is shorter than the 32-byte record;
// bytes 25 to 31 keep their initial zeros.
std::array<uint8_t, IopCdvdFileRecord::kBytes> IopCdvdFileRecord::encode() const {
  std::array<uint8_t, kBytes> bytes{};
  zant::bytes::store32(bytes.data(), firstSector);
  zant::bytes::store32(bytes.data() + 4, size);
  std::memcpy(bytes.data() + 8, name.data(), kNameBytes);
  bytes[24] = flags;
  return bytes;
}

NativeIopCdvdService::NativeIopCdvdService(IopHost& host, IopMemory& memory, NativeIopKernel& kernel)
    : host_(host), memory_(memory), kernel_(kernel), discHost_(host), disc_(discHost_) {}

NativeIopCdvdService::~NativeIopCdvdService() { closeFiles(); }

bool NativeIopCdvdService::handleImport(uint16_t ordinal, IopCpuState& state, IopImportCall&) {
  const uint32_t a0 = state.gpr[kA0], a1 = state.gpr[kA1], a2 = state.gpr[kA2];
  switch (ordinal) {
    case 4:  // initialise; mode 5 keeps the registered callback
      if (a0 != 5) {
        callbackFunction_ = 0;
        callbackGp_ = 0;
        callbackPending_ = false;
      }
      errorCode_ = 0;
      return answerImport(state, 1u);
    case 5:
      return answerImport(state, 1u);
    case 6: {  // read sectors
      // The data is in IOP memory before completion is signalled, and a failed read signals
      // nothing: the guest learns of it from the answer and the error code.
      const bool read = readSectors(a0, a1, a2);
      if (read) signalDone(kCdvdReasonRead);
      return answerImport(state, read ? 1u : 0u);
    }
    case 7:  // seek
      errorCode_ = 0;
      signalDone(kCdvdReasonSeek);
      return answerImport(state, 1u);
    case 8:
      return answerImport(state, errorCode_);
    case 10:
      return answerImport(state, searchFile(a0, a1));
    case 11:  // wait or poll for completion: reads complete at once
      return answerImport(state, 0u);
    case 12:
      return answerImport(state, kDiscTypeDvd);
    case 13:
      return answerImport(state, kTrayClosed);
    case 28:
      return answerImport(state, kSpinDvd);
    // Registering 0 removes the callback, since signalDone tests for it. The gp is kept because
    // the function runs later, when another module's gp may be loaded.
    case 37: {  // register the completion callback, run with the caller's gp
      const uint32_t previous = callbackFunction_;
      callbackFunction_ = a0;
      callbackGp_ = state.gpr[kGp];
      return answerImport(state, previous);
    }
    case 50:
      return answerImport(state, diagnosticQuery(static_cast<int32_t>(a0), a1));
    case 75:
      return answerImport(state, 1u);
    default:
      return false;
  }
}

uint32_t NativeIopCdvdService::diagnosticQuery(int32_t operation, uint32_t pointer) {
  switch (operation) {
    case -23:
      return pointer == 0 ? 0 : memory_.read32(pointer);
    case -18:
      return 0;
    case -17:
      return 5000;
    case -15:
      return 15000;
    case -9:
      return 550;
    // The event flag is made at the first query and its id reused afterwards; until then
    // signalDone has no flag to set.
    case -11:
      if (eventFlagId_ == 0) eventFlagId_ = kernel_.createEventFlag(kEventFlagAttributes, 0, kCdvdEventBits);
      return static_cast<uint32_t>(eventFlagId_);
    case -2:
      errorCode_ = pointer == 0 ? 0 : memory_.read8(pointer);
      return errorCode_;
    // All four operations report the error's low byte and return the mode, but -1 leaves the mode
    // alone. After a failed read, operation 1 writes 0x30 to a non-null pointer and returns 1; a
    // following -1 also returns 1.
    case -1:
    case 0:
    case 1:
    case 2:
      if (pointer != 0) memory_.write32(pointer, errorCode_ & 0xFF);
      if (operation != -1) mode_ = operation;
      return static_cast<uint32_t>(mode_);
    default:
      return 0;
  }
}

void NativeIopCdvdService::signalDone(uint32_t reason) {
  if (eventFlagId_ != 0) kernel_.setEventFlag(eventFlagId_, kCdvdEventBits);
  if (callbackFunction_ != 0) {
    // Function and gp are copied now, so registering another callback later does not alter this
    // completion. There is one slot: a new completion replaces one not yet taken.
    pendingCallback_ = {callbackFunction_, callbackGp_, reason};
    callbackPending_ = true;
  }
}

std::optional<IopCallbackRequest> NativeIopCdvdService::takeCallback() {
  if (!callbackPending_) return std::nullopt;
  callbackPending_ = false;
  return pendingCallback_;
}

bool NativeIopCdvdService::readSectors(uint32_t first, uint32_t count, uint32_t address) {
  if (count == 0) {
    errorCode_ = 0;
    return true;
  }
  // The count is tested first so that the multiplication stays within 32 bits: 1,024 sectors give
  // 2,097,152 bytes, whereas 0x200000 sectors would wrap to 0.
  if (count > kCdvdMaxSectorsPerRead || !memory_.isRangeMarked(address, count * kDiscSectorBytes)) {
    errorCode_ = kCdvdReadError;
    return false;
  }
  const uint32_t bytes = count * kDiscSectorBytes;
  // The buffer only grows between resets, so it may be longer than this read; just the first
  // `bytes` bytes count.
  if (buffer_.size() < bytes) buffer_.resize(bytes);
  if (!readFromImage(first, bytes) && !disc_.readVirtualSectors(first, count, buffer_.data())) {
    errorCode_ = kCdvdReadError;
    return false;
  }
  const bool copied = memory_.writeBlock(address, buffer_.data(), bytes);
  errorCode_ = copied ? 0 : kCdvdReadError;
  return copied;
}

// The sectors from the disc image file, when the host names one and it holds
// every byte of them.
bool NativeIopCdvdService::readFromImage(uint32_t first, uint64_t bytes) {
  const std::string image = host_.hostPath(kHostPathDiscImage);
  if (image.empty()) return false;
  // The handle is kept for later reads until closeFiles. A failed open leaves it 0, so the next
  // read tries again.
  if (imageFile_ == 0) imageFile_ = host_.openHostFile(image);
  if (imageFile_ == 0) return false;
  uint64_t delivered = 0;
  // Widened before multiplying: sector 0x200000 already lies 4 GiB into the image, past what 32
  // bits hold.
  const uint64_t offset = uint64_t{first} * kDiscSectorBytes;
  return host_.readHostFile(imageFile_, offset, buffer_.data(), bytes, delivered) && delivered == bytes;
}

uint32_t NativeIopCdvdService::searchFile(uint32_t record, uint32_t name) {
  if (record == 0 || name == 0) return 0;
  const std::string path = memory_.readString(name, kMaxSearchName);
  const IopVirtualDiscEntry* entry = disc_.findEntry(path);
  if (entry == nullptr) return 0;

  const std::array<uint8_t, IopCdvdFileRecord::kBytes> bytes = IopCdvdFileRecord::of(*entry).encode();
  return memory_.writeBlock(record, bytes.data(), IopCdvdFileRecord::kBytes) ? 1 : 0;
}

void NativeIopCdvdService::closeFiles() {
  if (imageFile_ != 0) {
    host_.closeHostFile(imageFile_);
    imageFile_ = 0;
  }
  disc_.closeFiles();
}

// Files are closed while their handles are still known. The event flag's id is merely forgotten,
// as the emulator's reset has reset the kernel before it comes here.
void NativeIopCdvdService::reset() {
  closeFiles();
  callbackFunction_ = 0;
  callbackGp_ = 0;
  callbackPending_ = false;
  errorCode_ = 0;
  mode_ = 0;
  eventFlagId_ = 0;
  disc_.reset();
  buffer_.clear();
  buffer_.shrink_to_fit();
}

}  // namespace zant::iop::detail
