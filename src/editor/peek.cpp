#include "editor/peek.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>

#include "base/text.h"

namespace kolu::editor {
namespace {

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
  state.reset();
}

void PeekPreview::SetLocations(std::vector<PeekLocation> locations) {
  Locations = std::move(locations);
  Index = 0;
  if (!Locations.empty()) Show(Locations.front());
}

int PeekPreview::Count() const {
  if (!Locations.empty()) return static_cast<int>(Locations.size());
  return Text.empty() ? 0 : 1;
}

void PeekPreview::Next() {
  const int n = static_cast<int>(Locations.size());
  if (n < 2) return;
  if (Index < 0 || Index >= n) Index = 0;
  Index = (Index + 1) % n;
  Show(Locations[static_cast<size_t>(Index)]);
}

void PeekPreview::Prev() {
  const int n = static_cast<int>(Locations.size());
  if (n < 2) return;
  if (Index < 0 || Index >= n) Index = 0;
  Index = (Index + n - 1) % n;
  Show(Locations[static_cast<size_t>(Index)]);
}

std::pair<PeekLocation, bool> PeekPreview::Current() const {
  if (!Locations.empty()) {
    const int i = Index < 0 || Index >= static_cast<int>(Locations.size()) ? 0 : Index;
    return {Locations[static_cast<size_t>(i)], true};
  }
  if (!Path.empty() || !Text.empty()) return {PeekLocation{Path, FocusLine, FocusCol, Text, FirstLine}, true};
  return {PeekLocation{}, false};
}

std::pair<std::string, int> PeekWindow(std::string_view text, int line) {
  if (text.empty()) return {std::string(), 0};
  const std::vector<std::string> lines = LinesLF(text);
  const int n = static_cast<int>(lines.size());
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
  if (excerpt.empty()) return p;
  p.Text = std::move(excerpt);
  p.FirstLine = first;
  p.FocusLine = line;
  p.FocusCol = 0;
  p.Open = true;
  return p;
}

std::string SymbolAt(std::string_view text, int line) {
  if (line < 0) return {};
  const std::vector<std::string> lines = LinesLF(text);
  if (lines.empty()) return {};
  static const RE2 kFunc(R"(^func\s+(?:\([^)]*\)\s*)?([A-Za-z_]\w*))");
  static const RE2 kType(R"(^(?:type|class|struct|enum|interface|trait|impl|module)\s+([A-Za-z_]\w*))");
  static const RE2 kDef(R"(^(?:def|fn|func)\s+([A-Za-z_]\w*))");
  for (int i = std::min(line, static_cast<int>(lines.size()) - 1); i >= 0; --i) {
    const std::string_view t = base::TrimSpace(lines[static_cast<size_t>(i)]);
    if (t.empty() || t.starts_with("//") || t.starts_with("#") || t.starts_with("<<<<<<<")) continue;
    std::string name;
    const re2::StringPiece sp(t.data(), t.size());
    if (RE2::PartialMatch(sp, kFunc, &name) || RE2::PartialMatch(sp, kType, &name) ||
        RE2::PartialMatch(sp, kDef, &name))
      return name;
  }
  return {};
}

std::vector<std::string> BreadcrumbSegments(std::string_view path, std::string_view root) {
  std::string use(path);
  if (!root.empty()) {
    std::error_code ec;
    const std::filesystem::path rel = std::filesystem::path(std::string(path)).lexically_relative(std::string(root));
    const std::string r = rel.generic_string();
    if (!ec && !r.empty() && r != "." && !r.starts_with("..")) use = r;
  }
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= use.size()) {
    const size_t s = use.find('/', i);
    const std::string seg = use.substr(i, s == std::string::npos ? std::string::npos : s - i);
    if (!seg.empty() && seg != ".") out.push_back(seg);
    if (s == std::string::npos) break;
    i = s + 1;
  }
  return out;
}

}  // namespace kolu::editor
