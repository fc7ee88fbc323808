/*
 * Starts a joinable pthread with a large stack and passes it a heap-allocated callable. The
 * constructor owns the callable until pthread_create succeeds; from then on runBody owns it and
 * deletes it when the body returns. The handle is joined once, by join or by the destructor.
 */
#include "platform/host_thread.h"

#include <memory>

#include "platform/signal_stack.h"
#include <stdexcept>

namespace {

// Linux allows 16 bytes with the terminator, and pthread_setname_np rejects a longer name instead
// of cutting it.
constexpr size_t kMaxThreadNameBytes = 15;

void* runBody(void* holder) noexcept {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(holder));
  platform::prepareThreadForSignals();
  (*body)();
  return nullptr;
}

}  // namespace

LargeStackThread::LargeStackThread(std::function<void()> body) {
  auto holder = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) throw std::runtime_error("LargeStackThread: the thread could not be created");
  int rc = pthread_attr_setstacksize(&attr, kStackSize);
  if (rc == 0) rc = pthread_create(&handle_, &attr, &runBody, holder.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("LargeStackThread: the thread could not be created");
  holder.release();  // the thread owns it now
  joinable_ = true;
}

LargeStackThread::~LargeStackThread() { join(); }

void LargeStackThread::join() {
  if (!joinable_) return;
  pthread_join(handle_, nullptr);
  joinable_ = false;
}

void setCurrentThreadName(const std::string& name) {
  std::string cut = name.substr(0, kMaxThreadNameBytes);
  pthread_setname_np(pthread_self(), cut.c_str());
}
