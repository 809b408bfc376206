/*
 * Checks the application's catalogue in two ways: the raw entries must carry a text in each of the
 * four languages with matching format placeholders, and the registered texts must resolve through
 * i18n::T and i18n::Tf after each SetLocale call.
 */
#include "apptexts/apptexts.h"

#include <gtest/gtest.h>

#include <regex>

namespace kolu::apptexts {
namespace {

std::vector<std::string> Verbs(const std::string& s) {
  // Matches a printf-style conversion: a percent sign, optional flags, width and precision, then a
  // letter or a second percent, so "%5.2f", "%d" and "%%" each count as one.
  static const std::regex kVerb("%[-+ #0]*[0-9]*(\\.[0-9]+)?[a-zA-Z%]");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), kVerb); it != std::sregex_iterator(); ++it) {
    out.push_back(it->str());
  }
  return out;
}

// Keys whose text is intentionally empty in every language.
bool IntentionallyEmpty(const std::string& key) { return key == "chat.quota.exceeded" || key == "cmd.account"; }

TEST(AppTexts, EveryEntryHasFourTextsWithTheSamePlaceholders) {
  auto texts = AppTexts();
  // The exact count catches an entry that is added or removed without updating this test.
  EXPECT_EQ(texts.size(), 108u);  // with the workspace trust notice
  for (const auto& [key, e] : texts) {
    if (IntentionallyEmpty(key)) {
      EXPECT_TRUE(e.En.empty() && e.ZhHans.empty() && e.ZhHant.empty() && e.Ja.empty()) << key;
      continue;
    }
    EXPECT_FALSE(e.En.empty() || e.ZhHans.empty() || e.ZhHant.empty() || e.Ja.empty()) << key;
    // The lists are compared in order, so a translation must use the same conversions in the same
    // sequence as the English text, not just the same set.
    auto want = Verbs(e.En);
    EXPECT_EQ(Verbs(e.ZhHans), want) << key;
    EXPECT_EQ(Verbs(e.ZhHant), want) << key;
    EXPECT_EQ(Verbs(e.Ja), want) << key;
  }
}

TEST(AppTexts, RegisteredTextsResolveInEveryLanguage) {
  RegisterAppTexts();
  for (const char* locale : {"en", "zh-Hans", "zh-Hant", "ja"}) {
    i18n::SetLocale(locale);
    EXPECT_EQ(i18n::T("app.name"), "kolu") << locale;
    // An entry whose texts are all empty resolves to its own key, just as a key that was never
    // registered does.
    EXPECT_EQ(i18n::T("chat.quota.exceeded"), "chat.quota.exceeded") << locale;
    EXPECT_EQ(i18n::T("app.unknownKey"), "app.unknownKey") << locale;
  }
  i18n::SetLocale("en");
  // Each exact string pins the English wording, including the trailing space, trailing newline and
  // leading space that callers build on.
  EXPECT_EQ(i18n::T("chat.turnFailed"), "Turn failed: ");
  EXPECT_EQ(i18n::T("chat.fixPrefix"), "Fix the following findings:\n");
  EXPECT_EQ(i18n::T("app.surface.diffSuffix"), " (Diff)");
  EXPECT_EQ(i18n::Tf("toast.savedAll", 3), "Saved 3 files");
  EXPECT_EQ(i18n::Tf("confirm.unsaved.singleTitle", "main.cpp"),
            "Do you want to save the changes you made to main.cpp?");
  // A text that holds a verb is safe with hostile arguments.
  EXPECT_EQ(i18n::Tf("toast.saved", "%s%n%d"), "Saved %s%n%d");
  i18n::SetLocale("zh-Hans");
}

}  // namespace
}  // namespace kolu::apptexts
