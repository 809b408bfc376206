#include "agentchat/context/rules.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include "agentchat/context/compaction.h"
#include "agentchat/context/redact.h"
#include "agentchat/context/text_util.h"
#include "agentchat/store/containment.h"
#include "agentchat/store/records.h"
#include "base/file_read.h"
#include "base/text.h"

namespace kolu::agentchat::context {
namespace {

namespace fs = std::filesystem;

using text::Trimmed;

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// One level of a folder in name order; an unreadable folder gives nothing.
std::optional<std::vector<DirEntry>> ListDir(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<DirEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    out.push_back({it->path().filename().string(), it->is_directory(type_ec)});
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// A file below the workspace root, read through the root's containment.
std::optional<std::string> ReadInRoot(const RootDir* root, const std::string& path) {
  Result<std::string> data = root ? root->ReadFile(path, kMarkdownFileCap)
                                  : base::ReadRegularFile(path, kMarkdownFileCap, base::LastLink::kFollow);
  // The containment read hands back one byte past the cap so an oversized file shows.
  if (!data || data->size() > kMarkdownFileCap) return std::nullopt;
  return std::move(*data);
}

std::optional<RootDir> OpenRoot(std::string_view root) {
  auto r = RootDir::Open(root);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::vector<Skill> LoadSkillsFromRoots(const std::vector<std::pair<std::string, const RootDir*>>& folders) {
  std::vector<Skill> out;
  std::set<std::string> taken;
  for (const auto& [folder, root] : folders) {
    auto entries = ListDir(folder);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (!e.is_dir) continue;
      const std::string dir = JoinPath(folder, e.name);
      auto text = ReadInRoot(root, JoinPath(dir, "SKILL.md"));
      if (!text) continue;
      Frontmatter fm = SplitFrontmatter(*text);
      std::string name = Trimmed(fm.keys["name"]);
      if (name.empty()) name = e.name;
      if (!taken.insert(base::ToLowerASCII(name)).second) continue;
      out.push_back({name, Trimmed(fm.keys["description"]), Trimmed(fm.body), dir});
    }
  }
  return out;
}

std::vector<std::string> WorkspaceSkillFolders(std::string_view root) {
  std::vector<std::string> out;
  for (const char* rel : {".kolu/skills", ".brisel/skills", ".agents/skills", ".claude/skills"})
    out.push_back(JoinPath(root, rel));
  return out;
}

void LoadRuleFolder(const RootDir& root, const std::string& folder, std::initializer_list<std::string_view> exts,
                    std::vector<Rule>& out) {
  auto entries = ListDir(folder);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.is_dir) continue;
    const std::string lower = base::ToLowerASCII(e.name);
    std::string_view ext;
    for (auto x : exts)
      if (lower.ends_with(x)) {
        ext = x;
        break;
      }
    if (ext.empty()) continue;
    const std::string path = JoinPath(folder, e.name);
    auto text = ReadInRoot(&root, path);
    if (!text) continue;
    Frontmatter fm = SplitFrontmatter(*text);
    Rule r;
    r.Globs = ParseGlobs(fm.keys["globs"]);
    const bool always = base::ToLowerASCII(base::TrimSpace(fm.keys["alwaysApply"])) == "true";
    r.Name = e.name.ends_with(ext) ? e.name.substr(0, e.name.size() - ext.size()) : e.name;
    r.AlwaysApply = always || r.Globs.empty();
    r.Body = Trimmed(fm.body);
    r.Path = path;
    out.push_back(std::move(r));
  }
}

std::string StripQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Frontmatter SplitFrontmatter(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text.push_back(raw[i]);
  }
  Frontmatter fm;
  if (!text.starts_with("---\n")) {
    fm.body = text;
    return fm;
  }
  const size_t close = text.find("\n---", 3);
  if (close == std::string::npos || close < 4) {
    fm.body = text;
    return fm;
  }
  const std::string block = text.substr(4, close - 4);
  std::string body = text.substr(close + 4);
  if (body.starts_with("\n")) body.erase(0, 1);
  fm.body = body;

  std::string list_key;
  std::vector<std::string> items;
  auto flush = [&] {
    if (!list_key.empty() && !items.empty()) {
      std::string joined;
      for (size_t i = 0; i < items.size(); ++i) joined += (i ? ", " : "") + items[i];
      fm.keys[list_key] = joined;
    }
    list_key.clear();
    items.clear();
  };
  size_t start = 0;
  while (start <= block.size()) {
    size_t nl = block.find('\n', start);
    std::string_view line(block.data() + start, (nl == std::string::npos ? block.size() : nl) - start);
    start = nl == std::string::npos ? block.size() + 1 : nl + 1;
    std::string_view t = base::TrimSpace(line);
    if (!list_key.empty() && (t.starts_with("- ") || t == "-")) {
      std::string item = StripQuotes(base::TrimSpace(t.substr(1)));
      if (!item.empty()) items.push_back(item);
      continue;
    }
    flush();
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = Trimmed(line.substr(0, colon));
    std::string value = Trimmed(line.substr(colon + 1));
    if (value.empty()) {
      list_key = key;
      continue;
    }
    fm.keys[key] = value;
  }
  flush();
  return fm;
}

std::vector<Skill> LoadSkills(std::string_view root) { return DiscoverSkills(root, ""); }

std::vector<Skill> DiscoverSkills(std::string_view root, std::string_view home) {
  std::vector<std::pair<std::string, const RootDir*>> folders;
  std::optional<RootDir> workspace;
  if (!base::TrimSpace(root).empty()) {
    workspace = OpenRoot(base::TrimSpace(root));
    if (workspace)
      for (auto& f : WorkspaceSkillFolders(workspace->Resolved())) folders.emplace_back(f, &*workspace);
  }
  std::optional<RootDir> home_root;
  if (!base::TrimSpace(home).empty()) {
    home_root = OpenRoot(base::TrimSpace(home));
    if (home_root)
      for (const char* rel : {".kolu/skills", ".brisel/skills"})
        folders.emplace_back(JoinPath(home_root->Resolved(), rel), &*home_root);
  }
  return LoadSkillsFromRoots(folders);
}

std::string InvokePrompt(const Skill& skill, std::string_view query) {
  std::string out = "# Skill: " + skill.Name + "\n\n" + skill.Body;
  if (!base::TrimSpace(query).empty()) out += "\n\nUser query:\n" + std::string(query);
  return out;
}

std::vector<Rule> LoadRules(std::string_view root_text) {
  std::vector<Rule> out;
  if (base::TrimSpace(root_text).empty()) return out;
  auto root = OpenRoot(base::TrimSpace(root_text));
  if (!root) return out;
  const std::string& r = root->Resolved();
  LoadRuleFolder(*root, JoinPath(r, ".kolu/rules"), {".md"}, out);
  LoadRuleFolder(*root, JoinPath(r, ".cursor/rules"), {".md", ".mdc"}, out);
  for (const char* name : {"AGENTS.md", "CLAUDE.md", ".cursorrules"}) {
    const std::string path = JoinPath(r, name);
    auto text = ReadInRoot(&*root, path);
    if (!text || base::TrimSpace(*text).empty()) continue;
    out.push_back({name, {}, true, Trimmed(SplitFrontmatter(*text).body), path});
  }
  return out;
}

std::vector<std::string> ParseGlobs(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  while (!v.empty() && (v.front() == '[' || v.front() == ']')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '[' || v.back() == ']')) v.remove_suffix(1);
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= v.size() && !v.empty()) {
    size_t comma = v.find(',', start);
    std::string piece =
        StripQuotes(base::TrimSpace(v.substr(start, comma == std::string_view::npos ? v.npos : comma - start)));
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::vector<Rule> MatchRules(const std::vector<Rule>& rules, std::string_view raw_path, const GlobMatchFn& match) {
  std::vector<Rule> out;
  if (!match) return out;
  std::string path(raw_path);
  std::replace(path.begin(), path.end(), '\\', '/');
  for (const auto& r : rules)
    for (const auto& g : r.Globs)
      if (match(g, path)) {
        out.push_back(r);
        break;
      }
  return out;
}

std::vector<Rule> SelectRulesForPaths(const std::vector<Rule>& rules, const std::vector<std::string>& paths,
                                      const GlobMatchFn& match) {
  std::vector<Rule> out;
  for (const auto& r : rules) {
    bool take = r.Globs.empty() || r.AlwaysApply;
    for (size_t i = 0; !take && i < paths.size(); ++i)
      if (!paths[i].empty() && !MatchRules({r}, paths[i], match).empty()) take = true;
    if (take) out.push_back(r);
  }
  return out;
}

std::vector<CustomCommand> LoadCustomCommands(std::string_view root_text) {
  std::vector<CustomCommand> out;
  if (base::TrimSpace(root_text).empty()) return out;
  auto root = OpenRoot(base::TrimSpace(root_text));
  if (!root) return out;
  const std::string folder = JoinPath(root->Resolved(), ".kolu/commands");
  auto entries = ListDir(folder);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.is_dir || !base::ToLowerASCII(e.name).ends_with(".md")) continue;
    const std::string path = JoinPath(folder, e.name);
    auto text = ReadInRoot(&*root, path);
    if (!text) continue;
    Frontmatter fm = SplitFrontmatter(*text);
    std::string name = Trimmed(fm.keys["name"]);
    if (name.empty()) name = e.name.substr(0, e.name.rfind('.'));
    std::string body = Trimmed(fm.body);
    std::string description = Trimmed(fm.keys["description"]);
    if (description.empty()) description = CutRunes(OneLine(body), 64);
    out.push_back({base::ToLowerASCII(name), description, body, path});
  }
  std::sort(out.begin(), out.end(), [](const CustomCommand& a, const CustomCommand& b) { return a.Name < b.Name; });
  return out;
}

std::string ExpandCustomCommand(const CustomCommand& command, std::string_view raw_args) {
  const std::string args = Trimmed(raw_args);
  if (command.Body.find("$ARGUMENTS") != std::string::npos) {
    std::string out;
    std::string_view body = command.Body;
    size_t at;
    while ((at = body.find("$ARGUMENTS")) != std::string_view::npos) {
      out += body.substr(0, at);
      out += args;
      body.remove_prefix(at + 10);
    }
    out += body;
    return Trimmed(out);
  }
  if (!args.empty()) return Trimmed(command.Body + "\n\n" + args);
  return command.Body;
}

std::vector<SlashCommand> BuiltinSlashCommands() {
  return {{"status", "Show conversation status"},
          {"new", "Start a new conversation"},
          {"clear", "Clear the composer"},
          {"agent", "Switch to Agent mode"},
          {"ask", "Switch to Ask mode"},
          {"plan", "Switch to Plan mode"},
          {"debug", "Switch to Debug mode"},
          {"tool", "Run a tool"},
          {"fix", "Ask the agent to fix the current error"},
          {"compact", "Compact conversation history"},
          {"rewind", "Rewind to previous checkpoint"},
          {"review", "Review current git changes"},
          {"diff", "Compare current changes"},
          {"rollback", "Roll back to a previous version"},
          {"test", "Run workspace tests"},
          {"commit", "Stage and commit changes"},
          {"btw", "Ask a side question without altering history"},
          {"init", "Generate or update AGENTS.md"},
          {"fork", "Fork the current conversation"},
          {"export", "Export conversation to markdown"},
          {"model", "Show or switch the active model"},
          {"think", "Toggle Deep Think"},
          {"mcp", "Show MCP servers and bound tools"},
          {"skills", "List available skills"},
          {"steer", "Steer the currently running turn"},
          {"interrupt", "Interrupt and immediately send a new prompt"},
          {"help", "Show available slash commands and @ mentions"}};
}

ParsedSlash ParseSlash(std::string_view input) {
  std::string_view t = base::TrimSpace(input);
  if (t.empty() || t.front() != '/') return {};
  t.remove_prefix(1);
  auto space = t.find(' ');
  ParsedSlash out;
  out.Name = base::ToLowerASCII(base::TrimSpace(t.substr(0, space)));
  if (out.Name.empty()) return {};
  if (space != std::string_view::npos) out.Args = Trimmed(t.substr(space + 1));
  for (const auto& c : BuiltinSlashCommands())
    if (c.Name == out.Name) out.Builtin = true;
  return out;
}

}  // namespace kolu::agentchat::context
