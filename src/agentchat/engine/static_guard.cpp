#include "agentchat/engine/static_guard.h"

#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "base/file_read.h"
#include "base/text.h"

extern "C" const TSLanguage* tree_sitter_go();

namespace kolu::agentchat::engine {
namespace {

namespace fs = std::filesystem;
constexpr size_t kMaxGoFile = 8 << 20;

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

class GoFile {
 public:
  GoFile(std::string rel, std::string source) : rel_(std::move(rel)), src_(std::move(source)) {}

  std::string_view Text(TSNode n) const {
    const uint32_t a = ts_node_start_byte(n), b = ts_node_end_byte(n);
    return std::string_view(src_).substr(a, b - a);
  }
  std::string_view Type(TSNode n) const { return ts_node_type(n); }
  TSNode Field(TSNode n, const char* name) const {
    return ts_node_child_by_field_name(n, name, static_cast<uint32_t>(std::strlen(name)));
  }

  void Add(std::vector<LintFinding>& out, TSNode at, std::string rule, std::string message) const {
    const TSPoint p = ts_node_start_point(at);
    out.push_back(
        {rule, rel_, static_cast<int64_t>(p.row) + 1, static_cast<int64_t>(p.column) + 1, "", std::move(message)});
  }

  const std::string& Rel() const { return rel_; }
  const std::string& Src() const { return src_; }

 private:
  std::string rel_;
  std::string src_;
};

// The first syntax error of the tree: an ERROR node or a missing token.
bool FirstError(TSNode n, TSNode& found) {
  if (ts_node_is_missing(n) || std::string_view(ts_node_type(n)) == "ERROR") {
    found = n;
    return true;
  }
  if (!ts_node_has_error(n)) return false;
  for (uint32_t i = 0; i < ts_node_child_count(n); ++i)
    if (FirstError(ts_node_child(n, i), found)) return true;
  return false;
}

bool IsStringLiteral(std::string_view type) {
  return type == "interpreted_string_literal" || type == "raw_string_literal";
}

// The value of a Go string literal; false when it cannot be unquoted.
bool Unquote(std::string_view lit, std::string& out) {
  out.clear();
  if (lit.size() >= 2 && lit.front() == '`' && lit.back() == '`') {
    for (char c : lit.substr(1, lit.size() - 2))
      if (c != '\r') out += c;
    return true;
  }
  if (lit.size() < 2 || lit.front() != '"' || lit.back() != '"') return false;
  const std::string_view body = lit.substr(1, lit.size() - 2);
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\n') return false;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= body.size()) return false;
    switch (body[i]) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x': {
        if (i + 2 >= body.size()) return false;
        const std::string hex(body.substr(i + 1, 2));
        if (!std::isxdigit(static_cast<unsigned char>(hex[0])) || !std::isxdigit(static_cast<unsigned char>(hex[1])))
          return false;
        out += static_cast<char>(std::stoi(hex, nullptr, 16));
        i += 2;
        break;
      }
      default:
        return false;  // octal and unicode escapes have no place in an import path
    }
  }
  return true;
}

struct Layer {
  std::string_view prefix;
  std::array<std::string_view, 3> forbidden;
  std::string_view name;
  std::string_view reason;
};
constexpr std::array<Layer, 3> kLayers = {{
    {"internal/theme/",
     {"/internal/app", "/internal/ui/", "/internal/agentchat"},
     "internal/theme",
     " (keep design tokens leaf-only)"},
    {"internal/ui/", {"/internal/app", "", ""}, "internal/ui", " (pass data & callbacks instead)"},
    {"internal/model/", {"/internal/app", "/internal/ui/", ""}, "internal/model", " (domain models stay UI-agnostic)"},
}};
constexpr std::array<std::string_view, 5> kPeerHomes = {".cursor", ".claude", ".codex", ".grok", ".brisel"};
constexpr std::array<std::string_view, 6> kWriteCalls = {"Create",   "Remove",    "MkdirAll",
                                                         "OpenFile", "RemoveAll", "WriteFile"};

// Every node of the tree, depth first, in source order.
template <class Fn>
void Walk(TSNode n, const Fn& fn) {
  fn(n);
  for (uint32_t i = 0; i < ts_node_named_child_count(n); ++i) Walk(ts_node_named_child(n, i), fn);
}

struct Call {
  TSNode callee;
  std::string_view pkg, fn;
  std::vector<TSNode> args;
};

// Calls written as a plain package identifier, a dot and a name.
std::vector<Call> SelectorCalls(const GoFile& f, TSNode root) {
  std::vector<Call> out;
  Walk(root, [&](TSNode n) {
    if (f.Type(n) != "call_expression") return;
    TSNode callee = f.Field(n, "function");
    if (ts_node_is_null(callee) || f.Type(callee) != "selector_expression") return;
    TSNode operand = f.Field(callee, "operand");
    TSNode field = f.Field(callee, "field");
    if (ts_node_is_null(operand) || ts_node_is_null(field) || f.Type(operand) != "identifier") return;
    Call c{callee, f.Text(operand), f.Text(field), {}};
    TSNode args = f.Field(n, "arguments");
    if (!ts_node_is_null(args)) {
      for (uint32_t i = 0; i < ts_node_named_child_count(args); ++i) {
        TSNode a = ts_node_named_child(args, i);
        if (f.Type(a) != "comment") c.args.push_back(a);
      }
    }
    out.push_back(std::move(c));
  });
  return out;
}

void CheckFile(const GoFile& f, TSParser* parser, std::vector<LintFinding>& out) {
  std::unique_ptr<TSTree, TreeDeleter> tree(
      ts_parser_parse_string(parser, nullptr, f.Src().data(), static_cast<uint32_t>(f.Src().size())));
  if (!tree) return;
  const TSNode root = ts_tree_root_node(tree.get());
  TSNode bad;
  if (FirstError(root, bad)) {
    const TSPoint p = ts_node_start_point(bad);
    const std::string what = ts_node_is_missing(bad) ? "missing " + std::string(ts_node_type(bad))
                                                     : "unexpected " + std::string(f.Text(bad).substr(0, 20));
    out.push_back({std::string(kGuardTool), f.Rel(), 1, 1, "",
                   "go parse error: " + f.Rel() + ":" + std::to_string(p.row + 1) + ":" + std::to_string(p.column + 1) +
                       ": syntax error: " + what});
    return;
  }

  // Layer boundaries.
  for (const Layer& layer : kLayers) {
    if (!f.Rel().starts_with(layer.prefix)) continue;
    Walk(root, [&](TSNode n) {
      if (f.Type(n) != "import_spec") return;
      TSNode path = f.Field(n, "path");
      if (ts_node_is_null(path)) return;
      std::string value;
      if (!Unquote(f.Text(path), value)) return;
      for (std::string_view frag : layer.forbidden) {
        if (frag.empty() || value.find(frag) == std::string::npos) continue;
        TSNode name = f.Field(n, "name");
        f.Add(out, ts_node_is_null(name) ? path : name, "arch.import-boundary",
              std::string(layer.name) + " must not import " + value + std::string(layer.reason));
        break;
      }
    });
    break;
  }

  const std::vector<Call> calls = SelectorCalls(f, root);
  if (f.Rel().starts_with("internal/ui/")) {
    for (const auto& c : calls) {
      if (c.pkg == "ui" && c.fn == "Hex" && c.args.size() == 1 && IsStringLiteral(f.Type(c.args[0])))
        f.Add(
            out, c.callee, "ui.no-hardcoded-hex",
            "avoid hardcoded ui.Hex(" + std::string(f.Text(c.args[0])) + ") in internal/ui; use internal/theme tokens");
    }
  }
  for (const auto& c : calls) {
    if (c.pkg != "os" || std::find(kWriteCalls.begin(), kWriteCalls.end(), c.fn) == kWriteCalls.end()) continue;
    if (c.args.empty() || !IsStringLiteral(f.Type(c.args[0]))) continue;
    const std::string lit = base::ToLowerASCII(f.Text(c.args[0]));
    for (std::string_view home : kPeerHomes) {
      const std::string h(home);
      if (lit.find("/" + h) == std::string::npos && lit.find("\\" + h) == std::string::npos &&
          lit.find("\"" + h) == std::string::npos)
        continue;
      f.Add(out, c.callee, "sec.no-peer-home-write",
            "direct write to read-only peer tool home (" + h + ") is forbidden");
      break;
    }
  }
  if (f.Rel().ends_with("_windows.go") && f.Src().find("HideWindow") == std::string::npos &&
      f.Src().find("CREATE_NO_WINDOW") == std::string::npos) {
    for (const auto& c : calls) {
      if (c.pkg == "exec" && (c.fn == "Command" || c.fn == "CommandContext"))
        f.Add(out, c.callee, "win.hide-window-cmd",
              "exec." + std::string(c.fn) +
                  " in *_windows.go should set HideWindow: true (or procutil.HideWindow) to prevent console flash");
    }
  }
}

std::vector<fs::path> Targets(const fs::path& root, const std::vector<std::string>& changed) {
  std::vector<fs::path> out;
  std::set<fs::path> seen;
  std::error_code ec;
  if (!changed.empty()) {
    for (const auto& raw : changed) {
      const std::string_view p = base::TrimSpace(raw);
      if (p.empty() || !base::ToLowerASCII(p).ends_with(".go")) continue;
      fs::path full(p);
      if (full.is_relative()) full = root / full;
      full = full.lexically_normal();
      if (!seen.insert(full).second) continue;
      if (fs::exists(full, ec) && !fs::is_directory(full, ec)) out.push_back(full);
    }
  } else {
    static const std::set<std::string> kSkip = {".git",       "dist",         "build", "vendor",
                                                ".worktrees", "node_modules", ".kolu"};
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (it->is_directory(ec)) {
        if (kSkip.contains(name)) it.disable_recursion_pending();
        continue;
      }
      if (name.ends_with(".go") && !name.ends_with("_test.go")) out.push_back(it->path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<LintFinding> RunStaticArchGuard(std::string_view workspace, const std::vector<std::string>& changed) {
  const std::string_view ws = base::TrimSpace(workspace);
  if (ws.empty()) return {};
  std::error_code ec;
  const fs::path root = fs::absolute(fs::path(ws), ec).lexically_normal();
  if (ec) return {};
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), tree_sitter_go())) return {};
  std::vector<LintFinding> out;
  for (const fs::path& target : Targets(root, changed)) {
    std::string rel = target.lexically_relative(root).generic_string();
    if (rel.empty()) rel = target.string();
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (rel.ends_with("_test.go")) continue;
    auto text = base::ReadRegularFile(target.string(), kMaxGoFile);
    if (!text) continue;
    CheckFile(GoFile(rel, std::move(*text)), parser.get(), out);
  }
  std::sort(out.begin(), out.end(), [](const LintFinding& a, const LintFinding& b) {
    return std::tie(a.File, a.Line, a.Message) < std::tie(b.File, b.Line, b.Message);
  });
  return out;
}

}  // namespace kolu::agentchat::engine
