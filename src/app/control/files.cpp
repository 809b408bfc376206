// The control API's file-system and search handlers. Every path is confined
// to the selected workspace's root, opened beneath it, and kept out of kolu's
// own data folder; replies are cut to the reply budget and marked.

#include <algorithm>
#include <chrono>
#include <functional>

#include <nlohmann/json.hpp>

#include "app/control/on_ui.h"
#include "app/core/rpc_reply.h"
#include "app/editor/language_area.h"
#include "app/path_identity.h"
#include "app/paths.h"
#include "base/text.h"
#include "editor/document.h"
#include "explorer/search.h"
#include "explorer/symbols.h"
#include "sdk/model/reply_fit.h"
#include "sdk/pathguard/pathguard.h"
#include "workspace/manager.h"
#include "workspace/split.h"

namespace kolu::app {

using nlohmann::json;
using sdk::wire::ParamBinder;
using sdk::wire::RpcError;
namespace wire = sdk::wire;
namespace pathguard = sdk::pathguard;
using pathguard::FsError;

namespace {

// Added to each listed name's encoded size when FSList charges the entry against the reply budget.
constexpr size_t kEntryOverhead = 4;
// Added to each search hit's path and line text sizes when SearchQuery charges the hit against the
// reply budget.
constexpr size_t kHitOverhead = 48;
// SearchFiles stops the walk once this many paths have been collected.
constexpr size_t kFilesCap = 50;
// The file-scan fallback of SearchSymbols reads at most this many files.
constexpr size_t kSymbolFilesCap = 40;
// A symbols reply holds at most this many entries, whether they come from the language servers or
// from the file scan.
constexpr size_t kSymbolsCap = 200;
// Each file read by the symbol scan is capped at 1 MiB, so symbols past that point are not found.
constexpr size_t kSymbolFileRead = 1u << 20;
// How long search.symbols waits for the language servers.
constexpr auto kLanguageWait = std::chrono::seconds(3);

// A failure of the confined layer as the protocol's error.
std::unexpected<RpcError> FromFs(const FsError& e, std::string_view not_found) {
  // An escape from the root becomes the protocol's outside-root error, and a missing entry becomes
  // not-found with the caller's message. Any other kind is an internal error that carries the
  // layer's own text.
  switch (e.kind) {
    case FsError::Kind::kEscape:
      return std::unexpected(wire::OutsideRoot());
    case FsError::Kind::kNotFound:
      return RpcFail(wire::kCodeNotFound, std::string(not_found));
    default:
      return RpcFail(wire::kCodeInternalError, e.text);
  }
}

// Lines first .. first+count of text (LF-separated), as the line window of fs.read.
std::string LineWindow(const std::string& text, int64_t start_line, int64_t max_lines) {
  // Each LF ends a line, so a trailing newline yields a final empty line: "a\nb\n" splits into
  // "a", "b" and "".
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  for (;;) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  size_t n = lines.size();
  // start_line is 1-based, and any value below 2 starts at the first line. A start past the end
  // clamps to n and gives an empty result; for example, start_line 3 with 5 lines gives first = 2.
  size_t first = start_line >= 2 ? std::min<size_t>(static_cast<size_t>(start_line - 1), n) : 0;
  size_t last = n;
  if (max_lines > 0 && static_cast<uint64_t>(max_lines) < n - first) last = first + static_cast<size_t>(max_lines);
  std::string out;
  for (size_t i = first; i < last; ++i) {
    // Lines are rejoined with LF between them only, so the window never ends in a newline.
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

// Depth-first over the root's files (entries in name order, links never
// entered, ".git" and "node_modules" passed over, fenced folders refused by
// the confined layer). visit returns false to stop.
void WalkFiles(const pathguard::Beneath& root, int dir_fd, const std::string& rel_base,
               const std::function<bool(const std::string& rel, const std::string& name)>& visit, bool& stop) {
  // A folder that cannot be listed is skipped silently, and the walk goes on with its siblings.
  auto entries = pathguard::Beneath::List(dir_fd);
  if (!entries) return;
  for (const auto& e : *entries) {
    // stop is shared by every level of the recursion, so once it is set each enclosing loop
    // returns at its next entry.
    if (stop) return;
    std::string rel = rel_base.empty() ? e.name : rel_base + "/" + e.name;
    if (e.dir) {
      // These folder names are skipped at any depth, not just at the root.
      if (e.name == ".git" || e.name == "node_modules") continue;
      // A folder the confined layer will not open is passed over without an error.
      if (auto child = root.OpenChildDir(dir_fd, e.name)) WalkFiles(root, child->get(), rel, visit, stop);
      continue;
    }
    // Only files reach visit; folders are walked but never offered to it.
    if (!visit(rel, e.name)) stop = true;
  }
}

}  // namespace

// A name stays a plain JSON string only if it is valid UTF-8 with no control bytes or DEL.
// Otherwise it is sent as {"base64": ...}, so "a\tb" goes out in the base64 form.
json NameValue(std::string_view name) {
  const bool plain = base::IsValidUTF8(name) && std::none_of(name.begin(), name.end(), [](char ch) {
                       auto c = static_cast<unsigned char>(ch);
                       return c < 0x20 || c == 0x7f;
                     });
  if (plain) return std::string(name);
  return json{{"base64", base::Base64(name)}};
}

// The inverse of NameValue. It gives nullopt when binding fails or the value is malformed, and an
// empty string, which Confine treats as the root, for an empty raw value or JSON null.
std::optional<std::string> PathParam(std::string_view params, const char* key) {
  std::string raw;
  ParamBinder b(params);
  b.Raw(key, raw);
  if (b.Failed()) return std::nullopt;
  if (raw.empty()) return std::string();
  // Parsing does not throw; invalid JSON yields a discarded value that is neither string, null nor
  // object, so it ends in nullopt below.
  json v = json::parse(raw, nullptr, false);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return std::string();
  // Only an object with exactly the one key "base64" holding a string is accepted.
  if (!v.is_object() || v.size() != 1 || !v.contains("base64") || !v["base64"].is_string()) return std::nullopt;
  return base::DecodeBase64(v["base64"].get_ref<const std::string&>());
}

// The integers and the path are bound separately, but a failure of either gives the same
// invalid-params error.
Reply ControlHandlers::FSRead(std::string_view params) const {
  int64_t start_line = 0, max_lines = 0;
  ParamBinder b(params);
  b.Int("start_line", start_line).Int("max_lines", max_lines);
  auto path = PathParam(params, "path");
  if (b.Failed() || !path) return RpcFail(wire::kCodeInvalidParams, "invalid params");
  if (base::IsBlank(*path)) return RpcFail(wire::kCodeInvalidParams, "path is required");
  // Errors from Confine, such as outside-root, are passed to the caller unchanged.
  auto c = Confine(*path);
  if (!c) return std::unexpected(c.error());
  // The read is capped at kFileReadCap before any windowing, so a line window only sees lines
  // inside that prefix.
  auto data = c->root->ReadFile(c->rel, kFileReadCap);
  if (!data) return FromFs(data.error(), "file not found");
  // The window is applied only when one is asked for; start_line 1 with no max_lines returns the
  // whole text without splitting it.
  std::string content = (start_line > 1 || max_lines > 0) ? LineWindow(*data, start_line, max_lines) : std::move(*data);
  bool cut = false;
  // FitText shortens the content to the reply budget and reports through cut whether it did, which
  // decides the truncated flag.
  std::string_view fitted = sdk::model::FitText(content, sdk::model::kReplyBudget, cut);
  json out = {{"path", NameValue(c->path)}, {"content", std::string(fitted)}};
  if (cut) out["truncated"] = true;
  return out;
}

// FSRead runs first, so the file must exist and be readable before any tab changes, and its errors
// are returned as they are. The reply is FSRead's reply plus "opened".
Reply ControlHandlers::FSOpen(std::string_view params) const {
  auto read = FSRead(params);
  if (!read) return read;
  auto sel = Selected();
  if (!sel) return RpcFail(wire::kCodeInternalError, "workspaces unavailable");
  // The path already passed Confine inside FSRead, so this second call resolves the same target to
  // reach its full path.
  auto c = Confine(PathParam(params, "path").value_or(""));
  if (!c) return std::unexpected(c.error());
  // The file's tab of the selected workspace comes to the front; else a new one goes into the
  // focused pane.
  const std::string& target = c->path;
  // Both sides are canonicalised, so differently spelled paths to the same file still find its
  // existing tab.
  const std::string canon = CanonicalPath(target);
  // Every pane of the selected workspace is searched, only file and markdown tabs are compared,
  // and the first match wins.
  for (const model::Pane* pane : workspace::AllPanes(sel->RootSplit.get())) {
    for (const auto& s : pane->Surfaces) {
      if ((s.Kind != model::kSurfaceFile && s.Kind != model::kSurfaceMarkdown) || CanonicalPath(s.FilePath) != canon)
        continue;
      // "opened" reports whether SelectSurface succeeded, and the UI is invalidated whether it did
      // or not.
      const bool selected = core_.workspaces.SelectSurface(sel->ID, pane->ID, s.ID).has_value();
      core_.ui.Invalidate();
      (*read)["opened"] = selected;
      return read;
    }
  }
  model::Surface tab;
  // The tab ID is built from the current Unix time in nanoseconds.
  tab.ID = "file-" + UnixNanosText();
  tab.Kind = std::string(editor::IsMarkdownPath(target) ? model::kSurfaceMarkdown : model::kSurfaceFile);
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so the title is the whole path.
  tab.Title = target.substr(target.rfind('/') + 1);
  tab.FilePath = target;
  bool opened = core_.workspaces.AddSurface(sel->ID, "", std::move(tab)).has_value();
  (*read)["opened"] = opened;
  return read;
}

// The content is written with mode 0644 through the confined layer, and the reply reports the byte
// count that the layer returns.
Reply ControlHandlers::FSWrite(std::string_view params) const {
  std::string content;
  ParamBinder b(params);
  b.Str("content", content);
  auto path = PathParam(params, "path");
  if (b.Failed() || !path) return RpcFail(wire::kCodeInvalidParams, "invalid params");
  if (base::IsBlank(*path)) return RpcFail(wire::kCodeInvalidParams, "path is required");
  auto c = Confine(*path);
  if (!c) return std::unexpected(c.error());
  auto n = c->root->WriteFile(c->rel, content, 0644);
  if (!n) return FromFs(n.error(), "path not found");
  return json{{"path", NameValue(c->path)}, {"bytes", *n}};
}

// Unlike FSRead and FSWrite, a blank path is accepted here and lists the workspace root.
Reply ControlHandlers::FSList(std::string_view params) const {
  auto path = PathParam(params, "path");
  if (!path) return RpcFail(wire::kCodeInvalidParams, "invalid params");
  auto c = Confine(*path);
  if (!c) return std::unexpected(c.error());
  auto dir = c->root->OpenDir(c->rel);
  if (!dir) return FromFs(dir.error(), "directory not found");
  auto entries = pathguard::Beneath::List(dir->get());
  if (!entries) return FromFs(entries.error(), "directory not found");
  json names = json::array();
  size_t budget = sdk::model::kReplyBudget;
  bool truncated = false;
  for (const auto& e : *entries) {
    json name = NameValue(e.name);
    // A plain name costs its encoded size. A base64 name is estimated at 4/3 of its bytes plus 16
    // for the wrapping object, so a 30-byte name costs 40 + 16 + 4 = 60.
    size_t cost = (name.is_string() ? sdk::model::EncodedSize(e.name) : e.name.size() * 4 / 3 + 16) + kEntryOverhead;
    // The listing stops at the first entry that does not fit rather than skipping it for smaller
    // ones later.
    if (cost > budget) {
      truncated = true;
      break;
    }
    budget -= cost;
    names.push_back(std::move(name));
  }
  json out = {{"path", NameValue(c->path)}, {"entries", names}};
  if (truncated) out["truncated"] = true;
  return out;
}

// The focused pane is used, or the first pane when the focused ID resolves to none. Within it the
// active tab's file is preferred, then the first tab that has a file.
Reply ControlHandlers::FSActiveEditor() const {
  std::string root = ActiveRoot();
  std::string path;
  if (auto ws = Selected()) {
    auto panes = workspace::AllPanes(ws->RootSplit.get());
    const model::Pane* pane = workspace::FindPane(ws->RootSplit.get(), ws->FocusedPaneID);
    if (!pane && !panes.empty()) pane = panes.front();
    if (pane) {
      for (const auto& s : pane->Surfaces)
        if (s.ID == pane->ActiveSurfaceID && !s.FilePath.empty()) path = s.FilePath;
      if (path.empty())
        for (const auto& s : pane->Surfaces)
          if (!s.FilePath.empty()) {
            path = s.FilePath;
            break;
          }
    }
  }
  // A file outside the active root is not reported; with an empty root, any path is kept.
  if (!path.empty() && !root.empty() && !ContainedIn(root, path)) path.clear();
  return json{{"path", path}, {"root", root}};
}

Reply ControlHandlers::SearchQuery(const wire::CallContext& ctx, std::string_view params) const {
  std::string query;
  int64_t max_results = 0;
  ParamBinder b(params);
  b.Str("query", query).Int("max_results", max_results);
  if (b.Failed()) return RpcFail(wire::kCodeInvalidParams, "invalid params");
  query = std::string(base::TrimSpace(query));
  if (query.empty()) return RpcFail(wire::kCodeInvalidParams, "query is required");
  // max_results outside 1..200 falls back to 50 instead of being clamped, so 500 gives 50.
  int limit = max_results >= 1 && max_results <= 200 ? static_cast<int>(max_results) : 50;
  json matches = json::array();
  auto sel = Selected();
  // With no selected workspace or root, the reply is an empty successful result, not an error.
  if (!sel || base::IsBlank(sel->RootPath))
    return json{{"query", query}, {"matches", matches}, {"count", 0}, {"truncated", false}};
  auto c = Confine("");
  if (!c) return std::unexpected(c.error());
  explorer::SearchOptions o;
  o.Root = c->path;
  o.Query = query;
  o.MaxHits = limit;
  // The scan may run for whichever is shorter: the call's remaining time or 15 seconds.
  o.ScanTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::min<std::chrono::nanoseconds>(ctx.Remaining(), std::chrono::seconds(15)));
  // ripgrep when it is installed, else the built-in scanner.
  explorer::SearchOutcome got = explorer::SearchWorkspace(ctx.stop, o);
  if (got.error) return RpcFail(wire::kCodeInternalError, got.error->Message());
  // Each fence is also added in its realpath form, so hits reached through a link still match. n
  // is fixed before appending, so the added entries are not resolved again.
  std::vector<std::string> fences = OwnFolders(core_.data_dir);
  for (size_t i = 0, n = fences.size(); i < n; ++i) {
    if (char* r = ::realpath(fences[i].c_str(), nullptr)) {
      fences.emplace_back(r);
      std::free(r);
    }
  }
  size_t budget = sdk::model::kReplyBudget;
  bool truncated = got.result.Truncated;
  for (const auto& hit : got.result.Hits) {
    // Relative hit paths are joined to the root only for the fence check; the reply keeps the path
    // as the searcher reported it.
    std::string full = hit.Path.starts_with("/") ? hit.Path : c->path + "/" + hit.Path;
    // Nothing of kolu's own folders is revealed, wherever the root is.
    if (std::any_of(fences.begin(), fences.end(), [&](const std::string& f) { return pathguard::PathWithin(f, full); }))
      continue;
    // The first hit that does not fit stops the loop. truncated is also true when the searcher
    // itself cut its results.
    size_t cost = sdk::model::EncodedSize(hit.Path) + sdk::model::EncodedSize(hit.LineText) + kHitOverhead;
    if (cost > budget) {
      truncated = true;
      break;
    }
    budget -= cost;
    matches.push_back({{"path", hit.Path}, {"line", hit.Line}, {"text", hit.LineText}});
  }
  size_t count = matches.size();
  return json{{"query", query}, {"matches", std::move(matches)}, {"count", count}, {"truncated", truncated}};
}

// A binding failure is ignored, and an empty query lists every file. Matching is an ASCII
// case-insensitive substring test on the file name, not its path, and any failure gives an empty
// list.
Reply ControlHandlers::SearchFiles(std::string_view params) const {
  std::string query;
  ParamBinder b(params);
  b.Str("query", query);
  std::string needle = base::ToLowerASCII(base::TrimSpace(query));
  json files = json::array();
  if (!Selected()) return json{{"files", files}};
  auto c = Confine("");
  if (!c) return json{{"files", files}};
  auto dir = c->root->OpenDir("");
  if (!dir) return json{{"files", files}};
  bool stop = false;
  WalkFiles(
      *c->root, dir->get(), "",
      [&](const std::string& rel, const std::string& name) {
        // Returning false stops the walk at once, so at most kFilesCap paths are sent.
        if (files.size() >= kFilesCap) return false;
        // Dot-named files are skipped, but dot-named folders other than .git are still walked.
        if (name.starts_with(".")) return true;
        if (needle.empty() || base::ToLowerASCII(name).find(needle) != std::string::npos) files.push_back(rel);
        return true;
      },
      stop);
  return json{{"files", files}};
}

Reply ControlHandlers::SearchSymbols(std::string_view params) const {
  std::string query, path;
  ParamBinder b(params);
  b.Str("query", query).Str("path", path);
  std::string needle = base::ToLowerASCII(base::TrimSpace(query));
  json symbols = json::array();
  // The language servers answer first; the file scan below is for files no server knows.
  if (deps_.language != nullptr) {
    std::optional<std::vector<SymbolHit>> hits;
    if (!base::IsBlank(path)) {
      auto one = Confine(path);
      if (!one) return std::unexpected(one.error());
      // With a path, the symbols of that one file are asked for. Without one, the workspace query
      // receives the trimmed query in its original case.
      hits = deps_.language->DocumentSymbols(one->path, kLanguageWait);
    } else if (auto sel = Selected(); sel && !sel->RootPath.empty()) {
      hits = deps_.language->WorkspaceSymbols(sel->RootPath, std::string(base::TrimSpace(query)), kLanguageWait);
    }
    if (hits) {
      for (const auto& h : *hits) {
        // Server results are filtered again by the lowercase needle, so only names holding it are
        // kept.
        if (!needle.empty() && base::ToLowerASCII(h.Name).find(needle) == std::string::npos) continue;
        symbols.push_back({{"name", h.Name},
                           {"path", h.Path},
                           {"line", h.Line},
                           {"column", h.Column},
                           {"kind", h.Kind},
                           {"container", h.Container},
                           {"language", explorer::LanguageOf(h.Path)}});
        if (symbols.size() >= kSymbolsCap) break;
      }
      // When no server answers or nothing survives the filter, control falls through to the file
      // scan.
      if (!symbols.empty()) return json{{"symbols", symbols}};
    }
  }
  std::vector<std::string> rels;
  std::optional<Contained> c;
  if (!base::IsBlank(path)) {
    auto one = Confine(path);
    if (!one) return std::unexpected(one.error());
    c = std::move(*one);
    rels.push_back(c->rel);
  } else if (Selected()) {
    auto all = Confine("");
    if (!all) return json{{"symbols", symbols}};
    c = std::move(*all);
    if (auto dir = c->root->OpenDir("")) {
      bool stop = false;
      WalkFiles(
          *c->root, dir->get(), "",
          [&](const std::string& rel, const std::string& name) {
            if (name.starts_with(".") || explorer::LanguageOf(name).empty()) return true;
            rels.push_back(rel);
            return rels.size() < kSymbolFilesCap;
          },
          stop);
    }
  }
  // With neither a path nor a selected workspace, rels is empty and the reply is an empty list.
  for (const auto& rel : rels) {
    auto text = c->root->ReadFile(rel, kSymbolFileRead);
    if (!text) continue;
    // rel is empty when the path given is the root itself, and then the root alone is used.
    std::string full = c->root->Root() + (rel.empty() ? "" : "/" + rel);
    for (const auto& s : explorer::ExtractSymbols(full, *text)) {
      if (!needle.empty() && base::ToLowerASCII(s.Name).find(needle) == std::string::npos) continue;
      symbols.push_back(
          {{"name", s.Name}, {"path", full}, {"line", s.Line}, {"kind", s.Kind}, {"language", s.Language}});
      // The reply is returned as soon as the cap is reached, even in the middle of a file.
      if (symbols.size() >= kSymbolsCap) return json{{"symbols", symbols}};
    }
  }
  return json{{"symbols", symbols}};
}

// The language servers' problems of every file: the Problems tab's list.
// "query" keeps those whose path, message or source holds it (any case);
// "path" those of one file. Answered a page at a time ("offset", "limit", at most
// kProblemsPage a page) with "total" and, while more follow, "next_offset".
Reply ControlHandlers::SearchProblems(std::string_view params) const {
  constexpr int64_t kProblemsPage = 1000;
  std::string query, path;
  int64_t offset = 0, limit = kProblemsPage;
  ParamBinder b(params);
  b.Str("query", query).Str("path", path).Int("offset", offset).Int("limit", limit);
  // A negative offset counts as 0.
  offset = std::max<int64_t>(offset, 0);
  // A limit of zero or less means one full page, and anything larger is clamped, so 5000 becomes
  // 1000.
  limit = std::clamp<int64_t>(limit <= 0 ? kProblemsPage : limit, 1, kProblemsPage);
  json problems = json::array();
  // Without a language service, the reply has no "total" field.
  if (deps_.language == nullptr) return json{{"problems", problems}};
  const std::string needle = base::ToLowerASCII(base::TrimSpace(query));
  std::string only;
  if (!base::IsBlank(path)) {
    auto one = Confine(path);
    if (!one) return std::unexpected(one.error());
    // Problems are matched by exact equality with the confined full path.
    only = one->path;
  }
  int64_t total = 0;
  for (const auto& d : deps_.language->ProblemItems()) {
    if (!only.empty() && d.Path != only) continue;
    if (!needle.empty()) {
      const std::string hay = base::ToLowerASCII(d.Path + "\n" + d.Message + "\n" + d.Source);
      if (hay.find(needle) == std::string::npos) continue;
    }
    // total counts every problem that passes the filters, including those outside the page. With
    // 2500 matches, offset 1000 and limit 1000, items 1000 to 1999 are sent and next_offset is
    // 2000.
    const int64_t at = total++;
    if (at < offset || at >= offset + limit) continue;
    problems.push_back({{"path", d.Path},
                        {"line", d.Line},
                        {"column", d.Column},
                        {"severity", d.Severity},
                        {"message", d.Message},
                        {"source", d.Source}});
  }
  json out{{"problems", problems}, {"total", total}};
  if (offset + limit < total) out["next_offset"] = offset + limit;
  return out;
}

}  // namespace kolu::app
