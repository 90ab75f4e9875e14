// The thirteen user texts of the launcher. Each slot starts with its key (the
// English default) and is replaced by loadLocalizedTexts() with the text of
// the language chosen by the `language` option.
//
// Main thread only: loaded once before the window opens; read afterwards.
#ifndef NORVANE_TOOLS_UPDATER_RUN_LOCALIZED_TEXTS_H_
#define NORVANE_TOOLS_UPDATER_RUN_LOCALIZED_TEXTS_H_

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

struct Options;

constexpr int kLocalizedTextCount = 13;
constexpr int kLocalizedTextCapacity = 100;  // units, terminating zero included

// The language id chosen by loadLocalizedTexts(); 0 before.
extern uint16_t languageId;

// Chooses the language of `options` (an absent or empty `language` is set to
// "de") and fills the slots from the string tables. Always true.
bool loadLocalizedTexts(Options& options);

// The current text of the slot with this key, e.g. "no connection". An
// unknown key answers with an empty text.
const char16_t* localizedText(std::string_view key);

// Slot keys in id order.
extern const std::array<const char*, kLocalizedTextCount> kLocalizedTextKeys;

// A string table: 16 strings of one language.
struct StringTable {
  uint16_t language_id;
  std::array<std::u16string_view, 16> strings;
};
const std::vector<StringTable>& builtInStringTables();

// For tests: fill the slots from other tables, and put the defaults back.
bool loadLocalizedTextsFrom(Options& options, const std::vector<StringTable>& tables);
void resetLocalizedTexts();

#endif  // NORVANE_TOOLS_UPDATER_RUN_LOCALIZED_TEXTS_H_
