/*
 * Checks the shell's text catalogue: every entry has all four languages and a known key prefix,
 * format verbs match English in each translation, and lookups switch with the locale and fall back
 * to the key when it is missing.
 */
#include "ui/shell/strings.h"

#include <gtest/gtest.h>

namespace kolu::ui::shell {
namespace {

TEST(ShellTexts, EveryEntryHasFourTextsAndTheShellPrefix) {
  const auto& entries = ShellEntries();
  // The count is pinned, so adding or removing an entry in ShellEntries() means updating this
  // number.
  EXPECT_EQ(entries.size(), 136u);
  for (const auto& [key, e] : entries) {
    EXPECT_TRUE(key.starts_with("shell.") || key.starts_with("sidebar.") || key.starts_with("titlebar.")) << key;
    EXPECT_FALSE(e.En.empty() || e.ZhHans.empty() || e.ZhHant.empty() || e.Ja.empty()) << key;
    // Placeholders agree across languages, so a translation never formats the wrong argument.
    auto verbs = [](const std::string& s) {
      std::string v;
      for (size_t i = 0; i + 1 < s.size(); ++i) {
        if (s[i] == '%') v += s[++i];
      }
      return v;
    };
    EXPECT_EQ(verbs(e.ZhHans), verbs(e.En)) << key;
    EXPECT_EQ(verbs(e.ZhHant), verbs(e.En)) << key;
    EXPECT_EQ(verbs(e.Ja), verbs(e.En)) << key;
  }
}

TEST(ShellTexts, LookupsByLocale) {
  RegisterShellTexts();
  i18n::SetLocale("ja");
  EXPECT_EQ(i18n::T("shell.zen.exit"), "禅モードを終了");
  // The expected text pins which of the four catalogues ResolveLocale picks for a locale that has
  // none of its own.
  i18n::SetLocale(i18n::ResolveLocale("fr-FR"));
  EXPECT_EQ(i18n::T("shell.zen.exit"), "退出专注模式");
  i18n::SetLocale("en");
  EXPECT_EQ(i18n::Tf("shell.status.diagnostics", 2, 5), "2 errors · 5 warnings");
  EXPECT_EQ(i18n::Tf("shell.status.context", 42), "Context 42%");
  // A missing key comes back as the key itself, and Tf then returns it unformatted, with the
  // argument ignored.
  EXPECT_EQ(i18n::T("shell.no.such.key"), "shell.no.such.key");
  EXPECT_EQ(i18n::Tf("shell.no.such.key", 3), "shell.no.such.key");
}

}  // namespace
}  // namespace kolu::ui::shell
