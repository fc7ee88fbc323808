#include "runtime/title_table.h"

TitleTable::TitleTable(std::span<const TitleRow> rows) {
  titles_.reserve(rows.size());
  for (const TitleRow& row : rows) titles_.emplace(row.serial, row.title);  // emplace keeps the first
}

const char* TitleTable::find(const std::string& serial) const {
  auto it = titles_.find(serial);
  return it == titles_.end() ? nullptr : it->second.c_str();
}

namespace {
// The product carries no rows of other discs; the game's own serial must never
// be one (a direct start then shows the boot file name).
constexpr std::span<const TitleRow> kProductRows{};
const TitleTable productTable{kProductRows};
}  // namespace

const TitleTable& productTitleTable() { return productTable; }

const char* titleForSerial(const std::string& serial) { return productTable.find(serial); }
