#include <nlohmann/json.hpp>

#include "agentchat/tools/json_text.h"
#include "agentchat/tools/runner.h"

namespace kolu::agentchat {
namespace {

struct Param {
  const char* name;
  const char* type;
  bool required;
  const char* description;
};

std::string SchemaObject(std::initializer_list<Param> params) {
  nlohmann::json props = nlohmann::json::object();
  nlohmann::json required = nlohmann::json::array();
  for (const auto& p : params) {
    nlohmann::json prop = {{"type", p.type}, {"description", p.description}};
    if (std::string_view(p.type) == "array") prop["items"] = {{"type", "string"}};
    props[p.name] = prop;
    if (p.required) required.push_back(p.name);
  }
  nlohmann::json schema = {{"type", "object"}, {"properties", props}};
  if (!required.empty()) schema["required"] = required;
  return MustJSON(schema);
}

// The built-in tools whose handlers are part of this build, in table order.
std::vector<ToolSchema> BuiltinToolSchemas() {
  return {
      {"read_file", "Read one or several workspace files with line numbers; optional offset and limit.",
       SchemaObject({{"path", "string", false, "workspace file path"},
                     {"paths", "array", false, "batch of workspace file paths"},
                     {"offset", "integer", false, "1-based starting line number"},
                     {"limit", "integer", false, "maximum number of lines to read"}})},
      {"list_dir", "List a directory.", SchemaObject({{"path", "string", false, "the path"}})},
      {"search_files", "Find files by name.", SchemaObject({{"pattern", "string", true, "the pattern"}})},
      {"grep", "Search file contents with a regular expression, with an optional path and glob filter.",
       SchemaObject({{"pattern", "string", true, "regular expression pattern"},
                     {"path", "string", false, "optional subdirectory or file path"},
                     {"glob", "string", false, "optional file glob filter, for example *.go"},
                     {"case_insensitive", "boolean", false, "case-insensitive match"}})},
      {"kolu_glob", "Glob workspace files.", SchemaObject({{"pattern", "string", true, "the glob"}})},
      {"kolu_open_file", "Open a file in the editor.", SchemaObject({{"path", "string", true, "workspace path"}})},
      {"kolu_semantic_search",
       "Semantic code search: a trigram index when there is one, else a cold-start lexical search.",
       SchemaObject({{"query", "string", true, "search query"},
                     {"limit", "integer", false, "optional most hits"},
                     {"focusPaths", "array", false, "optional paths to boost"}})},
  };
}

}  // namespace

std::vector<ToolSchema> Runner::ToolSchemasForMode(std::string_view mode) const {
  std::vector<ToolSchema> all = BuiltinToolSchemas();
  DynamicGrant grant = Grant;
  {
    std::lock_guard lock(mu_);
    for (const auto& [server, binding] : mcp_)
      for (const auto& s : binding.tools) all.push_back(s);
  }
  SecurityLayer fallback;
  const SecurityLayer* security = Security ? Security.get() : &fallback;
  const bool restricted = !mode.empty() && mode != "agent" && mode != "debug";
  std::vector<ToolSchema> out;
  for (auto& s : all) {
    const ToolGrade grade = security->Grade(s.Name);
    if (grade == "deny" || (restricted && grade != "safe")) continue;
    if (!grant.MaxPermissionMode.empty() && !grant.Evaluate(s.Name, grade).Allowed) continue;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace kolu::agentchat
