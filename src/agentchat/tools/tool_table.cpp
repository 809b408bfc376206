/*
 * Builds the JSON Schema parameter text for every built-in tool and chooses which tools a chat
 * mode offers. SchemaObject turns a flat Param list into an object schema, while EditSchema and
 * PlanSchema build nested schemas by hand. BuiltinToolSchemas returns the fixed table.
 * Runner::ToolSchemasForMode then adds the lint tool and the MCP servers' tools, and drops any
 * tool that fails one of these: its security grade, the mode, the presence of a subagent provider,
 * or the dynamic grant.
 */
#include <nlohmann/json.hpp>

#include "agentchat/tools/json_text.h"
#include "agentchat/tools/runner.h"

namespace kolu::agentchat {
namespace {

// One flat parameter: type is a JSON Schema type name, and required puts the name into the
// schema's required list.
struct Param {
  const char* name;
  const char* type;
  bool required;
  const char* description;
};

// For example, {{"path","string",true,"p"}} gives
// {"type":"object","properties":{"path":{"type":"string","description":"p"}},"required":["path"]}.
// An empty list gives empty properties and no required key.
std::string SchemaObject(std::initializer_list<Param> params) {
  // properties starts as an explicit object so that a tool with no parameters still serializes it
  // as {} rather than null.
  nlohmann::json props = nlohmann::json::object();
  nlohmann::json required = nlohmann::json::array();
  for (const auto& p : params) {
    nlohmann::json prop = {{"type", p.type}, {"description", p.description}};
    // Every array parameter is given string items; Param has no way to describe other item types.
    if (std::string_view(p.type) == "array") prop["items"] = {{"type", "string"}};
    props[p.name] = prop;
    if (p.required) required.push_back(p.name);
  }
  nlohmann::json schema = {{"type", "object"}, {"properties", props}};
  // The required key is left out entirely rather than given as an empty array.
  if (!required.empty()) schema["required"] = required;
  return MustJSON(schema);
}

std::string EditSchema() {
  // One hunk needs old_string and new_string, and replace_all is optional.
  nlohmann::json hunk = {{"type", "object"},
                         {"properties",
                          {{"old_string", {{"type", "string"}}},
                           {"new_string", {{"type", "string"}}},
                           {"replace_all", {{"type", "boolean"}}}}},
                         {"required", {"old_string", "new_string"}}};
  // The schema allows both a single replacement at the top level and an edits array of hunks. Only
  // path is required, so the schema itself demands neither form.
  nlohmann::json schema = {
      {"type", "object"},
      {"properties",
       {{"path", {{"type", "string"}, {"description", "workspace file path"}}},
        {"old_string", {{"type", "string"}, {"description", "text to replace"}}},
        {"new_string", {{"type", "string"}, {"description", "replacement text"}}},
        {"replace_all", {{"type", "boolean"}, {"description", "replace every occurrence"}}},
        {"edits", {{"type", "array"}, {"items", hunk}, {"description", "several replacements in order"}}}}},
      {"required", {"path"}}};
  return MustJSON(schema);
}

std::string PlanSchema() {
  // Every step field is an optional string; only the steps array itself is required.
  nlohmann::json step = {
      {"type", "object"},
      {"properties",
       {{"id", {{"type", "string"}}}, {"title", {{"type", "string"}}}, {"status", {{"type", "string"}}}}}};
  return MustJSON({{"type", "object"},
                   {"properties", {{"steps", {{"type", "array"}, {"items", step}, {"description", "the whole plan"}}}}},
                   {"required", {"steps"}}});
}

// The built-in tools, in table order.
std::vector<ToolSchema> BuiltinToolSchemas() {
  // Each entry is a name, a description and its parameter schema text. The table order is the
  // order in which ToolSchemasForMode offers the tools.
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
      {"write_file", "Write a whole workspace file (folders are made as needed).",
       SchemaObject(
           {{"path", "string", true, "workspace file path"}, {"content", "string", true, "the complete new content"}})},
      {"edit_file",
       "Replace an exact piece of text in a file (whitespace-tolerant when not found exactly); several "
       "edits apply all-or-nothing.",
       EditSchema()},
      {"kolu_apply_diff", "Apply a unified diff to one workspace file.",
       SchemaObject({{"path", "string", true, "workspace file path"}, {"diff", "string", true, "unified diff text"}})},
      {"run_command", "Run a shell command in the workspace root and return its output.",
       SchemaObject({{"command", "string", true, "the command line"}})},
      {"git_status", "Show the working tree status (short form).", SchemaObject({})},
      {"git_diff", "Show changes: scope unstaged (default), staged or all, optionally for one path.",
       SchemaObject({{"scope", "string", false, "unstaged, staged or all"},
                     {"path", "string", false, "optional workspace path"}})},
      {"kolu_git_branch", "Show the current branch.", SchemaObject({})},
      {"kolu_git_log", "Show recent commits, one line each.",
       SchemaObject({{"limit", "integer", false, "number of commits (default 20)"}})},
      {"kolu_git_stage", "Stage paths (the whole tree when none are given).",
       SchemaObject({{"paths", "array", false, "workspace paths"}})},
      {"kolu_git_unstage", "Unstage paths (the whole tree when none are given).",
       SchemaObject({{"paths", "array", false, "workspace paths"}})},
      {"kolu_git_commit", "Commit staged changes, staging the given paths first.",
       SchemaObject(
           {{"message", "string", true, "commit message"}, {"paths", "array", false, "paths to stage first"}})},
      {"terminal_read", "Read the visible text of a terminal (the focused one when no id is given).",
       SchemaObject({{"id", "string", false, "terminal id"}})},
      {"terminal_send", "Type text into a terminal; end it with \\r to run a command.",
       SchemaObject({{"id", "string", false, "terminal id"}, {"text", "string", true, "text to type"}})},
      {"kolu_terminal_list", "List the open terminals.", SchemaObject({})},
      {"kolu_terminal_send_key", "Send a key (enter, tab, escape, up, ctrl+c, ...) to a terminal.",
       SchemaObject({{"id", "string", false, "terminal id"}, {"key", "string", true, "key name"}})},
      {"kolu_browser_navigate", "Navigate the browser.", SchemaObject({{"url", "string", true, "the URL"}})},
      {"kolu_browser_eval", "Evaluate a script in the browser.",
       SchemaObject({{"script", "string", true, "the script"}})},
      {"kolu_browser_tabs", "List browser tabs.", SchemaObject({})},
      {"kolu_browser_screenshot", "Capture a browser screenshot.", SchemaObject({})},
      {"kolu_browser_snapshot", "Capture a DOM snapshot of the active page.", SchemaObject({})},
      {"kolu_browser_click", "Click an element of the active page by CSS selector.",
       SchemaObject({{"selector", "string", true, "CSS selector"}})},
      {"kolu_browser_fill", "Fill an input of the active page by CSS selector.",
       SchemaObject({{"selector", "string", true, "CSS selector"}, {"value", "string", true, "value to fill"}})},
      {"kolu_web_fetch", "Fetch a public http(s) page as text.",
       SchemaObject({{"url", "string", true, "http or https URL"},
                     {"max_chars", "integer", false, "most characters returned (default 16000)"}})},
      {"kolu_lsp",
       "Query the workspace language servers: definition, references, hover, diagnostics, document symbols, "
       "workspace symbols.",
       SchemaObject({{"action", "string", true,
                      "definition, references, hover, diagnostics, document_symbols, or workspace_symbols"},
                     {"path", "string", false, "workspace file path"},
                     {"line", "integer", false, "1-based line number"},
                     {"column", "integer", false, "1-based column number"},
                     {"query", "string", false, "symbol query for workspace_symbols"}})},
      {"kolu_debug_list", "List the run-and-debug launch configurations.", SchemaObject({})},
      {"kolu_debug_run", "Start a run-and-debug configuration by name.",
       SchemaObject({{"name", "string", false, "configuration name (default: the selected one)"}})},
      {"kolu_debug_control",
       "Control the active debug run: continue, pause, step_over, step_into, step_out, restart, stop.",
       SchemaObject({{"action", "string", true, "control action"}})},
      {"kolu_debug_snapshot", "Capture the state of the active debug run: stack frames, variables, console.",
       SchemaObject({})},
      {"kolu_debug_ingest", "Control the loopback NDJSON debug-log collector: start, stop, tail, clear, status.",
       SchemaObject({{"action", "string", true, "start, stop, tail, clear, or status"},
                     {"lines", "integer", false, "most lines for tail (default 50)"}})},
      {"kolu_spawn_subagent",
       "Delegate a subtask to a subagent (role Explore, Plan, Verify or General) with a narrower grant; "
       "returns its findings.",
       SchemaObject({{"role", "string", false, "Explore (default), Plan, Verify or General"},
                     {"prompt", "string", true, "the subtask"},
                     {"max_iterations", "integer", false, "most model requests (default 8, at most 12)"},
                     {"isolate", "boolean", false, "work in a git worktree of its own"}})},
      {"kolu_update_plan", "Replace the plan checklist.", PlanSchema()},
      {"kolu_ask_user", "Ask the user a question and wait for the answer.",
       SchemaObject({{"question", "string", true, "the question"}, {"options", "array", false, "suggested answers"}})},
      {"kolu_invoke_skill", "Load a skill's instructions by name.",
       SchemaObject({{"name", "string", true, "skill name"}, {"query", "string", false, "what it is for"}})},
      {"kolu_computer_windows", "List the visible desktop windows with title and pixel bounds, and the monitors.",
       SchemaObject({{"focus_window", "integer", false, "optional window handle to bring to the front first"}})},
      {"kolu_computer_screenshot",
       "Capture a screenshot of the whole desktop or of one window (JPEG unless format is png); screen x = "
       "originX + image x * scaleX, likewise for y.",
       SchemaObject({{"handle", "integer", false, "optional window handle; 0 captures the full virtual screen"},
                     {"format", "string", false, "png or jpeg"},
                     {"max_width", "integer", false, "scale down to this width"},
                     {"skip_if_unchanged", "boolean", false, "reuse the previous image when nothing changed"}})},
      {"kolu_computer_move", "Move the mouse cursor to desktop coordinates.",
       SchemaObject({{"x", "integer", true, "screen x"}, {"y", "integer", true, "screen y"}})},
      {"kolu_computer_click", "Click a mouse button at desktop coordinates (with x2 and y2: drag there).",
       SchemaObject({{"x", "integer", true, "screen x"},
                     {"y", "integer", true, "screen y"},
                     {"button", "string", false, "left | right | middle"},
                     {"double", "boolean", false, "double click"},
                     {"x2", "integer", false, "drag end x"},
                     {"y2", "integer", false, "drag end y"}})},
      {"kolu_computer_scroll", "Scroll the mouse wheel horizontally or vertically at a point.",
       SchemaObject({{"x", "integer", true, "screen x"},
                     {"y", "integer", true, "screen y"},
                     {"delta_x", "integer", false, "horizontal notches"},
                     {"delta_y", "integer", false, "vertical notches (positive scrolls up)"}})},
      {"kolu_computer_type", "Type Unicode text into the focused desktop window.",
       SchemaObject({{"text", "string", true, "text to type"}})},
      {"kolu_computer_key", "Press a key with optional modifiers: ctrl, alt, shift, win.",
       SchemaObject({{"key", "string", true, "key name"}, {"modifiers", "array", false, "modifier keys"}})},
  };
}

}  // namespace

std::vector<ToolSchema> Runner::ToolSchemasForMode(std::string_view mode) const {
  std::vector<ToolSchema> all = BuiltinToolSchemas();
  // The lint tool is offered only while LintChanges is set, and it is placed after the built-in
  // tools.
  if (LintChanges)
    all.push_back({"kolu_lint_changes", "Lint the files changed in this turn (or the given paths).",
                   SchemaObject({{"paths", "array", false, "paths to lint (default: the changed files)"}})});
  DynamicGrant grant = Grant;
  {
    // mu_ is held only while the MCP bindings' tool schemas are copied in, so the grading and
    // filtering below run without the lock.
    std::lock_guard lock(mu_);
    for (const auto& [server, binding] : mcp_)
      for (const auto& s : binding.tools) all.push_back(s);
  }
  // When no SecurityLayer is attached, a default-built one grades the tools instead.
  SecurityLayer fallback;
  const SecurityLayer* security = Security ? Security.get() : &fallback;
  // An empty mode, agent and debug are unrestricted. Any other mode, for example "ask", keeps only
  // tools graded "safe".
  const bool restricted = !mode.empty() && mode != "agent" && mode != "debug";
  std::vector<ToolSchema> out;
  for (auto& s : all) {
    const ToolGrade grade = security->Grade(s.Name);
    // A tool graded "deny" is dropped in every mode, restricted or not.
    if (grade == "deny" || (restricted && grade != "safe")) continue;
    if (s.Name == "kolu_spawn_subagent" && !SubagentProvider) continue;  // it could only answer "not_attached"
    // The dynamic grant filters only when it sets a maximum permission mode; otherwise every
    // remaining tool passes it.
    if (!grant.MaxPermissionMode.empty() && !grant.Evaluate(s.Name, grade).Allowed) continue;
    // Each schema is moved out of the local list, which is discarded afterwards.
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace kolu::agentchat
