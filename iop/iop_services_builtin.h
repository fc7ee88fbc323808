#pragma once

// The built-in IOP services: three modules the game loads (the memory-card
// server mcserv, the sound library libsd and dbcman) answered on the host
// instead of by IRX code. The facade owns them, maps their SIDs and hands
// them the EE RPCs no guest server took. Each reaches the runtime only
// through its IopHost; its counters live under its own lock (requests come
// from the game thread, statistics are read from the main thread).

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "iop/iop_subsystem.h"

namespace zant::iop {

class IopService {
 public:
  virtual ~IopService() = default;
  virtual std::string_view name() const = 0;
  virtual std::span<const uint32_t> serviceIds() const = 0;
  virtual std::span<const std::string_view> moduleNames() const = 0;
  virtual void resetStats() = 0;
  // None of the built-in services prefers an argument form or watches EE
  // accesses; these answer so unless a service says otherwise.
  virtual uint32_t rpcDisposition(const RpcArgumentForms&) { return kRpcFormUndecided; }
  virtual IopRpcResult handleRpc(const IopRpcRequest& request) = 0;
  virtual void onEeAccess(const IopEeAccess*) {}
  virtual void collectStats(std::vector<IopStatisticRow>& rows) = 0;
};

// The controller library's module: only its version check is answered.
class DbcmanService final : public IopService {
 public:
  static constexpr uint32_t kSid = 0x80001300;
  static constexpr uint32_t kVersionCheck = 0x80001363;
  static constexpr uint32_t kVersion = 784;
  static constexpr uint32_t kLoggedUnknownRpcs = 32;

  explicit DbcmanService(IopHost& host) : host_(host) {}
  std::string_view name() const override { return "dbcman"; }
  std::span<const uint32_t> serviceIds() const override;
  std::span<const std::string_view> moduleNames() const override;
  void resetStats() override;
  IopRpcResult handleRpc(const IopRpcRequest& request) override;
  void collectStats(std::vector<IopStatisticRow>& rows) override;

 private:
  IopHost& host_;
  std::mutex mutex_;
  uint32_t unknownLogged_ = 0;
  uint64_t versionQueries_ = 0;
  uint64_t failedReplies_ = 0;
};

// The sound library: every request goes to the host's sound hook.
class LibSdService final : public IopService {
 public:
  static constexpr uint32_t kSid = 0x80000701;

  explicit LibSdService(IopHost& host) : host_(host) {}
  std::string_view name() const override { return "libsd"; }
  std::span<const uint32_t> serviceIds() const override;
  std::span<const std::string_view> moduleNames() const override;
  void resetStats() override {}
  IopRpcResult handleRpc(const IopRpcRequest& request) override;
  void collectStats(std::vector<IopStatisticRow>&) override {}

 private:
  IopHost& host_;
};

// The memory-card server: requests in both numberings turned into the host's
// memory-card operations, the result written as the reply word.
class McservService final : public IopService {
 public:
  static constexpr uint32_t kSid = 0x80000400;
  static constexpr uint32_t kSidExtended = 0x80000480;
  static constexpr int32_t kBadRequest = -5;
  static constexpr uint32_t kLoggedUnknownRpcs = 32;
  static constexpr uint32_t kShortRequestBytes = 48;
  static constexpr uint32_t kNamedRequestBytes = 1044;
  static constexpr uint32_t kNameOffset = 20;
  static constexpr int32_t kEntrySpace = 1024;

  explicit McservService(IopHost& host) : host_(host) {}
  std::string_view name() const override { return "MCSERV"; }
  std::span<const uint32_t> serviceIds() const override;
  std::span<const std::string_view> moduleNames() const override;
  void resetStats() override;
  IopRpcResult handleRpc(const IopRpcRequest& request) override;
  void collectStats(std::vector<IopStatisticRow>& rows) override;

 private:
  enum class Command : uint8_t;
  struct CommandRow;
  static std::span<const CommandRow> commands();
  int32_t run(const CommandRow& row, bool olderNumbers, const IopRpcRequest& request);
  int32_t operation(int32_t op, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0, uint32_t a4 = 0);
  void writeReplyWords(const IopRpcRequest& request, const uint32_t* words, uint32_t count);

  IopHost& host_;
  std::mutex mutex_;
  uint32_t unknownLogged_ = 0;
};

std::unique_ptr<IopService> makeMcservService(IopHost& host);
std::unique_ptr<IopService> makeDbcmanService(IopHost& host);
std::unique_ptr<IopService> makeLibSdService(IopHost& host);

}  // namespace zant::iop
