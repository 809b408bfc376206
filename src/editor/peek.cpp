/*
 * Holds the stepping logic of the peek preview and the excerpt, symbol and breadcrumb helpers. A
 * PeekPreview shows either one excerpt set directly, as BuildPeekPreview does, or one of several
 * Locations. In the second case Show copies the chosen location into the displayed fields and
 * drops the cached widget state, so the next draw rebuilds it. PeekWindow cuts the excerpt out of
 * the whole text. SymbolAt uses line-start regexes and BreadcrumbSegments splits on slashes;
 * neither does any other parsing.
 */
#include "editor/peek.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>

#include "base/text.h"

namespace kolu::editor {
namespace {

// Drops each CR that comes right before an LF, then splits on LF. A trailing LF yields a final
// empty line: "a\r\nb\r\n" gives {"a", "b", ""}.
std::vector<std::string> LinesLF(std::string_view text) {
  std::string t;
  t.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    t.push_back(text[i]);
  }
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    const size_t nl = t.find('\n', i);
    if (nl == std::string::npos) {
      out.push_back(t.substr(i));
      break;
    }
    out.push_back(t.substr(i, nl - i));
    i = nl + 1;
  }
  return out;
}

}  // namespace

void PeekPreview::Show(const PeekLocation& target) {
  Path = target.Path;
  Text = target.Text;
  FirstLine = target.FirstLine;
  FocusLine = target.Line;
  FocusCol = target.Col;
  // Dropping the widget state keeps any view state built for the previous excerpt from carrying
  // over to the new one.
  state.reset();
}

void PeekPreview::SetLocations(std::vector<PeekLocation> locations) {
  Locations = std::move(locations);
  Index = 0;
  // An empty list shows nothing new: the previous excerpt stays on display, and Count then falls
  // back to it.
  if (!Locations.empty()) Show(Locations.front());
}

int PeekPreview::Count() const {
  if (!Locations.empty()) return static_cast<int>(Locations.size());
  // Without Locations, a directly set excerpt counts as one target and no excerpt as zero.
  return Text.empty() ? 0 : 1;
}

void PeekPreview::Next() {
  const int n = static_cast<int>(Locations.size());
  if (n < 2) return;
  // An Index set out of range from outside is taken as 0 before stepping.
  if (Index < 0 || Index >= n) Index = 0;
  // Wraps around: with 3 locations, Index 2 steps to 0.
  Index = (Index + 1) % n;
  Show(Locations[static_cast<size_t>(Index)]);
}

void PeekPreview::Prev() {
  const int n = static_cast<int>(Locations.size());
  if (n < 2) return;
  if (Index < 0 || Index >= n) Index = 0;
  // Adding n keeps the sum non-negative before the modulo: Index 0 of 3 steps back to (0 + 3 - 1)
  // % 3 = 2.
  Index = (Index + n - 1) % n;
  Show(Locations[static_cast<size_t>(Index)]);
}

std::pair<PeekLocation, bool> PeekPreview::Current() const {
  if (!Locations.empty()) {
    const int i = Index < 0 || Index >= static_cast<int>(Locations.size()) ? 0 : Index;
    return {Locations[static_cast<size_t>(i)], true};
  }
  // With no Locations, the displayed fields count as the current target whenever a path or text is
  // set.
  if (!Path.empty() || !Text.empty()) return {PeekLocation{Path, FocusLine, FocusCol, Text, FirstLine}, true};
  return {PeekLocation{}, false};
}

std::pair<std::string, int> PeekWindow(std::string_view text, int line) {
  if (text.empty()) return {std::string(), 0};
  const std::vector<std::string> lines = LinesLF(text);
  const int n = static_cast<int>(lines.size());
  // Out-of-range lines are clamped: with 100 lines, 500 becomes 99 and -4 becomes 0.
  line = std::clamp(line, 0, n - 1);
  const int from = std::max(line - 8, 0);
  const int to = std::min(n, line + 17);
  std::string out;
  for (int i = from; i < to; ++i) {
    if (i > from) out.push_back('\n');
    out.append(lines[static_cast<size_t>(i)]);
  }
  constexpr size_t kMax = 8000;
  if (out.size() > kMax) {
    size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return {std::move(out), from};
}

PeekPreview BuildPeekPreview(std::string_view path, std::string_view text, int line) {
  PeekPreview p;
  p.Path = std::string(path);
  auto [excerpt, first] = PeekWindow(text, line);
  // Empty text gives an empty excerpt: only Path is set and the preview stays closed.
  if (excerpt.empty()) return p;
  p.Text = std::move(excerpt);
  p.FirstLine = first;
  p.FocusLine = line;
  p.FocusCol = 0;
  p.Open = true;
  return p;
}

std::string SymbolAt(std::string_view text, int line) {
  if (line < 0 || text.empty()) return {};
  // Allows a Go receiver in parentheses between func and the name, so "func (s *Server) Start()"
  // yields Start.
  static const RE2 kFunc(R"(^func\s+(?:\([^)]*\)\s*)?([A-Za-z_]\w*))");
  static const RE2 kType(R"(^(?:type|class|struct|enum|interface|trait|impl|module)\s+([A-Za-z_]\w*))");
  static const RE2 kDef(R"(^(?:def|fn|func)\s+([A-Za-z_]\w*))");
  static constexpr std::string_view kHeads[] = {"func", "type", "class", "struct", "enum", "interface",
                                                "trait", "impl", "module", "def", "fn"};
  // The start of the line (a line past the end is the last one), found without splitting.
  size_t start = 0;
  // Stops at the last line when line runs past the end. A trailing newline does not open a further
  // line, so the walk never starts on that empty tail.
  for (int i = 0; i < line; ++i) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos || nl + 1 > text.size()) break;
    if (nl + 1 == text.size()) break;  // the empty line after a final newline counts as the last one
    start = nl + 1;
  }
  // Upwards, line by line; a declaration further up than this is not worth a frame.
  constexpr int kMaxLinesUp = 5000;
  size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  for (int n = 0; n < kMaxLinesUp; ++n) {
    std::string_view l = text.substr(start, end - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    const std::string_view t = base::TrimSpace(l);
    bool candidate = false;
    // Checking the head words first is a cheap filter; only lines that start with one of them are
    // run through the regexes. The line is trimmed first, so indented Python methods match as
    // well.
    for (std::string_view h : kHeads) candidate |= t.starts_with(h);
    if (candidate && !t.starts_with("//") && !t.starts_with("#") && !t.starts_with("<<<<<<<")) {
      std::string name;
      const re2::StringPiece sp(t.data(), t.size());
      if (RE2::PartialMatch(sp, kFunc, &name) || RE2::PartialMatch(sp, kType, &name) ||
          RE2::PartialMatch(sp, kDef, &name))
        return name;
    }
    if (start == 0) break;
    // Steps up one line: end moves to the newline that closes the previous line, and start to just
    // past the newline before that, or to 0 at the top of the text.
    end = start - 1;
    const size_t prev = text.rfind('\n', end == 0 ? 0 : end - 1);
    start = (prev == std::string_view::npos || end == 0) ? 0 : prev + 1;
    if (end == 0) start = 0;
  }
  return {};
}

std::vector<std::string> BreadcrumbSegments(std::string_view path, std::string_view root) {
  std::string use(path);
  if (!root.empty()) {
    std::error_code ec;
    // Purely lexical: links are not resolved, so a path reached through a link stays outside the
    // root.
    const std::filesystem::path rel = std::filesystem::path(std::string(path)).lexically_relative(std::string(root));
    const std::string r = rel.generic_string();
    // Falls back to the full path when the path is not under the root or is the root itself:
    // "/etc/x/app.c" under "/work" keeps all three segments.
    if (!ec && !r.empty() && r != "." && !r.starts_with("..")) use = r;
  }
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= use.size()) {
    const size_t s = use.find('/', i);
    const std::string seg = use.substr(i, s == std::string::npos ? std::string::npos : s - i);
    // Empty and "." segments are dropped, so a leading slash, a doubled slash and "/./" add
    // nothing. Only '/' separates segments.
    if (!seg.empty() && seg != ".") out.push_back(seg);
    if (s == std::string::npos) break;
    i = s + 1;
  }
  return out;
}

}  // namespace kolu::editor
