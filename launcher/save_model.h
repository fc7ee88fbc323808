#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The in-memory form every save reader delivers: a save is one folder of a
// memory card's root with its files. Names are held as the bytes a card
// stores (they need not be UTF-8: Shift-JIS names are legal on a card).
namespace zant::launcher {

// One timestamp as a card stores it. Day, month and year all zero: unset.
struct SaveTime {
  uint8_t second = 0;
  uint8_t minute = 0;
  uint8_t hour = 0;
  uint8_t day = 0;
  uint8_t month = 0;
  uint16_t year = 0;

  bool unset() const { return day == 0 && month == 0 && year == 0; }
  bool operator==(const SaveTime&) const = default;
};

// A time in the card layout: one byte not read, then second, minute, hour,
// day, month, and the year as 16 bits (little-endian).
SaveTime cardTimeAt(const uint8_t* p);
// Writes a time in that layout (the unread byte as 0); cardTimeAt reads it back.
void putCardTime(uint8_t* p, const SaveTime& t);

// Card mode words.
inline constexpr uint16_t kModeExists = 0x8000;
inline constexpr uint16_t kModeFolder = 0x0020;
inline constexpr uint16_t kModeFile = 0x0010;
inline constexpr uint16_t kModeHiddenA = 0x0800;
inline constexpr uint16_t kModeHiddenB = 0x1000;
// The modes given to a save folder and to a file by sources that store none.
inline constexpr uint16_t kDefaultFolderMode = 0x8427;
inline constexpr uint16_t kDefaultFileMode = 0x8417;

inline bool isFolderMode(uint16_t mode) { return (mode & 0x8020) == 0x8020; }
inline bool isFileMode(uint16_t mode) { return (mode & 0x8010) == 0x8010; }

struct SaveFile {
  std::string name;
  std::vector<uint8_t> data;
  uint16_t mode = 0;  // 0: the source gave none
  SaveTime created;
  SaveTime modified;
};

struct Save {
  std::string name;
  uint16_t mode = 0;
  SaveTime created;
  SaveTime modified;
  std::vector<SaveFile> files;
};

// What opening a card or a save gives. Failed when error is not empty (saves
// is then empty).
struct SaveSource {
  std::vector<Save> saves;
  std::string kind;
  std::string error;
};

// A name a card can hold: 1 to 31 bytes, not "." or "..", no byte below 0x20
// and none of / \ : * ? " < > |.
bool isCardName(const std::string& name);

// Names the import stages a save under while it swaps it in. They hold a
// character no card name can, so they never meet a real save; the folder
// readers (and the game's card listing) pass them over.
std::string stagingName(const std::string& save);
std::string setAsideName(const std::string& save);
bool isStagingName(const std::string& name);

// The save's name, then each file's name; the first that fails sets error.
bool checkSaveNames(const Save& save, std::string& error);

}  // namespace zant::launcher
