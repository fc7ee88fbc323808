#include "iop/iop_subsystem.h"

namespace {
constinit std::atomic<IopSubsystem::Factory> gFactory{nullptr};
}  // namespace

std::unique_ptr<IopSubsystem> IopSubsystem::create(zant::iop::IopHost& host) {
  if (Factory factory = gFactory.load()) return factory(host);
  return nullptr;
}

void IopSubsystem::setFactory(Factory factory) { gFactory.store(factory); }
