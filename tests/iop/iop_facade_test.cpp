// The IOP facade with the product's core services over a recording host:
// guest IRX servers (the echo module, built now) before built-in services,
// module loads with their built-in providers and lines, the SID map and its
// duplicate rule, the server query's run, heap, reset, and statistics read
// from another thread while the game thread loads and calls.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "iop/iop_emulator_impl.h"
#include "iop/iop_facade.h"
#include "platform/bytes.h"
#include "tests/support/iop_host_double.h"
#include "tests/support/irx_fixtures.h"

namespace zant::test {
namespace {

using zant::iop::IopFacade;

constexpr uint32_t kSend = 0x1000;
constexpr uint32_t kReceive = 0x3000;

class FacadeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    echo = new BuiltIopModule(buildEchoModule());
    caller = new BuiltIopModule(buildCallerModule());
  }
  static void TearDownTestSuite() {
    delete echo;
    delete caller;
  }

  FacadeTest() {
    host.resolvedPaths["host0:echo.irx"] = "/host/echo.irx";
    host.hostFiles["/host/echo.irx"] = echo->image;
    host.resolvedPaths["host0:caller.irx"] = "/host/caller.irx";
    host.hostFiles["/host/caller.irx"] = caller->image;
  }

  IopModuleLoad load(IopFacade& iop, const std::string& path, const std::string& args = "") {
    return iop.loadModule(path, args.empty() ? nullptr : reinterpret_cast<const uint8_t*>(args.data()),
                          static_cast<uint32_t>(args.size()));
  }
  IopRpcRequest request(uint32_t sid, uint32_t rpc, const std::vector<uint8_t>& send, uint32_t receiveSize) {
    if (!send.empty()) std::memcpy(host.guest.data() + kSend, send.data(), send.size());
    std::memset(host.guest.data() + kReceive, 0xEE, receiveSize + 16);
    IopRpcRequest r;
    r.sid = sid;
    r.rpcNumber = rpc;
    r.sendAddress = kSend;
    r.sendSize = static_cast<uint32_t>(send.size());
    r.receiveAddress = kReceive;
    r.receiveSize = receiveSize;
    return r;
  }
  uint32_t word(uint32_t address) const { return zant::bytes::load32(host.guest.data() + address); }

  static inline BuiltIopModule* echo = nullptr;
  static inline BuiltIopModule* caller = nullptr;
  RecordingIopHost host;
};

std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> bytes;
  for (uint32_t v : values)
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return bytes;
}

TEST_F(FacadeTest, AnIrxServerAnswersBeforeTheBuiltInServiceOfItsSid) {
  IopFacade iop(host);
  const IopModuleLoad mcserv = load(iop, "rom0:MCSERV");
  EXPECT_GE(mcserv.moduleId, 0x40000000);
  EXPECT_EQ(mcserv.extra, 0);

  // The echo module's second server takes mcserv's first SID.
  const IopModuleLoad echoLoad = load(iop, "host0:echo.irx", "80000400");
  ASSERT_EQ(echoLoad.moduleId, 1);
  EXPECT_EQ(echoLoad.extra, 0);
  EXPECT_TRUE(iop.hasRpcServer(kEchoSid));
  EXPECT_EQ(iop.stats().rpcServers, 3u);  // echo, sum and mirror
  EXPECT_EQ(iop.stats().threads, 1u);

  const IopRpcResult guest = iop.callRpc(request(zant::iop::McservService::kSid, 5, words({1, 2, 3}), 8));
  EXPECT_TRUE(guest.handled);
  EXPECT_EQ(guest.replyAddress, kReceive);
  EXPECT_EQ(guest.signal + guest.signalWhenAsync, 2);
  EXPECT_EQ(guest.skipEeServer, 1u);
  EXPECT_EQ(word(kReceive), 5u + 1 + 2 + 3);  // answered from the server's buffer
  EXPECT_TRUE(host.cardRequests.empty());

  // mcserv's other SID has no guest server: the built-in service answers.
  const IopRpcResult builtIn = iop.callRpc(request(0x80000480, 254, {}, 12));
  EXPECT_TRUE(builtIn.handled);
  EXPECT_EQ(builtIn.signal + builtIn.signalWhenAsync + builtIn.skipEeServer, 0u);
  EXPECT_EQ(word(kReceive + 4), 0x205u);
  EXPECT_EQ(host.cardRequests.size(), 1u);
  EXPECT_EQ(iop.stats().services[0].requests, 1u);

  // Nobody serves this SID.
  EXPECT_FALSE(iop.callRpc(request(0x0E0E7777, 1, {}, 4)).handled);
}

TEST_F(FacadeTest, EchoRepliesAreComputedFromTheBytesSentAlsoWithAKseg0Buffer) {
  IopFacade iop(host);
  for (const char* args : {"", "0E0E0003k"}) {
    SCOPED_TRACE(args);
    ASSERT_GT(load(iop, "host0:echo.irx", args).moduleId, 0);
    const std::vector<uint8_t> sent = {10, 20, 30, 40, 50};
    const IopRpcResult r = iop.callRpc(request(kEchoSid, 3, sent, 12));
    ASSERT_TRUE(r.handled);
    const uint8_t* reply = host.guest.data() + kReceive;
    EXPECT_EQ(std::vector<uint8_t>(reply, reply + 9), (std::vector<uint8_t>{13, 23, 33, 43, 53, 5, 0, 0, 0}));
    EXPECT_EQ(reply[12], 0xEE);  // nothing past the receive size
  }
}

TEST_F(FacadeTest, ModuleLoadsWithBuiltInProvidersAndTheirLines) {
  IopFacade iop(host);
  const IopModuleLoad sio2 = load(iop, "rom0:SIO2MAN");
  EXPECT_TRUE(sio2.accepted);
  EXPECT_GE(sio2.moduleId, 0x40000000);
  EXPECT_TRUE(host.resolveQueries.empty());  // rom0 loads no file
  EXPECT_TRUE(iop.stats().moduleMessages.empty());

  for (int i = 0; i < 2; ++i) {
    const IopModuleLoad r = load(iop, "host0:foo.irx");
    EXPECT_EQ(r.moduleId, -1);
    EXPECT_EQ(r.extra, -1);
  }
  const std::string failed =
      "[IOP:load-failed] module='host0:foo.irx' no HLE provider accepted the module; physical IRX was not loaded";
  EXPECT_EQ(iop.stats().moduleMessages, std::vector<std::string>{failed});
  EXPECT_EQ(host.textsAt(2), (std::vector<std::string>{"[IOP] failed to open IRX 'host0:foo.irx'", failed,
                                                       "[IOP] failed to open IRX 'host0:foo.irx'"}));

  // A service module without its file falls back to the built-in service.
  EXPECT_FALSE(iop.stats().services[1].active);
  const IopModuleLoad dbcman = load(iop, "host0:dbcman.irx");
  EXPECT_EQ(dbcman.extra, 0);
  EXPECT_GE(dbcman.moduleId, 0x40000000);
  EXPECT_EQ(host.textsAt(1).back(),
            "[IOP:HLE] fallback module='host0:dbcman.irx' physical IRX unavailable; using registered HLE provider");
  const IopSubsystem::Stats stats = iop.stats();
  EXPECT_TRUE(stats.services[1].active);
  EXPECT_EQ(stats.services[1].name, "dbcman");
  EXPECT_EQ(stats.services[1].sids, std::vector<uint32_t>{0x80001300});
  EXPECT_EQ(stats.services[1].rows.size(), 4u);
  EXPECT_EQ(stats.services[0].sids, (std::vector<uint32_t>{0x80000400, 0x80000480}));

  // An unknown device prefix is refused without a word.
  const size_t lines = host.lines.size();
  EXPECT_EQ(load(iop, "tape0:x.irx").moduleId, -1);
  EXPECT_EQ(host.lines.size(), lines);

  // At most 32 lines.
  for (int i = 0; i < 40; ++i) load(iop, "host0:missing" + std::to_string(i) + ".irx");
  EXPECT_EQ(iop.stats().moduleMessages.size(), 32u);

  // Reset: the lines, modules and statistics go; the cards are initialised.
  host.cardRequests.clear();
  iop.reset();
  EXPECT_TRUE(iop.stats().moduleMessages.empty());
  EXPECT_FALSE(iop.stats().services[1].active);
  ASSERT_EQ(host.cardRequests.size(), 1u);
  EXPECT_EQ(host.cardRequests[0].operation, 0);
}

TEST_F(FacadeTest, TwoActiveServicesWithOneSidLeaveTheMapEmpty) {
  auto services = zant::iop::makeBuiltInIopServices(host);
  services.push_back(zant::iop::makeDbcmanService(host));
  IopFacade iop(host, &zant::iop::makeIopProductServices, std::move(services));
  load(iop, "host0:foo.irx");
  load(iop, "rom0:DBCMAN");
  const IopSubsystem::Stats stats = iop.stats();
  ASSERT_EQ(stats.moduleMessages.size(), 2u);
  EXPECT_EQ(stats.moduleMessages.back(), "duplicate IOP SID 0x80001300 in core services");
  // Neither dbcman answers; mcserv (not loaded) neither.
  EXPECT_FALSE(iop.callRpc(request(0x80001300, 0x80001363, {}, 16)).handled);
  EXPECT_FALSE(iop.hasRpcServer(0x80001300));
}

TEST_F(FacadeTest, TheServerQueryRunsTheIopBeforeItSaysNo) {
  IopFacade iop(host);
  ASSERT_GT(load(iop, "host0:caller.irx", "spin").moduleId, 0);  // a thread that never waits
  const uint64_t before = iop.stats().cycles;
  EXPECT_FALSE(iop.hasRpcServer(0x0E0E7777));
  EXPECT_GE(iop.stats().cycles - before, 200000u);
  // A SID of an active built-in service needs no run.
  load(iop, "rom0:LIBSD");
  const uint64_t again = iop.stats().cycles;
  EXPECT_TRUE(iop.hasRpcServer(0x80000701));
  EXPECT_EQ(iop.stats().cycles, again);
}

TEST_F(FacadeTest, HeapAndMemory) {
  IopFacade iop(host);
  const uint32_t block = iop.allocIopHeap(0x100, 64);
  ASSERT_NE(block, 0u);
  EXPECT_EQ(block % 64, 0u);
  EXPECT_FALSE(iop.freeIopHeap(block + 16));
  EXPECT_TRUE(iop.freeIopHeap(block));
  EXPECT_FALSE(iop.freeIopHeap(block));

  const uint8_t bytes[4] = {1, 2, 3, 4};
  EXPECT_TRUE(iop.writeIopMemory(0x801FFFFC, bytes, 4));
  uint8_t back[4] = {};
  EXPECT_TRUE(iop.readIopMemory(0x1FFFFC, back, 4));
  EXPECT_EQ(std::memcmp(back, bytes, 4), 0);
  EXPECT_FALSE(iop.writeIopMemory(0x1FFFFD, bytes, 4));
  EXPECT_TRUE(iop.zeroIopMemory(0xA01FFFFC, 4));
  EXPECT_TRUE(iop.readIopMemory(0x1FFFFC, back, 4));
  EXPECT_EQ(back[0] | back[3], 0);
  EXPECT_FALSE(iop.zeroIopMemory(0x200000, 1));
}

// The main thread reads the statistics while the game thread loads modules
// and calls their servers (run under ThreadSanitizer).
TEST_F(FacadeTest, StatisticsCanBeReadFromAnotherThread) {
  IopFacade iop(host);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      const IopSubsystem::Stats s = iop.stats();
      EXPECT_LE(s.moduleMessages.size(), 33u);
      reads.fetch_add(1);
    }
  });
  for (int i = 0; i < 20; ++i) {
    load(iop, "host0:echo.irx");
    load(iop, "host0:gone" + std::to_string(i) + ".irx");
    iop.callRpc(request(kEchoSid, 1, {1, 2, 3}, 8));
    iop.callRpc(request(0x80000400, 254, {}, 12));
    iop.advance(100000);
  }
  while (reads.load() < 5) std::this_thread::yield();
  done = true;
  reader.join();
  const IopSubsystem::Stats s = iop.stats();
  EXPECT_EQ(s.modules, 20u);
  EXPECT_EQ(s.moduleMessages.size(), 20u);
  EXPECT_GT(s.cycles, 0u);
}

}  // namespace
}  // namespace zant::test
