// Answers drawn from Markdown: md4c parses the text into flat blocks (paragraphs, headings,
// code blocks, rules, tables; list nesting and quotes as indents), our text layout measures
// them, and only the blocks inside the visible band become elements.
//
// The parsed form is split into chunks at blank lines that end every open block, so a text
// that only grew (a streaming answer) parses again from its last chunk and keeps the heights
// it measured for the rest; heights are kept per width and interface font size.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "editor/syntax/syntax.h"
#include "theme/palette.h"
#include "ui/kit/text_layout.h"
#include "ui/kit/ui.h"

namespace kolu::ui::agentchat {

// Inline formatting of a run of text.
enum MdFlag : uint8_t { kMdStrong = 1, kMdEm = 2, kMdCode = 4, kMdLink = 8, kMdStrike = 16 };

struct MdRun {
  std::string text;
  uint8_t flags = 0;
  int link = -1;  // index into MdInline::links when kMdLink
  friend bool operator==(const MdRun&, const MdRun&) = default;
};

struct MdInline {
  std::vector<MdRun> runs;
  std::vector<std::string> links;  // targets, by MdRun::link
  bool Empty() const { return runs.empty(); }
  std::string PlainText() const;
};

struct MdTable {
  std::vector<kit::TextAlign> align;  // per column
  size_t head_rows = 0;
  std::vector<std::vector<MdInline>> rows;  // head rows first; short rows are padded
  size_t Columns() const { return align.size(); }
};

enum class MdBlockKind : uint8_t { kParagraph, kHeading, kCode, kRule, kTable };

// Lines per piece of a code block: a long block is measured and drawn by pieces.
inline constexpr size_t kCodePieceLines = 32;
// Bytes of text after which a paragraph or heading goes on in a block of its own, cut at the
// next space (or code point, past a longer word): an endless paragraph is then measured and
// laid out by pieces, the ones on screen alone, instead of glyph by glyph as a whole.
inline constexpr size_t kTextPieceBytes = 8 * 1024;

struct MdBlock {
  MdBlockKind kind = MdBlockKind::kParagraph;
  int level = 0;           // heading level 1..6
  int depth = 0;           // list nesting
  int quote = 0;           // block quote nesting
  std::string marker;      // list bullet or number, on the first block of an item
  bool tight = false;      // follows its sibling closely (items of a tight list)
  bool continued = false;  // a later piece of a long paragraph: no space above, no marker
  MdInline text;           // paragraph, heading
  std::string lang;        // code block language
  // Code block text (no final line break) cut every kCodePieceLines lines.
  std::vector<std::string> code_pieces;
  MdTable table;
  std::string CodeText() const;
  // Syntax colours of each code piece, offsets within the piece; found when first drawn.
  mutable std::vector<std::vector<kolu::editor::syntax::Span>> code_colours;
  mutable bool code_coloured = false;
};

// Parses a whole text (no chunking).
std::vector<MdBlock> ParseMarkdown(std::string_view text);

// Offsets where the text may be cut into separately parsed chunks, from `from` on: the start of
// a line after a blank line, outside code fences, that begins at the margin and starts no list
// item. Empty, with *references set, when the text defines link references (they reach across
// the whole text).
std::vector<size_t> MarkdownCutPoints(std::string_view text, size_t from = 0, bool* references = nullptr);

// How an answer is painted; MarkdownThemeFrom fills it from the resolved theme.
struct MarkdownTheme {
  kit::Color text, muted, faint, link, code_background, code_border, inline_code_background, rule, quote_bar,
      table_head, table_border;
  bool underline_links = true;
  float body_size = 13;
  // The code editor's colours, by syntax token.
  std::array<kit::Color, static_cast<size_t>(kolu::editor::syntax::Token::kEmphasis) + 1> code_tokens{};
};
MarkdownTheme MarkdownThemeFrom(const theme::Resolved& r);

// One answer's parsed chunks and their measured heights.
class MarkdownDocument {
 public:
  // Brings the parsed form up to `text`, whose first `kept` bytes are those of the text it was
  // last brought up to (0 when not known). Chunks inside the kept part stay as they are and the
  // rest is parsed again.
  void Update(std::string_view text, size_t kept);
  size_t TextSize() const { return text_size_; }
  size_t ChunkCount() const { return chunks_.size(); }
  size_t BlockCount() const;
  uint64_t ChunksParsed() const { return chunks_parsed_; }  // since creation (diagnostics)
  // All blocks in order (built on request; tests and plain-text uses).
  std::vector<const MdBlock*> Blocks() const;

  // Height of the whole document laid out `width` wide; measures only what is not measured
  // yet at this width and font scale.
  float Height(kit::FontSystem& fonts, const MarkdownTheme& theme, float width);
  uint64_t BlocksMeasured() const { return blocks_measured_; }
  size_t MemoryBytes() const;  // approximate heap use

  struct Chunk {
    size_t begin = 0, end = 0;  // bytes of the text
    std::vector<MdBlock> blocks;
    // Measured at width_key/scale: the first `measured` blocks (a parse of a grown text keeps
    // the heights of the blocks that came out the same).
    int width_key = -1;
    float scale = 0;
    size_t measured = 0;
    std::vector<float> heights;              // per block, its leading space included
    std::vector<std::vector<float>> pieces;  // per code block, the height of each piece
    // Per piece of a paragraph that goes on in the next block: the start of its last line,
    // which the next piece lays out first so the paragraph wraps as one, and the lines it
    // draws itself (0: all).
    std::vector<MdInline> carries;
    std::vector<int> line_limits;
    float total = 0;
  };
  const std::vector<Chunk>& Chunks() const { return chunks_; }

 private:
  void ParseFrom(std::string_view text, size_t chunk_index, size_t offset, size_t kept);
  // Gives `to`, a chunk parsed again from where `from` began, the heights `from` measured for
  // its leading blocks that came out the same.
  static void CarryMeasures(const Chunk& from, Chunk& to);

  std::vector<Chunk> chunks_;
  size_t text_size_ = 0;
  size_t stable_end_ = 0;  // where the last chunk begins
  uint64_t chunks_parsed_ = 0;
  uint64_t blocks_measured_ = 0;
};

// Per-answer drawing state kept between frames beside the document.
struct MarkdownEntry {
  MarkdownDocument doc;
  uint64_t revision = 0;  // caller's revision of the text it was brought up to
  bool has_revision = false;
  uint64_t last_used = 0;  // frame counter of the owning cache
  size_t copied_block = SIZE_MAX;
  kit::Clock::time_point copied_until{};
};

// Answers by key (message ID). Entries not drawn for a while are dropped.
class MarkdownCache {
 public:
  // The entry for `key`, brought up to `text` unless `revision` matches the entry's. Revisions
  // only grow; `append_since` is the revision since which the text only grew (the revision
  // itself when it was replaced).
  MarkdownEntry& Get(std::string_view key, std::string_view text, uint64_t revision, uint64_t append_since);
  MarkdownEntry* Find(std::string_view key);
  // Once per frame: forgets entries unused for `keep_frames` frames.
  void EndFrame(uint64_t keep_frames = 600);
  size_t size() const { return entries_.size(); }
  size_t MemoryBytes() const;
  // Shared layouts for hit-testing links (dropped two frames after their last use).
  kit::TextLayoutCache& Layouts() { return layouts_; }

 private:
  std::unordered_map<std::string, std::unique_ptr<MarkdownEntry>> entries_;
  kit::TextLayoutCache layouts_;
  uint64_t frame_ = 0;
};

struct MarkdownViewOptions {
  std::string key;  // element key prefix, unique in the frame (the message ID)
  float width = 0;  // width the document takes
  // Band of the document (its own coordinates) that must be built; the rest is spacer.
  float band_top = -kit::kInf, band_bottom = kit::kInf;
  bool streaming = false;
  std::string copy_label = "Copy", copied_label = "Copied";
  std::function<void(const std::string&)> on_link;  // nullable
};

// Builds the document as a column `width` wide whose height is Height(width).
void DrawMarkdown(kit::Ui& ui, MarkdownCache& cache, MarkdownEntry& entry, const MarkdownTheme& theme,
                  const MarkdownViewOptions& options);

// The text style and spans a paragraph or heading is laid out with (shared by measuring,
// drawing and link hit-testing so all three agree).
kit::TextStyle MdTextStyle(const MdBlock& block, const MarkdownTheme& theme);
std::vector<kit::Span> MdSpans(const MdInline& text, const MarkdownTheme& theme);
// One piece of a code block in the code editor's syntax colours; empty for a language without
// a grammar.
std::vector<kit::Span> MdCodeSpans(const MdBlock& block, size_t piece, const MarkdownTheme& theme);

}  // namespace kolu::ui::agentchat
