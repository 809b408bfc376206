#include "ui/agentchat/timeline.h"

namespace kolu::ui::agentchat {
namespace {

class Fnv64 {
 public:
  void Bytes(std::string_view s) {
    for (unsigned char c : s) {
      h_ ^= c;
      h_ *= 0x100000001b3ull;
    }
  }
  void Int(int64_t v) {
    auto u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) {
      h_ ^= (u >> (8 * i)) & 0xff;
      h_ *= 0x100000001b3ull;
    }
  }
  void Str(std::string_view s) {
    Int(static_cast<int64_t>(s.size()));
    Bytes(s);
  }
  void Bool(bool b) { Int(b ? 1 : 0); }
  uint64_t Sum() const { return h_; }

 private:
  uint64_t h_ = 0xcbf29ce484222325ull;
};

}  // namespace

std::vector<TimelineItem> ProjectTimeline(const std::vector<MessageItem>& messages) {
  std::vector<TimelineItem> rows;
  rows.reserve(messages.size());
  for (const MessageItem& m : messages) {
    auto row = [&](std::string suffix, std::string_view kind) -> TimelineItem& {
      TimelineItem& it = rows.emplace_back();
      it.Key = m.ID + suffix;
      it.Kind = std::string(kind);
      it.MessageID = m.ID;
      return it;
    };
    if (m.Role == "user") {
      row(":user", "user").Text = m.Text;
      continue;
    }
    if (!m.Tools.empty()) row(":tools", "tools").Tools = m.Tools;
    if (!m.Text.empty() || !m.Reasoning.empty() || m.Streaming) {
      TimelineItem& it = row(":body", "assistant");
      it.Text = m.Text;
      it.Reasoning = m.Reasoning;
      it.Streaming = m.Streaming;
    }
    for (const InlineDiff& d : m.Diffs) row(":diff:" + d.Path, "diff").Diff = d;
    for (const GeneratedFile& f : m.Files) row(":file:" + f.Path, "file").File = f;
    if (m.Failed) {
      TimelineItem& it = row(":error", "error");
      it.Error = m.Error;
      it.Failed = true;
    }
  }
  return rows;
}

timelineFastKey computeTimelineFastKey(const std::vector<MessageItem>& messages) {
  timelineFastKey k;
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

uint64_t timelineFingerprint(const std::vector<MessageItem>& messages) {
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
    }
    h.Int(static_cast<int64_t>(m.Files.size()));
    for (const GeneratedFile& f : m.Files) {
      h.Str(f.Path);
      h.Str(f.Name);
    }
  }
  return h.Sum();
}

TimelineCache& timelineCacheOf(PaneState& state) {
  if (!state.timelineCache) state.timelineCache = std::make_shared<TimelineCache>();
  return *state.timelineCache;
}

const std::vector<TimelineItem>& projectedTimeline(PaneState& state) {
  TimelineCache& c = timelineCacheOf(state);
  if (state.Messages.empty()) {
    c.rows.clear();
    state.timelineCacheFP = 0;
    c.quickKey = {};
    return c.rows;
  }
  timelineFastKey quick = computeTimelineFastKey(state.Messages);
  if (!c.rows.empty() && quick == c.quickKey && state.timelineCacheFP != 0) return c.rows;
  uint64_t fp = timelineFingerprint(state.Messages);
  c.quickKey = std::move(quick);
  if (fp == state.timelineCacheFP && !c.rows.empty()) return c.rows;
  c.rows = ProjectTimeline(state.Messages);
  state.timelineCacheFP = fp;
  ++state.timelineCacheBuilds;
  return c.rows;
}

}  // namespace kolu::ui::agentchat
