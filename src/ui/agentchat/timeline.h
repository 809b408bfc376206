// The transcript as rows: every message becomes the rows it shows (the prompt; an answer's tool
// group, text, diffs, generated files and failure). The projection is kept in PaneState behind a
// cheap quick key and a full fingerprint, so a frame in which nothing changed costs one small
// comparison.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ui/agentchat/markdown.h"
#include "ui/agentchat/state.h"

namespace kolu::ui::agentchat {

using TimelineKind = std::string;  // "user", "tools", "assistant", "diff", "file", "error"

// One projected row. Fields a kind does not use stay empty.
struct TimelineItem {
  std::string Key;  // message ID + ":user", ":tools", ":body", ":diff:" + path, ":file:" + path, ":error"
  TimelineKind Kind;
  std::string MessageID;
  std::string Text;
  std::string Reasoning;
  bool Streaming = false;
  bool Failed = false;
  std::string Error;
  std::vector<ToolEvent> Tools;
  InlineDiff Diff;
  GeneratedFile File;
};

// The quick key: the count, the first and last IDs and a summary of the last message.
struct timelineFastKey {
  int64_t count = 0;
  std::string firstID, lastID;
  int64_t lastTextLen = 0, lastReasonLen = 0, lastErrLen = 0;
  int64_t lastTools = 0, lastDiffs = 0, lastFiles = 0;
  bool lastStreaming = false, lastFailed = false;
  std::string lastToolStat;
  int64_t lastToolTail = 0;
  friend bool operator==(const timelineFastKey&, const timelineFastKey&) = default;
};

// What the transcript keeps between frames beside PaneState's own fields: the projection and
// its quick key, and the laid-out answers.
struct TimelineCache {
  timelineFastKey quickKey;            // the quick key last computed
  std::vector<TimelineItem> rows;      // the cached projection
  MarkdownCache markdown;              // answers by message ID
};

std::vector<TimelineItem> ProjectTimeline(const std::vector<MessageItem>& messages);
timelineFastKey computeTimelineFastKey(const std::vector<MessageItem>& messages);
// FNV-1a 64 over the transcript's fields (integers as 8 little-endian bytes, strings as their
// length and bytes, bools as 1 or 0); roles and hunk contents are left out.
uint64_t timelineFingerprint(const std::vector<MessageItem>& messages);
// The cached projection of state.Messages (rebuilt when both keys say it changed).
const std::vector<TimelineItem>& projectedTimeline(PaneState& state);
// The cache of the state, made on first use.
TimelineCache& timelineCacheOf(PaneState& state);

}  // namespace kolu::ui::agentchat
