#include "ee/ps2_sif.h"
#include "iop/iop_subsystem.h"
#include "runtime/ps2_runtime.h"

PS2IopHostAdapter::~PS2IopHostAdapter() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  overrideContext_ = nullptr;
  overrideRdram_ = nullptr;
  overrideSequence_ = 0;
}

PS2IopHostAdapter::GuestMemoryOverride& PS2IopHostAdapter::beginGuestMemoryOverride(PS2IopHostAdapter& adapter,
                                                                                    GuestMemoryOverride& guard,
                                                                                    R5900Context* context,
                                                                                    uint8_t* rdram) {
  adapter.mutex_.lock();
  guard.adapter = &adapter;
  guard.savedContext = adapter.overrideContext_;
  guard.savedRdram = adapter.overrideRdram_;
  guard.savedSequence = adapter.overrideSequence_;
  if (++adapter.sequenceCounter_ == 0) ++adapter.sequenceCounter_;
  guard.sequence = adapter.sequenceCounter_;
  adapter.overrideContext_ = context;
  adapter.overrideRdram_ = rdram;
  adapter.overrideSequence_ = guard.sequence;
  return guard;
}

void PS2IopHostAdapter::endGuestMemoryOverride(GuestMemoryOverride& guard) {
  PS2IopHostAdapter* adapter = guard.adapter;
  if (!adapter) return;
  adapter->overrideContext_ = guard.savedContext;
  adapter->overrideRdram_ = guard.savedRdram;
  adapter->overrideSequence_ = guard.savedSequence;
  guard.adapter = nullptr;
  adapter->mutex_.unlock();
}

uint8_t* PS2IopHostAdapter::currentRdram() const {
  if (overrideRdram_) return overrideRdram_;
  return runtime_ ? runtime_->memory.rdram : nullptr;
}

bool PS2IopHostAdapter::sendSifCommand(uint32_t commandId, const uint8_t* packet, uint32_t size) {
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
