// The fifteen user texts of one run. Each slot starts with its key (the
// English default) and is replaced by LocalizedTexts::load() with the text of
// the language chosen by the `language` option.
//
// A LocalizedTexts belongs to its run context (RunContext::texts). It is
// loaded on the main thread before the engine takes its first step and only
// read afterwards, then also by the installer's worker threads.
#ifndef NORVANE_TOOLS_UPDATER_RUN_LOCALIZED_TEXTS_H_
#define NORVANE_TOOLS_UPDATER_RUN_LOCALIZED_TEXTS_H_

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

struct Options;

constexpr int kLocalizedTextCount = 15;
constexpr int kLocalizedTextCapacity = 100;  // units, terminating zero included

// Slot keys in id order.
extern const std::array<const char*, kLocalizedTextCount> kLocalizedTextKeys;

// A string table: 16 strings of one language.
struct StringTable {
  uint16_t language_id;
  std::array<std::u16string_view, 16> strings;
};
const std::vector<StringTable>& builtInStringTables();

class LocalizedTexts {
 public:
  // Every slot holds its key; no language is chosen (id 0).
  LocalizedTexts();

  // Chooses the language of `options` (an absent or empty `language` is set
  // to "de") and fills the slots from the built-in string tables. A language
  // without a table of its own takes the neutral one; a string that does not
  // fit a slot leaves its default. Always true.
  bool load(Options& options);
  // The same from other tables, for tests.
  bool loadFrom(Options& options, const std::vector<StringTable>& tables);

  // The current text of the slot with this key, e.g. "no connection". An
  // unknown key answers with an empty text. Lives as long as this object.
  const char16_t* text(std::string_view key) const;

  // The language id chosen by load(); 0 before, and for an unknown language.
  uint16_t languageId() const { return language_id_; }

 private:
  void setSlot(int id, std::u16string_view text);

  uint16_t language_id_ = 0;
  std::array<std::array<char16_t, kLocalizedTextCapacity>, kLocalizedTextCount> slots_{};
};

#endif  // NORVANE_TOOLS_UPDATER_RUN_LOCALIZED_TEXTS_H_
