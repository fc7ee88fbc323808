// The built-in services over a recording host: dbcman's version check and
// its lines, libsd's hand-off to the sound hook, and mcserv's requests in
// both numberings as memory-card operations with their reply words.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "iop/iop_services_builtin.h"
#include "platform/bytes.h"
#include "tests/support/iop_host_double.h"

namespace zant::test {
namespace {

using zant::iop::DbcmanService;
using zant::iop::IopMemoryCardRequest;
using zant::iop::LibSdService;
using zant::iop::McservService;

// The areas lie 0x2000 bytes apart, so the largest request here, 1044 bytes, cannot reach the
// reply or the information block.
constexpr uint32_t kSend = 0x1000;
constexpr uint32_t kReceive = 0x3000;
constexpr uint32_t kInfo = 0x5000;

// The addresses are the same in each request: a test writes its input at kSend beforehand and
// reads the reply at kReceive afterwards.
IopRpcRequest request(uint32_t sid, uint32_t rpc, uint32_t sendSize, uint32_t receiveSize) {
  IopRpcRequest r;
  r.sid = sid;
  r.rpcNumber = rpc;
  r.sendAddress = kSend;
  r.sendSize = sendSize;
  r.receiveAddress = kReceive;
  r.receiveSize = receiveSize;
  return r;
}

class ServicesTest : public ::testing::Test {
 protected:
  // A guest address is a plain offset into host.guest, the memory the service works on.
  uint32_t word(uint32_t address) const { return zant::bytes::load32(host.guest.data() + address); }
  void putWord(uint32_t address, uint32_t value) { zant::bytes::store32(host.guest.data() + address, value); }
  void fill(uint32_t address, uint32_t length, uint8_t value) {
    std::memset(host.guest.data() + address, value, length);
  }

  // googletest builds a new fixture for each test, so recorded requests and log lines do not carry
  // over from one test to the next.
  RecordingIopHost host;
};

TEST_F(ServicesTest, DbcmanAnswersItsVersionCheckAndLogsOnce) {
  DbcmanService dbcman(host);
  fill(kReceive, 16, 0xAA);
  auto r = dbcman.handleRpc(request(DbcmanService::kSid, DbcmanService::kVersionCheck, 0, 12));
  EXPECT_TRUE(r.handled);
  EXPECT_EQ(r.replyAddress, kReceive);
  EXPECT_EQ(r.signal | r.signalWhenAsync | r.skipEeServer, 0u);
  EXPECT_EQ(word(kReceive), 784u);
  EXPECT_EQ(word(kReceive + 8), 784u);
  EXPECT_EQ(word(kReceive + 12), 0xAAAAAAAAu);  // three words fit in 12 bytes
  // Two bytes cannot hold a word. The query still counts, giving version_queries 2 and
  // failed_version_replies 1 below, but it adds no second check-version line.
  dbcman.handleRpc(request(DbcmanService::kSid, DbcmanService::kVersionCheck, 0, 2));  // nothing fits
  dbcman.handleRpc(request(DbcmanService::kSid, 0x80001301, 0x40, 0x10));
  EXPECT_EQ(host.textsAt(1), (std::vector<std::string>{
                                 "[DBCMAN:HLE] check-version reply=0x310",
                                 "[DBCMAN:stub] sid=0x80001300 rpc=0x80001301 send=0x1000 sendSize=0x40 recv=0x3000 "
                                 "recvSize=0x10"}));
  // The sid is one above the service's own 0x80001300. The refusal leaves the counters alone:
  // version_queries is still 2.
  EXPECT_FALSE(dbcman.handleRpc(request(0x80001301, DbcmanService::kVersionCheck, 0, 16)).handled);

  std::vector<IopStatisticRow> rows;
  dbcman.collectStats(rows);
  EXPECT_EQ(rows, (std::vector<IopStatisticRow>{{"reported_version", 784, true},
                                                {"version_queries", 2, false},
                                                {"failed_version_replies", 1, false},
                                                {"unknown_rpc_logs", 1, false}}));
  dbcman.resetStats();
  rows.clear();
  dbcman.collectStats(rows);
  // Row 0 is left out of the sum because it holds the reported version, not a count.
  EXPECT_EQ(rows[1].value + rows[2].value + rows[3].value, 0u);
}

TEST_F(ServicesTest, LibSdHandsEveryRequestToTheSoundHook) {
  LibSdService libsd(host);
  const auto r = libsd.handleRpc(request(LibSdService::kSid, 0x8010, 0x40, 0x20));
  EXPECT_TRUE(r.handled);
  EXPECT_EQ(r.replyAddress, kReceive);
  ASSERT_EQ(host.soundRequests.size(), 1u);
  EXPECT_EQ(host.soundRequests[0].rpcNumber, 0x8010u);
  EXPECT_EQ(host.soundRequests[0].send.address, kSend);
  EXPECT_EQ(host.soundRequests[0].send.size, 0x40u);
  EXPECT_EQ(host.soundRequests[0].receive.size, 0x20u);
  // A request for another sid must not reach the hook either, so the recorded count stays at 1.
  EXPECT_FALSE(libsd.handleRpc(request(0x80000702, 1, 0, 0)).handled);
  EXPECT_EQ(host.soundRequests.size(), 1u);
}

TEST_F(ServicesTest, McservTurnsRequestsIntoCardOperations) {
  McservService mcserv(host);
  // Adding 100 makes the reply word name the operation that produced it: seek is operation 4 and
  // replies 104. Replies such as -5, 0 and 1024 come with an empty operation list, so they are the
  // service's own.
  host.cardAnswer = [](const IopMemoryCardRequest& r) { return 100 + r.operation; };
  struct Case {
    const char* name;
    uint32_t rpc;
    uint32_t sendSize;
    // An empty list means the card must not be touched. Arguments left out of a row are zero, and
    // all five are compared, so close also demands four zeros after its 0x10.
    std::vector<IopMemoryCardRequest> operations;
    int32_t reply;
  };
  const uint32_t name = kSend + 20;
  // Word i of the request holds 0x10 + i, so an expected argument tells which word it came from:
  // seek takes words 0, 4 and 5 as 0x10, 0x14 and 0x15. Read passes 0 last because word 3 is
  // negative.
  const Case cases[] = {
      {"get information", 1, 48, {{1, {0x11, 0x12, kInfo, kInfo + 4, kInfo + 144}}}, 101},
      {"get information, older", 120, 48, {{1, {0x11, 0x12, kInfo, kInfo + 4, 0}}}, 101},
      {"close", 3, 48, {{3, {0x10}}}, 103},
      {"seek", 117, 48, {{4, {0x10, 0x14, 0x15}}}, 104},
      {"read", 5, 48, {{5, {0x10, 0x16, 0}}}, 105},
      {"flush", 122, 48, {{7, {0x10}}}, 107},
      {"format", 16, 48, {{12, {0x11, 0x12}}}, 112},
      {"unformat", 128, 48, {{13, {0x11, 0x12}}}, 113},
      {"no operation", 20, 48, {}, 0},
      {"a short request", 5, 47, {}, -5},
      {"open", 2, 1044, {{2, {0x10, 0x11, name, 0x12}}}, 102},
      {"change directory", 123, 1044, {{8, {0x10, 0x11, name, 0x14}}}, 108},
      {"list directory lists nothing", 13, 1044, {}, 0},
      {"set file information", 124, 1044, {{10, {0x10, 0x11, name}}}, 110},
      {"delete", 15, 1044, {{11, {0x10, 0x11, name}}}, 111},
      {"entry space", 18, 1044, {}, 1024},
      {"a short named request", 2, 1043, {}, -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 48-byte request's words, or the 1044-byte request's header words
    // and its name.
    for (uint32_t i = 0; i < 12; ++i) putWord(kSend + 4 * i, 0x10 + i);
    // Words 3 and 7 are set after the loop, which would otherwise leave 0x13 and 0x17 there.
    putWord(kSend + 12, 0xFFFFFFF0);  // a negative size is taken as 0
    putWord(kSend + 28, kInfo);       // word 7: the information block
    // The bound of 1043 includes the short named request. The 12 bytes are the 11 characters and
    // their terminator; starting at offset 20 they replace words 5 to 7, information address
    // included.
    if (c.sendSize >= 1043) std::memcpy(host.guest.data() + name, "BASLUS/save", 12);
    host.cardRequests.clear();
    // No row expects this value, so a reply that was never written fails the check.
    putWord(kReceive, 0xDEADBEEF);
    const auto r = mcserv.handleRpc(request(McservService::kSid, c.rpc, c.sendSize, 4));
    EXPECT_TRUE(r.handled);
    EXPECT_EQ(r.replyAddress, kReceive);
    // This must stop the test on a mismatch, since the loop below indexes both lists by the same
    // i.
    ASSERT_EQ(host.cardRequests.size(), c.operations.size());
    for (size_t i = 0; i < c.operations.size(); ++i) {
      EXPECT_EQ(host.cardRequests[i].operation, c.operations[i].operation);
      EXPECT_EQ(std::vector<uint32_t>(host.cardRequests[i].args, host.cardRequests[i].args + 5),
                std::vector<uint32_t>(c.operations[i].args, c.operations[i].args + 5));
    }
    EXPECT_EQ(static_cast<int32_t>(word(kReceive)), c.reply);
  }
}

TEST_F(ServicesTest, McservZeroesInformationBlocksByNumbering) {
  McservService mcserv(host);
  putWord(kSend + 28, kInfo);
  // Requests 1 and 5 must clear 192 bytes, 120 and 115 only 64. The two checks sit on either side
  // of the edge: for 192, byte 191 is zero and byte 192 keeps its 0xCC.
  for (const auto& [rpc, bytes] : {std::pair{1u, 192u}, {120u, 64u}, {5u, 192u}, {115u, 64u}}) {
    SCOPED_TRACE(rpc);
    fill(kInfo, 256, 0xCC);
    mcserv.handleRpc(request(McservService::kSid, rpc, 48, 4));
    EXPECT_EQ(host.guest[kInfo + bytes - 1], 0);
    EXPECT_EQ(host.guest[kInfo + bytes], 0xCC);
  }
}

TEST_F(ServicesTest, McservWritesTheHeadBytesThenTheBody) {
  McservService mcserv(host);
  putWord(kSend + 0, 3);       // descriptor
  putWord(kSend + 12, 0x200);  // body size
  putWord(kSend + 24, 0x8000);  // body buffer
  struct Case {
    uint32_t head;
    int32_t headResult, bodyResult;
    size_t calls;
    int32_t reply;
  };
  // The head bytes travel inside the request from offset 32, which leaves room for 48 - 32 = 16. A
  // count of 17 is therefore handled like 0: one call, for the body alone.
  const Case cases[] = {
      {5, 5, 0x200, 2, 0x205},  // head and body: the sum
      {16, -3, 0x200, 1, -3},   // a failed head stops there
      {5, 5, -4, 2, -4},        // the first negative result
      {0, 0, 0x200, 1, 0x200},  // no head bytes
      {17, 0, 0x200, 1, 0x200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    putWord(kSend + 20, c.head);
    host.cardRequests.clear();
    // Head and body are both operation 6, so the buffer address in args[1] is what tells them
    // apart.
    host.cardAnswer = [&](const IopMemoryCardRequest& r) { return r.args[1] == kSend + 32 ? c.headResult : c.bodyResult; };
    mcserv.handleRpc(request(McservService::kSidExtended, 6, 48, 4));
    ASSERT_EQ(host.cardRequests.size(), c.calls);
    if (c.head >= 1 && c.head <= 16) {
      EXPECT_EQ(host.cardRequests[0].args[1], kSend + 32);
      EXPECT_EQ(host.cardRequests[0].args[2], c.head);
    }
    // After a failed head the last call is the head write itself; in the other rows it is the
    // body.
    EXPECT_EQ(host.cardRequests.back().operation, 6);
    EXPECT_EQ(static_cast<int32_t>(word(kReceive)), c.reply);
  }
}

TEST_F(ServicesTest, McservInitialiseRepliesByNumberingAndFlagMakesDirectories) {
  McservService mcserv(host);
  host.cardAnswer = [](const IopMemoryCardRequest&) { return 7; };
  fill(kReceive, 16, 0xAA);
  mcserv.handleRpc(request(McservService::kSid, 112, 0, 12));
  EXPECT_EQ(word(kReceive), 7u);
  EXPECT_EQ(word(kReceive + 4), 0xAAAAAAAAu);
  // The reply area is not refilled in between: the check above showed word 1 still 0xAAAAAAAA
  // after request 112, so the 0x205 must come from request 254.
  mcserv.handleRpc(request(McservService::kSid, 254, 0, 12));
  EXPECT_EQ(word(kReceive + 4), 0x205u);
  EXPECT_EQ(word(kReceive + 8), 0x206u);
  EXPECT_EQ(word(kReceive + 12), 0xAAAAAAAAu);
  ASSERT_EQ(host.cardRequests.size(), 2u);
  EXPECT_EQ(host.cardRequests[1].operation, 0);

  // With both bits set in the word at offset 8, the request must become the single operation 14.
  // The open row above hands the same word, without these bits, to operation 2.
  putWord(kSend + 8, 0x40 | 0x200);
  host.cardRequests.clear();
  mcserv.handleRpc(request(McservService::kSid, 113, 1044, 4));
  ASSERT_EQ(host.cardRequests.size(), 1u);
  EXPECT_EQ(host.cardRequests[0].operation, 14);

  host.cardRequests.clear();
  // Resetting does more than clear counters: it also sends operation 0 to the card. The list is
  // emptied first so that only this call is seen.
  mcserv.resetStats();
  ASSERT_EQ(host.cardRequests.size(), 1u);
  EXPECT_EQ(host.cardRequests[0].operation, 0);
}

TEST_F(ServicesTest, McservUnknownRpcsAreAnsweredAndLoggedAtMost32Times) {
  McservService mcserv(host);
  for (int i = 0; i < 40; ++i) {
    // Clearing the word each round proves that the last eight requests, which are no longer
    // logged, are still answered with -5.
    putWord(kReceive, 0);
    const auto r = mcserv.handleRpc(request(McservService::kSid, 125, 0x30, 4));
    EXPECT_TRUE(r.handled);
    EXPECT_EQ(static_cast<int32_t>(word(kReceive)), -5);
  }
  const std::vector<std::string> lines = host.textsAt(2);
  ASSERT_EQ(lines.size(), 32u);
  EXPECT_EQ(lines[0], "MCSERV unknown RPC sid=0x80000400 function=0x7d send=0x1000 size=0x30");
  std::vector<IopStatisticRow> rows;
  mcserv.collectStats(rows);
  // The row counts lines written, not requests received, so it stops at 32 after 40 calls.
  EXPECT_EQ(rows, (std::vector<IopStatisticRow>{{"unknown_rpc_logs", 32, false}}));
}

}  // namespace
}  // namespace zant::test
