#pragma once

#include <span>
#include <string>
#include <unordered_map>

// A console disc serial and the display title of that disc.
struct TitleRow {
  const char* serial;
  const char* title;
};

// Serial -> display title; the first row with a serial wins.
class TitleTable {
 public:
  explicit TitleTable(std::span<const TitleRow> rows);
  // The title's characters, or null when the serial has no row. Exact match.
  const char* find(const std::string& serial) const;
  size_t size() const { return titles_.size(); }

 private:
  std::unordered_map<std::string, std::string> titles_;
};

// The process-wide table, built before `main` from the product's rows.
const char* titleForSerial(const std::string& serial);
const TitleTable& productTitleTable();
