#include "tests/support/iop_host_double.h"

#include <cstring>

namespace zant::test {

std::vector<std::string> RecordingIopHost::textsAt(int32_t level) const {
  std::vector<std::string> texts;
  for (const LogLine& line : lines)
    if (line.level == level) texts.push_back(line.text);
  return texts;
}

bool RecordingIopHost::readGuest(uint32_t address, void* destination, uint64_t length) {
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

}  // namespace zant::test
