/*
 * Draws the chat transcript each frame. RenderTranscriptBody feeds the projected timeline rows to
 * a virtual list that follows the end. Each row goes through RenderTimelineRow, which frames the
 * found message's rows, and RenderTimelineRowInner then picks the drawing by the row's kind.
 * Assistant rows also receive an AnswerPlace from PlaceOf, built from last frame's rectangles and
 * the list's measured row extents. The Markdown cache's EndFrame runs at the end of both the empty
 * and the full path.
 */
#include "ui/agentchat/transcript.h"

#include "i18n/i18n.h"
#include "ui/agentchat/diff_cards.h"
#include "ui/agentchat/pane.h"
#include "ui/agentchat/status.h"
#include "ui/agentchat/tool_cards.h"

namespace kolu::ui::agentchat {
namespace {

constexpr float kRowGap = 6;

std::string ListRowKey(const std::string& row_key) { return std::string(kTranscriptListKey) + "/row/" + row_key; }

// The part of an answer the list shows (with room around it), in the answer's coordinates.
AnswerPlace PlaceOf(kit::Ui& ui, const PaneState& state, size_t index, const TimelineItem& item) {
  AnswerPlace p;
  const kit::ListState& list = state.List;
  if (auto column = ui.PrevRect("msg-body-" + item.MessageID))
    p.width = column->w;
  else if (auto whole = ui.PrevRect(kTranscriptListKey))
    p.width = whole->w;
  // With a stale or too-short extent index, only the width is known and the band keeps its
  // defaults.
  if (list.index.stale || index >= list.index.extents.size()) return p;
  float top = static_cast<float>(list.index.extents.Prefix(index));
  // Whatever sits above the Markdown in the row (the reasoning) as it was last frame.
  auto row = ui.PrevRect(ListRowKey(item.Key));
  auto doc = ui.PrevRect("md-doc-" + item.MessageID);
  // Moves the origin from the row's top to the Markdown document's top.
  if (row && doc) top += doc->y - row->y;
  const float view = list.viewport_height;
  // The band covers the viewport plus half a viewport on each side, in answer coordinates. With
  // scroll 1000, row top 800 and viewport 400, it runs from 0 to 800.
  p.band_top = list.scroll - top - view / 2;
  p.band_bottom = list.scroll + view - top + view / 2;
  return p;
}

}  // namespace

void RenderTimelineRowInner(kit::Ui& ui, PaneState& state, const Callbacks& cb, const theme::Resolved& r,
                            const TimelineItem& item, const AnswerPlace& place) {
  // Kinds not listed here draw nothing.
  if (item.Kind == "diff") {
    RenderInlineDiff(ui, state, cb, r, item);
  } else if (item.Kind == "file") {
    RenderGeneratedFile(&ui, cb, r, item);
  } else if (item.Kind == "user") {
    RenderUserRow(ui, state, cb, r, item);
  } else if (item.Kind == "assistant") {
    const std::string key = "msg-body-" + item.MessageID;
    const bool hovered = ui.ContainsMouse(key);
    ui.Box(kit::Style{}.Key(key).Column().FullWidth().Gap(4),
           [&] { RenderAnswerBody(ui, state, cb, r, item, hovered, place); });
  } else if (item.Kind == "error") {
    RenderErrorBanner(&ui, cb, r, item.MessageID, item.Error);
  } else if (item.Kind == "tools") {
    RenderToolSpine(ui, state, cb, r, item);
  }
}

void RenderTimelineRow(kit::Ui& ui, PaneState& state, const Callbacks& cb, const theme::Resolved& r,
                       const TimelineItem& item, const AnswerPlace& place) {
  // Only rows whose message ID equals a non-empty active find ID are framed. The empty check keeps
  // rows with an empty ID unframed.
  if (state.FindActiveMessageID.empty() || state.FindActiveMessageID != item.MessageID) {
    RenderTimelineRowInner(ui, state, cb, r, item, place);
    return;
  }
  kit::Style frame;
  frame.Column().FullWidth().Radius(8).Pad(4).Bg(Alpha(r.Accent, 0.06f)).Border(1, C(r.Accent));
  ui.Box(frame, [&] { RenderTimelineRowInner(ui, state, cb, r, item, place); });
}

void RenderTranscriptBody(kit::Ui* ui, PaneState* state, const Callbacks* callbacks, const theme::Resolved& r) {
  if (ui == nullptr || state == nullptr) return;
  const Callbacks& cb = CallbacksOrNone(callbacks);
  if (state->Messages.empty()) {
    ProjectedTimeline(*state);  // drops the cache
    RenderEmptyTimeline(ui, state, cb, r);
    TimelineCacheOf(*state).markdown.EndFrame();
    return;
  }
  const std::vector<TimelineItem>& rows = ProjectedTimeline(*state);
  if (ShowsLiveStatus(*state)) RenderLiveStatus(ui, state, r);

  kit::ListState& list = state->List;
  // Set on every frame; at_end, read below, tells whether the view actually rests at the newest
  // row.
  list.follow_end = true;
  kit::VirtualListOptions o;
  o.key = std::string(kTranscriptListKey);
  o.style.FullWidth().Grow().MinH(80);
  o.gap = kRowGap;
  o.estimated_row_height = 48;
  // The key function falls back to the index as text when the index is out of range.
  ui->VirtualList(
      list, o, rows.size(), [&](size_t i) { return i < rows.size() ? rows[i].Key : std::to_string(i); },
      [&](size_t i) {
        const TimelineItem& item = rows[i];
        AnswerPlace place = item.Kind == "assistant" ? PlaceOf(*ui, *state, i, item) : AnswerPlace{};
        RenderTimelineRow(*ui, *state, cb, r, item, place);
      });
  // The jump button appears only when scrolled away from the end. A click scrolls to the end and
  // asks for another frame.
  if (!list.at_end && !rows.empty()) {
    ui->Box(kit::Style{}.Row().FullWidth().JustifyContent(kit::Justify::kCenter).Pad(2, 0), [&] {
      if (TextButton(*ui, "jump-latest", "\xE2\x86\x93 " + i18n::T("chat.jumpBottom"), false, r)) {
        list.ScrollToEnd();
        ui->RequestRedraw();
      }
    });
  }
  TimelineCacheOf(*state).markdown.EndFrame();
}

}  // namespace kolu::ui::agentchat
