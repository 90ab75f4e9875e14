/*
 * Checks which text a key yields before and after loading, and which language id an option value
 * leads to. Most tests load the built-in tables through load; the length limit is tested with a
 * table made on the spot and given to loadFrom. The contents of the built-in tables are checked
 * too, because loading copies them without looking at their meaning.
 */
#include "tools/updater/run/localized_texts.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/updater/run/run_state.h"

namespace {

std::u16string Text(const LocalizedTexts& texts, std::string_view key) {
  // Copied into a string so that the comparisons look at the characters, not at the pointers.
  return std::u16string(texts.text(key));
}

TEST(LocalizedTextsTest, SlotsHoldTheirKeysBeforeLoading) {
  const LocalizedTexts texts;
  EXPECT_EQ(Text(texts, "failed updater"), u"failed updater");
  EXPECT_EQ(Text(texts, "checking version..."), u"checking version...");
  EXPECT_EQ(Text(texts, "no such key"), u"");
  EXPECT_EQ(texts.languageId(), 0);
}

TEST(LocalizedTextsTest, LanguageChoice) {
  struct Case {
    std::optional<std::string> language;
    uint16_t id;
    std::u16string play;
  };
  // Case does not matter. "xx" keeps id 0 and shows "Play" from the neutral table; the bare key
  // would be "play".
  const Case cases[] = {
      {"de", 7, u"Spielen"},  {"DE", 7, u"Spielen"}, {"en", 9, u"Play"}, {"Fr", 12, u"Jouer"},
      {"rm", 512, u"Giugar"}, {"xx", 0, u"Play"},    {"", 7, u"Spielen"},
      {std::nullopt, 7, u"Spielen"},
  };
  for (const Case& c : cases) {
    Options options;
    options.language = c.language;
    // A new object each time, so that no id or text is left from the case before.
    LocalizedTexts texts;
    EXPECT_TRUE(texts.load(options));
    EXPECT_EQ(texts.languageId(), c.id) << c.language.value_or("(absent)");
    EXPECT_EQ(Text(texts, "play"), c.play);
    // An empty or absent value becomes "de".
    if (!c.language || c.language->empty()) {
      EXPECT_EQ(options.language, "de");
    }
  }
}

// The texts are the run's: loading one run's language leaves another's alone.
TEST(LocalizedTextsTest, EachRunHasItsOwnTexts) {
  RunContext german, english;
  german.options.language = "de";
  english.options.language = "en";
  german.texts.load(german.options);
  // Both runs are loaded before either is read, so shared slots would show up as "Play" in the
  // German run.
  english.texts.load(english.options);
  EXPECT_EQ(Text(german.texts, "play"), u"Spielen");
  EXPECT_EQ(Text(english.texts, "play"), u"Play");
  EXPECT_EQ(german.texts.languageId(), 7);
  EXPECT_EQ(english.texts.languageId(), 9);
}

TEST(LocalizedTextsTest, EveryTableFillsEverySlot) {
  for (const StringTable& table : builtInStringTables()) {
    for (int id = 0; id < kLocalizedTextCount; ++id) {
      // An empty string would replace the key and leave the user a blank text.
      EXPECT_FALSE(table.strings[id].empty()) << table.language_id;
      EXPECT_LT(table.strings[id].size(), static_cast<size_t>(kLocalizedTextCapacity));
    }
    // A table has 16 strings but there are 15 slots, so index 15 stays unused.
    for (int id = kLocalizedTextCount; id < 16; ++id) EXPECT_TRUE(table.strings[id].empty());
    // The disk-space text names what is needed, what is free and where.
    for (std::u16string_view mark : {u"%1", u"%2", u"%3"}) {
      EXPECT_NE(table.strings[13].find(mark), std::u16string_view::npos) << table.language_id;
    }
  }
  Options options;
  options.language = "fr";
  LocalizedTexts texts;
  texts.load(options);
  EXPECT_EQ(Text(texts, "no connection"),
            u"Aucune connexion n'a pu être établie avec le serveur.");
  EXPECT_EQ(Text(texts, "remain"), u"rem.");
}

TEST(LocalizedTextsTest, TooLongStringKeepsTheDefault) {
  const std::u16string long_text(100, u'x');
  const std::u16string just_fits(99, u'y');
  // The table only views the two strings above, which must live until loadFrom has copied them.
  StringTable table{7, {}};
  table.strings[0] = long_text;
  table.strings[2] = just_fits;
  Options options;
  options.language = "de";
  LocalizedTexts texts;
  texts.loadFrom(options, {table});
  EXPECT_EQ(Text(texts, "checking version..."), u"checking version...");
  EXPECT_EQ(Text(texts, "play"), just_fits);
}

}  // namespace
