/*
 * Searches the chat transcript and drives the find bar. NewTranscriptSearchEngine lowercases the
 * query and lists every matching field of every message in order. CachedSearchEngine keeps one
 * engine in the pane state and rebuilds it only when the query or the messages' fingerprint
 * changes. RenderFindBar keeps the one-based FindCurrent and FindMatchCount in step with the
 * engine and steps through matches from buttons, Enter, F3 and Shift+F3. It also sets
 * FindActiveMessageID for the row frame and scrolls to the match's row for a few frames after each
 * change of match.
 */
#include "ui/agentchat/transcript_search.h"

#include <algorithm>

#include "base/unicode.h"
#include "i18n/i18n.h"
#include "ui/agentchat/fnv.h"
#include "ui/agentchat/pane.h"
#include "ui/agentchat/timeline.h"

namespace kolu::ui::agentchat {
namespace {

using i18n::T;

// Rows above the match are measured as they come into view, which moves it; aiming again for a
// few frames lands on it.
constexpr int kScrollFrames = 3;

bool Contains(std::string_view field, std::string_view lowered_query) {
  if (field.size() < lowered_query.size() && field.size() * 3 < lowered_query.size()) return false;
  return base::LowerUnicodeKeepingInvalid(field).find(lowered_query) != std::string::npos;
}

// Wraps any index, negatives included, into 0..n-1; for example, Wrapped(-1, 3) is 2. n must be
// positive.
int64_t Wrapped(int64_t current, int64_t n) { return ((current % n) + n) % n; }

// Holds FindCurrent within 1..count (0 without matches).
void SyncCounters(PaneState& s, const TranscriptSearchEngine& engine) {
  s.FindMatchCount = static_cast<int64_t>(engine.Matches.size());
  if (s.FindMatchCount == 0)
    s.FindCurrent = 0;
  else
    s.FindCurrent = std::clamp<int64_t>(s.FindCurrent, 1, s.FindMatchCount);
}

// Steps the one-based FindCurrent with wrap-around: with three matches, forward from 3 gives 1 and
// backward from 1 gives 3.
void Step(PaneState& s, bool forward) {
  if (s.FindMatchCount <= 0) return;
  const int64_t c = Wrapped(s.FindCurrent - 1, s.FindMatchCount);
  s.FindCurrent = (forward ? (c + 1) : (c + s.FindMatchCount - 1)) % s.FindMatchCount + 1;
}

// The first transcript row of the match's message; a tool match prefers the message's tool row.
std::optional<size_t> RowOfMatch(PaneState& s, const SearchMatch& m) {
  if (s.Messages.empty()) return std::nullopt;
  const std::vector<TimelineItem>& rows = ProjectedTimeline(s);
  // Both "tool:" and "toolOutput:" fields start with "tool", so either kind prefers the message's
  // tool row.
  const bool tool = m.Field.starts_with("tool");
  std::optional<size_t> first;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].MessageID != m.MessageID) {
      if (first) break;  // a message's rows are adjacent
      continue;
    }
    if (!first) first = i;
    if (!tool || rows[i].Kind == "tools") return i;
  }
  return first;
}

kit::TextStyle Small(theme::Color c) {
  kit::TextStyle t;
  t.size = 11;
  t.color = C(c);
  return t;
}

// A 22 px icon button that can be disabled (no match to step to).
bool StepButton(kit::Ui& ui, std::string_view key, std::string_view label, std::string_view icon, bool enabled,
                const theme::Resolved& r) {
  // A disabled button is a plain box with a tertiary icon, marked not enabled, and it never
  // reports a click.
  if (enabled) return IconButton(ui, key, label, icon, 22, r.TextSecondary, kit::Color{}, r);
  kit::Style s = kit::Style{}.Key(std::string(key)).W(22).H(22).NoShrink().Radius(6);
  s.align = kit::Align::kCenter;
  s.justify = kit::Justify::kCenter;
  s.role = "button";
  s.label = std::string(label);
  s.enabled = false;
  ui.Box(s, [&] { ui.Icon(icon, 13, C(r.TextTertiary)); });
  return false;
}

}  // namespace

// Current is zero-based and may be negative or out of range, so it is wrapped before moving, and
// the result is one-based. With three matches and Current -1, Next sets Current to 0 and returns
// 1.
int64_t TranscriptSearchEngine::Next() {
  const auto n = static_cast<int64_t>(Matches.size());
  if (n == 0) return 0;
  Current = (Wrapped(Current, n) + 1) % n;
  return Current + 1;
}

int64_t TranscriptSearchEngine::Prev() {
  const auto n = static_cast<int64_t>(Matches.size());
  if (n == 0) return 0;
  Current = (Wrapped(Current, n) + n - 1) % n;
  return Current + 1;
}

// Reads without moving Current; zero means no matches.
int64_t TranscriptSearchEngine::CurrentMatch() const {
  const auto n = static_cast<int64_t>(Matches.size());
  return n == 0 ? 0 : Wrapped(Current, n) + 1;
}

TranscriptSearchEngine NewTranscriptSearchEngine(std::string_view query, const std::vector<MessageItem>& messages) {
  TranscriptSearchEngine e;
  e.Query = base::LowerUnicodeKeepingInvalid(query);
  // An empty query yields an engine with no matches.
  if (e.Query.empty()) return e;
  // Matches follow message order. Within a message the order is text, then reasoning, then each
  // tool's name and output, so one message can yield several matches.
  for (const MessageItem& m : messages) {
    if (Contains(m.Text, e.Query)) e.Matches.push_back({m.ID, "text"});
    if (Contains(m.Reasoning, e.Query)) e.Matches.push_back({m.ID, "reasoning"});
    for (const ToolEvent& t : m.Tools) {
      // The argument preview is searched only when the name is empty, and the live tail only when
      // the output is empty.
      if (Contains(!t.Name.empty() ? t.Name : t.ArgsPreview, e.Query)) e.Matches.push_back({m.ID, "tool:" + t.ID});
      if (Contains(!t.OutputJSON.empty() ? t.OutputJSON : t.LiveTail, e.Query))
        e.Matches.push_back({m.ID, "toolOutput:" + t.ID});
    }
  }
  return e;
}

// Hashes every field the search reads, plus the streaming flag and the counts of messages and
// tools.
uint64_t TranscriptSearchFingerprint(const std::vector<MessageItem>& messages) {
  Fnv64 h;
  h.Int(static_cast<int64_t>(messages.size()));
  for (const MessageItem& m : messages) {
    h.Str(m.ID);
    h.Str(m.Text);
    h.Str(m.Reasoning);
    h.Int(0);
    // A streaming message adds one value, so the sum changes when streaming ends even with
    // identical text.
    if (m.Streaming) h.Int(1);
    h.Int(static_cast<int64_t>(m.Tools.size()));
    for (const ToolEvent& t : m.Tools) {
      h.Str(t.ID);
      h.Str(t.Name);
      h.Str(t.ArgsPreview);
      h.Str(t.OutputJSON);
      h.Str(t.LiveTail);
    }
  }
  return h.Sum();
}

const TranscriptSearchEngine& CachedSearchEngine(PaneState& s) {
  const uint64_t fp = TranscriptSearchFingerprint(s.Messages);
  // The fingerprint is computed before the cache check, so even a hit costs one pass over all
  // messages.
  if (s.findCacheEngine && s.findCacheQuery == s.FindQuery && s.findCacheFP == fp) return *s.findCacheEngine;
  s.findCacheQuery = s.FindQuery;
  s.findCacheFP = fp;
  s.findCacheEngine = std::make_shared<TranscriptSearchEngine>(NewTranscriptSearchEngine(s.FindQuery, s.Messages));
  ++s.findCacheBuilds;
  return *s.findCacheEngine;
}

void RenderFindBar(kit::Ui& ui, PaneState& s, const theme::Resolved& r) {
  // Closing clears the highlight and resets findWasOpen, so the next opening focuses the input
  // again.
  if (!s.ShowFindBar) {
    s.FindActiveMessageID.clear();
    s.findWasOpen = false;
    return;
  }
  if (!s.findWasOpen) s.findFocus.Focus(true);
  s.findWasOpen = true;
  // Kept so a query typed during this frame can be detected once the input has run.
  const std::string query_at_start = s.FindQuery;
  SyncCounters(s, CachedSearchEngine(s));

  bool stepped = false;
  const auto step = [&](bool forward) {
    Step(s, forward);
    stepped = true;
  };
  // The F3 hotkeys step and redraw but do not set stepped. Their move reaches the scroll logic
  // only through the changed FindCurrent in scroll_key.
  ui.Hotkey(0, kit::Key::kF3, [&s, &ui] {
    Step(s, true);
    ui.RequestRedraw();
  });
  ui.Hotkey(kit::kShift, kit::Key::kF3, [&s, &ui] {
    Step(s, false);
    ui.RequestRedraw();
  });

  kit::Style bar = kit::Style{}.Key("chat-find-bar").Row().FullWidth().H(34).Gap(4).Pad(0, 8).NoShrink();
  bar.align = kit::Align::kCenter;
  ui.Box(bar, [&] {
    ui.Icon("search", 13, C(r.TextTertiary));
    kit::InputOptions in;
    in.key = "chat-find-input";
    in.placeholder = T("chat.find.placeholder");
    in.focus = &s.findFocus;
    in.style = kit::Style{}.Grow().MinW(60).H(24).Pad(0, 8).Radius(6).Bg(C(r.Canvas)).Border(1, C(r.Separator));
    in.text.size = 12;
    in.text.color = C(r.TextPrimary);
    in.on_key = [&](kit::InputKeyEvent& ev) {
      const bool shift = (ev.mods & kit::kShift) != 0;
      if (ev.key == kit::Key::kEnter || ev.key == kit::Key::kF3) {
        step(!shift);
        return true;
      }
      if (ev.key == kit::Key::kEscape) {
        s.ShowFindBar = false;
        return true;
      }
      return false;
    };
    (void)ui.TextInput(in, &s.FindQuery);

    std::string counter;
    // The counter is empty for an empty query; otherwise it shows "no results" or the one-based
    // position and total.
    if (!s.FindQuery.empty())
      counter = s.FindMatchCount == 0 ? T("chat.find.noResults")
                                      : i18n::Tf("chat.find.count", s.FindCurrent, s.FindMatchCount);
    kit::Style count_box = kit::Style{}.Key("chat-find-count").NoShrink();
    count_box.role = "status";
    count_box.label = counter;
    ui.Box(count_box, [&] { ui.Text(counter, Small(s.FindMatchCount == 0 ? r.TextTertiary : r.TextSecondary)); });
    const bool any = s.FindMatchCount > 0;
    if (StepButton(ui, "chat-find-prev", T("chat.find.prev"), "arrowLeft", any, r)) step(false);
    if (StepButton(ui, "chat-find-next", T("chat.find.next"), "arrowRight", any, r)) step(true);
    if (TextButton(ui, "chat-find-done", T("chat.find.done"), false, r)) s.ShowFindBar = false;
  });
  ui.Spacer(kit::Style{}.FullWidth().H(1).NoShrink().Bg(C(r.Separator)));

  // Escape or the Done button may have closed the bar during this frame, so the clearing runs
  // again here.
  if (!s.ShowFindBar) {
    s.FindActiveMessageID.clear();
    s.findWasOpen = false;
    return;
  }
  const TranscriptSearchEngine* engine = s.findCacheEngine.get();
  // A query changed this frame rebuilds the engine at once, so the counters and highlight match
  // the new text without waiting a frame.
  if (s.FindQuery != query_at_start) {
    engine = &CachedSearchEngine(s);
    SyncCounters(s, *engine);
  }
  // Writes the one-based position back as the engine's zero-based Current; no matches gives -1.
  s.findCacheEngine->Current = s.FindCurrent - 1;
  const bool has = s.FindCurrent >= 1 && s.FindCurrent <= static_cast<int64_t>(engine->Matches.size());
  s.FindActiveMessageID = has ? engine->Matches[static_cast<size_t>(s.FindCurrent - 1)].MessageID : std::string();

  // Bring the current match into view once per change of match, not every frame, so the user can
  // scroll away from it.
  const std::string scroll_key =
      has ? s.FindQuery + '\x1f' + std::to_string(s.FindCurrent) + '\x1f' + s.FindActiveMessageID : std::string();
  // A new scroll key, or an explicit step while a match exists, restarts the countdown. Stepping
  // re-aims even when the key is unchanged, as with a single match.
  if (scroll_key != s.findScrolledTo || (stepped && has)) {
    s.findScrolledTo = scroll_key;
    s.findScrollFrames = has ? kScrollFrames : 0;
  }
  // While frames remain, scrolls to the match's row and asks for another frame.
  if (s.findScrollFrames > 0 && has) {
    --s.findScrollFrames;
    if (auto row = RowOfMatch(s, engine->Matches[static_cast<size_t>(s.FindCurrent - 1)])) {
      s.List.ScrollTo(*row);
      ui.RequestRedraw();
    }
  }
}

}  // namespace kolu::ui::agentchat
