/*
 * Holds the rules for names a card accepts and converts times between the card's 8 bytes and a
 * SaveTime. The temporary names are built by adding an ending with a colon, which the card name
 * check refuses, so the two sets of names cannot overlap.
 */
#include "launcher/save_model.h"

#include <cstring>

namespace zant::launcher {

namespace {

constexpr char kStagingMark[] = ":new";
constexpr char kSetAsideMark[] = ":old";

bool endsWith(const std::string& s, const char* tail) {
  const size_t n = std::char_traits<char>::length(tail);
  // The name must be longer than the ending, so ":new" alone is not a staging name.
  return s.size() > n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

std::string stagingName(const std::string& save) { return save + kStagingMark; }
std::string setAsideName(const std::string& save) { return save + kSetAsideMark; }
bool isStagingName(const std::string& name) { return endsWith(name, kStagingMark) || endsWith(name, kSetAsideMark); }

bool isCardName(const std::string& name) {
  if (name.empty() || name.size() > 31 || name == "." || name == "..") return false;
  for (char c : name) {
    // char may be signed; without the cast, the high bytes of a Shift-JIS name would be negative
    // and fall below 0x20.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20) return false;
    // strchr also finds the terminating zero, but a zero byte was already refused above.
    if (std::strchr("/\\:*?\"<>|", c) != nullptr) return false;
  }
  return true;
}

bool checkSaveNames(const Save& save, std::string& error) {
  if (!isCardName(save.name)) {
    error = "the save \"" + save.name + "\" has a name a card cannot have";
    return false;
  }
  for (const SaveFile& file : save.files) {
    if (!isCardName(file.name)) {
      error = "the save " + save.name + " has a file named \"" + file.name + "\", which a card cannot have";
      return false;
    }
  }
  return true;
}

SaveTime cardTimeAt(const uint8_t* p) {
  SaveTime t;
  t.second = p[1];
  t.minute = p[2];
  t.hour = p[3];
  t.day = p[4];
  t.month = p[5];
  t.year = uint16_t(p[6] | (p[7] << 8));
  return t;
}

void putCardTime(uint8_t* p, const SaveTime& t) {
  p[0] = 0;
  p[1] = t.second;
  p[2] = t.minute;
  p[3] = t.hour;
  p[4] = t.day;
  p[5] = t.month;
  p[6] = uint8_t(t.year & 0xFF);
  p[7] = uint8_t(t.year >> 8);
}

}  // namespace zant::launcher
