/*
 * Keeps the user texts in fixed slots that start as their widened keys and are overwritten from a
 * string table. loadFrom turns the language option into an id, picks the table with that id or
 * else the neutral one, and copies its strings through setSlot. Readers then find a slot by
 * comparing keys.
 */
#include "tools/updater/run/localized_texts.h"

#include <cstring>

#include "lib/core/text.h"
#include "tools/updater/run/run_state.h"

// A key's position is also the index of its string in a table, 13 for "disk space", so reordering
// the keys alone would mix up the texts.
const std::array<const char*, kLocalizedTextCount> kLocalizedTextKeys = {
    "checking version...", "new updater", "play",          "error",
    "failed temp file",    "failed updater", "packets",    "skip",
    "no connection",       "fail down updater", "fail file update", "no data",
    "remain",              "disk space",        "update expired"};

namespace {

struct Language {
  const char* code;
  uint16_t id;
};
constexpr Language kLanguages[] = {{"de", 7}, {"en", 9}, {"fr", 12}, {"rm", 512}};

}  // namespace

LocalizedTexts::LocalizedTexts() {
  for (int id = 0; id < kLocalizedTextCount; ++id) {
    const char* key = kLocalizedTextKeys[static_cast<size_t>(id)];
    const size_t n = std::strlen(key);
    for (size_t i = 0; i < n; ++i) slots_[id][i] = static_cast<unsigned char>(key[i]);
    slots_[id][n] = 0;
  }
}

// Needs a text shorter than kLocalizedTextCapacity, which loadFrom checks, because the zero takes
// one more unit.
void LocalizedTexts::setSlot(int id, std::u16string_view text) {
  // An empty view may hold a null pointer, which memcpy must not get.
  if (!text.empty()) std::memcpy(slots_[id].data(), text.data(), text.size() * sizeof(char16_t));
  slots_[id][text.size()] = 0;
}

const std::vector<StringTable>& builtInStringTables() {
#define NORVANE_STRING_TABLE(id, ...) StringTable{id, __VA_ARGS__},
  static const std::vector<StringTable> tables = {
#include "tools/updater/resources/string_tables.inc"
  };
#undef NORVANE_STRING_TABLE
  return tables;
}

bool LocalizedTexts::loadFrom(Options& options, const std::vector<StringTable>& tables) {
  if (!options.language || options.language->empty()) {
    options.language = "de";
    language_id_ = 7;
  } else {
    // An unknown code matches nothing, so a fresh object keeps id 0.
    for (const Language& language : kLanguages) {
      if (Du3::EqualsIgnoringAsciiCase(*options.language, language.code)) {
        language_id_ = language.id;
        break;
      }
    }
  }
  const StringTable* chosen = nullptr;
  const StringTable* neutral = nullptr;
  for (const StringTable& table : tables) {
    if (table.language_id == language_id_) chosen = &table;
    if (table.language_id == 0) neutral = &table;
  }
  if (!chosen) chosen = neutral;  // a language without a table of its own
  // With neither table found, the keys stay as the texts.
  for (int id = 0; id < kLocalizedTextCount && chosen; ++id) {
    const std::u16string_view text = chosen->strings[static_cast<size_t>(id)];
    // 99 units fit with their zero, 100 do not; an empty string passes and blanks the slot.
    if (text.size() < static_cast<size_t>(kLocalizedTextCapacity)) setSlot(id, text);
  }
  return true;
}

bool LocalizedTexts::load(Options& options) { return loadFrom(options, builtInStringTables()); }

const char16_t* LocalizedTexts::text(std::string_view key) const {
  for (int id = 0; id < kLocalizedTextCount; ++id)
    if (key == kLocalizedTextKeys[static_cast<size_t>(id)]) return slots_[id].data();
  static const char16_t kEmpty[1] = {0};
  return kEmpty;
}
