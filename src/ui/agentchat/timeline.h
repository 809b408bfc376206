// The transcript as rows: every message becomes the rows it shows (the prompt; an answer's tool
// group, text, diffs, generated files and failure). The projection is kept in PaneState behind a
// cheap quick key and a full fingerprint, so a frame in which nothing changed costs one small
// comparison.
#pragma once

#include <cstdint>
#include <memory>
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
struct TimelineFastKey {
  int64_t count = 0;
  std::string firstID, lastID;
  int64_t lastTextLen = 0, lastReasonLen = 0, lastErrLen = 0;
  int64_t lastTools = 0, lastDiffs = 0, lastFiles = 0;
  bool lastStreaming = false, lastFailed = false;
  std::string lastToolStat;
  int64_t lastToolTail = 0;
  friend bool operator==(const TimelineFastKey&, const TimelineFastKey&) = default;
};

// What the cache remembers of one message: where its rows are and the fingerprinted fields no
// row carries, so a transcript can be compared with the one projected without hashing it.
struct TimelineMark {
  std::string id;
  bool user = false;
  size_t first_row = 0, row_count = 0;
  std::string hidden_error;                  // an answer's Error while it is not failed
  std::unique_ptr<MessageItem> user_extras;  // a prompt's fields besides its text, when any is set
};

// Per row: a counter that moves whenever the row's Text changes, and the revision since which
// every change only appended to it (a streaming answer): a reader that saw the text at a
// revision not older than that can keep what it made of it.
struct TimelineRowText {
  uint64_t revision = 0;
  uint64_t append_since = 0;
};

// The next storage of a long row text that keeps growing (a streaming answer), filled a slice
// a frame while the text still fits where it is. When the text outgrows its storage the two
// swap, so no frame copies megabytes into fresh memory (whose first touch costs a page fault
// per page) at once.
struct TimelineGrowth {
  std::string key;   // row whose text `next` copies
  std::string next;  // a prefix of that row's text, with room to grow into
};

// What the transcript keeps between frames beside PaneState's own fields: the projection, its
// quick key and marks, and the laid-out answers.
struct TimelineCache {
  TimelineFastKey quickKey;            // the quick key last computed
  std::vector<TimelineItem> rows;      // the cached projection
  std::vector<TimelineRowText> texts;  // by row
  std::vector<TimelineMark> marks;     // by message
  // During a rebuild, the rows from the first changed message on, for the new ones to reuse.
  std::vector<TimelineItem> spare_rows;
  std::vector<TimelineRowText> spare_texts;
  std::vector<TimelineMark> spare_marks;
  uint64_t next_revision = 1;
  TimelineGrowth growth;
  MarkdownCache markdown;  // answers by row key
};

std::vector<TimelineItem> ProjectTimeline(const std::vector<MessageItem>& messages);
TimelineFastKey ComputeTimelineFastKey(const std::vector<MessageItem>& messages);
// FNV-1a 64 over the transcript's fields (integers as 8 little-endian bytes, strings as their
// length and bytes, bools as 1 or 0); roles and hunk contents are left out.
uint64_t TimelineFingerprint(const std::vector<MessageItem>& messages);
// The cached projection of state.Messages. A frame whose quick key is unchanged returns the
// cache; otherwise the messages are compared with the projected ones over the fingerprinted
// fields (exactly, without hashing every byte through FNV) and, when they differ, the messages
// that changed are projected again. state.timelineCacheFP then names the projection (0: none).
const std::vector<TimelineItem>& ProjectedTimeline(PaneState& state);
// The text record of a row of the cached projection; a row from elsewhere gets one derived from
// its text.
TimelineRowText GetTimelineRowText(const TimelineCache& cache, const TimelineItem& item);
// The cache of the state, made on first use.
TimelineCache& TimelineCacheOf(PaneState& state);

}  // namespace kolu::ui::agentchat
