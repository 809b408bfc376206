#include "editor/syntax/syntax.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "editor/syntax/grammar_table.h"

namespace kolu::editor::syntax {
namespace {

struct TreeDeleter {
  void operator()(TSTree* t) const {
    if (t != nullptr) ts_tree_delete(t);
  }
};
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;
struct ParserDeleter {
  void operator()(TSParser* p) const {
    if (p != nullptr) ts_parser_delete(p);
  }
};
using ParserPtr = std::unique_ptr<TSParser, ParserDeleter>;
struct CursorDeleter {
  void operator()(TSQueryCursor* c) const {
    if (c != nullptr) ts_query_cursor_delete(c);
  }
};

// Lines around a range parsed on their own while the whole file is not parsed yet.
constexpr uint32_t kWindowMargin = 4096;
// Texts above this size are never parsed whole.
constexpr size_t kMaxWholeParse = 8u << 20;
// Children past which a node's children are queried one by one.
constexpr uint32_t kWideNode = 64;

TreePtr Parse(TSParser* parser, const TSTree* old, std::string_view text) {
  return TreePtr(ts_parser_parse_string(parser, old, text.data(), static_cast<uint32_t>(text.size())));
}

// Colours of [start, end) of a tree over `text` (offsets of the tree are offsets of `text`).
// Smaller nodes paint over the nodes that hold them; of two captures of the same node the
// earlier pattern wins.
std::vector<Span> Colour(const Grammar& g, const TSTree* tree, std::string_view text, uint32_t start, uint32_t end) {
  std::vector<Span> out;
  if (g.query == nullptr || tree == nullptr || start >= end) return out;
  struct Hit {
    uint32_t a, b, pattern;
    Token token;
  };
  std::vector<Hit> hits;
  std::unique_ptr<TSQueryCursor, CursorDeleter> cursor(ts_query_cursor_new());
  // A query cursor walks every child of a node before the range it is limited to, so a node with
  // thousands of children (a file's top level) is not run as a whole: its children that overlap
  // the range are, each on its own.
  std::function<void(TSNode)> run = [&](TSNode node) {
    if (ts_node_child_count(node) <= kWideNode) {
      ts_query_cursor_set_byte_range(cursor.get(), start, end);
      ts_query_cursor_exec(cursor.get(), g.query, node);
      TSQueryMatch m;
      while (ts_query_cursor_next_match(cursor.get(), &m)) {
        if (!PredicatesHold(g, m, text)) continue;
        for (uint16_t i = 0; i < m.capture_count; ++i) {
          const Token t =
              m.captures[i].index < g.capture_tokens.size() ? g.capture_tokens[m.captures[i].index] : Token::kNone;
          if (t == Token::kNone) continue;
          uint32_t a = std::max(ts_node_start_byte(m.captures[i].node), start);
          uint32_t b = std::min(ts_node_end_byte(m.captures[i].node), end);
          if (a < b) hits.push_back({a, b, m.pattern_index, t});
        }
      }
      return;
    }
    TSTreeCursor tc = ts_tree_cursor_new(node);
    if (ts_tree_cursor_goto_first_child_for_byte(&tc, start) >= 0) {
      do {
        const TSNode child = ts_tree_cursor_current_node(&tc);
        if (ts_node_start_byte(child) >= end) break;
        if (ts_node_end_byte(child) > start) run(child);
      } while (ts_tree_cursor_goto_next_sibling(&tc));
    }
    ts_tree_cursor_delete(&tc);
  };
  run(ts_tree_root_node(tree));
  if (hits.empty()) return out;
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& x, const Hit& y) {
    const uint32_t sx = x.b - x.a, sy = y.b - y.a;
    if (sx != sy) return sx > sy;
    return x.pattern > y.pattern;
  });
  std::vector<Token> paint(end - start, Token::kNone);
  for (const Hit& h : hits) std::fill(paint.begin() + (h.a - start), paint.begin() + (h.b - start), h.token);
  for (uint32_t i = 0; i < paint.size();) {
    uint32_t j = i + 1;
    while (j < paint.size() && paint[j] == paint[i]) ++j;
    if (paint[i] != Token::kNone) out.push_back({start + i, start + j, paint[i]});
    i = j;
  }
  return out;
}

}  // namespace

const char* TokenName(Token t) {
  static constexpr const char* kNames[] = {"none",     "keyword",   "string",   "escape",      "comment", "number",
                                           "constant", "function",  "type",     "builtin",     "property", "parameter",
                                           "operator", "punctuation", "tag",    "attribute",   "label",   "namespace",
                                           "heading",  "link",      "emphasis"};
  const size_t i = static_cast<size_t>(t);
  return i < std::size(kNames) ? kNames[i] : "none";
}

std::vector<Span> HighlightText(std::string_view language, std::string_view text) {
  const Grammar* g = LoadGrammar(GrammarFor(language));
  if (g == nullptr || text.empty()) return {};
  ParserPtr parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), g->language)) return {};
  TreePtr tree = Parse(parser.get(), nullptr, text);
  return Colour(*g, tree.get(), text, 0, static_cast<uint32_t>(text.size()));
}

struct Highlighter::Impl {
  const syntax::Grammar* grammar = nullptr;
  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::shared_ptr<const std::string> text;  // latest
  uint64_t version = 0;                     // of `text`
  TreePtr tree;                             // newest parse, edited up to `version`
  uint64_t parsed_version = 0;
  bool parsing = false;
  std::vector<Edit> edits_during_parse;
  bool whole_replaced_during_parse = false;
  std::function<void()> on_parsed;
  std::condition_variable parsed_cv;
  // Window parse for the time before the first whole parse (UI thread only).
  ParserPtr window_parser;
  uint64_t window_version = 0;
  uint32_t window_start = 0;
  std::shared_ptr<const std::string> window_text;
  TreePtr window_tree;
  std::jthread worker;

  static TSInputEdit ToTS(const Edit& e) {
    return TSInputEdit{e.start,
                       e.old_end,
                       e.new_end,
                       {e.start_point.row, e.start_point.column},
                       {e.old_end_point.row, e.old_end_point.column},
                       {e.new_end_point.row, e.new_end_point.column}};
  }

  void Run(std::stop_token stop) {
    ParserPtr parser(ts_parser_new());
    ts_parser_set_language(parser.get(), grammar->language);
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      cv.wait(lock, stop, [&] { return version != parsed_version && text != nullptr; });
      if (stop.stop_requested()) break;
      std::shared_ptr<const std::string> t = text;
      const uint64_t v = version;
      if (t->size() > kMaxWholeParse) {
        // A tree of a text this large costs hundreds of megabytes: screens are coloured from
        // their own lines alone.
        tree.reset();
        parsed_version = v;
        parsed_cv.notify_all();
        continue;
      }
      TSTree* base = tree ? ts_tree_copy(tree.get()) : nullptr;
      TreePtr old(base);
      parsing = true;
      edits_during_parse.clear();
      whole_replaced_during_parse = false;
      lock.unlock();
      TreePtr fresh = Parse(parser.get(), old.get(), *t);
      lock.lock();
      parsing = false;
      if (!fresh) {
        parsed_version = v;
        continue;
      }
      if (whole_replaced_during_parse) {
        tree.reset();  // the next round parses the new text from nothing
        continue;
      }
      for (const Edit& e : edits_during_parse) {
        const TSInputEdit te = ToTS(e);
        ts_tree_edit(fresh.get(), &te);
      }
      tree = std::move(fresh);
      // Edits made meanwhile are in the tree as edits; the next round parses their text.
      parsed_version = v;
      auto cb = on_parsed;
      lock.unlock();
      parsed_cv.notify_all();
      if (cb) cb();
      lock.lock();
    }
  }
};

std::unique_ptr<Highlighter> Highlighter::New(std::string_view language_or_path) {
  const syntax::Grammar* g = LoadGrammar(GrammarFor(language_or_path));
  if (g == nullptr) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->grammar = g;
  impl->window_parser.reset(ts_parser_new());
  ts_parser_set_language(impl->window_parser.get(), g->language);
  Impl* raw = impl.get();
  impl->worker = std::jthread([raw](std::stop_token st) { raw->Run(st); });
  return std::unique_ptr<Highlighter>(new Highlighter(std::move(impl)));
}

Highlighter::Highlighter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Highlighter::~Highlighter() {
  impl_->worker.request_stop();
  impl_->cv.notify_all();
  if (impl_->worker.joinable()) impl_->worker.join();
}

std::string Highlighter::GrammarName() const { return std::string(impl_->grammar->name); }

void Highlighter::Update(std::shared_ptr<const std::string> text, uint64_t version, std::span<const Edit> edits) {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    if (version <= m.version && m.text != nullptr) return;
    if (edits.empty() && m.text != nullptr) {
      m.tree.reset();  // a whole new text: nothing of the old tree is worth keeping
      if (m.parsing) m.whole_replaced_during_parse = true;
    }
    for (const Edit& e : edits) {
      const TSInputEdit te = Impl::ToTS(e);
      if (m.tree) ts_tree_edit(m.tree.get(), &te);
      if (m.parsing) m.edits_during_parse.push_back(e);
    }
    m.text = std::move(text);
    m.version = version;
  }
  m.cv.notify_all();
}

std::vector<Span> Highlighter::Spans(uint32_t start, uint32_t end) {
  Impl& m = *impl_;
  std::shared_ptr<const std::string> text;
  TreePtr tree;
  uint64_t version = 0;
  {
    std::lock_guard lock(m.mu);
    text = m.text;
    version = m.version;
    if (m.tree) tree.reset(ts_tree_copy(m.tree.get()));
  }
  if (!text) return {};
  end = std::min<uint32_t>(end, static_cast<uint32_t>(text->size()));
  if (start >= end) return {};
  if (tree) return Colour(*m.grammar, tree.get(), *text, start, end);
  // No whole parse yet: parse the lines around the range by themselves, once per range.
  const uint32_t ws = start > kWindowMargin ? start - kWindowMargin : 0;
  uint32_t line_start = ws;
  while (line_start > 0 && (*text)[line_start - 1] != '\n') --line_start;
  const uint32_t we = std::min<uint32_t>(static_cast<uint32_t>(text->size()), end + kWindowMargin);
  if (!m.window_tree || m.window_version != version || m.window_start != line_start ||
      m.window_text->size() < end - line_start) {
    m.window_text = std::make_shared<const std::string>(text->substr(line_start, we - line_start));
    m.window_tree = Parse(m.window_parser.get(), nullptr, *m.window_text);
    m.window_version = version;
    m.window_start = line_start;
  }
  std::vector<Span> out = Colour(*m.grammar, m.window_tree.get(), *m.window_text, start - line_start, end - line_start);
  for (Span& s : out) {
    s.start += line_start;
    s.end += line_start;
  }
  return out;
}

uint64_t Highlighter::ParsedVersion() const {
  std::lock_guard lock(impl_->mu);
  return impl_->parsed_version;
}

bool Highlighter::WaitParsed(uint64_t version, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->parsed_cv.wait_for(lock, timeout, [&] { return impl_->parsed_version >= version; });
}

void Highlighter::SetOnParsed(std::function<void()> callback) {
  std::lock_guard lock(impl_->mu);
  impl_->on_parsed = std::move(callback);
}

}  // namespace kolu::editor::syntax
