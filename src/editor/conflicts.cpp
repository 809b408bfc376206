/*
 * Finds merge-conflict blocks in a text and resolves them one at a time. SourceLines cuts the text
 * into numbered lines, each with its byte span and its own ending. ParseConflicts walks those
 * lines through four states: outside, current side, base and incoming side. It collects each
 * side's lines and records where the block starts and ends in bytes and lines. ResolveConflict
 * parses the text again, picks one hunk and splices the text Replacement builds over that hunk's
 * byte range.
 */
#include "editor/conflicts.h"

#include <optional>

namespace kolu::editor {
namespace {

// content and ending are views into the parsed text, so that text must outlive the line. [start,
// end) covers the line together with its ending.
struct SourceLine {
  int number = 0;
  std::string_view content, ending;
  size_t start = 0, end = 0;
};

// A line ends at "\r\n", at a lone "\r" or at "\n". The last line may have an empty ending, and
// empty text gives no lines. Example: "a\r\nb" gives {1, "a", "\r\n", 0, 3} and {2, "b", "", 3,
// 4}.
std::vector<SourceLine> SourceLines(std::string_view text) {
  std::vector<SourceLine> out;
  size_t i = 0;
  int n = 1;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && text[j] != '\n' && text[j] != '\r') ++j;
    size_t e = j;
    // "\r\n" is taken as one two-byte ending, and any other break as one byte.
    if (j < text.size()) e = (text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n') ? j + 2 : j + 1;
    out.push_back({n++, text.substr(i, j - i), text.substr(j, e - j), i, e});
    i = e;
  }
  return out;
}

// The label after a marker, or none when the line is not that marker.
std::optional<std::string> MarkerLabel(std::string_view content, std::string_view marker) {
  // The marker must be followed by the end of the line, a space or a tab, so "<<<<<<<<" and
  // "<<<<<<<HEAD" give no label. Leading blanks are skipped but trailing ones kept: "<<<<<<<\tmine
  // " gives "mine ".
  if (!content.starts_with(marker)) return std::nullopt;
  if (content.size() == marker.size()) return std::string();
  const char next = content[marker.size()];
  if (next != ' ' && next != '\t') return std::nullopt;
  std::string_view rest = content.substr(marker.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  return std::string(rest);
}

// Blanks are trimmed at both ends, so "  =======  " counts. Only exactly seven '=' match.
bool IsSeparator(std::string_view content) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!content.empty() && blank(content.front())) content.remove_prefix(1);
  while (!content.empty() && blank(content.back())) content.remove_suffix(1);
  return content == "=======";
}

}  // namespace

// A block is reported only when it reaches a closing marker, so an unfinished block at the end of
// the text is dropped.
std::vector<ConflictHunk> ParseConflicts(std::string_view text) {
  std::vector<ConflictHunk> out;
  // Text with no opening marker anywhere cannot hold a block, so the line split is skipped.
  if (text.find("<<<<<<<") == std::string_view::npos) return out;
  enum class State { kOutside, kOurs, kBase, kTheirs } state = State::kOutside;
  ConflictHunk cur;
  // open points into lines, which stays alive until the function returns.
  const SourceLine* open = nullptr;
  auto start = [&](const SourceLine& l, std::string label) {
    cur = ConflictHunk{};
    cur.OursLabel = std::move(label);
    open = &l;
    state = State::kOurs;
  };
  auto collect = [](std::string& into, const SourceLine& l) {
    into.append(l.content);
    into.append(l.ending);
  };
  const std::vector<SourceLine> lines = SourceLines(text);
  for (const SourceLine& l : lines) {
    // The opening marker is checked before the state, so it starts a new block even inside an open
    // one. The lines gathered so far are discarded, and the block's Start moves to the later
    // marker.
    if (auto label = MarkerLabel(l.content, "<<<<<<<")) {
      start(l, std::move(*label));
      continue;
    }
    switch (state) {
      case State::kOutside: break;
      case State::kOurs:
        // On the current side, a closing marker is plain content and the block stays open; only
        // the base marker or the separator changes the state.
        if (auto label = MarkerLabel(l.content, "|||||||")) {
          cur.HasBase = true;
          cur.BaseLabel = std::move(*label);
          state = State::kBase;
        } else if (IsSeparator(l.content)) {
          state = State::kTheirs;
        } else {
          collect(cur.Ours, l);
        }
        break;
      case State::kBase:
        // A repeated base marker replaces the base label.
        if (auto label = MarkerLabel(l.content, "|||||||")) {
          cur.BaseLabel = std::move(*label);
        } else if (IsSeparator(l.content)) {
          state = State::kTheirs;
        } else {
          collect(cur.Base, l);
        }
        break;
      case State::kTheirs:
        if (auto label = MarkerLabel(l.content, ">>>>>>>")) {
          // The span runs from the first byte of the opening line to just past this closing line's
          // ending. A closing marker without a line ending ends at the end of the text.
          cur.Start = open->start;
          cur.End = l.end;
          cur.StartLine = open->number;
          cur.EndLine = l.number;
          cur.TheirsLabel = std::move(*label);
          if (!cur.HasBase) cur.Base.clear();
          // Index is the number of blocks found so far, so indices run 0, 1, 2 in text order.
          cur.Index = static_cast<int>(out.size());
          if (cur.End >= cur.Start && cur.End <= text.size()) out.push_back(std::move(cur));
          state = State::kOutside;
        } else {
          collect(cur.Theirs, l);
        }
        break;
    }
  }
  return out;
}

// Choice 1 gives the incoming side and 2 gives the current side followed by the incoming one.
// Anything else gives the current side. The base is never part of a result.
std::string Replacement(const ConflictHunk& hunk, ConflictChoice choice) {
  switch (choice) {
    case 1: return hunk.Theirs;
    case 2: return hunk.Ours + hunk.Theirs;
    default: return hunk.Ours;
  }
}

// The text is parsed again on every call, so index refers to the blocks of this text. Once one
// block is resolved, the blocks after it move down by one.
std::pair<std::string, bool> ResolveConflict(std::string_view text, int index, ConflictChoice choice) {
  const std::vector<ConflictHunk> hunks = ParseConflicts(text);
  if (index < 0 || index >= static_cast<int>(hunks.size())) return {std::string(text), false};
  const ConflictHunk& h = hunks[static_cast<size_t>(index)];
  if (h.Start > h.End || h.End > text.size()) return {std::string(text), false};
  std::string out;
  out.reserve(text.size());
  // Only [Start, End) is replaced; the bytes before and after are copied unchanged.
  out.append(text.substr(0, h.Start));
  out.append(Replacement(h, choice));
  out.append(text.substr(h.End));
  return {std::move(out), true};
}

}  // namespace kolu::editor
