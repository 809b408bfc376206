// The Search (with references), Problems and Tests tabs.
#include <fmt/format.h>

#include "base/text.h"
#include "explorer/fsread.h"
#include "i18n/i18n.h"
#include "ui/explorer/parts.h"

namespace kolu::ui::explorer {
namespace {

using kit::Style;
using kolu::explorer::State;

// Search hits and test failures may carry paths relative to the root, so those are joined onto
// s.Root for Jump. Empty paths, paths starting with '/', and any path when no root is set come
// back unchanged; with root "/w", "src/a.go" becomes JoinPath("/w", "src/a.go").
std::string OpenPath(const State& s, const std::string& path) {
  if (path.empty() || path[0] == '/' || s.Root.empty()) return path;
  return kolu::explorer::JoinPath(s.Root, path);
}

// The key doubles as the input's accessible label; Grow with MinW(60) lets several fields share
// one wrapping row.
kit::InputOptions Field(const std::string& key, const std::string& placeholder, const theme::Resolved& r) {
  kit::InputOptions o;
  o.key = key;
  o.label = key;
  o.placeholder = placeholder;
  o.text = Txt(12, C(r.TextPrimary));
  o.style = Style{}.Grow().MinW(60).Pad(3, 6).Radius(4).Bg(C(r.Canvas)).Border(1, C(r.Separator));
  return o;
}

// Note lines for busy, warning and error states, capped at two lines of text.
void Status(kit::Ui& ui, const std::string& text, theme::Color color) {
  kit::TextStyle t = Txt(12, C(color));
  t.max_lines = 2;
  ui.Text(text, t, Style{}.Pad(kit::Edges{0, 4, 2, 4}).MinW(0).NoShrink());
}

// Drawn above the search controls, and only when the frame holds references.
void RenderReferences(kit::Ui& ui, State& s, const theme::Resolved& r) {
  const auto& f = s.Frame();
  if (f.references.empty()) return;
  std::string title = i18n::T("explorer.references.title");
  // With symbol "Foo" and 3 references the title reads "<title>: Foo (3)"; without a symbol it
  // reads "<title> (3)".
  title = f.refSymbol.empty() ? fmt::format("{} ({})", title, f.references.size())
                              : fmt::format("{}: {} ({})", title, f.refSymbol, f.references.size());
  ui.Box(Style{}.Column().FullWidth().Pad(4).Gap(2).Bg(C(r.PanelElevated)).Border(1, C(r.Separator)).NoShrink(), [&] {
    ui.Box(Style{}.Row().FullWidth().AlignItems(kit::Align::kCenter).Gap(4), [&] {
      ui.Text(title, Txt(12, C(r.TextPrimary), kit::Weight::kBold), Style{}.Grow().MinW(0));
      if (TextButton(ui, "explorer-refs-clear", i18n::T("explorer.references.clear"), r, true, 10)) {
        s.ClearReferences();
      }
    });
    // Lists at most the first 60 references, while the title still counts them all.
    for (size_t i = 0; i < f.references.size() && i < 60; ++i) {
      const auto& ref = f.references[i];
      std::string text = fmt::format("{}:{}", s.Rel(ref.Path), ref.Line);
      std::string preview(base::TrimSpace(ref.Preview));
      if (!preview.empty()) text += "  " + preview;
      // The index in the key keeps rows distinct when two references share a path and line.
      if (FlatHit(ui, fmt::format("ref:{}:{}:{}", i, ref.Path, ref.Line), text, C(r.TextPrimary), C(r.SidebarHover))) {
        s.Jump(ref.Path, ref.Line, ref.Column);
      }
    }
  });
}

}  // namespace

// SearchMode follows the segment order: 1 lists files, 2 lists symbols, and any other value runs
// the content search.
void RenderSearch(kit::Ui& ui, State& s, const theme::Resolved& r) {
  const auto& f = s.Frame();
  RenderReferences(ui, s, r);
  ui.Box(Style{}.Column().FullWidth().Pad(4).Gap(4).NoShrink(), [&] {
    Segmented(
        ui, "explorer-search-mode",
        {i18n::T("explorer.search.content"), i18n::T("explorer.search.files"), i18n::T("explorer.search.symbols")},
        &s.SearchMode, r);
    kit::InputOptions q = Field("explorer-search", i18n::T("explorer.search.query"), r);
    // Full width makes the query fill its own row instead of sharing growth like other fields.
    q.style.width_pct = 100;
    ui.TextInput(q, &s.SearchQuery);
    // Case, regex, whole word, globs and replace only affect the content search, so they appear
    // only in that mode.
    if (s.SearchMode != 1 && s.SearchMode != 2) {
      ui.Box(Style{}.Row().FullWidth().Wrap().Gap(8).AlignItems(kit::Align::kCenter), [&] {
        Checkbox(ui, "explorer-search-case", i18n::T("explorer.search.case"), &s.MatchCase, r);
        Checkbox(ui, "explorer-search-regex", i18n::T("explorer.search.regex"), &s.UseRegex, r);
        Checkbox(ui, "explorer-search-word", i18n::T("explorer.search.word"), &s.WholeWord, r);
        ui.TextInput(Field("explorer-glob", i18n::T("explorer.search.glob"), r), &s.Glob);
      });
      ui.Box(Style{}.Row().FullWidth().Wrap().Gap(4).AlignItems(kit::Align::kCenter), [&] {
        ui.TextInput(Field("explorer-exclude", i18n::T("explorer.search.exclude"), r), &s.ExcludeGlob);
        ui.TextInput(Field("explorer-replace", i18n::T("explorer.search.replace"), r), &s.ReplaceText);
        // Replace All needs a non-blank query and at least one hit; the click only opens the
        // confirmation that RenderExplorerDialogs draws.
        bool can = !base::TrimSpace(s.SearchQuery).empty() && f.search && !f.search->Hits.empty();
        if (TextButton(ui, "explorer-replace-all", i18n::T("explorer.search.replaceAll"), r, can) && can) {
          s.confirmReplaceOpen = true;
        }
      });
    }
  });
  bool content = s.SearchMode != 1 && s.SearchMode != 2;
  if (f.searchBusy) Status(ui, i18n::T("explorer.searching"), r.TextSecondary);
  // These notes describe content results, so they stay hidden in file and symbol mode even when a
  // content result is still held.
  if (content && f.search && f.search->UsedFallback) Status(ui, i18n::T("explorer.rgMissing"), r.Warning);
  if (content && f.search && f.search->Truncated) {
    Status(ui, i18n::Tf("explorer.search.truncated", f.search->Hits.size()), r.Warning);
  }
  // Symbol truncation reuses the content message, filled in with the symbol count.
  if (s.SearchMode == 2 && f.symbolTrunc) {
    Status(ui, i18n::Tf("explorer.search.truncated", f.symbolSearch.size()), r.Warning);
  }
  if (f.searchErr) Status(ui, f.searchErr->Message(), r.Danger);
  ui.Box(Style{}.Key("explorer-search-results").Column().Grow().FullWidth().MinH(0).ScrollY(), [&] {
    if (s.SearchMode == 1) {
      for (size_t i = 0; i < f.fileSearch.size(); ++i) {
        const auto& n = f.fileSearch[i];
        // The relative path is shown when present, otherwise the bare name.
        if (FlatHit(ui, fmt::format("fsearch:{}:{}", i, n.Path), n.RelPath.empty() ? n.Name : n.RelPath,
                    C(r.TextPrimary), C(r.SidebarHover))) {
          s.OpenFile(n.Path);
        }
      }
      return;
    }
    if (s.SearchMode == 2) {
      for (size_t i = 0; i < f.symbolSearch.size(); ++i) {
        const auto& sym = f.symbolSearch[i];
        std::string text = fmt::format("{} ({}) · {}:{}", sym.Name, sym.Kind, s.Rel(sym.Path), sym.Line);
        if (FlatHit(ui, fmt::format("ssearch:{}:{}:{}", i, sym.Path, sym.Line), text, C(r.TextPrimary),
                    C(r.SidebarHover))) {
          // Symbols carry only a line, so the jump lands at column 1.
          s.Jump(sym.Path, sym.Line, 1);
        }
      }
      return;
    }
    if (!f.search) return;
    // A file header is printed whenever a hit's path differs from the previous one, so hits for a,
    // a, b, a give headers a, b, a.
    const std::string* prev = nullptr;
    for (size_t i = 0; i < f.search->Hits.size(); ++i) {
      const auto& hit = f.search->Hits[i];
      if (prev == nullptr || *prev != hit.Path) {
        ui.Text(hit.Path, Txt(12, C(r.TextSecondary)),
                Style{}.Key("search-file:" + hit.Path).Pad(kit::Edges{4, 4, 0, 4}).MinW(0));
      }
      prev = &hit.Path;
      if (FlatHit(ui, fmt::format("hit:{}:{}", i, hit.Path),
                  fmt::format("{}:{} {}", hit.Line, hit.Column, base::TrimSpace(hit.LineText)), C(r.TextPrimary),
                  C(r.SidebarHover))) {
        // Hit paths may be relative, so OpenPath joins them onto the root before the jump.
        s.Jump(OpenPath(s, hit.Path), hit.Line, hit.Column);
      }
    }
  });
}

void RenderProblems(kit::Ui& ui, State& s, const theme::Resolved& r) {
  // Without a Problems source the tab draws nothing at all.
  if (s.Problems == nullptr) return;
  auto [errors, warnings] = s.Problems->Counts();
  ui.Box(Style{}.Row().FullWidth().Gap(4).Pad(4).AlignItems(kit::Align::kCenter).NoShrink(), [&] {
    if (TextButton(ui, "explorer-problems-all", i18n::T("explorer.problems.all"), r)) s.ProblemFilterValue = "all";
    if (TextButton(ui, "explorer-problems-errors", i18n::T("explorer.problems.errors"), r)) {
      s.ProblemFilterValue = "errors";
    }
    if (TextButton(ui, "explorer-problems-warnings", i18n::T("explorer.problems.warnings"), r)) {
      s.ProblemFilterValue = "warnings";
    }
    ui.Text(std::to_string(errors), Txt(12, C(r.Danger)));
    ui.Text(std::to_string(warnings), Txt(12, C(r.Warning)));
  });
  ui.Box(Style{}.Row().FullWidth().Pad(kit::Edges{0, 4, 4, 4}).NoShrink(),
         [&] { ui.TextInput(Field("explorer-problems-query", i18n::T("explorer.problems.all"), r), &s.ProblemQuery); });
  // Filter and query are pushed before Groups() each frame, so clicks and typing from this frame
  // already shape the list.
  s.Problems->SetFilter(s.ProblemFilterValue);
  s.Problems->SetQuery(s.ProblemQuery);
  auto groups = s.Problems->Groups();
  ui.Box(Style{}.Key("explorer-problems-list").Column().Grow().FullWidth().MinH(0).ScrollY(), [&] {
    if (groups.empty()) {
      ui.Text(i18n::T("explorer.problems.empty"), Txt(12, C(r.TextTertiary)), Style{}.Pad(8));
      return;
    }
    for (size_t i = 0; i < groups.size(); ++i) {
      const auto& g = groups[i];
      // The index in the key keeps groups with the same display name apart.
      ui.Text(g.DisplayName, Txt(12, C(r.TextSecondary)),
              Style{}.Key(fmt::format("problem-file:{}:{}", g.DisplayName, i)).Pad(kit::Edges{4, 4, 0, 4}).MinW(0));
      for (size_t j = 0; j < g.Items.size(); ++j) {
        const auto& item = g.Items[j];
        std::string sev = kolu::explorer::NormalizeSeverity(item.Severity);
        // Severity is normalised first; errors use Danger, warnings use Warning, and everything
        // else uses the primary text colour.
        theme::Color c = sev == "error" ? r.Danger : sev == "warning" ? r.Warning : r.TextPrimary;
        // Where it is, then what: "12:5  message".
        std::string text = item.Message.empty() ? fmt::format("{}:{}:{}", g.DisplayName, item.Line, item.Column)
                                                : fmt::format("{}:{}  {}", item.Line, item.Column, item.Message);
        // Keys use only the group and item indices, so a row's key changes if the list reorders.
        if (FlatHit(ui, fmt::format("problem:{}:{}", i, j), text, C(c), C(r.SidebarHover))) {
          s.Jump(item.Path, item.Line, item.Column);
        }
      }
    }
  });
}

void RenderTests(kit::Ui& ui, State& s, const theme::Resolved& r) {
  const auto& f = s.Frame();
  ui.Box(Style{}.Row().FullWidth().Gap(8).Pad(4).AlignItems(kit::Align::kCenter).NoShrink().Wrap(), [&] {
    // The run button is disabled while a run is in progress, so a second run cannot start from
    // here.
    if (IconBtn(ui, "explorer-tests-run", i18n::T("explorer.tests.run"), "play", f.testing, r)) s.RunTests();
    if (f.testing) ui.Text(i18n::T("explorer.tests.running"), Txt(12, C(r.Warning)));
    {
      std::string t = fmt::format("{} {}", f.tests.Passed, i18n::T("explorer.tests.passed"));
      // The status role repeats the visible text, exposing each count to assistive tools.
      ui.Text(t, Txt(12, C(r.Success)), Style{}.Key("explorer-tests-passed").Role("status", t));
    }
    {
      std::string t = fmt::format("{} {}", f.tests.Failed, i18n::T("explorer.tests.failed"));
      ui.Text(t, Txt(12, C(r.Danger)), Style{}.Key("explorer-tests-failed").Role("status", t));
    }
    {
      std::string t = fmt::format("{} {}", f.tests.Skipped, i18n::T("explorer.tests.skipped"));
      ui.Text(t, Txt(12, C(r.TextSecondary)), Style{}.Key("explorer-tests-skipped").Role("status", t));
    }
  });
  ui.Box(Style{}.Key("explorer-tests-list").Column().Grow().FullWidth().MinH(0).ScrollY(), [&] {
    if (f.tests.Failures.empty()) {
      ui.Text(i18n::T("explorer.tests.empty"), Txt(12, C(r.TextTertiary)), Style{}.Pad(8));
      return;
    }
    for (size_t i = 0; i < f.tests.Failures.size(); ++i) {
      const auto& fail = f.tests.Failures[i];
      // A failure with no file shows only its name; otherwise it reads as "name file:line".
      std::string text = fail.File.empty() ? fail.Name : fmt::format("{} {}:{}", fail.Name, fail.File, fail.Line);
      if (FlatHit(ui, fmt::format("test:{}:{}", i, fail.Name), text, C(r.TextPrimary), C(r.SidebarHover))) {
        // The file goes through OpenPath like search hits; line and column are narrowed to int for
        // Jump.
        s.Jump(OpenPath(s, fail.File), static_cast<int>(fail.Line), static_cast<int>(fail.Column));
      }
    }
  });
}

}  // namespace kolu::ui::explorer
