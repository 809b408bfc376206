/*
 * Checks the explorer text catalogue. Every key must have a non-empty text in each of the four
 * languages, with the same format placeholders as English. Lookups by locale must give the
 * expected formatted strings. TearDown puts the locale back to English so later tests still see
 * English texts.
 */
#include "explorer/strings.h"

#include <gtest/gtest.h>

namespace kolu::explorer {
namespace {

class ExplorerTextsTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterTexts(); }
  void TearDown() override { i18n::SetLocale("en"); }
};

TEST_F(ExplorerTextsTest, EveryKeyHasFourTextsWithMatchingPlaceholders) {
  const auto& entries = ExplorerTexts();
  EXPECT_EQ(entries.size(), 65u);
  // Returns the letter after each '%' in order, so "%d of %s" gives "ds". A '%' that is the last
  // character is ignored, because the loop stops one short of the end.
  auto placeholders = [](const std::string& s) {
    std::string out;
    for (size_t i = 0; i + 1 < s.size(); ++i) {
      if (s[i] == '%') out += s[++i];
    }
    return out;
  };
  for (const auto& [key, e] : entries) {
    EXPECT_TRUE(key.starts_with("explorer.")) << key;
    for (const std::string* text : {&e.En, &e.ZhHans, &e.ZhHant, &e.Ja}) {
      EXPECT_FALSE(text->empty()) << key;
      EXPECT_EQ(placeholders(*text), placeholders(e.En)) << key;
      // Three ASCII dots are refused in every language; English uses the single ellipsis
      // character, as the running-tests lookup below shows.
      EXPECT_EQ(text->find("..."), std::string::npos) << key;
    }
  }
}

TEST_F(ExplorerTextsTest, LookupsInEveryLanguage) {
  const std::pair<const char*, const char*> cases[] = {
      {"en", "Replace 12 matches in 3 files."},
      {"zh-Hans", "将替换 12 处匹配，涉及 3 个文件。"},
      {"zh-Hant", "將取代 12 處相符，涉及 3 個檔案。"},
      {"ja", "12 件の一致を 3 個のファイルで置換します。"},
  };
  for (auto [locale, want] : cases) {
    i18n::SetLocale(locale);
    EXPECT_EQ(i18n::Tf("explorer.replace.body", 12, 3), want) << locale;
    const std::string illegal = i18n::T("explorer.name.illegal");
    // The illegal-name text must carry the same character list in every language.
    EXPECT_NE(illegal.find("<>:\"|?*"), std::string::npos) << locale;
  }
  i18n::SetLocale("en");
  EXPECT_EQ(i18n::T("explorer.tests.running"), "Running tests\u2026");
  EXPECT_EQ(i18n::T("explorer.name.illegal"), "Name contains illegal characters <>:\"|?*");
}

}  // namespace
}  // namespace kolu::explorer
