/*
 * Exercises the tool-argument and tool-output helpers through table-driven cases: canonical JSON
 * text, argument parsing with its repair modes, the size and depth limits of RepairJSON, failure
 * classification, call fingerprints, failure enrichment and head-tail truncation. Each table row
 * pairs one input with the exact result expected, and SCOPED_TRACE or a streamed message names the
 * row that fails.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agentchat/tools/arg_repair.h"
#include "agentchat/tools/json_text.h"

namespace kolu::agentchat {
namespace {

TEST(CanonicalJSON, SortsKeysAtEveryDepthKeepsArrayOrder) {
  auto a = nlohmann::json::parse(R"({"b":1,"a":{"d":[{"z":1,"y":2},3],"c":"<&>"}})");
  EXPECT_EQ(CanonicalText(a), R"({"a":{"c":"\u003c\u0026\u003e","d":[{"y":2,"z":1},3]},"b":1})");
  EXPECT_EQ(CanonicalText(nlohmann::json("x")), R"("x")");
  EXPECT_EQ(CanonicalText(nlohmann::json(nullptr)), "null");
}

// One row of the parsing table: the input text, whether it yields an object, the mode reported,
// whether the text had to be altered, and the canonical form of the resulting object.
struct ParseCase {
  const char* name;
  std::string text;
  bool ok;
  std::string mode;
  bool changed;
  std::string canonical;  // of the object, when ok
};

// Surrounding whitespace alone still counts as direct and unchanged, while fences, prose around
// the object, a cut string and trailing commas each report their mode with Changed set. Arrays,
// unquoted keys and text without an object are refused, and a duplicate key keeps its last value.
TEST(ParseToolArguments, ModesAndRepairs) {
  const std::vector<ParseCase> cases = {
      {"empty", "  \n", true, "empty", false, "{}"},
      {"direct", "  {\"a\":1}  ", true, "direct", false, R"({"a":1})"},
      {"fenced", "```json\n{\"a\":1}\n```", true, "extracted", true, R"({"a":1})"},
      {"sentence before", "Here you go: {\"a\":1}", true, "extracted", true, R"({"a":1})"},
      {"text after", "{\"a\":1} done", true, "extracted", true, R"({"a":1})"},
      {"cut in string", "{\"path\": \"src/ma", true, "repaired", true, R"({"path":"src/ma"})"},
      {"trailing comma", "{\"a\":[1,2,],}", true, "repaired", true, R"({"a":[1,2]})"},
      {"trailing backslash", "{\"a\":\"x\\", true, "repaired", true, R"({"a":"x"})"},
      {"empty fence", "```json\n```", true, "empty_fenced", true, "{}"},
      {"array", "[1,2]", false, "", false, ""},
      {"no object", "just words", false, "", false, ""},
      {"unquoted keys", "{a:1}", false, "", false, ""},
      {"duplicate keys", R"({"a":1,"a":2})", true, "direct", false, R"({"a":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedArgs r = ParseToolArgumentsResult(c.text);
    EXPECT_EQ(r.Ok, c.ok);
    EXPECT_EQ(r.Mode, c.mode);
    EXPECT_EQ(r.Changed, c.changed);
    if (c.ok) {
      EXPECT_EQ(CanonicalText(r.Args), c.canonical);
    }
  }
}

// 1025 open brackets pass the nesting depth accepted and 8 MiB plus one byte passes the size
// accepted, both giving empty text. Exactly 1024 brackets is still accepted and comes back with
// 1024 closers appended.
TEST(RepairJSON, RefusesHostileInput) {
  EXPECT_EQ(RepairJSON(std::string(1025, '[')), "");
  EXPECT_EQ(RepairJSON(std::string((8u << 20) + 1, ' ')), "");
  EXPECT_EQ(RepairJSON(std::string(1024, '[')), std::string(1024, '[') + std::string(1024, ']'));
}

// Rows are checked in order and the first match wins: ok:true beats an error text in the same
// object, mode_ceiling is reported as confirmation_denied, and "permission denied after timeout"
// is permission, not timeout. An ok:false object with an unlisted error falls through to
// generic_error.
TEST(ClassifyToolFailure, FirstMatchingRowDecides) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"ok":true,"error":"not found"})", "ok"},
      {R"({"ok": true})", "ok"},
      {R"({"error":"duplicate_tool_fingerprint"})", "duplicate_tool_fingerprint"},
      {R"({"error":"mode_ceiling"})", "confirmation_denied"},
      {"permission denied after timeout", "permission"},
      {"old_string was not found", "edit_not_found"},
      {"open x: No such file or directory", "path_missing"},
      {"command timed out", "timeout"},
      {"rg is not installed", "cmd_missing"},
      {R"({"content":[{"type":"text","text":"fine"}]})", "ok"},
      {"an error happened", "generic_error"},
      {R"({"ok":false,"error":"bad_args"})", "generic_error"},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(ClassifyToolFailure("t", text).Code, code) << text;
}

// The fingerprint joins the tool name and argument text with '|' after dropping fences, sorting
// keys and removing whitespace even inside strings ("x y" matches "xy"). Arrays keep their order,
// and text that is not JSON just loses its spaces.
TEST(Fingerprint, IgnoresKeyOrderSpacingAndFences) {
  EXPECT_EQ(Fingerprint("grep", R"({"b":1, "a":"x y"})"), Fingerprint("grep", "```\n{\"a\":\"xy\",\"b\":1}\n```"));
  EXPECT_NE(Fingerprint("grep", R"({"a":1})"), Fingerprint("glob", R"({"a":1})"));
  EXPECT_EQ(Fingerprint("t", "[1, 2]"), "t|[1,2]");
  EXPECT_EQ(Fingerprint("t", "not json"), "t|notjson");
}

// Successful output passes through untouched; a JSON failure object gains a kolu.repair member,
// plain text is wrapped with output and ok:false, and a fingerprint already counted once marks the
// repair as repeated.
TEST(EnrichFailureOutput, AddsRepairObject) {
  EXPECT_EQ(EnrichFailureOutput("t", "{}", R"({"ok":true})", nullptr), R"({"ok":true})");
  auto obj = nlohmann::json::parse(
      EnrichFailureOutput("t", "{}", R"({"ok":false,"error":"path_missing","message":"m"})", nullptr));
  EXPECT_EQ(obj["error"], "path_missing");
  EXPECT_EQ(obj["kolu.repair"]["code"], "path_missing");
  EXPECT_FALSE(obj["kolu.repair"]["repeated"].get<bool>());
  FailureCounts counts{{Fingerprint("t", "{}"), 1}};
  auto wrapped = nlohmann::json::parse(EnrichFailureOutput("t", "{}", "plain error text", &counts));
  EXPECT_EQ(wrapped["output"], "plain error text");
  EXPECT_FALSE(wrapped["ok"].get<bool>());
  EXPECT_TRUE(wrapped["kolu.repair"]["repeated"].get<bool>());
}

TEST(TruncateToolOutput, HeadTailOnTextStringsInsideJSON) {
  std::string text(70000, 'a');
  text[39282] = '\xc3';  // a two-byte character across the head cut
  text[39283] = '\xa9';
  const std::string cut = TruncateToolOutputHeadTail(text, 65536);
  // The omission marker starts where the two-byte character begins, so the head never ends on half
  // a character.
  EXPECT_EQ(cut.find("\n... [omitted"), 39282u);  // moved back off the continuation byte
  EXPECT_TRUE(cut.ends_with(std::string(26189, 'a')));
  // A short limit gives a plain prefix with no omission marker.
  EXPECT_EQ(TruncateToolOutputHeadTail("abcdef", 3), "abc");

  // JSON output is cut inside its long string values, so the result still parses and short members
  // such as ok survive.
  const std::string big = nlohmann::json({{"ok", true}, {"s", std::string(100000, 'x')}}).dump();
  auto v = nlohmann::json::parse(TruncateToolOutput(big, 65536));
  EXPECT_NE(v["s"].get<std::string>().find("[omitted"), std::string::npos);
  EXPECT_TRUE(v["ok"].get<bool>());

  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 10000; ++i) many.push_back("short");
  const std::string many_text = many.dump();
  const std::string many_cut = TruncateToolOutput(many_text, 65536);
  // Ten thousand short strings leave no single long string to cut, so the result either stops
  // parsing as JSON or stays within 64 bytes of the limit; either way it must be shorter than the
  // input.
  EXPECT_TRUE(nlohmann::json::parse(many_cut, nullptr, false).is_discarded() || many_cut.size() <= 65536 + 64);
  EXPECT_LT(many_cut.size(), many_text.size());
}

}  // namespace
}  // namespace kolu::agentchat
