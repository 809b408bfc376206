#include "agentchat/context/compaction.h"

#include <gtest/gtest.h>

#include "agentchat/context/hygiene.h"
#include "agentchat/providers/endpoints.h"

namespace kolu::agentchat::context {
namespace {

ChatMessage Msg(std::string role, std::string content) {
  ChatMessage m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}
ChatMessage Call(std::vector<std::pair<std::string, std::string>> calls, std::string text = "") {
  ChatMessage m = Msg("assistant", std::move(text));
  for (size_t i = 0; i < calls.size(); ++i) {
    ToolCall c;
    c.Index = static_cast<int64_t>(i);
    c.ID = "call_" + std::to_string(i);
    c.Name = calls[i].first;
    c.Args = calls[i].second;
    m.ToolCalls.push_back(c);
  }
  return m;
}
ChatMessage Result(std::string content, std::string id = "call_0") {
  ChatMessage m = Msg("tool", std::move(content));
  m.ToolCallID = std::move(id);
  return m;
}

// A long agent session: user turns, each followed by tool rounds with large outputs.
Messages LongSession(size_t messages) {
  Messages h = {Msg("system", "You are kolu Agent.")};
  size_t turn = 0;
  while (h.size() < messages) {
    h.push_back(Msg(
        "user", "turn " + std::to_string(turn) + ": fix the failing build in src/x" + std::to_string(turn) + ".cpp"));
    h.push_back(Call({{"read_file", R"({"path":"src/x.cpp"})"}, {"edit_file", R"({"path":"src/x.cpp"})"}}));
    h.push_back(Result(std::string(5000, 'r') + "\nerror: x.cpp:3: undefined name", "call_0"));
    h.push_back(Result(std::string(2000, 'e'), "call_1"));
    h.push_back(Msg("assistant", "done with turn " + std::to_string(turn) + "\n" + std::string(6000, 'd')));
    ++turn;
  }
  h.resize(messages);
  return h;
}

// No tool message may stand without the assistant call right before its run.
void ExpectCallsPaired(const Messages& h) {
  for (size_t i = 0; i < h.size(); ++i) {
    if (h[i].Role != "tool") continue;
    size_t j = i;
    while (j > 0 && h[j - 1].Role == "tool") --j;
    ASSERT_GT(j, 0u) << "tool result at " << i << " lost its call";
    EXPECT_EQ(h[j - 1].Role, "assistant");
    EXPECT_FALSE(h[j - 1].ToolCalls.empty()) << "tool result at " << i << " lost its call";
  }
}

TEST(Compaction, LongHistoryFitsSmallWindowWithNewestTurnsIntact) {
  const std::string model = "gpt-4o";
  const int64_t window = providers::ContextWindow(model);
  ASSERT_EQ(window, 128000);
  Messages h = LongSession(500);
  // Ends inside a tool round so the latest user message is several groups back.
  h.push_back(Msg("user", "now also update the docs and keep the API stable"));
  h.push_back(Call({{"grep", R"({"pattern":"api"})"}}));
  h.push_back(Result(std::string(600, 'g')));
  for (int i = 0; i < 5; ++i) {
    h.push_back(Call({{"read_file", R"({"path":"docs/)" + std::to_string(i) + R"(.md"})"}}));
    h.push_back(Result("doc " + std::to_string(i)));
  }
  ASSERT_GT(EstimateTokens(h), window);

  Compacted c = CompactMessagesWithUsage(h, model, 0, false);
  ASSERT_TRUE(c.changed);
  EXPECT_LT(EstimateTokens(c.messages), window * 85 / 100);
  EXPECT_EQ(c.messages.front().Content, "You are kolu Agent.");
  ExpectCallsPaired(c.messages);
  // The four newest groups come through untouched.
  ASSERT_GE(c.messages.size(), 8u);
  for (size_t i = 1; i <= 8; ++i) {
    const auto& got = c.messages[c.messages.size() - i];
    const auto& want = h[h.size() - i];
    EXPECT_EQ(got.Role, want.Role);
    EXPECT_EQ(got.Content, want.Content);
  }
  // The latest user message is still there, whole, with the summary before it.
  bool found = false;
  for (const auto& m : c.messages)
    if (m.Role == "user" && m.Content.ends_with("now also update the docs and keep the API stable")) {
      found = true;
      EXPECT_TRUE(m.Content.starts_with(kCompactedHeader));
      EXPECT_NE(m.Content.find("Mutated files: src/x.cpp"), std::string::npos);
    }
  EXPECT_TRUE(found);
  // Input untouched.
  EXPECT_EQ(h[3].Content.size(), 5000u + 31u);
}

TEST(Compaction, ThresholdsAndShortHistories) {
  Messages two = {Msg("user", std::string(900000, 'a')), Msg("assistant", "b")};
  EXPECT_FALSE(CompactMessagesForWindow(two, 1000, 0, true).changed);

  // Six groups at 69999 estimated tokens in a 100000 window: below the soft
  // threshold nothing happens; a reported 70000 starts the light steps, which
  // stub the old large tool output.
  Messages h = {Msg("user", "u"),     Call({{"run_command", "{}"}}), Result(std::string(401, 'r')),
                Msg("user", "u2"),    Msg("assistant", "a"),         Msg("user", "u3"),
                Msg("assistant", "a")};
  int64_t base = EstimateTokens(h);
  h.back().Content = std::string(static_cast<size_t>((69999 - base) * 4), 'x');
  ASSERT_EQ(EstimateTokens(h), 69999);
  EXPECT_FALSE(CompactMessagesForWindow(h, 100000, 0, false).changed);
  Compacted c = CompactMessagesForWindow(h, 100000, 70000, false);
  EXPECT_TRUE(c.changed);
  EXPECT_TRUE(c.messages[2].Content.starts_with(R"({"ok":true,"compacted":true,"originalChars":401)"));
}

TEST(Compaction, TokenEstimate) {
  EXPECT_EQ(EstimateTextTokens(""), 0);
  EXPECT_EQ(EstimateTextTokens("abcd"), 2);
  EXPECT_EQ(EstimateTextTokens("中文"), 4);
  ChatMessage m = Msg("user", "abcd");
  EXPECT_EQ(EstimateTokens({m}), 6);
  m.Parts.push_back({"image", "abcd", "", "image/png", "AAAA"});
  EXPECT_EQ(EstimateTokens({m}), 6 + 2 + 768);
}

TEST(Compaction, LightStepsStubEvictAndCollapseOnlyOldGroups) {
  ChatMessage with_image = Msg("user", "look");
  with_image.Parts.push_back({"image", "", "https://example.com/a.png", "", ""});
  with_image.Parts.push_back({"text", "keep", "https://example.com/page", "", ""});
  Messages h = {Msg("system", "sys"),
                with_image,
                Call({{"run_command", "{}"}, {"list_dir", "{}"}}),
                Result(std::string(400, 'a')),
                Result(std::string(160, 'b')),
                Call({{"run_command", "{}"}}),
                Result(std::string(401, 'c')),
                Msg("user", "1"),
                Msg("assistant", "2"),
                Msg("user", "3"),
                Msg("assistant", "4")};
  Compacted c = CompactMessagesForWindow(h, 1000000, 900000, false);
  ASSERT_TRUE(c.changed);
  ASSERT_EQ(c.messages.size(), h.size());
  EXPECT_EQ(c.messages[0].Content, "sys");
  EXPECT_EQ(c.messages[1].Parts[0].Text, kMediaEvicted);
  EXPECT_EQ(c.messages[1].Parts[1].Text, "keep");
  EXPECT_EQ(c.messages[3].Content, std::string(400, 'a'));  // 400 bytes: not stubbed, not read-only
  EXPECT_EQ(c.messages[4].Content, kCollapsedOutput);       // list_dir, 160 bytes
  EXPECT_EQ(c.messages[6].Content,
            R"({"ok":true,"compacted":true,"originalChars":401,"preview":")" + std::string(160, 'c') + "\"}");
}

TEST(Compaction, ForcedSummaryKeepsAtLeastOneGroupAndTheLatestRequest) {
  Messages h = {Msg("user", "first goal line\nmore"), Msg("assistant", "reply"), Msg("user", "second")};
  Compacted c = CompactMessagesForWindow(h, 128000, 0, true);
  ASSERT_TRUE(c.changed);
  ASSERT_EQ(c.messages.size(), 3u);
  EXPECT_TRUE(c.messages[0].Content.starts_with(kCompactedHeader));
  EXPECT_NE(c.messages[0].Content.find("Goal: first goal line"), std::string::npos);
  EXPECT_TRUE(c.messages[0].Content.ends_with("- user: first goal line"));
  EXPECT_EQ(c.messages[1].Content, "reply");
  EXPECT_EQ(c.messages[2].Content, "second");

  // Two groups under force: only the answer would stay; the request it answers
  // is carried whole behind the summary instead of shrinking to one line.
  Messages pair = {Msg("user", "long request\nwith details"), Call({{"read_file", "{}"}}), Result("x")};
  c = CompactMessagesForWindow(pair, 128000, 0, true);
  ASSERT_TRUE(c.changed);
  ASSERT_EQ(c.messages.size(), 3u);
  EXPECT_TRUE(c.messages[0].Content.starts_with(kCompactedHeader));
  EXPECT_TRUE(c.messages[0].Content.ends_with("\n\nlong request\nwith details"));
  EXPECT_EQ(c.messages[1].ToolCalls.size(), 1u);
  EXPECT_EQ(c.messages[2].Role, "tool");
}

TEST(Compaction, ToolNamesPathsAndOverflow) {
  struct Case {
    std::string name;
    bool read_only;
  };
  for (const Case& c : std::vector<Case>{{"functions.Read-File", true},
                                         {"edit_file", false},
                                         {"rm", false},
                                         {"git_set_x", false},
                                         {"ls", true},
                                         {"kolu_list_dir", true},
                                         {"terminal_read", false},
                                         {"", false}})
    EXPECT_EQ(CompactionIsReadOnlyTool(c.name), c.read_only) << c.name;
  EXPECT_EQ(CompactionExtractPathArg(R"({"content":"x","File-Path":" a/b.txt "})"), "a/b.txt");
  EXPECT_EQ(CompactionExtractPathArg(R"({"x": "not a path", "y": "src/z.go")"), "src/z.go");
  EXPECT_EQ(CompactionExtractPathArg("{}"), "");
  Error overflow("Prompt is too long: 210000 tokens");
  EXPECT_TRUE(IsContextOverflowError(&overflow));
  EXPECT_FALSE(IsContextOverflowError(nullptr));
}

TEST(Compaction, PseudoToolCalls) {
  std::set<std::string, std::less<>> known = {"read_file"};
  std::string text =
      "I will read.\n<tool_call>{\"name\":\"read_file\",\"arguments\":{\"z\":1,\"path\":\"a\"}}</tool_call>\n"
      "<invoke name=x>{\"name\":\"rm_all\"}</invoke>\n<function_call>{\"tool\":\"read_file\"}</function_call>";
  PseudoCalls got = ExtractPseudoToolCalls(text, known);
  ASSERT_EQ(got.calls.size(), 2u);
  EXPECT_EQ(got.calls[0].Args, R"({"path":"a","z":1})");
  EXPECT_TRUE(got.calls[0].ID.starts_with("pseudo_0_"));
  EXPECT_EQ(got.calls[0].ID.size(), std::string("pseudo_0_").size() + 6);
  EXPECT_TRUE(got.calls[1].ID.starts_with("pseudo_1_"));
  EXPECT_EQ(got.calls[1].Args, "{}");
  EXPECT_EQ(got.rest, "I will read.\n\n<invoke name=x>{\"name\":\"rm_all\"}</invoke>");
  EXPECT_EQ(ExtractPseudoToolCalls(" x ", {}).rest, " x ");
  PseudoCalls fenced = ExtractPseudoToolCalls("```json\n{\"name\":\"read_file\",\"args\":\"{}\"}\n```", known);
  ASSERT_EQ(fenced.calls.size(), 1u);
  EXPECT_EQ(fenced.rest, "");
}

TEST(Hygiene, OlderToolOutputsAndReadOnlyCommands) {
  Messages h = {Result(std::string(1200, 'a')), Result("line\nERROR: boom\n" + std::string(1200, 'b')),
                Result(std::string(2000, 'c'))};
  Rewritten r = CompactOlderToolOutputs(h, 1, 0);
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.messages[0].Content.size(), 1200u);
  EXPECT_EQ(r.messages[1].Content, "[compacted tool output: 1217 chars]\nERROR: boom");
  EXPECT_EQ(CompactOlderToolOutputs(r.messages, 1, 10).count, 1);  // the compacted one is not redone
  struct Case {
    std::string cmd;
    bool read_only;
  };
  for (const Case& c : std::vector<Case>{{"ls -la", true},
                                         {"/usr/bin/grep -r x .", true},
                                         {"cat a | sh", false},
                                         {"python3 --version", true},
                                         {"python3 x.py", false},
                                         {"git.exe status", false},
                                         {"rm -rf /", false},
                                         {"", false}})
    EXPECT_EQ(IsReadOnlyShellCommand(c.cmd), c.read_only) << c.cmd;
  Messages secrets = {Msg("user", "my password=keep-user-text"), Result("AWS_SECRET_ACCESS_KEY=abc\nok"),
                      Result("clean")};
  Rewritten red = RedactToolOutputs(secrets);
  EXPECT_EQ(red.count, 1);
  EXPECT_EQ(red.messages[0].Content, "my password=keep-user-text");  // only tool outputs
  EXPECT_EQ(red.messages[1].Content, "[redacted]\nok");

  ToolCall shell;
  shell.Name = "run_command";
  shell.Args = R"({"command":"git log -3"})";
  EXPECT_TRUE(IsParallelizableReadOnlyCall(shell));
  shell.Args = R"({"command":"make"})";
  EXPECT_FALSE(IsParallelizableReadOnlyCall(shell));
  shell.Name = "kolu_apply_diff";
  EXPECT_FALSE(IsParallelizableReadOnlyCall(shell));
}

}  // namespace
}  // namespace kolu::agentchat::context
