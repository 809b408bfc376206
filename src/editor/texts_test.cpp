/*
 * Checks the editor's translation tables: every entry in the four main groups has non-empty texts
 * in all locales with the same %s and %d sequence as English, those groups hold 115 entries in
 * total, and lookup falls back from the locale to English and then to the key itself.
 */
#include "editor/texts.h"

#include <gtest/gtest.h>

#include <regex>

namespace kolu::editor {
namespace {

std::vector<std::string> Placeholders(const std::string& s) {
  // Only %s and %d are matched, and in order, so a translation that swaps two placeholders fails
  // even though it has the same count.
  static const std::regex kVerb("%[sd]");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), kVerb); it != std::sregex_iterator(); ++it) {
    out.push_back(it->str());
  }
  return out;
}

TEST(EditorTextsTest, EveryEntryHasFourTextsWithTheSamePlaceholders) {
  size_t total = 0;
  for (const auto& group : {DocCenterTexts(), LargeFileTexts(), InspectorTexts(), MainTexts()}) {
    total += group.size();
    for (const auto& [key, e] : group) {
      SCOPED_TRACE(key);
      for (const std::string* t : {&e.ZhHans, &e.ZhHant, &e.Ja}) {
        EXPECT_FALSE(t->empty());
        EXPECT_EQ(Placeholders(*t), Placeholders(e.En));
      }
    }
  }
  // Pins the size of the four main groups, so adding or dropping an entry fails here until the
  // number is updated.
  EXPECT_EQ(total, 115u);
  // These groups are checked for placeholders only; an empty translation is allowed there.
  for (const auto& group : {LanguageServerTexts(), EncodingTexts()}) {
    for (const auto& [key, e] : group) {
      SCOPED_TRACE(key);
      for (const std::string* t : {&e.ZhHans, &e.ZhHant, &e.Ja}) EXPECT_EQ(Placeholders(*t), Placeholders(e.En));
    }
  }
}

TEST(EditorTextsTest, LookupFallsBackToEnglishThenToTheKey) {
  RegisterEditorTexts();
  // An entry with empty translations exercises the fallback to English for the "ja" locale.
  i18n::Register({{"editor.test.englishOnly", {"Only English", "", "", ""}}});
  i18n::SetLocale("ja");
  EXPECT_EQ(Tr("editor.conflict.banner"), "ファイルがディスク上で変更されました");
  EXPECT_EQ(Tr("editor.test.englishOnly"), "Only English");
  EXPECT_EQ(Tr("editor.test.noSuchKey"), "editor.test.noSuchKey");
  i18n::SetLocale("en");
  EXPECT_EQ(i18n::Tf("editor.largeFileNotice", "1.9 MB", "200 MB"),
            "Large file: showing the first 1.9 MB of 200 MB read-only.");
}

}  // namespace
}  // namespace kolu::editor
