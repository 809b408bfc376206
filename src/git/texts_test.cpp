/*
 * Checks the source-control text table: the entry count, the "git." key prefix, that every
 * language's text is non-empty and carries the same conversion letters as the English one, and
 * that lookups follow the locale, format their arguments and give back the key itself when it is
 * unknown.
 */
#include "git/texts.h"

#include <gtest/gtest.h>

namespace kolu::git {
namespace {

// Collects the character after each '%', so "↑%d of %s" gives "ds" and "%%" gives "%"; a '%' in
// last place is skipped because the loop stops one short.
std::string Verbs(const std::string& s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == '%') out += s[++i];
  }
  return out;
}

TEST(SourceControlTexts, EveryEntryHasFourTextsWithTheSamePlaceholders) {
  const auto entries = SourceControlTexts();
  EXPECT_EQ(entries.size(), 111u);
  for (const auto& [key, e] : entries) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(key.starts_with("git."));
    for (const std::string* t : {&e.En, &e.ZhHans, &e.ZhHant, &e.Ja}) {
      EXPECT_FALSE(t->empty());
      // Comparing sequences rather than sets means a translation may not reorder its placeholders.
      EXPECT_EQ(Verbs(*t), Verbs(e.En));
    }
  }
}

TEST(SourceControlTexts, LookupsFollowTheLocale) {
  RegisterSourceControlTexts();
  i18n::SetLocale("ja");
  EXPECT_EQ(i18n::T("git.stageAll"), "すべてステージ");
  i18n::SetLocale("en");
  EXPECT_EQ(i18n::T("git.stageAll"), "Stage All");
  EXPECT_EQ(i18n::Tf("git.ahead", 3), "↑3");
  EXPECT_EQ(i18n::Tf("git.mergePRBody", 12), "Merge pull request #12?");
  EXPECT_EQ(i18n::T("git.stagAll"), "git.stagAll");
}

}  // namespace
}  // namespace kolu::git
