#include "tools/updater/run/localized_texts.h"

#include <cstring>

#include "lib/core/text.h"
#include "tools/updater/run/run_state.h"

uint16_t languageId = 0;

const std::array<const char*, kLocalizedTextCount> kLocalizedTextKeys = {
    "checking version...", "new updater", "play",          "error",
    "failed temp file",    "failed updater", "packets",    "skip",
    "no connection",       "fail down updater", "fail file update", "no data",
    "remain"};

namespace {

char16_t slots[kLocalizedTextCount][kLocalizedTextCapacity];

struct Language {
  const char* code;
  uint16_t id;
};
constexpr Language kLanguages[] = {{"de", 7}, {"en", 9}, {"fr", 12}, {"rm", 512}};

void SetSlot(int id, std::u16string_view text) {
  if (!text.empty()) std::memcpy(slots[id], text.data(), text.size() * sizeof(char16_t));
  slots[id][text.size()] = 0;
}

struct DefaultsAtStart {
  DefaultsAtStart() { resetLocalizedTexts(); }
} defaults_at_start;

}  // namespace

void resetLocalizedTexts() {
  for (int id = 0; id < kLocalizedTextCount; ++id) {
    const char* key = kLocalizedTextKeys[static_cast<size_t>(id)];
    const size_t n = std::strlen(key);
    for (size_t i = 0; i < n; ++i) slots[id][i] = static_cast<unsigned char>(key[i]);
    slots[id][n] = 0;
  }
  languageId = 0;
}

const std::vector<StringTable>& builtInStringTables() {
#define NORVANE_STRING_TABLE(id, ...) StringTable{id, __VA_ARGS__},
  static const std::vector<StringTable> tables = {
#include "tools/updater/resources/string_tables.inc"
  };
#undef NORVANE_STRING_TABLE
  return tables;
}

bool loadLocalizedTextsFrom(Options& options, const std::vector<StringTable>& tables) {
  if (!options.language || options.language->empty()) {
    options.language = "de";
    languageId = 7;
  } else {
    for (const Language& language : kLanguages) {
      if (Du3::EqualsIgnoringAsciiCase(*options.language, language.code)) {
        languageId = language.id;
        break;
      }
    }
  }
  const StringTable* chosen = nullptr;
  const StringTable* neutral = nullptr;
  for (const StringTable& table : tables) {
    if (table.language_id == languageId) chosen = &table;
    if (table.language_id == 0) neutral = &table;
  }
  if (!chosen) chosen = neutral;  // a language without a table of its own
  for (int id = 0; id < kLocalizedTextCount && chosen; ++id) {
    const std::u16string_view text = chosen->strings[static_cast<size_t>(id)];
    if (text.size() < static_cast<size_t>(kLocalizedTextCapacity)) SetSlot(id, text);
  }
  return true;
}

bool loadLocalizedTexts(Options& options) {
  return loadLocalizedTextsFrom(options, builtInStringTables());
}

const char16_t* localizedText(std::string_view key) {
  for (int id = 0; id < kLocalizedTextCount; ++id)
    if (key == kLocalizedTextKeys[static_cast<size_t>(id)]) return slots[id];
  static const char16_t kEmpty[1] = {0};
  return kEmpty;
}
