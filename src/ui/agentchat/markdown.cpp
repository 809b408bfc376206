/*
 * Turns markdown answers into blocks (paragraphs, headings, code, rules, tables), measures them
 * and draws only those inside a visible band. ParseMarkdown feeds md4c's callbacks into Builder,
 * which stamps list and quote nesting onto each block, and then cuts overlong paragraphs into
 * continuation pieces. MarkdownDocument splits the text into chunks at blank-line boundaries, so a
 * growing streamed answer reparses only its last chunk; per-chunk heights, code-piece heights,
 * carried lines and line limits are carried over for blocks that parse out the same. MarkdownCache
 * keys documents, updates them per revision and drops unused ones at EndFrame. DrawMarkdown calls
 * Height before drawing, so every chunk's measures exist when blocks or spacers are laid out.
 */
#include "ui/agentchat/markdown.h"

#include <imgui.h>
#include <md4c.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/text.h"
#include "ui/editor/code_editor_view.h"
#include "ui/kit/widgets.h"

namespace kolu::ui::agentchat {
namespace {

// ---------------------------------------------------------------------------------------------
// Parsing

constexpr unsigned kParseFlags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS |
                                 MD_FLAG_PERMISSIVEURLAUTOLINKS | MD_FLAG_PERMISSIVEWWWAUTOLINKS | MD_FLAG_NOHTML;

// Copies the attribute's bytes as they stand; entities inside a link target or code language are
// not decoded here.
std::string AttributeText(const MD_ATTRIBUTE& a) { return std::string(a.text, a.size); }

// The few named entities answers use; numeric ones in full.
std::string DecodeEntity(std::string_view e) {
  // md4c hands entities over with their leading '&' and trailing ';'. The digits lie between "&#"
  // or "&#x" and the ';': "&#x41;" (size 6) gives substr(3, 2) = "41", which is read as
  // hexadecimal.
  if (e.size() >= 4 && e[1] == '#') {
    bool hex = e[2] == 'x' || e[2] == 'X';
    std::string_view digits = e.substr(hex ? 3 : 2, e.size() - (hex ? 4 : 3));
    char32_t cp = 0;
    for (char c : digits) {
      int d = c >= '0' && c <= '9'                            ? c - '0'
              : hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                              : -1;
      // Any character that is not a digit returns the entity unchanged. Checking the range before
      // multiplying stops a long run of digits from wrapping the 32-bit value.
      if (d < 0 || cp > 0x10FFFF) return std::string(e);
      cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(d);
    }
    // Zero, values past the Unicode range and surrogate halves become U+FFFD, because none of them
    // may be encoded on its own.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    std::string out;
    base::AppendUTF8(out, cp);
    return out;
  }
  static const std::pair<std::string_view, std::string_view> kNamed[] = {{"&amp;", "&"},
                                                                         {"&lt;", "<"},
                                                                         {"&gt;", ">"},
                                                                         {"&quot;", "\""},
                                                                         {"&apos;", "'"},
                                                                         {"&nbsp;", "\xC2\xA0"},
                                                                         {"&copy;", "\xC2\xA9"},
                                                                         {"&mdash;", "\xE2\x80\x94"},
                                                                         {"&ndash;", "\xE2\x80\x93"},
                                                                         {"&hellip;", "\xE2\x80\xA6"},
                                                                         {"&rarr;", "\xE2\x86\x92"},
                                                                         {"&larr;", "\xE2\x86\x90"}};
  for (const auto& [name, text] : kNamed)
    if (e == name) return std::string(text);
  // Named entities not in the table are kept as written.
  return std::string(e);
}

// ---------------------------------------------------------------------------------------------
// Cutting long paragraphs into pieces

// A word longer than this is cut where the piece is full.
constexpr size_t kLongestWord = 256;

// Where a piece that needs `need` more bytes ends within a run's text: after the first space or
// line break from there on, or at the code point there past a longer word; npos when the run
// ends first. Only the text before the cut and the word after it decide it, so it stays where
// it is while the text grows.
size_t PieceCut(std::string_view text, size_t need) {
  // Searches only the kLongestWord bytes after `need` for a break. With need = 300 in a 1000-byte
  // run, a blank at 310 gives a cut at 311; with no blank in 300..555 the piece is cut at 300.
  const size_t stop = std::min(text.size(), need + kLongestWord);
  for (size_t i = need; i < stop; ++i)
    if (text[i] == ' ' || text[i] == '\n') return i + 1;
  // With no break found and fewer than kLongestWord bytes left after `need`, the word may still
  // end within the run, so no cut is made and the caller takes the whole rest.
  if (need + kLongestWord > text.size()) return std::string_view::npos;
  // Skips UTF-8 continuation bytes (10xxxxxx), so the cut falls on a code point's first byte.
  size_t cut = need;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  return cut;
}

// The text cut into pieces of about kTextPieceBytes, each with the links its runs use.
std::vector<MdInline> CutInline(MdInline&& in) {
  // Starts with one empty piece. link_in_piece maps an input link index to its index in the
  // current piece's links, so each piece carries only the links its runs use, numbered from 0.
  std::vector<MdInline> out(1);
  std::vector<int> link_in_piece(in.links.size(), -1);
  size_t bytes = 0;  // in the last piece
  auto add = [&](std::string text, const MdRun& like) {
    if (text.empty()) return;
    MdInline& piece = out.back();
    int link = -1;
    // A run whose link index is out of range keeps no link in the piece.
    if (like.link >= 0 && static_cast<size_t>(like.link) < in.links.size()) {
      int& mapped = link_in_piece[static_cast<size_t>(like.link)];
      if (mapped < 0) {
        mapped = static_cast<int>(piece.links.size());
        piece.links.push_back(in.links[static_cast<size_t>(like.link)]);
      }
      link = mapped;
    }
    bytes += text.size();
    piece.runs.push_back({std::move(text), like.flags, link});
  };
  for (MdRun& run : in.runs) {
    std::string_view rest = run.text;
    while (!rest.empty()) {
      // `need` is what the current piece still lacks. A piece already full asks for 0, so the cut
      // comes at the first break from the start of the rest.
      const size_t need = bytes < kTextPieceBytes ? kTextPieceBytes - bytes : 0;
      // A rest that fits in what the piece still lacks is added whole, without searching for a
      // cut.
      const size_t cut = rest.size() <= need ? std::string_view::npos : PieceCut(rest, need);
      if (cut == std::string_view::npos) {
        add(std::string(rest), run);
        break;
      }
      add(std::string(rest.substr(0, cut)), run);
      rest.remove_prefix(cut);
      // After a cut, a fresh piece starts with an empty link mapping and a zero byte count.
      out.emplace_back();
      std::fill(link_in_piece.begin(), link_in_piece.end(), -1);
      bytes = 0;
    }
  }
  // A cut at the very end of the last run leaves an empty final piece, which is dropped; a single
  // empty piece is kept, so pieces[0] always exists.
  if (out.size() > 1 && out.back().runs.empty()) out.pop_back();
  return out;
}

size_t InlineBytes(const MdInline& in) {
  size_t n = 0;
  for (const MdRun& r : in.runs) n += r.text.size();
  return n;
}

// An empty block that goes on where `b` ends.
MdBlock ContinuationOf(const MdBlock& b) {
  // Copies only the frame: text, marker, language, table and code are left empty, so a
  // continuation never shows the list marker again. SpaceBefore gives `continued` blocks no gap.
  MdBlock like;
  like.kind = b.kind;
  like.level = b.level;
  like.depth = b.depth;
  like.quote = b.quote;
  like.tight = b.tight;
  like.continued = true;
  return like;
}

// Paragraphs and headings longer than a piece become a block per piece.
void CutLongParagraphs(std::vector<MdBlock>& blocks) {
  // Each cut paragraph gets its continuations inserted right after it, and `i` then skips over
  // them, so no piece is examined again.
  for (size_t i = 0; i < blocks.size(); ++i) {
    MdBlock& b = blocks[i];
    if ((b.kind != MdBlockKind::kParagraph && b.kind != MdBlockKind::kHeading) ||
        InlineBytes(b.text) <= kTextPieceBytes)
      continue;
    std::vector<MdInline> pieces = CutInline(std::move(b.text));
    const MdBlock like = ContinuationOf(b);
    b.text = std::move(pieces[0]);
    // Every continuation starts as a copy of the same frame and then takes its own piece's text.
    std::vector<MdBlock> rest(pieces.size() - 1, like);
    for (size_t p = 1; p < pieces.size(); ++p) rest[p - 1].text = std::move(pieces[p]);
    blocks.insert(blocks.begin() + static_cast<ptrdiff_t>(i) + 1, std::make_move_iterator(rest.begin()),
                  std::make_move_iterator(rest.end()));
    i += rest.size();
  }
}

// ---------------------------------------------------------------------------------------------
// Building blocks from md4c

struct ListFrame {
  // Whether items get numbers rather than bullets.
  bool ordered = false;
  // md4c's tightness of the list, copied into each block opened inside it.
  bool tight = true;
  // The number the next item of an ordered list gets, starting at md4c's start value.
  unsigned next = 1;
};

// Collects blocks from md4c's callbacks in document order. Quote nesting is a counter and list
// nesting a stack; both are stamped into each block when it opens. Text goes to the open paragraph
// or heading, to the open code block's buffer, or to the current table cell.
class Builder {
 public:
  std::vector<MdBlock> blocks;

  // md4c passes the Builder as its user data; returning 0 lets parsing go on.
  static int EnterBlock(MD_BLOCKTYPE type, void* detail, void* self) {
    static_cast<Builder*>(self)->Enter(type, detail);
    return 0;
  }
  static int LeaveBlock(MD_BLOCKTYPE type, void* detail, void* self) {
    static_cast<Builder*>(self)->Leave(type, detail);
    return 0;
  }
  static int EnterSpan(MD_SPANTYPE type, void* detail, void* self) {
    static_cast<Builder*>(self)->SpanIn(type, detail);
    return 0;
  }
  static int LeaveSpan(MD_SPANTYPE type, void*, void* self) {
    static_cast<Builder*>(self)->SpanOut(type);
    return 0;
  }
  static int Text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* self) {
    static_cast<Builder*>(self)->AddText(type, std::string_view(text, size));
    return 0;
  }

 private:
  // Every container or leaf that starts closes an implicit paragraph first, so text after it
  // cannot join the earlier item's paragraph.
  void Enter(MD_BLOCKTYPE type, void* detail) {
    switch (type) {
      case MD_BLOCK_QUOTE:
        CloseImplicit();
        ++quote_;
        break;
      case MD_BLOCK_UL: {
        CloseImplicit();
        auto* d = static_cast<MD_BLOCK_UL_DETAIL*>(detail);
        lists_.push_back({false, d->is_tight != 0, 1});
        break;
      }
      case MD_BLOCK_OL: {
        CloseImplicit();
        auto* d = static_cast<MD_BLOCK_OL_DETAIL*>(detail);
        lists_.push_back({true, d->is_tight != 0, d->start});
        break;
      }
      // The marker waits in pending_marker_ until the item's first block opens and takes it. Tasks
      // get a box, ordered items count up from the list's start, and bullets rotate with nesting:
      // depth 1 gets the first bullet, depth 2 the second and depth 4 the first again.
      case MD_BLOCK_LI: {
        CloseImplicit();
        auto* d = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
        // An item with no open list frame gets no marker.
        if (lists_.empty()) break;
        ListFrame& l = lists_.back();
        if (d->is_task) {
          pending_marker_ = (d->task_mark == ' ') ? "\xE2\x98\x90" : "\xE2\x98\x91";  // ☐ ☑
        } else if (l.ordered) {
          pending_marker_ = std::to_string(l.next++) + ".";
        } else {
          static const char* const kBullets[] = {"\xE2\x80\xA2", "\xE2\x97\xA6", "\xE2\x96\xAA"};  // • ◦ ▪
          pending_marker_ = kBullets[(lists_.size() - 1) % 3];
        }
        break;
      }
      case MD_BLOCK_P:
        CloseImplicit();
        Open(MdBlockKind::kParagraph);
        break;
      case MD_BLOCK_H:
        CloseImplicit();
        Open(MdBlockKind::kHeading).level = static_cast<int>(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level);
        break;
      case MD_BLOCK_CODE: {
        CloseImplicit();
        auto* d = static_cast<MD_BLOCK_CODE_DETAIL*>(detail);
        Open(MdBlockKind::kCode).lang = AttributeText(d->lang);
        break;
      }
      // A rule is opened and closed at once, so no text can go into it.
      case MD_BLOCK_HR:
        CloseImplicit();
        Open(MdBlockKind::kRule);
        open_ = false;
        break;
      case MD_BLOCK_TABLE:
        CloseImplicit();
        // The alignment list is sized to md4c's column count; in_table_ sends text to cells
        // instead of blocks.
        Open(MdBlockKind::kTable).table.align.resize(static_cast<MD_BLOCK_TABLE_DETAIL*>(detail)->col_count);
        in_table_ = true;
        break;
      case MD_BLOCK_THEAD:
        in_head_ = true;
        break;
      case MD_BLOCK_TR:
        if (in_table_) blocks.back().table.rows.emplace_back();
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD: {
        // Cells with no row to go in are ignored.
        if (!in_table_ || blocks.back().table.rows.empty()) break;
        MdTable& t = blocks.back().table;
        auto& row = t.rows.back();
        size_t col = row.size();
        // Each row's cells write their column's alignment. A cell past the declared columns adds a
        // cell but no alignment.
        if (col < t.align.size()) {
          auto a = static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align;
          t.align[col] = a == MD_ALIGN_CENTER  ? kit::TextAlign::kCenter
                         : a == MD_ALIGN_RIGHT ? kit::TextAlign::kEnd
                                               : kit::TextAlign::kStart;
        }
        row.emplace_back();
        break;
      }
      default:
        break;
    }
  }

  // Paragraphs and headings simply stop taking text, while code and tables are finished here.
  void Leave(MD_BLOCKTYPE type, void*) {
    switch (type) {
      case MD_BLOCK_QUOTE:
        CloseImplicit();
        --quote_;
        break;
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
        CloseImplicit();
        if (!lists_.empty()) lists_.pop_back();
        break;
      case MD_BLOCK_LI:
        CloseImplicit();
        pending_marker_.clear();
        break;
      case MD_BLOCK_P:
      case MD_BLOCK_H:
        open_ = false;
        break;
      case MD_BLOCK_CODE: {
        // Trailing line breaks are trimmed before splitting, so the last piece does not end in an
        // empty line.
        open_ = false;
        while (!code_.empty() && code_.back() == '\n') code_.pop_back();
        CutPieces(code_, blocks.back());
        code_.clear();
        break;
      }
      case MD_BLOCK_TABLE: {
        in_table_ = false;
        open_ = false;
        MdTable& t = blocks.back().table;
        // After this every row holds exactly t.Columns() cells, which drawing relies on when it
        // indexes rows[r][c].
        for (auto& row : t.rows) row.resize(t.Columns());
        break;
      }
      case MD_BLOCK_THEAD:
        in_head_ = false;
        break;
      case MD_BLOCK_TR:
        // Rows are counted as head rows only while inside the table head.
        if (in_table_ && in_head_) ++blocks.back().table.head_rows;
        break;
      default:
        break;
    }
  }

  // Every span pushes exactly one flag, unknown kinds pushing 0, so SpanOut's pop stays matched. A
  // link or image also pushes its index into links_, or -1 when there is no inline yet to hold the
  // target.
  void SpanIn(MD_SPANTYPE type, void* detail) {
    switch (type) {
      case MD_SPAN_EM:
        flags_.push_back(kMdEm);
        break;
      case MD_SPAN_STRONG:
        flags_.push_back(kMdStrong);
        break;
      case MD_SPAN_CODE:
        flags_.push_back(kMdCode);
        break;
      case MD_SPAN_DEL:
        flags_.push_back(kMdStrike);
        break;
      case MD_SPAN_A:
      // Images are shown as links to their source.
      case MD_SPAN_IMG: {
        std::string target = type == MD_SPAN_A ? AttributeText(static_cast<MD_SPAN_A_DETAIL*>(detail)->href)
                                               : AttributeText(static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src);
        MdInline* in = CurrentInline();
        if (in != nullptr) {
          in->links.push_back(std::move(target));
          links_.push_back(static_cast<int>(in->links.size()) - 1);
        } else {
          links_.push_back(-1);
        }
        flags_.push_back(kMdLink);
        break;
      }
      default:
        flags_.push_back(0);
        break;
    }
  }

  void SpanOut(MD_SPANTYPE type) {
    if (!flags_.empty()) flags_.pop_back();
    if ((type == MD_SPAN_A || type == MD_SPAN_IMG) && !links_.empty()) links_.pop_back();
  }

  // Text inside an open code block is appended raw, entities and breaks included, before any of
  // the conversions below.
  void AddText(MD_TEXTTYPE type, std::string_view text) {
    if (open_ && !blocks.empty() && blocks.back().kind == MdBlockKind::kCode) {
      code_.append(text);
      return;
    }
    std::string piece;
    switch (type) {
      // NUL becomes U+FFFD, a hard break a newline and a soft break a single space.
      case MD_TEXT_NULLCHAR:
        piece = "\xEF\xBF\xBD";
        break;
      case MD_TEXT_BR:
        piece = "\n";
        break;
      case MD_TEXT_SOFTBR:
        piece = " ";
        break;
      case MD_TEXT_ENTITY:
        piece = DecodeEntity(text);
        break;
      default:
        piece = std::string(text);
        break;
    }
    // Text with nothing open outside a table, such as in a tight list item without a paragraph,
    // opens an implicit paragraph that the next block start or the item's end closes.
    if (!open_ && !in_table_) {
      // Items of a tight list carry their text without a paragraph.
      Open(MdBlockKind::kParagraph);
      implicit_ = true;
    }
    MdInline* in = CurrentInline();
    // Text that has nowhere to go, such as table text before any cell, is dropped.
    if (in == nullptr) return;
    uint8_t f = 0;
    // A run's flags are the OR of every span open around it.
    for (uint8_t x : flags_) f |= x;
    int link = -1;
    // The innermost open link with a valid index wins. If none has one, the link flag is dropped,
    // so no run is styled as a link without a target.
    if ((f & kMdLink) != 0) {
      for (auto it = links_.rbegin(); it != links_.rend(); ++it)
        if (*it >= 0) {
          link = *it;
          break;
        }
      if (link < 0) f &= static_cast<uint8_t>(~kMdLink);
    }
    const size_t added = piece.size();
    // Adjacent text with the same flags and link joins the last run, so runs change only where
    // styling does.
    if (!in->runs.empty() && in->runs.back().flags == f && in->runs.back().link == link) {
      in->runs.back().text += piece;
    } else {
      in->runs.push_back({std::move(piece), f, link});
    }
    if (!in_table_) {
      open_bytes_ += added;
      // An endless paragraph is cut while it is read, so no run grows to its whole length;
      // the pieces before the last are those cutting it whole would give. Not inside a link,
      // whose index the open span holds.
      if (open_bytes_ > 2 * kTextPieceBytes + kLongestWord && links_.empty()) CutOpenParagraph();
    }
  }

  // Closes every piece of the open paragraph but the last, which stays open.
  void CutOpenParagraph() {
    // Only a paragraph or heading is cut; the open one is always the last block.
    MdBlock& b = blocks.back();
    if (b.kind != MdBlockKind::kParagraph && b.kind != MdBlockKind::kHeading) return;
    std::vector<MdInline> pieces = CutInline(std::move(b.text));
    b.text = std::move(pieces[0]);
    MdBlock like = ContinuationOf(b);
    for (size_t p = 1; p < pieces.size(); ++p) {
      blocks.push_back(like);
      blocks.back().text = std::move(pieces[p]);
    }
    // The count restarts at the last piece's size, so the next cut waits until that piece again
    // passes the threshold.
    open_bytes_ = InlineBytes(blocks.back().text);
  }

  // Inside a table, text goes to the last cell of the last row; outside one, only an open block
  // takes text.
  MdInline* CurrentInline() {
    if (blocks.empty()) return nullptr;
    MdBlock& b = blocks.back();
    if (in_table_ && b.kind == MdBlockKind::kTable) {
      if (b.table.rows.empty() || b.table.rows.back().empty()) return nullptr;
      return &b.table.rows.back().back();
    }
    if (!open_) return nullptr;
    return &b.text;
  }

  // Taking pending_marker_ here means only an item's first block shows its marker. depth is the
  // list nesting, and the byte count starts at zero for the new block.
  MdBlock& Open(MdBlockKind kind) {
    MdBlock b;
    b.kind = kind;
    b.depth = static_cast<int>(lists_.size());
    b.quote = quote_;
    b.marker = std::move(pending_marker_);
    pending_marker_.clear();
    // Blocks of a tight list sit close to what comes before them.
    b.tight = !lists_.empty() && lists_.back().tight;
    blocks.push_back(std::move(b));
    open_ = true;
    implicit_ = false;
    open_bytes_ = 0;
    return blocks.back();
  }

  // Only implicit paragraphs close when another block starts; explicit ones wait for their own
  // leave.
  void CloseImplicit() {
    if (implicit_) {
      open_ = false;
      implicit_ = false;
    }
  }

  // Splits after every kCodePieceLines line breaks and drops the break between pieces, which
  // CodeText puts back. With a count of 2, "a\nb\nc" gives "a\nb" and "c". Empty code still gives
  // one empty piece.
  static void CutPieces(std::string_view code, MdBlock& b) {
    b.code_pieces.clear();
    size_t start = 0, lines = 0;
    for (size_t i = 0; i < code.size(); ++i) {
      if (code[i] != '\n') continue;
      if (++lines == kCodePieceLines) {
        b.code_pieces.emplace_back(code.substr(start, i - start));
        start = i + 1;
        lines = 0;
      }
    }
    b.code_pieces.emplace_back(code.substr(start));
  }

  // The open lists, innermost last.
  std::vector<ListFrame> lists_;
  // One flag per open span.
  std::vector<uint8_t> flags_;
  // One entry per open link or image span: its index in the inline, or -1.
  std::vector<int> links_;
  // The marker for the next block to open.
  std::string pending_marker_;
  std::string code_;  // the open code block's text
  // The number of block quotes open around the current position.
  int quote_ = 0;
  bool open_ = false;      // a paragraph, heading or code block takes text
  bool implicit_ = false;  // the open paragraph was opened by text in a tight item
  bool in_table_ = false, in_head_ = false;
  size_t open_bytes_ = 0;  // of the open paragraph's last piece
};

// ---------------------------------------------------------------------------------------------
// Cutting into chunks

bool BlankLine(std::string_view line) {
  // Only spaces, tabs and carriage returns; an empty line is blank.
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// A list item starts here: "-", "*", "+" or digits with "." or ")", then a blank or the end.
bool StartsListItem(std::string_view line) {
  if (line.empty()) return false;
  size_t i = 0;
  if (line[0] == '-' || line[0] == '*' || line[0] == '+') {
    i = 1;
  } else {
    while (i < line.size() && i < 9 && line[i] >= '0' && line[i] <= '9') ++i;
    // At most nine digits are read, so "1234567890." is not an item, because its tenth character
    // is a digit and not '.' or ')'.
    if (i == 0 || i >= line.size() || (line[i] != '.' && line[i] != ')')) return false;
    ++i;
  }
  return i == line.size() || line[i] == ' ' || line[i] == '\t' || line[i] == '\r';
}

// "```" or "~~~" (at least three) after at most three blanks: the fence character and length.
std::pair<char, size_t> FenceOf(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return {0, 0};
  char c = line[i];
  size_t n = 0;
  while (i + n < line.size() && line[i + n] == c) ++n;
  // Fewer than three fence characters is no fence, which is reported as {0, 0}.
  if (n < 3) return {0, 0};
  return {c, n};
}

// "[label]: target" after at most three blanks.
bool DefinesLinkReference(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  if (i >= line.size() || line[i] != '[') return false;
  size_t close = line.find(']', i + 1);
  // The label must not be empty and ':' must follow ']' directly: "[a]:" counts, while "[]:" and
  // "[a] :" do not.
  return close != std::string_view::npos && close > i + 1 && close + 1 < line.size() && line[close + 1] == ':';
}

// Levels 4 to 6, and any other value, get only half a point over the body size.
float HeadingSize(int level, float body) {
  switch (level) {
    case 1:
      return body + 5;
    case 2:
      return body + 3;
    case 3:
      return body + 1.5f;
    default:
      return body + 0.5f;
  }
}

// ---------------------------------------------------------------------------------------------
// Geometry shared by measuring and drawing

constexpr float kIndentStep = 18;
constexpr float kQuoteStep = 12;
constexpr float kCodeHeader = 22;
constexpr float kCodePadX = 10, kCodePadBottom = 8;
constexpr float kCodeTextSize = 12;
constexpr float kRuleHeight = 9;
constexpr float kCellPadV = 4, kCellPadH = 8;
constexpr float kCellMinWidth = 40;

// Left space taken by quote bars and list indent: one quote inside a depth-2 list gives 12 + 36 =
// 48.
float Gutter(const MdBlock& b) { return b.quote * kQuoteStep + b.depth * kIndentStep; }

// The document's first block and every continuation piece get no gap, so a cut paragraph reads as
// one. Headings get 12, blocks of tight lists 2 and all others 8.
float SpaceBefore(const MdBlock& b, bool first) {
  if (first || b.continued) return 0;
  if (b.kind == MdBlockKind::kHeading) return 12;
  return b.tight ? 2 : 8;
}

kit::TextStyle CodeStyle(const MarkdownTheme& theme) {
  kit::TextStyle ts;
  ts.size = kCodeTextSize;
  ts.mono = true;
  ts.max_lines = 0;
  ts.ellipsis = false;
  ts.color = theme.text;
  ts.selectable = true;
  return ts;
}

kit::TextStyle CellStyle(const MarkdownTheme& theme, bool head, kit::TextAlign align) {
  kit::TextStyle ts;
  ts.size = theme.body_size - 0.5f;
  ts.weight = head ? kit::Weight::kBold : kit::Weight::kRegular;
  ts.max_lines = 0;
  ts.ellipsis = false;
  ts.color = theme.text;
  ts.align = align;
  ts.selectable = true;
  return ts;
}

// The width a text is painted at: the kit lays a text out half a pixel wider than its box.
float PaintWidth(float w) { return w + 0.5f; }

struct TableGeometry {
  std::vector<float> columns;  // outer width of each column
  std::vector<float> rows;     // height of each row
  float width = 0, height = 0;
};

// A column's natural width is its widest single-line cell, plus padding on both sides and 1 for
// the rule, rounded up, with a minimum of 40.
TableGeometry MeasureTable(kit::FontSystem& fonts, const MarkdownTheme& theme, const MdTable& t, float avail) {
  TableGeometry g;
  const size_t cols = t.Columns();
  if (cols == 0) return g;
  std::vector<float> natural(cols, kCellMinWidth);
  for (size_t r = 0; r < t.rows.size(); ++r)
    for (size_t c = 0; c < cols && c < t.rows[r].size(); ++c) {
      kit::TextStyle ts = CellStyle(theme, r < t.head_rows, t.align[c]);
      ts.max_lines = 1;
      float w = kit::LayoutText(fonts, MdSpans(t.rows[r][c], theme), ts, kit::kInf).width + 2 * kCellPadH + 1;
      natural[c] = std::max(natural[c], std::ceil(w));
    }
  // Two pixels go to the outer border. The floor of 40 per column means a narrow pane gets a table
  // wider than itself.
  float inner = std::max(avail - 2, cols * kCellMinWidth);
  float sum = 0;
  for (float w : natural) sum += w;
  g.columns = natural;
  if (sum > inner) {
    // Columns narrower than their share keep their width; the wide ones split what is left.
    float fair = inner / static_cast<float>(cols);
    float fixed = 0, wide = 0;
    // Worked example: inner 300 with natural widths 60, 200 and 200 gives fair 100, fixed 60, wide
    // 400 and room 240. The wide columns get 200 * 240 / 400 = 120 each, for a total of 300.
    for (float w : natural) (w <= fair ? fixed : wide) += w;
    float room = inner - fixed;
    for (float& w : g.columns)
      if (w > fair) w = std::max(kCellMinWidth, std::floor(w * room / wide));
  }
  for (float w : g.columns) g.width += w;
  g.width += 2;
  // Row heights are laid out at the final column widths, so wrapped cells grow their rows. Each
  // row is rounded up and gets the vertical padding.
  g.rows.assign(t.rows.size(), 0);
  for (size_t r = 0; r < t.rows.size(); ++r) {
    float h = 0;
    for (size_t c = 0; c < cols; ++c) {
      kit::TextStyle ts = CellStyle(theme, r < t.head_rows, t.align[c]);
      const MdInline empty;
      const MdInline& cell = c < t.rows[r].size() ? t.rows[r][c] : empty;
      h = std::max(h,
                   kit::LayoutText(fonts, MdSpans(cell, theme), ts, PaintWidth(g.columns[c] - 2 * kCellPadH)).height);
    }
    g.rows[r] = std::ceil(h) + 2 * kCellPadV;
    g.height += g.rows[r];
  }
  g.height += static_cast<float>(t.rows.size() > 0 ? t.rows.size() - 1 : 0) + 2;  // row rules and the border
  return g;
}

// Lays the piece out with the same style and width that DrawCode uses, so measured and drawn
// heights match.
float CodePieceHeight(kit::FontSystem& fonts, const MarkdownTheme& theme, std::string_view piece, float text_w) {
  return kit::LayoutText(fonts, {kit::Span{std::string(piece)}}, CodeStyle(theme), PaintWidth(text_w)).height;
}

// Block width minus the horizontal padding on both sides and the 1 px border on each edge, and
// never below 1.
float CodeTextWidth(float block_w) { return std::max(1.0f, block_w - 2 * kCodePadX - 2); }

// The text a piece of a paragraph lays out: the last line the piece before handed on, then its
// own.
MdInline WithCarry(const MdInline* carry, const MdInline& text) {
  if (carry == nullptr || carry->Empty()) return text;
  MdInline out = *carry;
  // The carried runs come first, so the piece's own link indices are shifted by the number of
  // carried links.
  const int base = static_cast<int>(out.links.size());
  for (const MdRun& r : text.runs) out.runs.push_back({r.text, r.flags, r.link >= 0 ? r.link + base : -1});
  out.links.insert(out.links.end(), text.links.begin(), text.links.end());
  return out;
}

// The runs from byte `from` of their joined text on, with the links they use.
MdInline TailOf(const MdInline& in, size_t from) {
  MdInline out;
  std::vector<int> mapped(in.links.size(), -1);
  size_t at = 0;
  for (const MdRun& r : in.runs) {
    const size_t end = at + r.text.size();
    if (end > from) {
      int link = -1;
      if (r.link >= 0 && static_cast<size_t>(r.link) < in.links.size()) {
        int& m = mapped[static_cast<size_t>(r.link)];
        if (m < 0) {
          m = static_cast<int>(out.links.size());
          out.links.push_back(in.links[static_cast<size_t>(r.link)]);
        }
        link = m;
      }
      // The run the cut falls inside is trimmed: runs "ab" and "cdef" from byte 3 give "def".
      // Links are renumbered from 0 in the order they are first used.
      out.runs.push_back({from > at ? r.text.substr(from - at) : r.text, r.flags, link});
    }
    at = end;
  }
  return out;
}

bool IsText(const MdBlock& b) { return b.kind == MdBlockKind::kParagraph || b.kind == MdBlockKind::kHeading; }

// Whether the block is a piece of a paragraph that goes on in the next one.
bool HandsOn(const std::vector<MdBlock>& blocks, size_t i) {
  // Continuations come only from cutting, so they always sit right after the piece they continue.
  return IsText(blocks[i]) && i + 1 < blocks.size() && blocks[i + 1].continued;
}

struct PieceMeasure {
  // Height of the lines this piece draws.
  float height = 0;
  // The runs of the last line, handed to the next piece.
  MdInline carry;
  // How many lines the piece draws; 0 when it draws all of them.
  int line_limit = 0;
};

// A piece of a paragraph that another piece follows keeps back its last line for that one: the
// lines it keeps are those the whole paragraph would have, as each piece starts at a line's start.
PieceMeasure MeasureTextPiece(kit::FontSystem& fonts, const MarkdownTheme& theme, const MdBlock& b,
                              const MdInline* carry_in, bool hands_on, float width) {
  const float w = std::max(1.0f, width - Gutter(b));
  const MdInline text = WithCarry(carry_in, b.text);
  const kit::TextLayout l = kit::LayoutText(fonts, MdSpans(text, theme), MdTextStyle(b, theme), PaintWidth(w));
  PieceMeasure m;
  // A piece on one line (a column wider than a piece's text) hands nothing on, so what one
  // piece carries never grows past a line.
  if (!hands_on || l.lines.size() < 2 || l.lines.back().char_begin >= l.char_bytes.size()) {
    m.height = std::ceil(l.height);
    return m;
  }
  // The carry starts at the byte where the last line's first character begins. Five lines of 20 px
  // thus carry the fifth line and measure 80.
  m.carry = TailOf(text, l.char_bytes[l.lines.back().char_begin]);
  const int kept = static_cast<int>(l.lines.size()) - 1;
  m.line_limit = kept;
  m.height = std::ceil(static_cast<float>(kept) * l.line_height);
  return m;
}

// Height of a block's content (its leading space not included).
float MeasureBlock(kit::FontSystem& fonts, const MarkdownTheme& theme, const MdBlock& b, float width,
                   std::vector<float>& pieces) {
  // Text, code and tables all lay out in the width left of the gutter.
  float w = std::max(1.0f, width - Gutter(b));
  switch (b.kind) {
    case MdBlockKind::kParagraph:
    case MdBlockKind::kHeading:
      return std::ceil(kit::LayoutText(fonts, MdSpans(b.text, theme), MdTextStyle(b, theme), PaintWidth(w)).height);
    case MdBlockKind::kCode: {
      // Pieces already in `pieces` were measured before (a block that grew).
      pieces.resize(std::min(pieces.size(), b.code_pieces.size()));
      for (size_t p = pieces.size(); p < b.code_pieces.size(); ++p)
        pieces.push_back(CodePieceHeight(fonts, theme, b.code_pieces[p], CodeTextWidth(w)));
      // Header band, bottom padding and 2 for the top and bottom border.
      float h = kCodeHeader + kCodePadBottom + 2;
      for (float piece : pieces) h += piece;
      return std::ceil(h);
    }
    case MdBlockKind::kRule:
      return kRuleHeight;
    case MdBlockKind::kTable:
      return MeasureTable(fonts, theme, b.table, w).height;
  }
  return 0;
}

}  // namespace

// Joins the pieces with the line breaks that CutPieces dropped, so the clipboard gets the block's
// text as parsed.
std::string MdBlock::CodeText() const {
  std::string out;
  for (size_t i = 0; i < code_pieces.size(); ++i) {
    if (i > 0) out += '\n';
    out += code_pieces[i];
  }
  return out;
}

std::string MdInline::PlainText() const {
  std::string out;
  for (const MdRun& r : runs) out += r.text;
  return out;
}

std::vector<MdBlock> ParseMarkdown(std::string_view text) {
  Builder b;
  MD_PARSER parser{};
  parser.flags = kParseFlags;
  parser.enter_block = &Builder::EnterBlock;
  parser.leave_block = &Builder::LeaveBlock;
  parser.enter_span = &Builder::EnterSpan;
  parser.leave_span = &Builder::LeaveSpan;
  parser.text = &Builder::Text;
  // md4c takes 32-bit sizes; an answer that long is cut rather than misread.
  MD_SIZE size = static_cast<MD_SIZE>(std::min<size_t>(text.size(), 0x7fffffff));
  md_parse(text.data(), size, &parser, &b);
  // Paragraphs left empty (a lone marker) draw nothing.
  std::erase_if(b.blocks, [](const MdBlock& x) {
    // A paragraph that still has a marker stays, so an empty list item keeps its bullet.
    return (x.kind == MdBlockKind::kParagraph || x.kind == MdBlockKind::kHeading) && x.text.Empty() && x.marker.empty();
  });
  // Cutting runs once the whole text is built; CutOpenParagraph has already cut any paragraph that
  // grew past its threshold while it was read.
  CutLongParagraphs(b.blocks);
  return std::move(b.blocks);
}

// Returns byte offsets from `from` on where a chunk may start: an unindented non-blank line after
// a blank line, outside fences, that does not start a list item. A link reference definition
// outside fences returns no cuts and sets *references. The first line scanned is never a cut, so
// no chunk is empty.
std::vector<size_t> MarkdownCutPoints(std::string_view text, size_t from, bool* references) {
  if (references != nullptr) *references = false;
  std::vector<size_t> cuts;
  char fence = 0;
  size_t fence_len = 0;
  bool prev_blank = false;
  size_t pos = from;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (fence != 0) {
      auto [c, n] = FenceOf(line);
      // A fence closes on the same character, at least as long as the opening, with only blanks
      // after it; lines inside a fence never become cuts.
      if (c == fence && n >= fence_len && BlankLine(line.substr(line.find_first_not_of(' ') + n))) fence = 0;
      prev_blank = false;
    } else {
      if (DefinesLinkReference(line)) {
        if (references != nullptr) *references = true;
        return {};
      }
      bool blank = BlankLine(line);
      // `line` is not blank here, so line[0] exists. A line starting with a blank or a list marker
      // stays in the chunk before it. A fence's opening line can itself start a chunk, because the
      // check comes before the fence is recorded.
      if (prev_blank && !blank && line[0] != ' ' && line[0] != '\t' && !StartsListItem(line)) cuts.push_back(pos);
      auto [c, n] = FenceOf(line);
      if (c != 0) {
        fence = c;
        fence_len = n;
      }
      prev_blank = blank;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return cuts;
}

// Maps palette roles to markdown colours; the code token colours come from the editor's defaults
// for the light or dark theme.
MarkdownTheme MarkdownThemeFrom(const theme::Resolved& r) {
  auto c = [](theme::Color x) { return kit::Color{x.R, x.G, x.B, x.A}; };
  MarkdownTheme t;
  t.text = c(r.TextPrimary);
  t.muted = c(r.TextSecondary);
  t.faint = c(r.TextTertiary);
  t.link = c(r.Link);
  t.code_background = c(r.Canvas).WithAlpha(0.7f);
  t.code_border = c(r.Separator);
  t.inline_code_background = c(r.SidebarHover);
  t.rule = c(r.Separator);
  t.quote_bar = c(r.Separator);
  t.table_head = c(r.SidebarHover).WithAlpha(0.6f);
  t.table_border = c(r.Separator);
  t.underline_links = r.Palette.LinksUnderlined();
  const auto& tokens = ui::editor::DefaultColors(r.Dark).tokens;
  // Copies only as many token colours as both tables hold.
  std::copy_n(tokens.begin(), std::min(tokens.size(), t.code_tokens.size()), t.code_tokens.begin());
  return t;
}

kit::TextStyle MdTextStyle(const MdBlock& block, const MarkdownTheme& theme) {
  kit::TextStyle ts;
  ts.size = block.kind == MdBlockKind::kHeading ? HeadingSize(block.level, theme.body_size) : theme.body_size;
  ts.weight = block.kind == MdBlockKind::kHeading ? kit::Weight::kBold : kit::Weight::kRegular;
  ts.max_lines = 0;
  ts.ellipsis = false;
  ts.color = theme.text;
  ts.selectable = true;
  return ts;
}

// One span per run. Struck text is drawn faint rather than crossed out, and a link's colour wins
// over strike when both apply.
std::vector<kit::Span> MdSpans(const MdInline& text, const MarkdownTheme& theme) {
  std::vector<kit::Span> out;
  out.reserve(text.runs.size());
  for (const MdRun& r : text.runs) {
    kit::Span s;
    s.text = r.text;
    s.bold = (r.flags & kMdStrong) != 0;
    s.mono = (r.flags & kMdCode) != 0;
    if ((r.flags & kMdCode) != 0) s.background = theme.inline_code_background;
    s.italic = (r.flags & kMdEm) != 0;
    if ((r.flags & kMdStrike) != 0) s.color = theme.faint;
    if ((r.flags & kMdLink) != 0) {
      s.color = theme.link;
      s.underline = theme.underline_links;
    }
    out.push_back(std::move(s));
  }
  return out;
}

namespace {

// Colouring costs about a millisecond per KiB on the UI thread, again on every frame while the
// block streams (the tail chunk is parsed anew): a bigger block draws plain.
constexpr size_t kMaxColouredCodeBytes = 16 * 1024;

// Colours the whole block once (a string or comment may span pieces) and cuts the spans at the
// pieces' bounds.
const std::vector<std::vector<kolu::editor::syntax::Span>>& CodeColours(const MdBlock& b) {
  // Colours are cached on the block itself, so a block is coloured once, and each block object
  // made by a reparse colours again.
  if (b.code_coloured) return b.code_colours;
  b.code_coloured = true;
  b.code_colours.clear();
  // No language or no grammar leaves the list empty, and the caller then draws plain text.
  if (b.lang.empty() || !kolu::editor::syntax::HasGrammar(b.lang)) return b.code_colours;
  size_t bytes = 0;
  // The +1 per piece counts the line break CodeText puts between pieces.
  for (const std::string& piece : b.code_pieces) bytes += piece.size() + 1;
  if (bytes > kMaxColouredCodeBytes) return b.code_colours;
  const std::vector<kolu::editor::syntax::Span> spans = kolu::editor::syntax::HighlightText(b.lang, b.CodeText());
  b.code_colours.resize(b.code_pieces.size());
  uint32_t piece_start = 0;
  size_t next = 0;
  for (size_t p = 0; p < b.code_pieces.size(); ++p) {
    const uint32_t piece_end = piece_start + static_cast<uint32_t>(b.code_pieces[p].size());
    while (next < spans.size() && spans[next].end <= piece_start) ++next;
    // Spans are clipped to the piece and made piece-relative. With pieces "ab" (0..2) and "cd"
    // (3..5), a span 1..4 gives {1,2} in the first and {0,1} in the second.
    for (size_t i = next; i < spans.size() && spans[i].start < piece_end; ++i) {
      const uint32_t from = std::max(spans[i].start, piece_start), to = std::min(spans[i].end, piece_end);
      if (from < to) b.code_colours[p].push_back({from - piece_start, to - piece_start, spans[i].token});
    }
    // Skips the joining line break, so piece_start matches the offset in CodeText.
    piece_start = piece_end + 1;  // the line break between pieces
  }
  return b.code_colours;
}

}  // namespace

// Returns nothing when the piece has no colours, so the caller draws the text plainly. Otherwise
// unstyled gaps are filled with plain runs, and a span that overlaps the one before it or runs
// past the text is skipped.
std::vector<kit::Span> MdCodeSpans(const MdBlock& block, size_t piece, const MarkdownTheme& theme) {
  const auto& all = CodeColours(block);
  if (piece >= all.size() || all[piece].empty()) return {};
  const std::string_view text = block.code_pieces[piece];
  std::vector<kit::Span> runs;
  uint32_t at = 0;
  auto plain = [&](uint32_t to) {
    if (to > at) runs.push_back(kit::Span{std::string(text.substr(at, to - at))});
  };
  for (const kolu::editor::syntax::Span& c : all[piece]) {
    if (c.start < at || c.end > text.size()) continue;
    plain(c.start);
    kit::Span run{std::string(text.substr(c.start, c.end - c.start))};
    const size_t token = static_cast<size_t>(c.token);
    if (token < theme.code_tokens.size()) run.color = theme.code_tokens[token];
    runs.push_back(std::move(run));
    at = c.end;
  }
  plain(static_cast<uint32_t>(text.size()));
  return runs;
}

// ---------------------------------------------------------------------------------------------
// MarkdownDocument

size_t MarkdownDocument::BlockCount() const {
  size_t n = 0;
  for (const Chunk& c : chunks_) n += c.blocks.size();
  return n;
}

// The pointers point into the chunks, which the next Update may replace.
std::vector<const MdBlock*> MarkdownDocument::Blocks() const {
  std::vector<const MdBlock*> out;
  for (const Chunk& c : chunks_)
    for (const MdBlock& b : c.blocks) out.push_back(&b);
  return out;
}

// `kept` is how many leading bytes are known to be the same as last time, clamped to both sizes.
// When it reaches the last chunk's start, only that chunk is reparsed: with 500 old bytes and a
// last chunk at 420, kept 500 reparses from 420, while kept 300 reparses everything.
void MarkdownDocument::Update(std::string_view text, size_t kept) {
  kept = std::min({kept, text.size(), text_size_});
  if (!chunks_.empty() && kept >= stable_end_) {
    // Neither the bytes nor the size changed, so everything parsed stays.
    if (kept == text_size_ && text.size() == text_size_) return;
    ParseFrom(text, chunks_.size() - 1, chunks_.back().begin, kept);
    return;
  }
  ParseFrom(text, 0, 0, kept);
}

namespace {

bool SameInline(const MdInline& a, const MdInline& b) { return a.runs == b.runs && a.links == b.links; }

bool SameTable(const MdTable& a, const MdTable& b) {
  if (a.align != b.align || a.head_rows != b.head_rows || a.rows.size() != b.rows.size()) return false;
  for (size_t r = 0; r < a.rows.size(); ++r) {
    if (a.rows[r].size() != b.rows[r].size()) return false;
    for (size_t c = 0; c < a.rows[r].size(); ++c)
      if (!SameInline(a.rows[r][c], b.rows[r][c])) return false;
  }
  return true;
}

// Everything of a block but its code text that its height depends on.
bool SameFrame(const MdBlock& a, const MdBlock& b) {
  return a.kind == b.kind && a.level == b.level && a.depth == b.depth && a.quote == b.quote && a.marker == b.marker &&
         a.tight == b.tight && a.continued == b.continued && a.lang == b.lang;
}

bool SameBlock(const MdBlock& a, const MdBlock& b) {
  return SameFrame(a, b) && SameInline(a.text, b.text) && a.code_pieces == b.code_pieces && SameTable(a.table, b.table);
}

// The i-th blocks of two parses measure the same: the same block, handing on to a next piece
// in both or in neither.
bool SameMeasure(const std::vector<MdBlock>& a, const std::vector<MdBlock>& b, size_t i) {
  return SameBlock(a[i], b[i]) && HandsOn(a, i) == HandsOn(b, i);
}

}  // namespace

// Works only when the old chunk was measured (width_key >= 0) and starts at the same byte.
// Measures of the leading blocks that are equal in both parses are copied and counted as measured,
// so Height resumes at the first block that differs. The limit keeps a partly measured old chunk
// from passing on more than it had.
void MarkdownDocument::CarryMeasures(const Chunk& from, Chunk& to) {
  if (from.width_key < 0 || from.begin != to.begin) return;
  const size_t limit = std::min({from.measured, from.heights.size(), from.pieces.size(), from.carries.size(),
                                 from.line_limits.size(), to.blocks.size()});
  size_t same = 0;
  while (same < limit && SameMeasure(from.blocks, to.blocks, same)) ++same;
  to.width_key = from.width_key;
  to.scale = from.scale;
  to.measured = same;
  const auto n = static_cast<ptrdiff_t>(same);
  to.heights.assign(from.heights.begin(), from.heights.begin() + n);
  to.pieces.assign(from.pieces.begin(), from.pieces.begin() + n);
  to.carries.assign(from.carries.begin(), from.carries.begin() + n);
  to.line_limits.assign(from.line_limits.begin(), from.line_limits.begin() + n);
  if (same == limit) return;
  // A code block that grew keeps the heights of the pieces that came out the same.
  const MdBlock &was = from.blocks[same], &now = to.blocks[same];
  // For a code block whose frame is unchanged, the heights of leading pieces equal in both are
  // pushed as pieces[same]. `measured` stays at `same`, so Height measures that block again, and
  // MeasureBlock then measures only the pieces past these.
  if (was.kind != MdBlockKind::kCode || !SameFrame(was, now)) return;
  std::vector<float> pieces;
  const std::vector<float>& measured = from.pieces[same];
  for (size_t p = 0; p < measured.size() && p < now.code_pieces.size() && p < was.code_pieces.size() &&
                     was.code_pieces[p] == now.code_pieces[p];
       ++p)
    pieces.push_back(measured[p]);
  to.pieces.push_back(std::move(pieces));
}

void MarkdownDocument::ParseFrom(std::string_view text, size_t chunk_index, size_t offset, size_t kept) {
  // The old last chunk comes back unchanged when the text grew by whole blocks after it; parsed
  // again, what came out the same keeps its heights.
  std::optional<Chunk> old_tail;
  // The tail can be reused whole only when no old byte changed, that is when the text only grew.
  const bool tail_bytes_kept = kept == text_size_;
  // The old last chunk is taken out only when it is among the chunks being replaced.
  if (chunk_index + 1 == chunks_.size()) old_tail = std::move(chunks_.back());
  chunks_.resize(chunk_index);
  bool references = false;
  std::vector<size_t> cuts = MarkdownCutPoints(text, offset, &references);
  // With offset 0 a definition already yields no cuts and so one chunk; from a later offset every
  // earlier chunk is dropped and parsing restarts at 0.
  if (references && offset > 0) {
    // A link reference definition appeared: it may be used anywhere, so the text is one chunk.
    chunks_.clear();
    old_tail.reset();
    offset = 0;
  }
  size_t begin = offset;
  auto add = [&](size_t end) {
    // With an old tail at 420..500 and text grown to 560 with a cut at 500, the first add reuses
    // the old chunk as it is and the second parses 500..560. Only the first chunk built can use
    // the old tail, which is reset after it.
    if (old_tail && tail_bytes_kept && old_tail->begin == begin && old_tail->end == end) {
      chunks_.push_back(std::move(*old_tail));
    } else {
      Chunk c;
      c.begin = begin;
      c.end = end;
      c.blocks = ParseMarkdown(text.substr(begin, end - begin));
      ++chunks_parsed_;
      if (old_tail) CarryMeasures(*old_tail, c);
      chunks_.push_back(std::move(c));
    }
    old_tail.reset();
    begin = end;
  };
  for (size_t cut : cuts) add(cut);
  add(text.size());
  text_size_ = text.size();
  // Everything before the last chunk's start stays fixed while the text only grows.
  stable_end_ = chunks_.back().begin;
}

float MarkdownDocument::Height(kit::FontSystem& fonts, const MarkdownTheme& theme, float width) {
  // Width is keyed to whole pixels. A new key or text scale makes every block of the chunk measure
  // again.
  const int wkey = static_cast<int>(std::lround(width));
  const float scale = fonts.TextScale();
  float total = 0;
  bool first = true;
  for (Chunk& c : chunks_) {
    if (c.width_key != wkey || c.scale != scale) {
      c.measured = 0;
      c.pieces.clear();
      c.carries.clear();
      c.width_key = wkey;
      c.scale = scale;
    }
    if (c.measured != c.blocks.size() || c.heights.size() != c.blocks.size()) {
      // Arrays are resized to the block count and measuring resumes at `measured`, which
      // CarryMeasures may have set above zero.
      c.measured = std::min(c.measured, c.heights.size());
      c.heights.resize(c.blocks.size());
      c.pieces.resize(c.blocks.size());
      c.carries.resize(c.blocks.size());
      c.line_limits.resize(c.blocks.size());
      for (size_t i = c.measured; i < c.blocks.size(); ++i) {
        const MdBlock& b = c.blocks[i];
        // Only the document's very first block goes without leading space; `first` ends after the
        // first chunk that has blocks.
        const float space = SpaceBefore(b, first && i == 0);
        const bool hands_on = HandsOn(c.blocks, i);
        // Pieces that hand a line on, or that take one from the block before, are measured with
        // their carry; a continuation always follows its piece in the same chunk.
        if (hands_on || (IsText(b) && b.continued)) {
          const MdInline* carry_in = b.continued && i > 0 ? &c.carries[i - 1] : nullptr;
          PieceMeasure m = MeasureTextPiece(fonts, theme, b, carry_in, hands_on, width);
          c.heights[i] = space + m.height;
          c.carries[i] = std::move(m.carry);
          c.line_limits[i] = m.line_limit;
        } else {
          c.heights[i] = space + MeasureBlock(fonts, theme, b, width, c.pieces[i]);
          c.carries[i] = {};
          c.line_limits[i] = 0;
        }
        // Counts every block measure taken.
        ++blocks_measured_;
      }
      c.measured = c.blocks.size();
      // The chunk total is summed again whenever any of its blocks was measured.
      c.total = 0;
      for (float h : c.heights) c.total += h;
    }
    if (!c.blocks.empty()) first = false;
    total += c.total;
  }
  return total;
}

// Strings with a capacity of 15 or less are treated as held inside the string object and add
// nothing; code pieces always count their capacity.
size_t MarkdownDocument::MemoryBytes() const {
  auto inline_bytes = [](const MdInline& in) {
    size_t n = in.runs.capacity() * sizeof(MdRun);
    for (const MdRun& r : in.runs) n += r.text.capacity() > 15 ? r.text.capacity() : 0;
    for (const std::string& l : in.links) n += sizeof(std::string) + (l.capacity() > 15 ? l.capacity() : 0);
    return n;
  };
  size_t n = chunks_.capacity() * sizeof(Chunk);
  for (const Chunk& c : chunks_) {
    n += c.blocks.capacity() * sizeof(MdBlock) + c.heights.capacity() * sizeof(float) +
         c.carries.capacity() * sizeof(MdInline) + c.line_limits.capacity() * sizeof(int);
    for (const MdInline& carry : c.carries) n += inline_bytes(carry);
    for (const MdBlock& b : c.blocks) {
      n += inline_bytes(b.text) + b.marker.capacity() * (b.marker.capacity() > 15);
      for (const std::string& p : b.code_pieces) n += sizeof(std::string) + p.capacity();
      for (const auto& row : b.table.rows) {
        n += row.capacity() * sizeof(MdInline);
        for (const MdInline& cell : row) n += inline_bytes(cell);
      }
    }
  }
  return n;
}

// ---------------------------------------------------------------------------------------------
// MarkdownCache

MarkdownEntry& MarkdownCache::Get(std::string_view key, std::string_view text, uint64_t revision,
                                  uint64_t append_since) {
  // A key seen for the first time gets a new entry. The entry sits behind a unique_ptr, so
  // references to it stay valid when other keys are added.
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) it = entries_.emplace(std::string(key), std::make_unique<MarkdownEntry>()).first;
  MarkdownEntry& e = *it->second;
  if (!e.has_revision || e.revision != revision) {
    // Seen at a revision since which the text only grew: what it had is still the start.
    const bool grew = e.has_revision && e.revision >= append_since && e.revision < revision;
    e.doc.Update(text, grew ? e.doc.TextSize() : 0);
    e.revision = revision;
    e.has_revision = true;
  }
  // Marks the entry as used in this frame for EndFrame's eviction.
  e.last_used = frame_;
  return e;
}

MarkdownEntry* MarkdownCache::Find(std::string_view key) {
  auto it = entries_.find(std::string(key));
  return it != entries_.end() ? it->second.get() : nullptr;
}

// An entry used at frame 10 with keep_frames 3 survives until frame_ reaches 14, where 13 < 14
// drops it.
void MarkdownCache::EndFrame(uint64_t keep_frames) {
  ++frame_;
  std::erase_if(entries_, [&](const auto& kv) { return kv.second->last_used + keep_frames < frame_; });
  layouts_.EndFrame();
}

size_t MarkdownCache::MemoryBytes() const {
  size_t n = 0;
  for (const auto& [k, e] : entries_) n += k.capacity() + sizeof(MarkdownEntry) + e->doc.MemoryBytes();
  return n;
}

// ---------------------------------------------------------------------------------------------
// Drawing

namespace {

void FillRect(ImDrawList* dl, kit::Rect r, kit::Color c) {
  dl->AddRectFilled(ImVec2(r.x, r.y), ImVec2(r.Right(), r.Bottom()), c.ToImU32());
}

// The per-draw references shared by the block drawers.
struct DrawContext {
  kit::Ui& ui;
  MarkdownCache& cache;
  MarkdownEntry& entry;
  const MarkdownTheme& theme;
  const MarkdownViewOptions& o;
};

// Pressable boxes over the lines a link covers, so it takes the pointer, the click and a place
// in the automation record.
void LinkTargets(DrawContext& dc, const MdInline& text, const std::vector<kit::Span>& spans, const kit::TextStyle& ts,
                 float text_w, const std::string& key) {
  if (text.links.empty()) return;
  // Lays the text out with the same spans, style and width as the RichText call beside it, so
  // character positions match what is drawn.
  auto layout = dc.cache.Layouts().Layout(dc.ui.Fonts(), spans, ts, PaintWidth(text_w));
  size_t cp = 0;
  // Code-point range each link covers across all of its runs; {SIZE_MAX, 0} marks a link no run
  // uses.
  std::vector<std::pair<size_t, size_t>> ranges(text.links.size(), {SIZE_MAX, 0});
  for (const MdRun& r : text.runs) {
    // Counts code points, not bytes, because layout lines index characters.
    size_t n = base::RuneCount(r.text);
    if ((r.flags & kMdLink) != 0 && r.link >= 0 && static_cast<size_t>(r.link) < ranges.size()) {
      auto& rg = ranges[static_cast<size_t>(r.link)];
      rg.first = std::min(rg.first, cp);
      rg.second = std::max(rg.second, cp + n);
    }
    cp += n;
  }
  for (size_t li = 0; li < text.links.size(); ++li) {
    auto [lo, hi] = ranges[li];
    if (lo >= hi) continue;
    int segment = 0;
    for (const kit::TextLine& line : layout->lines) {
      // Each line a link crosses gets its own box, keyed by the link's index and its segment
      // number, so a wrapped link stays pressable on both lines.
      size_t a = std::max(lo, line.char_begin), b = std::min(hi, line.char_end);
      if (a >= b) continue;
      float x0 = line.char_x[a - line.char_begin], x1 = line.char_x[b - line.char_begin];
      std::string k = "md-link-" + key + "-" + std::to_string(li) + "-" + std::to_string(segment++);
      // The click is read by key before the box is declared and is reported through on_link with
      // the link's target.
      kit::Interaction st = dc.ui.State(k);
      if (st.clicked && dc.o.on_link) dc.o.on_link(text.links[li]);
      kit::Style s;
      // Placed absolutely at the line's position inside the text box and raised above the text.
      s.Key(k).Absolute(x0, line.y).Size(std::max(1.0f, x1 - x0), layout->line_height).Z(1);
      s.WithCursor(kit::Cursor::kPointer).Role("link", text.links[li]).Tooltip(text.links[li]);
      dc.ui.Begin(s);
      dc.ui.End();
    }
  }
}

// A fixed-width column of kQuoteStep per quote level, with a 3 px bar at the left of each step,
// spanning the block's height without its leading space.
void QuoteBars(DrawContext& dc, const MdBlock& b, float height) {
  if (b.quote <= 0) return;
  kit::Color bar = dc.theme.quote_bar;
  int depth = b.quote;
  dc.ui.Custom(kit::Style{}.W(depth * kQuoteStep).H(height).NoShrink(), nullptr,
               [bar, depth](ImDrawList* dl, kit::Rect r) {
                 // A 3 px bar per level.
                 for (int q = 0; q < depth; ++q)
                   FillRect(dl, kit::Rect{r.x + static_cast<float>(q) * kQuoteStep + 1, r.y, 3, r.h}, bar);
               });
}

// Outside lists nothing is drawn. A block without a marker gets only the indent. A marker is
// right-aligned in the indent with 5 px before the text, one line high so it sits on the first
// line.
void Marker(DrawContext& dc, const MdBlock& b, float line_height) {
  if (b.depth <= 0) return;
  float indent = b.depth * kIndentStep;
  if (b.marker.empty()) {
    dc.ui.Spacer(kit::Style{}.W(indent).NoShrink());
    return;
  }
  kit::TextStyle ts;
  ts.size = dc.theme.body_size;
  ts.color = dc.theme.muted;
  ts.align = kit::TextAlign::kEnd;
  dc.ui.Box(kit::Style{}.Row().W(indent).H(line_height).NoShrink().Pad(kit::Edges{0, 5, 0, 0}),
            [&] { dc.ui.Text(b.marker, ts, kit::Style{}.Grow()); });
}

// `carry_in`: the last line the piece before handed on; `line_limit` as in Chunk::line_limits.
void DrawText(DrawContext& dc, const MdBlock& b, size_t index, float space, float height, float width,
              const MdInline* carry_in, int line_limit) {
  const std::string key = dc.o.key + "-" + std::to_string(index);
  float text_w = std::max(1.0f, width - Gutter(b));
  kit::TextStyle ts = MdTextStyle(b, dc.theme);
  // The limit from Height stops drawing at the lines this piece measured, leaving its last line to
  // the next piece.
  if (line_limit > 0) ts.max_lines = line_limit;
  const MdInline text = WithCarry(carry_in, b.text);
  std::vector<kit::Span> spans = MdSpans(text, dc.theme);
  // The marker box takes the line height of the font that the text style picks.
  float line_h = dc.ui.Fonts().LineHeight(dc.ui.Fonts().Get(false, ts.weight, kit::TextPixelSize(dc.ui.Fonts(), ts)));
  // The leading space is top padding inside the measured height, so each drawn block occupies
  // exactly what Height counted.
  dc.ui.Box(kit::Style{}.Row().FullWidth().H(height).Pad(kit::Edges{space, 0, 0, 0}), [&] {
    QuoteBars(dc, b, height - space);
    Marker(dc, b, line_h);
    dc.ui.Box(kit::Style{}.W(text_w).NoShrink(), [&] {
      dc.ui.RichText(spans, ts, kit::Style{}.Key("md-" + key).W(text_w));
      LinkTargets(dc, text, spans, ts, text_w, key);
    });
  });
}

void DrawRule(DrawContext& dc, const MdBlock& b, float space, float height, float width) {
  kit::Color line = dc.theme.rule;
  dc.ui.Box(kit::Style{}.Row().FullWidth().H(height).Pad(kit::Edges{space, 0, 0, 0}), [&] {
    QuoteBars(dc, b, height - space);
    if (b.depth > 0) dc.ui.Spacer(kit::Style{}.W(b.depth * kIndentStep).NoShrink());
    // A 1 px line at the vertical middle of the rule's height.
    dc.ui.Custom(kit::Style{}.Grow().H(kRuleHeight), nullptr, [line](ImDrawList* dl, kit::Rect r) {
      FillRect(dl, kit::Rect{r.x, std::floor(r.y + r.h / 2), r.w, 1}, line);
    });
    (void)width;
  });
}

void DrawCode(DrawContext& dc, const MdBlock& b, const std::vector<float>& pieces, size_t index, float space,
              float height, float width, float block_top) {
  const std::string key = dc.o.key + "-" + std::to_string(index);
  float block_w = std::max(1.0f, width - Gutter(b));
  float text_w = CodeTextWidth(block_w);
  kit::TextStyle ts = CodeStyle(dc.theme);
  kit::Ui& ui = dc.ui;
  MarkdownEntry& e = dc.entry;
  // The copied label shows for 1.5 s on the clicked block only, and a click while it shows copies
  // nothing again.
  const bool copied = e.copied_block == index && ui.Now() < e.copied_until;
  std::string copy_key = "md-copy-" + key;
  if (ui.State(copy_key).clicked && !copied) {
    ImGui::SetClipboardText(b.CodeText().c_str());
    e.copied_block = index;
    e.copied_until = ui.Now() + std::chrono::milliseconds(1500);
    // A redraw at expiry restores the copy label without waiting for input.
    ui.RequestRedrawAt(e.copied_until);
  }
  if (copied) ui.RequestRedrawAt(e.copied_until);
  ui.Box(kit::Style{}.Row().FullWidth().H(height).Pad(kit::Edges{space, 0, 0, 0}), [&] {
    QuoteBars(dc, b, height - space);
    if (b.depth > 0) ui.Spacer(kit::Style{}.W(b.depth * kIndentStep).NoShrink());
    kit::Style card;
    card.Column().W(block_w).H(height - space).NoShrink().Radius(6).Bg(dc.theme.code_background);
    card.Border(1, dc.theme.code_border).Clip();
    ui.Box(card, [&] {
      ui.Box(kit::Style{}.Row().FullWidth().H(kCodeHeader).Pad(0, 8).AlignItems(kit::Align::kCenter), [&] {
        kit::TextStyle lang;
        lang.size = 10.5f;
        lang.color = dc.theme.faint;
        ui.Text(b.lang, lang, kit::Style{}.Grow().MinW(0));
        kit::ButtonOptions bo;
        bo.key = copy_key;
        bo.label = copied ? "\xE2\x9C\x93 " + dc.o.copied_label : dc.o.copy_label;
        bo.style.Pad(1, 6).Radius(4);
        bo.text.size = 10.5f;
        bo.text.color = dc.theme.muted;
        kit::Button(ui, bo);
      });
      // Pieces outside the band are spacers of their measured height.
      float y = block_top + space + kCodeHeader;
      float skipped = 0;
      ui.Box(kit::Style{}.Column().FullWidth().Pad(kit::Edges{0, kCodePadX, kCodePadBottom, kCodePadX}), [&] {
        for (size_t p = 0; p < b.code_pieces.size(); ++p) {
          // A piece without a measured height counts as 0.
          float h = p < pieces.size() ? pieces[p] : 0;
          if (y + h < dc.o.band_top || y > dc.o.band_bottom) {
            skipped += h;
          } else {
            // Heights skipped so far become one spacer before the next drawn piece, so the drawn
            // pieces keep their measured positions.
            if (skipped > 0) ui.Spacer(kit::Style{}.H(skipped).NoShrink());
            skipped = 0;
            const kit::Style piece_style = kit::Style{}.Key("md-code-" + key + "-" + std::to_string(p)).W(text_w);
            std::vector<kit::Span> runs = MdCodeSpans(b, p, dc.theme);
            if (!runs.empty())
              ui.RichText(std::move(runs), ts, piece_style);
            else
              ui.Text(b.code_pieces[p], ts, piece_style);
          }
          y += h;
        }
        if (skipped > 0) ui.Spacer(kit::Style{}.H(skipped).NoShrink());
      });
    });
  });
}

void DrawTable(DrawContext& dc, const MdBlock& b, size_t index, float space, float height, float width) {
  const std::string key = dc.o.key + "-" + std::to_string(index);
  const MdTable& t = b.table;
  kit::Ui& ui = dc.ui;
  // Measured with the same fonts, theme and width as in Height, so column widths match the row
  // heights counted there.
  TableGeometry g = MeasureTable(ui.Fonts(), dc.theme, t, std::max(1.0f, width - Gutter(b)));
  ui.Box(kit::Style{}.Row().FullWidth().H(height).Pad(kit::Edges{space, 0, 0, 0}), [&] {
    QuoteBars(dc, b, height - space);
    if (b.depth > 0) ui.Spacer(kit::Style{}.W(b.depth * kIndentStep).NoShrink());
    kit::Style box;
    box.Column().W(g.width).H(height - space).NoShrink().Radius(4).Border(1, dc.theme.table_border).Clip();
    box.Pad(1);
    ui.Box(box, [&] {
      for (size_t r = 0; r < t.rows.size(); ++r) {
        // A hairline between rows, matching the per-row pixel that MeasureTable counts.
        if (r > 0) kit::HairlineH(ui, kit::kAuto, dc.theme.table_border);
        kit::Style row;
        row.Row().FullWidth().H(g.rows[r]).NoShrink();
        if (r < t.head_rows) row.Bg(dc.theme.table_head);
        ui.Box(row, [&] {
          for (size_t c = 0; c < t.Columns(); ++c) {
            const MdInline& cell = t.rows[r][c];
            float text_w = std::max(1.0f, g.columns[c] - 2 * kCellPadH);
            kit::TextStyle ts = CellStyle(dc.theme, r < t.head_rows, t.align[c]);
            std::vector<kit::Span> spans = MdSpans(cell, dc.theme);
            ui.Box(kit::Style{}.W(g.columns[c]).NoShrink().Pad(kCellPadV, kCellPadH), [&] {
              std::string cell_key = key + "-" + std::to_string(r) + "-" + std::to_string(c);
              ui.Box(kit::Style{}.W(text_w), [&] {
                ui.RichText(spans, ts, kit::Style{}.Key("md-" + cell_key).W(text_w));
                LinkTargets(dc, cell, spans, ts, text_w, cell_key);
              });
            });
          }
        });
      }
    });
  });
}

}  // namespace

void DrawMarkdown(kit::Ui& ui, MarkdownCache& cache, MarkdownEntry& entry, const MarkdownTheme& theme,
                  const MarkdownViewOptions& o) {
  const float width = std::max(1.0f, o.width);
  MarkdownDocument& doc = entry.doc;
  // Height runs first so each chunk's heights, pieces, carries and limits exist before drawing
  // reads them.
  const float total = doc.Height(ui.Fonts(), theme, width);
  DrawContext dc{ui, cache, entry, theme, o};
  ui.Begin(kit::Style{}.Key("md-doc-" + o.key).Column().W(width).NoShrink().Role("document"));
  // While streaming with no blocks yet, an ellipsis stands in for the answer.
  if (doc.BlockCount() == 0 && o.streaming) {
    // Nothing arrived yet: a quiet ellipsis holds the place of the answer.
    kit::TextStyle ts;
    ts.size = theme.body_size;
    ts.color = theme.faint;
    ui.Text("\xE2\x80\xA6", ts);
  }
  float y = 0, skipped = 0;
  size_t index = 0;
  bool first = true;
  for (const MarkdownDocument::Chunk& c : doc.Chunks()) {
    // A whole chunk outside the band is skipped by its total, and `index` still advances so block
    // keys stay the same as chunks come into view.
    if (y + c.total < o.band_top || y > o.band_bottom) {
      skipped += c.total;
      y += c.total;
      index += c.blocks.size();
      if (!c.blocks.empty()) first = false;
      continue;
    }
    for (size_t i = 0; i < c.blocks.size(); ++i, ++index) {
      const MdBlock& b = c.blocks[i];
      float h = c.heights[i];
      // A block outside the band adds its height to the pending spacer.
      if (y + h < o.band_top || y > o.band_bottom) {
        skipped += h;
      } else {
        if (skipped > 0) ui.Spacer(kit::Style{}.H(skipped).NoShrink());
        skipped = 0;
        float space = SpaceBefore(b, first && i == 0);
        switch (b.kind) {
          case MdBlockKind::kParagraph:
          case MdBlockKind::kHeading: {
            // The carry comes from the block before it in the same chunk, where Height stored it.
            const MdInline* carry_in = b.continued && i > 0 && i - 1 < c.carries.size() ? &c.carries[i - 1] : nullptr;
            DrawText(dc, b, index, space, h, width, carry_in, i < c.line_limits.size() ? c.line_limits[i] : 0);
            break;
          }
          case MdBlockKind::kCode:
            // The block's top `y` lets DrawCode skip pieces outside the band.
            DrawCode(dc, b, c.pieces[i], index, space, h, width, y);
            break;
          case MdBlockKind::kRule:
            DrawRule(dc, b, space, h, width);
            break;
          case MdBlockKind::kTable:
            DrawTable(dc, b, index, space, h, width);
            break;
        }
      }
      y += h;
    }
    if (!c.blocks.empty()) first = false;
  }
  // A final spacer keeps the document at its full measured height when the last blocks are below
  // the band.
  if (skipped > 0) ui.Spacer(kit::Style{}.H(skipped).NoShrink());
  (void)total;
  ui.End();
}

}  // namespace kolu::ui::agentchat
