#include "ui/agentchat/timeline.h"

#include <algorithm>
#include <cstring>

#include "ui/agentchat/fnv.h"

namespace kolu::ui::agentchat {
namespace {

enum class TextChange { kSame, kGrown, kReplaced };

void GrowText(std::string& to, const std::string& from, const std::string& key, TimelineGrowth* g);

// Copies `from` into `to`, appending only the new tail when `to` is where `from` started.
TextChange AssignGrowing(std::string& to, const std::string& from, const std::string& key, TimelineGrowth* g) {
  if (from.size() >= to.size() && std::memcmp(to.data(), from.data(), to.size()) == 0) {
    if (from.size() == to.size()) return TextChange::kSame;
    GrowText(to, from, key, g);
    return TextChange::kGrown;
  }
  to.assign(from);
  if (g != nullptr && g->key == key) {
    g->key.clear();
    std::string().swap(g->next);
  }
  return TextChange::kReplaced;
}

// A text this long that grows gets its next storage filled ahead of need.
constexpr size_t kGrowAheadFrom = 64 * 1024;
// The least copied into the next storage per projection; each copies at least three times what
// the text grew, so the copy catches up by twice the growth while the room shrinks by it.
constexpr size_t kGrowAheadSlice = 32 * 1024;

// Grows a row's text by the tail `from` has beyond it (from starts with to), through the row's
// next storage once the text is long: slices are copied ahead while it is more than half full,
// and the buffers swap when it no longer fits.
void GrowText(std::string& to, const std::string& from, const std::string& key, TimelineGrowth* g) {
  const size_t added = from.size() - to.size();
  if (g == nullptr || to.capacity() < kGrowAheadFrom) {
    to.append(from, to.size());
    return;
  }
  if (g->key != key) {
    g->key = key;
    std::string().swap(g->next);
  }
  if (from.size() > to.capacity()) {
    // Checked before use: the copy was made from this row's text, which only grew since.
    const bool ready = g->next.capacity() >= from.size() && g->next.size() <= to.size() &&
                       std::memcmp(g->next.data(), from.data(), g->next.size()) == 0;
    if (ready) {
      g->next.append(from, g->next.size());
      to.swap(g->next);
    } else {
      to.append(from, to.size());
    }
    g->key.clear();
    std::string().swap(g->next);
    return;
  }
  to.append(from, to.size());
  if (to.size() * 2 < to.capacity()) return;
  if (g->next.capacity() < 2 * to.capacity() || g->next.size() > to.size()) {
    std::string room;
    room.reserve(2 * to.capacity());  // untouched pages cost nothing yet
    g->next.swap(room);
  }
  g->next.append(to, g->next.size(), std::max(kGrowAheadSlice, 3 * added));
}

// A text that stopped growing gives back the room it grew into and its next storage: a
// finished answer costs its length, as it does when the transcript is read after a restart.
void SettleText(std::string& text, const std::string& key, TimelineGrowth* g) {
  if (g != nullptr && g->key == key) {
    g->key.clear();
    std::string().swap(g->next);
  }
  if (text.capacity() >= kGrowAheadFrom && text.capacity() - text.size() > text.size() / 8) text.shrink_to_fit();
}

// What became of a row's text when its message was projected again.
struct RowOrigin {
  ptrdiff_t recycled = -1;  // index of the cached row it reuses
  TextChange text = TextChange::kReplaced;
};

// The rows of one message. `recycle` gives the index of the cached row of a key (or -1), whose
// storage the new row takes over, so a streaming answer's text grows in place.
template <class Recycle>
void ProjectMessage(const MessageItem& m, std::vector<TimelineItem>& rows, std::vector<TimelineItem>* cached,
                    Recycle&& recycle, std::vector<RowOrigin>* origins, TimelineGrowth* growth = nullptr) {
  auto row = [&](std::string key, std::string_view kind, const std::string* text) -> TimelineItem& {
    RowOrigin origin;
    origin.recycled = cached != nullptr ? recycle(key) : -1;
    TimelineItem& it = rows.emplace_back();
    if (origin.recycled >= 0) it.Text = std::move((*cached)[static_cast<size_t>(origin.recycled)].Text);
    static const std::string kNoText;
    origin.text = AssignGrowing(it.Text, text != nullptr ? *text : kNoText, key, growth);
    if (origins != nullptr) origins->push_back(origin);
    it.Key = std::move(key);
    it.Kind.assign(kind);
    it.MessageID = m.ID;
    return it;
  };
  if (m.Role == "user") {
    row(m.ID + ":user", "user", &m.Text);
    return;
  }
  if (!m.Tools.empty()) row(m.ID + ":tools", "tools", nullptr).Tools = m.Tools;
  if (!m.Text.empty() || !m.Reasoning.empty() || m.Streaming) {
    TimelineItem& it = row(m.ID + ":body", "assistant", &m.Text);
    it.Reasoning = m.Reasoning;
    it.Streaming = m.Streaming;
    if (!m.Streaming) SettleText(it.Text, it.Key, growth);
  }
  for (const InlineDiff& d : m.Diffs) row(m.ID + ":diff:" + d.Path, "diff", nullptr).Diff = d;
  for (const GeneratedFile& f : m.Files) row(m.ID + ":file:" + f.Path, "file", nullptr).File = f;
  if (m.Failed) {
    TimelineItem& it = row(m.ID + ":error", "error", nullptr);
    it.Error = m.Error;
    it.Failed = true;
  }
}

bool SameTools(const std::vector<ToolEvent>& a, const std::vector<ToolEvent>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const ToolEvent &x = a[i], &y = b[i];
    if (x.ID != y.ID || x.Name != y.Name || x.ArgsPreview != y.ArgsPreview || x.Status != y.Status ||
        x.OutputJSON != y.OutputJSON || x.RepairHint != y.RepairHint || x.LiveTail != y.LiveTail ||
        x.DurationMs != y.DurationMs)
      return false;
  }
  return true;
}

bool SameDiffHeads(const std::vector<InlineDiff>& a, const std::vector<InlineDiff>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].Path != b[i].Path || a[i].Hunks.size() != b[i].Hunks.size() || a[i].Decision != b[i].Decision)
      return false;
  return true;
}

bool SameFiles(const std::vector<GeneratedFile>& a, const std::vector<GeneratedFile>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].Path != b[i].Path || a[i].Name != b[i].Name || a[i].Decision != b[i].Decision) return false;
  return true;
}

bool SameHunks(const std::vector<DiffHunk>& a, const std::vector<DiffHunk>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Index != b[i].Index || a[i].Header != b[i].Header || a[i].Lines.size() != b[i].Lines.size()) return false;
    for (size_t j = 0; j < a[i].Lines.size(); ++j)
      if (a[i].Lines[j].Kind != b[i].Lines[j].Kind || a[i].Lines[j].Text != b[i].Lines[j].Text) return false;
  }
  return true;
}

// Whether the message's fingerprinted fields (those TimelineFingerprint reads) equal what its
// mark and rows recorded.
bool FingerprintSame(const MessageItem& m, const TimelineMark& k, const std::vector<TimelineItem>& rows) {
  if (m.ID != k.id) return false;
  if (k.user) {
    if (k.row_count != 1 || m.Text != rows[k.first_row].Text) return false;
    static const MessageItem kNothing;
    const MessageItem& x = k.user_extras ? *k.user_extras : kNothing;
    return m.Reasoning == x.Reasoning && m.Error == x.Error && m.Streaming == x.Streaming && m.Failed == x.Failed &&
           SameTools(m.Tools, x.Tools) && SameDiffHeads(m.Diffs, x.Diffs) && SameFiles(m.Files, x.Files);
  }
  size_t r = k.first_row;
  const size_t end = k.first_row + k.row_count;
  auto at = [&](std::string_view kind) { return r < end && rows[r].Kind == kind; };
  if (at("tools")) {
    if (!SameTools(m.Tools, rows[r++].Tools)) return false;
  } else if (!m.Tools.empty()) {
    return false;
  }
  if (at("assistant")) {
    const TimelineItem& b = rows[r++];
    if (m.Text != b.Text || m.Reasoning != b.Reasoning || m.Streaming != b.Streaming) return false;
  } else if (!m.Text.empty() || !m.Reasoning.empty() || m.Streaming) {
    return false;
  }
  for (const InlineDiff& d : m.Diffs) {
    if (!at("diff")) return false;
    const InlineDiff& was = rows[r++].Diff;
    if (was.Path != d.Path || was.Hunks.size() != d.Hunks.size() || was.Decision != d.Decision) return false;
  }
  if (at("diff")) return false;
  for (const GeneratedFile& f : m.Files) {
    if (!at("file")) return false;
    const GeneratedFile& was = rows[r++].File;
    if (was.Path != f.Path || was.Name != f.Name || was.Decision != f.Decision) return false;
  }
  if (at("file")) return false;
  if (at("error")) {
    if (!m.Failed || m.Error != rows[r++].Error) return false;
  } else if (m.Failed || m.Error != k.hidden_error) {
    return false;
  }
  return r == end;
}

// What RowsSame checks beyond the fingerprinted fields: the role, and the hunks of the diffs.
bool RoleAndHunksSame(const MessageItem& m, const TimelineMark& k, const std::vector<TimelineItem>& rows) {
  if ((m.Role == "user") != k.user) return false;
  if (k.user) return true;
  size_t r = k.first_row;
  for (const InlineDiff& d : m.Diffs) {
    while (rows[r].Kind != "diff") ++r;
    if (!SameHunks(rows[r++].Diff.Hunks, d.Hunks)) return false;
  }
  return true;
}

// Whether projecting the message again would give the rows it has.
bool RowsSame(const MessageItem& m, const TimelineMark& k, const std::vector<TimelineItem>& rows) {
  return FingerprintSame(m, k, rows) && RoleAndHunksSame(m, k, rows);
}

TimelineMark MarkOf(const MessageItem& m, size_t first_row, size_t row_count) {
  TimelineMark k;
  k.id = m.ID;
  k.user = m.Role == "user";
  k.first_row = first_row;
  k.row_count = row_count;
  if (k.user) {
    if (!m.Reasoning.empty() || !m.Error.empty() || m.Streaming || m.Failed || !m.Tools.empty() || !m.Diffs.empty() ||
        !m.Files.empty()) {
      k.user_extras = std::make_unique<MessageItem>(m);
      k.user_extras->Text.clear();
    }
  } else if (!m.Failed) {
    k.hidden_error = m.Error;
  }
  return k;
}

}  // namespace

std::vector<TimelineItem> ProjectTimeline(const std::vector<MessageItem>& messages) {
  std::vector<TimelineItem> rows;
  rows.reserve(messages.size());
  for (const MessageItem& m : messages)
    ProjectMessage(
        m, rows, nullptr, [](const std::string&) { return ptrdiff_t{-1}; }, nullptr);
  return rows;
}

TimelineFastKey ComputeTimelineFastKey(const std::vector<MessageItem>& messages) {
  TimelineFastKey k;
  if (messages.empty()) return k;
  const MessageItem& last = messages.back();
  k.count = static_cast<int64_t>(messages.size());
  k.firstID = messages.front().ID;
  k.lastID = last.ID;
  k.lastTextLen = static_cast<int64_t>(last.Text.size());
  k.lastReasonLen = static_cast<int64_t>(last.Reasoning.size());
  k.lastErrLen = static_cast<int64_t>(last.Error.size());
  k.lastTools = static_cast<int64_t>(last.Tools.size());
  k.lastDiffs = static_cast<int64_t>(last.Diffs.size());
  k.lastFiles = static_cast<int64_t>(last.Files.size());
  k.lastStreaming = last.Streaming;
  k.lastFailed = last.Failed;
  if (!last.Tools.empty()) {
    const ToolEvent& t = last.Tools.back();
    k.lastToolStat = t.Status;
    k.lastToolTail = static_cast<int64_t>(t.OutputJSON.size() + t.LiveTail.size());
  }
  return k;
}

uint64_t TimelineFingerprint(const std::vector<MessageItem>& messages) {
  Fnv64 h;
  h.Int(static_cast<int64_t>(messages.size()));
  for (const MessageItem& m : messages) {
    h.Str(m.ID);
    h.Str(m.Text);
    h.Str(m.Reasoning);
    h.Str(m.Error);
    h.Bool(m.Streaming);
    h.Bool(m.Failed);
    h.Int(static_cast<int64_t>(m.Tools.size()));
    for (const ToolEvent& t : m.Tools) {
      h.Str(t.ID);
      h.Str(t.Name);
      h.Str(t.ArgsPreview);
      h.Str(t.Status);
      h.Str(t.OutputJSON);
      h.Str(t.RepairHint);
      h.Str(t.LiveTail);
      h.Int(t.DurationMs);
    }
    h.Int(static_cast<int64_t>(m.Diffs.size()));
    for (const InlineDiff& d : m.Diffs) {
      h.Str(d.Path);
      h.Int(static_cast<int64_t>(d.Hunks.size()));
      h.Str(d.Decision);
    }
    h.Int(static_cast<int64_t>(m.Files.size()));
    for (const GeneratedFile& f : m.Files) {
      h.Str(f.Path);
      h.Str(f.Name);
      h.Str(f.Decision);
    }
  }
  return h.Sum();
}

TimelineRowText GetTimelineRowText(const TimelineCache& cache, const TimelineItem& item) {
  if (!cache.rows.empty() && &item >= cache.rows.data() && &item < cache.rows.data() + cache.rows.size())
    return cache.texts[static_cast<size_t>(&item - cache.rows.data())];
  const uint64_t h = std::hash<std::string>{}(item.Text) | 1;
  return {h, h};
}

TimelineCache& TimelineCacheOf(PaneState& state) {
  if (!state.timelineCache) state.timelineCache = std::make_shared<TimelineCache>();
  return *state.timelineCache;
}

const std::vector<TimelineItem>& ProjectedTimeline(PaneState& state) {
  TimelineCache& c = TimelineCacheOf(state);
  const std::vector<MessageItem>& messages = state.Messages;
  if (messages.empty()) {
    c.rows.clear();
    c.texts.clear();
    c.marks.clear();
    std::vector<TimelineItem>().swap(c.spare_rows);
    std::vector<TimelineRowText>().swap(c.spare_texts);
    std::vector<TimelineMark>().swap(c.spare_marks);
    state.timelineCacheFP = 0;
    c.quickKey = {};
    return c.rows;
  }
  TimelineFastKey quick = ComputeTimelineFastKey(messages);
  if (!c.rows.empty() && quick == c.quickKey && state.timelineCacheFP != 0) return c.rows;
  c.quickKey = std::move(quick);
  // Compared field by field, the transcript is what was projected exactly when its
  // fingerprint would be equal (save for collisions), at memory speed and stopping at the
  // first difference (usually the length of the growing answer).
  const size_t common = std::min(c.marks.size(), messages.size());
  size_t first_diff = 0;
  while (first_diff < common && FingerprintSame(messages[first_diff], c.marks[first_diff], c.rows)) ++first_diff;
  if (first_diff == messages.size() && c.marks.size() == messages.size() && !c.rows.empty()) return c.rows;

  // Project again from the first message whose rows would not come out the same; the rows
  // before it stay where they are, so a streaming answer at the end rebuilds only its own.
  // The rows after it move to the spare buffers, whose storage the new ones reuse.
  size_t keep = 0;
  while (keep < first_diff && RoleAndHunksSame(messages[keep], c.marks[keep], c.rows)) ++keep;
  const size_t kept_rows = keep < c.marks.size() ? c.marks[keep].first_row : c.rows.size();
  std::vector<TimelineItem>& old_rows = c.spare_rows;
  std::vector<TimelineRowText>& old_texts = c.spare_texts;
  std::vector<TimelineMark>& old_marks = c.spare_marks;
  old_rows.assign(std::make_move_iterator(c.rows.begin() + static_cast<ptrdiff_t>(kept_rows)),
                  std::make_move_iterator(c.rows.end()));
  old_texts.assign(c.texts.begin() + static_cast<ptrdiff_t>(kept_rows), c.texts.end());
  old_marks.assign(std::make_move_iterator(c.marks.begin() + static_cast<ptrdiff_t>(keep)),
                   std::make_move_iterator(c.marks.end()));
  c.rows.resize(kept_rows);
  c.texts.resize(kept_rows);
  c.marks.resize(keep);
  c.rows.reserve(messages.size());
  c.texts.reserve(messages.size());
  c.marks.reserve(messages.size());
  for (size_t i = keep; i < messages.size(); ++i) {
    const MessageItem& m = messages[i];
    TimelineMark* was = i - keep < old_marks.size() ? &old_marks[i - keep] : nullptr;
    if (was != nullptr) was->first_row -= kept_rows;  // now an index into old_rows
    const size_t first = c.rows.size();
    if (was != nullptr && RowsSame(m, *was, old_rows)) {
      for (size_t r = was->first_row; r < was->first_row + was->row_count; ++r) {
        c.rows.push_back(std::move(old_rows[r]));
        c.texts.push_back(old_texts[r]);
      }
      TimelineMark k = std::move(*was);
      k.first_row = first;
      c.marks.push_back(std::move(k));
      continue;
    }
    // Rows of the same message at the same place are recycled, their texts kept in place.
    auto recycle = [&](const std::string& key) -> ptrdiff_t {
      if (was == nullptr || was->id != m.ID) return -1;
      for (size_t r = was->first_row; r < was->first_row + was->row_count; ++r)
        if (old_rows[r].Key == key) return static_cast<ptrdiff_t>(r);
      return -1;
    };
    std::vector<RowOrigin> origins;
    ProjectMessage(m, c.rows, &old_rows, recycle, &origins, &c.growth);
    for (const RowOrigin& o : origins) {
      TimelineRowText t;
      if (o.recycled >= 0) t = old_texts[static_cast<size_t>(o.recycled)];
      if (o.recycled < 0 || o.text != TextChange::kSame) t.revision = c.next_revision++;
      if (o.recycled < 0 || o.text == TextChange::kReplaced) t.append_since = t.revision;
      c.texts.push_back(t);
    }
    c.marks.push_back(MarkOf(m, first, c.rows.size() - first));
  }
  // What stays in the spare buffers was moved from; dropping it now keeps no second copy.
  old_rows.clear();
  old_texts.clear();
  old_marks.clear();
  ++state.timelineCacheBuilds;
  state.timelineCacheFP = static_cast<uint64_t>(state.timelineCacheBuilds);
  return c.rows;
}

}  // namespace kolu::ui::agentchat
