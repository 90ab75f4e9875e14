#include "tools/updater/run/localized_texts.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/updater/run/run_state.h"

namespace {

class LocalizedTextsTest : public ::testing::Test {
 protected:
  void TearDown() override { resetLocalizedTexts(); }
  Options options;  // the run's options, as loadLocalizedTexts is handed them
};

TEST_F(LocalizedTextsTest, SlotsHoldTheirKeysBeforeLoading) {
  resetLocalizedTexts();
  EXPECT_EQ(std::u16string(localizedText("failed updater")), u"failed updater");
  EXPECT_EQ(std::u16string(localizedText("checking version...")), u"checking version...");
  EXPECT_EQ(languageId, 0);
}

TEST_F(LocalizedTextsTest, LanguageChoice) {
  struct Case {
    std::optional<std::string> language;
    uint16_t id;
    std::u16string play;
  };
  const Case cases[] = {
      {"de", 7, u"Spielen"},  {"DE", 7, u"Spielen"}, {"en", 9, u"Play"}, {"Fr", 12, u"Jouer"},
      {"rm", 512, u"Giugar"}, {"xx", 0, u"Play"},    {"", 7, u"Spielen"},
      {std::nullopt, 7, u"Spielen"},
  };
  for (const Case& c : cases) {
    resetLocalizedTexts();
    options.language = c.language;
    EXPECT_TRUE(loadLocalizedTexts(options));
    EXPECT_EQ(languageId, c.id) << c.language.value_or("(absent)");
    EXPECT_EQ(std::u16string(localizedText("play")), c.play);
  }
  // An empty or absent value becomes "de".
  EXPECT_EQ(options.language, "de");
}

TEST_F(LocalizedTextsTest, EveryTableFillsAllThirteenSlots) {
  for (const StringTable& table : builtInStringTables()) {
    for (int id = 0; id < 13; ++id) EXPECT_FALSE(table.strings[id].empty()) << table.language_id;
    for (int id = 13; id < 16; ++id) EXPECT_TRUE(table.strings[id].empty());
  }
  options.language = "fr";
  loadLocalizedTexts(options);
  EXPECT_EQ(std::u16string(localizedText("no connection")),
            u"Aucune connexion n'a pu être établie avec le serveur.");
  EXPECT_EQ(std::u16string(localizedText("remain")), u"rem.");
}

TEST_F(LocalizedTextsTest, TooLongStringKeepsTheDefault) {
  const std::u16string long_text(100, u'x');
  const std::u16string just_fits(99, u'y');
  StringTable table{7, {}};
  table.strings[0] = long_text;
  table.strings[2] = just_fits;
  options.language = "de";
  loadLocalizedTextsFrom(options, {table});
  EXPECT_EQ(std::u16string(localizedText("checking version...")), u"checking version...");
  EXPECT_EQ(std::u16string(localizedText("play")), just_fits);
}

}  // namespace
