/*
 * Tests locale resolution, lookup fallbacks, merge rules, Tf and Sprintf formatting, the built-in
 * entries, and concurrent reads of the process-wide catalogue. Registrations are never removed and
 * are shared by every test in the process. So tests register keys under their own test prefix, and
 * the fixture puts the locale back to zh-Hans afterwards, the catalogue's starting locale. Some
 * checks read built-in texts and so depend on what BuiltinEntries returns.
 */
#include "i18n/i18n.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "i18n/builtin.h"

namespace kolu::i18n {
namespace {

// The catalogue is process-wide: every test sets the locale it needs and uses
// keys of its own.
class I18nTest : public ::testing::Test {
 protected:
  // Restores the starting locale, so the next test begins from the same state whatever this one
  // set.
  void TearDown() override { SetLocale("zh-Hans"); }
};

TEST(ResolveLocale, Table) {
  // Example trace: "en_US.UTF-8" is lowercased, cut at the dot, '_' becomes '-', and its first
  // part "en" gives en. "zh.hant" is cut to "zh" with no further parts, giving zh-Hans. "-en" has
  // an empty first part and falls to zh-Hans. "eng" matches no first part exactly.
  const std::pair<const char*, const char*> cases[] = {
      {"en-GB", "en"},           {"EN", "en"},
      {"ja-JP", "ja"},           {"zh-TW", "zh-Hant"},
      {"zh_Hant_HK", "zh-Hant"}, {"zh-Hant", "zh-Hant"},
      {"zh-CN", "zh-Hans"},      {"zh-Hans", "zh-Hans"},
      {"fr-FR", "zh-Hans"},      {"", "zh-Hans"},
      {"   ", "zh-Hans"},        {"en_US.UTF-8", "en"},
      {"ja_JP@euro", "ja"},      {"zh_TW.UTF-8", "zh-Hant"},
      {"zh-MO", "zh-Hant"},      {"zh-hk", "zh-Hant"},
      {"eng", "zh-Hans"},        {"english", "zh-Hans"},
      {"-en", "zh-Hans"},        {" en ", "en"},
      {"de", "zh-Hans"},         {"zh", "zh-Hans"},
      {"zh.hant", "zh-Hans"},
  };
  for (const auto& [tag, want] : cases) EXPECT_EQ(ResolveLocale(tag), want) << "tag " << tag;
}

TEST_F(I18nTest, LookupFallsBackToEnglishThenKey) {
  // The entry fields go in the order En, ZhHans, ZhHant, Ja.
  Register({{"test.fallback.full", {"Hello", "你好", "你好嗎", "こんにちは"}},
            {"test.fallback.enOnly", {"Only English", "", "", ""}},
            {"test.fallback.jaOnly", {"", "", "", "日本語だけ"}}});
  struct Case {
    const char* locale;
    const char* key;
    const char* want;
  };
  // jaOnly has no English text, so every locale but ja falls through to the key itself.
  const Case cases[] = {
      {"en", "test.fallback.full", "Hello"},
      {"zh-Hans", "test.fallback.full", "你好"},
      {"zh-Hant", "test.fallback.full", "你好嗎"},
      {"ja", "test.fallback.full", "こんにちは"},
      {"ja", "test.fallback.enOnly", "Only English"},
      {"zh-Hant", "test.fallback.enOnly", "Only English"},
      {"ja", "test.fallback.jaOnly", "日本語だけ"},
      {"en", "test.fallback.jaOnly", "test.fallback.jaOnly"},
      {"zh-Hans", "test.fallback.jaOnly", "test.fallback.jaOnly"},
      {"zh-Hant", "test.fallback.jaOnly", "test.fallback.jaOnly"},
      {"en", "test.fallback.unknown", "test.fallback.unknown"},
  };
  for (const auto& c : cases) {
    SetLocale(c.locale);
    EXPECT_EQ(T(c.key), c.want) << c.locale << " " << c.key;
  }
}

TEST_F(I18nTest, SetLocaleResolvesTags) {
  SetLocale("zh_TW.UTF-8");
  EXPECT_EQ(CurrentLocale(), "zh-Hant");
  SetLocale("de");
  EXPECT_EQ(CurrentLocale(), "zh-Hans");
  SetLocale("en");
  // common.cancel is a built-in key, so these texts come from BuiltinEntries.
  EXPECT_EQ(T("common.cancel"), "Cancel");
  SetLocale("ja");
  EXPECT_EQ(T("common.cancel"), "キャンセル");
}

TEST_F(I18nTest, RegisterMergeRules) {
  SetLocale("en");
  Register({{"test.reg.kept", {"Translated", "已翻译", "已翻譯", "翻訳済み"}}});
  // An all-empty entry never erases a translation...
  Register({{"test.reg.kept", {}}});
  EXPECT_EQ(T("test.reg.kept"), "Translated");
  // ...but is stored for a new key, which then shows its key.
  size_t before = EntryCount();
  Register({{"test.reg.empty", {}}});
  EXPECT_EQ(EntryCount(), before + 1);
  EXPECT_EQ(T("test.reg.empty"), "test.reg.empty");
  // Blank keys are skipped; later registrations replace the whole entry.
  before = EntryCount();
  // Both keys trim to empty, so neither is stored.
  Register({{"   ", {"blank", "", "", ""}}, {"", {"empty", "", "", ""}}});
  EXPECT_EQ(EntryCount(), before);
  // The new entry replaces the whole old one, so zh-Hans finds an empty ZhHans and falls back to
  // the English text.
  Register({{"test.reg.kept", {"Second", "", "", ""}}});
  SetLocale("zh-Hans");
  EXPECT_EQ(T("test.reg.kept"), "Second");
  // Registration wins over built-ins.
  Register({{"common.copy", {"Copy!", "复制！", "複製！", "コピー！"}}});
  EXPECT_EQ(T("common.copy"), "复制！");
  // Puts back texts for common.copy, because the catalogue outlives this test; Register({})
  // returns at once without rebuilding.
  Register({{"common.copy", {"Copy", "复制", "複製", "コピー"}}});
  Register({});
}

TEST_F(I18nTest, TfFormatsOnlyWhenThereIsTextAndArguments) {
  SetLocale("en");
  EXPECT_EQ(Tf("sidebar.moreSessions", 3), "3 more");
  EXPECT_EQ(Tf("sidebar.sessionCountSummary", 1, 2, 3), "1 CLI · 2 Agent · 3 Chat");
  // An unknown key comes back as the key, and its arguments are ignored.
  EXPECT_EQ(Tf("test.tf.unknown", 3, "x"), "test.tf.unknown");
  Register({{"test.tf.raw", {"100%% done %d", "", "", ""}}});
  // With no arguments the text is returned unformatted, so %% stays doubled.
  EXPECT_EQ(Tf("test.tf.raw"), "100%% done %d");
  EXPECT_EQ(Tf("test.tf.raw", 5), "100% done 5");
  SetLocale("ja");
  EXPECT_EQ(Tf("status.diagnostics", 2, 5), "エラー 2 件、警告 5 件");
}

TEST(Sprintf, Verbs) {
  struct Case {
    std::string format;
    std::vector<Arg> args;
    std::string want;
  };
  // Arg lists are built through a vector; Sprintf takes an initializer_list.
  auto run = [](const std::string& f, const std::vector<Arg>& a) -> std::string {
    switch (a.size()) {
      case 0:
        return Sprintf(f, {});
      case 1:
        return Sprintf(f, {a[0]});
      case 2:
        return Sprintf(f, {a[0], a[1]});
      default:
        return Sprintf(f, {a[0], a[1], a[2]});
    }
  };
  // The error cases follow FormatOne's type checks: %d needs an int, %s and %q need a string, %f
  // needs a float. A verb without an argument prints MISSING, leftover arguments are listed after
  // the output, and %n is no verb here but still consumes its argument.
  const Case cases[] = {
      {"%d items", {42}, "42 items"},
      {"%d", {int64_t{-9000000000}}, "-9000000000"},
      {"%s and %s", {"a", std::string("b")}, "a and b"},
      {"%v %v %v", {true, 7, "x"}, "true 7 x"},
      {"%v", {1.5}, "1.5"},
      {"%q", {"say \"hi\"\n"}, "\"say \\\"hi\\\"\\n\""},
      {"100%%", {}, "100%"},
      {"%5d|%-5d|%05d", {1, 2, -3}, "    1|2    |-0003"},
      {"%.2f", {3.14159}, "3.14"},
      {"%3s|%-3s|", {"日本", "a"}, " 日本|a  |"},
      {"%.1s", {"日本"}, "日"},
      {"%d", {"text"}, "%!d(string=text)"},
      {"%s", {5}, "%!s(int=5)"},
      {"%d %d", {1}, "1 %!d(MISSING)"},
      {"%d", {1, "x", true}, "1%!(EXTRA string=x, bool=true)"},
      {"%z", {1}, "%!z(int=1)"},
      {"end %", {}, "end %!(NOVERB)"},
      {"%n%s", {"a", "b"}, "%!n(string=a)b"},
      {"%v", {Error("boom: failed")}, "boom: failed"},
  };
  // In the width case below, ReadNumber clamps at 1024, so the result is 1023 spaces and then the
  // 1.
  for (const auto& c : cases) EXPECT_EQ(run(c.format, c.args), c.want) << c.format;
  // A huge width from a format text is bounded.
  EXPECT_EQ(Sprintf("%99999999999d", {1}).size(), 1024u);
}

// Every built-in entry has all four texts, and the translations keep the
// English placeholders in the same order.
TEST(Builtin, EveryEntryHasFourTextsWithSamePlaceholders) {
  Entries builtin = BuiltinEntries();
  // Pins the size of the built-in set; adding or removing an entry must change this number.
  EXPECT_EQ(builtin.size(), 137u);
  // The pattern also matches %%, so every translation must keep both the verbs and the literal
  // percent signs of the English text, in the same order.
  const std::regex verb("%[-+ #0]*[0-9]*(\\.[0-9]+)?[a-zA-Z%]");
  auto verbs = [&](const std::string& s) {
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(s.begin(), s.end(), verb); it != std::sregex_iterator(); ++it) {
      out.push_back(it->str());
    }
    return out;
  };
  for (const auto& [key, e] : builtin) {
    EXPECT_FALSE(e.En.empty()) << key;
    EXPECT_FALSE(e.ZhHans.empty()) << key;
    EXPECT_FALSE(e.ZhHant.empty()) << key;
    EXPECT_FALSE(e.Ja.empty()) << key;
    auto want = verbs(e.En);
    EXPECT_EQ(verbs(e.ZhHans), want) << key;
    EXPECT_EQ(verbs(e.ZhHant), want) << key;
    EXPECT_EQ(verbs(e.Ja), want) << key;
  }
  EXPECT_EQ(builtin.at("sidebar.host.localLinux").En, "Local Linux");
}

TEST_F(I18nTest, ReadersSeeWholeSnapshotsWhileWritersChangeLocale) {
  Register({{"test.race", {"EN", "HANS", "HANT", "JA"}}});
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  // Three readers call T in a loop while the main thread switches locale 400 times. Each read must
  // be exactly one of the four whole texts, never empty or mixed, because a reader always sees one
  // complete published snapshot.
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string t = T("test.race");
        if (t != "EN" && t != "HANS" && t != "HANT" && t != "JA") ++bad;
      }
    });
  }
  const char* tags[] = {"en", "zh-Hans", "zh-Hant", "ja"};
  for (int i = 0; i < 400; ++i) SetLocale(tags[i % 4]);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace kolu::i18n
