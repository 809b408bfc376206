#pragma once
// Skills, rules and custom slash commands: Markdown files with front matter
// found in the workspace (and the home folder for skills), plus the built-in
// slash commands and the parser of a typed "/name args" line. Every call reads
// the folders again; unreadable or malformed files count as absent.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kolu::agentchat::context {

// Files of this kind are read up to this size; a larger one counts as absent.
inline constexpr int64_t kMarkdownFileCap = 256 * 1024;

struct Skill {
  std::string Name;
  std::string Description;
  std::string Body;
  std::string Dir;
};

struct Rule {
  std::string Name;
  std::vector<std::string> Globs;
  bool AlwaysApply = false;
  std::string Body;
  std::string Path;
};

struct CustomCommand {
  std::string Name;
  std::string Description;
  std::string Body;
  std::string Path;
};

struct SlashCommand {
  std::string Name;
  std::string Description;
};

struct ParsedSlash {
  std::string Name;
  std::string Args;
  bool Builtin = false;
};

// Matches a rule glob against a "/"-separated workspace-relative path (the
// agent ignore-file matcher provides it). Absent: no glob ever matches.
using GlobMatchFn = std::function<bool(std::string_view glob, std::string_view path)>;

struct Frontmatter {
  std::map<std::string, std::string> keys;
  std::string body;
};
Frontmatter SplitFrontmatter(std::string_view text);

std::vector<Skill> LoadSkills(std::string_view root);
std::vector<Skill> DiscoverSkills(std::string_view root, std::string_view home);
std::string InvokePrompt(const Skill& skill, std::string_view query);

std::vector<Rule> LoadRules(std::string_view root);
std::vector<std::string> ParseGlobs(std::string_view value);
std::vector<Rule> MatchRules(const std::vector<Rule>& rules, std::string_view path, const GlobMatchFn& match);
std::vector<Rule> SelectRulesForPaths(const std::vector<Rule>& rules, const std::vector<std::string>& paths,
                                      const GlobMatchFn& match);

std::vector<CustomCommand> LoadCustomCommands(std::string_view root);
std::string ExpandCustomCommand(const CustomCommand& command, std::string_view args);

std::vector<SlashCommand> BuiltinSlashCommands();
ParsedSlash ParseSlash(std::string_view input);

}  // namespace kolu::agentchat::context
