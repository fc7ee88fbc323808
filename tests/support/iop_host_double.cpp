/*
 * Serves EE memory, host files and EE-side RPC servers from containers the test fills. A guest
 * path maps to a host path, whose bytes sit in a second map; opening it yields an id that size and
 * read calls need until the file is closed.
 */
#include "tests/support/iop_host_double.h"

#include <algorithm>
#include <cstring>

namespace zant::test {

std::vector<std::string> RecordingIopHost::textsAt(int32_t level) const {
  std::vector<std::string> texts;
  for (const LogLine& line : lines)
    if (line.level == level) texts.push_back(line.text);
  return texts;
}

bool RecordingIopHost::readGuest(uint32_t address, void* destination, uint64_t length) {
  // Comparing address first keeps the subtraction from wrapping. With 0x10000 bytes of memory,
  // address 0xFFF0 leaves 16, so length 16 passes and 17 fails. A null pointer is accepted only
  // with length 0.
  if (address > guest.size() || length > guest.size() - address || (!destination && length)) return false;
  if (length) std::memcpy(destination, guest.data() + address, length);
  return true;
}

bool RecordingIopHost::writeGuest(uint32_t address, const void* source, uint64_t length) {
  if (address > guest.size() || length > guest.size() - address || (!source && length)) return false;
  if (length) std::memcpy(guest.data() + address, source, length);
  return true;
}

bool RecordingIopHost::zeroGuest(uint32_t address, uint64_t length) {
  if (address > guest.size() || length > guest.size() - address) return false;
  if (length) std::memset(guest.data() + address, 0, length);
  return true;
}

bool RecordingIopHost::translateGuestAddress(uint32_t address, uint32_t& offset) {
  offset = address < guest.size() ? address : 0;
  return address < guest.size();
}

std::string RecordingIopHost::resolveGuestPath(std::string_view guestPath) {
  resolveQueries.emplace_back(guestPath);
  const auto it = resolvedPaths.find(std::string(guestPath));
  return it == resolvedPaths.end() ? std::string() : it->second;
}

uint64_t RecordingIopHost::openHostFile(std::string_view hostPath) {
  if (!hostFiles.contains(std::string(hostPath))) return 0;
  // Ids start at 1 and are not reused, which leaves 0 free to mean failure; opening one path twice
  // gives two ids.
  const uint64_t id = nextFile++;
  openFiles[id] = std::string(hostPath);
  return id;
}

bool RecordingIopHost::hostFileSize(uint64_t file, uint64_t& size) {
  const auto it = openFiles.find(file);
  if (it == openFiles.end()) return false;
  size = hostFiles[it->second].size();
  return true;
}

bool RecordingIopHost::readHostFile(uint64_t file, uint64_t offset, void* destination, uint64_t length,
                                    uint64_t& got) {
  got = 0;
  const auto it = openFiles.find(file);
  if (it == openFiles.end() || (!destination && length)) return false;
  const std::vector<uint8_t>& bytes = hostFiles[it->second];
  // Reading at or past the end succeeds with got = 0, and a read across the end is cut short: 4
  // bytes at offset 8 of a 10-byte file give got = 2.
  if (offset >= bytes.size()) return true;
  got = std::min<uint64_t>(length, bytes.size() - offset);
  std::memcpy(destination, bytes.data() + offset, got);
  bytesRead += got;
  return true;
}

int32_t RecordingIopHost::memoryCardOperation(const zant::iop::IopMemoryCardRequest& request) {
  cardRequests.push_back(request);
  return cardAnswer ? cardAnswer(request) : 0;
}

bool RecordingIopHost::sendSifCommand(uint32_t commandId, const uint8_t* packet, uint32_t size) {
  sentCommands.push_back({commandId, std::vector<uint8_t>(packet, packet + size)});
  return true;
}

uint32_t RecordingIopHost::lookupEeRpcServer(uint32_t sid) {
  const auto it = eeServers.find(sid);
  return it == eeServers.end() ? 0 : it->second;
}

// A SID missing from eeServers is refused without a record. Otherwise the sent bytes are copied,
// so the record outlasts the caller's buffer, and true is returned before the completion has run.
bool RecordingIopHost::callEeRpcServer(uint32_t sid, uint32_t rpcNumber, const uint8_t* send, uint32_t sendSize,
                                       uint32_t replySize, EeRpcCompletion completion) {
  if (!eeServers.contains(sid)) return false;
  eeCalls.push_back({sid, rpcNumber, std::vector<uint8_t>(send, send + sendSize), replySize, std::move(completion)});
  return true;
}

}  // namespace zant::test
