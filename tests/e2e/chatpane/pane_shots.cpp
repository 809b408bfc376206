// Draws the chat pane with a conversation in it (a prompt, a streaming answer with code, a tool
// call waiting for approval, an inline diff, a failed turn) in dark and light, English and
// Chinese, an answer that is one endless paragraph, and each drawer of a turn with what it
// shows, and saves each frame as a PNG for review. Exit status 0 when every shot was saved.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "i18n/i18n.h"
#include "shot_host.h"
#include "ui/agentchat/markdown.h"
#include "ui/agentchat/pane.h"
#include "ui/agentchat/state.h"

namespace kit = kolu::ui::kit;
namespace ac = kolu::ui::agentchat;

namespace {

// Every shot is this tall. The widest shot also sets the host window's width, so that the narrower
// 460-pixel shots fit inside it.
constexpr int kHeight = 900;
constexpr int kMaxWidth = 640;

// Fills the state with two chat tabs (c1 active) and four messages: a user prompt; an answer with
// two fenced code blocks, a list, bold and italic text, one tool call awaiting approval and one
// inline diff; a failed turn; and an answer still streaming. The live fields then mark the turn as
// streaming in the execute phase with the tool in use.
void Conversation(ac::PaneState& s, bool zh) {
  s.Tabs = {{"c1", zh ? "重构登录模块" : "Refactor the login module", true, "running", "", {}, {}},
            {"c2", zh ? "修复构建" : "Fix the build", false, "idle", "", {}, {}}};
  s.ActiveTabID = "c1";
  ac::MessageItem user;
  user.ID = "u1";
  user.Role = "user";
  user.Text = zh ? "请把 notes.txt 写成一段简短的说明。" : "Please write notes.txt with a short summary.";
  ac::MessageItem answer;
  answer.ID = "a1";
  answer.Role = "assistant";
  answer.Text =
      zh ? "好的，我先看看现在的文件，然后写入：\n\n```sh\ncat notes.txt  # 先看一眼\n```\n\n- 保留原有标题\n- 补充 "
           "**用法** 一节，*语气保持简短*\n\n```go\nfunc count(path string) (int, error) {\n\treturn 42, nil // "
           "demo\n}\n```"
         : "Sure. I'll look at the file first, then write it:\n\n```sh\ncat notes.txt  # a first look\n```\n\n- keep "
           "the title\n- add a **Usage** section, *kept short*\n\n```go\nfunc count(path string) (int, error) {\n"
           "\treturn 42, nil // demo\n}\n```";
  ac::ToolEvent tool;
  tool.ID = "call_1";
  tool.Name = "write_file";
  tool.ArgsPreview = R"({"path":"notes.txt","content":"hello from the agent"})";
  tool.Status = "awaiting";
  answer.Tools = {tool};
  ac::InlineDiff diff;
  diff.Path = "notes.txt";
  // The hunk header and its lines agree: one context line plus one removal makes the two old
  // lines, and one context line plus two additions makes the three new ones.
  diff.Hunks = {{0,
                 "@@ -1,2 +1,3 @@",
                 {{" ", "# Notes"}, {"-", "old line"}, {"+", "hello from the agent"}, {"+", "usage: kolu"}}}};
  answer.Diffs = {diff};
  ac::MessageItem failed;
  failed.ID = "a2";
  failed.Role = "assistant";
  failed.Failed = true;
  // A long error with no break in it, to show how the failed turn wraps.
  failed.Error = "Post \"http://127.0.0.1:9/v1/chat/completions\": dial tcp 127.0.0.1:9: connect: connection refused";
  ac::MessageItem streaming;
  streaming.ID = "a3";
  streaming.Role = "assistant";
  streaming.Streaming = true;
  streaming.Text = zh ? "正在写入文件，马上就好" : "Writing the file now, almost done";
  s.Messages = {user, answer, failed, streaming};
  s.IsStreaming = true;
  s.LiveLiveness = "awaiting";
  s.LivePhase = "execute";
  s.LiveActiveTools = {"write_file"};
  s.LiveTTFBMs = 850;
  s.LiveElapsedMs = 12345;
  // Three default entries, so the pane has pending changes to count without any file details
  // filled in.
  s.PendingChanges.resize(3);
}

// A question answered by one paragraph somewhat longer than two of the pieces a long
// paragraph is drawn by, so the view at its end shows where one piece goes on in the next.
void LongAnswer(ac::PaneState& s, bool zh) {
  // The loop below appends the unit until the text exceeds 2 * kTextPieceBytes + 1200 bytes, so
  // the answer runs past two pieces into a third. Because size() counts bytes, the Chinese unit,
  // which is several bytes per character, repeats fewer times than the English one.
  s.Tabs = {{"c1", zh ? "长回答" : "A long answer", true, "idle", "", {}, {}}};
  s.ActiveTabID = "c1";
  ac::MessageItem user;
  user.ID = "u1";
  user.Role = "user";
  user.Text = zh ? "请详细解释" : "Explain it in detail";
  ac::MessageItem answer;
  answer.ID = "a1";
  answer.Role = "assistant";
  const std::string unit = zh ? "这一段文字没有空格，会在字符之间换行，一直写下去。"
                              : "The answer goes on and on in one paragraph, with no blank line in it. ";
  while (answer.Text.size() < 2 * ac::kTextPieceBytes + 1200) answer.Text += unit;
  s.Messages = {user, answer};
}

// --- the drawers, one per shot, over a finished conversation ---

void Proposals(ac::PaneState& s, bool zh) {
  // Every proposal starts as pending; the second has an empty detail, so a card without detail
  // text also appears.
  auto proposal = [](std::string id, std::string title, std::string detail) {
    ac::ProposedAction p;
    p.ID = std::move(id);
    p.Title = std::move(title);
    p.Detail = std::move(detail);
    p.Status = "pending";
    return p;
  };
  s.ProposedActions = {
      proposal("p1", zh ? "每晚运行完整测试" : "Run the full test suite nightly",
               zh ? "上周有三次合并后测试失败。" : "Three merges broke the tests last week."),
      proposal("p2", zh ? "更新锁定文件" : "Update the lockfile", ""),
  };
}

// Four steps cover each status the plan uses: one completed, one in progress and two pending.
void Plan(ac::PaneState& s, bool zh) {
  s.Mode = "plan";
  s.PlanSteps = {{"s1", zh ? "阅读登录模块" : "Read the login module", "completed"},
                 {"s2", zh ? "拆分会话处理" : "Split the session handling", "in-progress"},
                 {"s3", zh ? "补充测试" : "Add tests for expired tokens", "pending"},
                 {"s4", zh ? "运行完整测试" : "Run the whole suite", "pending"}};
}

void External(ac::PaneState& s, bool zh) {
  s.ShowExternalSessions = true;
  // The third session leaves blank the field that the first two fill in, so the drawer shows a row
  // without that value.
  s.ExternalSessions = {{"e1", zh ? "修复不稳定的测试" : "Fix the flaky upload test", "claude", "", {}},
                        {"e2", zh ? "移植解析器" : "Port the parser to the new API", "codex", "", {}},
                        {"e3", zh ? "草稿" : "Scratch notes", "", "", {}}};
}

// The locale flag is ignored: the log lines are fixed English text, and one of them is an ERROR
// line.
void Log(ac::PaneState& s, bool) {
  s.ShowLogDrawer = true;
  const char* lines[] = {"12:00:01 intake: 1 file in context (src/auth/login.go)",
                         "12:00:01 route: main model, 4,210 prompt tokens",
                         "12:00:03 tool read_file src/auth/login.go ok 12 ms",
                         "12:00:04 tool grep \"Session\" ok 31 ms, 14 matches",
                         "12:00:06 tool write_file notes.txt awaiting approval",
                         "12:00:09 ERROR verify: go test ./auth/... exit status 1",
                         "12:00:10 self-heal round 1 of 2",
                         "12:00:14 tool write_file src/auth/login.go ok 8 ms"};
  for (const char* line : lines) s.ExecutionLogs.push_back(line);
}

void Speculative(ac::PaneState& s, bool) {
  // The first draft is a multi-line hunk with long lines, and the second has a very long path, so
  // that the drawer's truncation and wrapping both appear.
  s.SpeculativeDrafts = {
      {"src/auth/login.go",
       "@@ -40,6 +40,9 @@ func Login(w http.ResponseWriter, r *http.Request) {\n \ttoken := "
       "r.Header.Get(\"X-Token\")\n-"
       "\tif token == \"\" {\n+\tif strings.TrimSpace(token) == \"\" {\n+\t\tlog.Printf(\"login: empty token\")\n "
       "\t\thttp.Error(w, \"no token\", http.StatusUnauthorized)\n \t\treturn\n \t}\n+\t// checked above\n "
       "\tsession, err := store.Open(token)",
       4, 1, false},
      {"src/auth/session_store_with_a_long_descriptive_name_for_the_cache.go", "+package auth\n+\n+type cache struct{}",
       3, 0, false}};
}

void Combo(ac::PaneState& s, bool) {
  // Three model names and four hops, one per status, the last with empty model and purpose fields.
  s.ShowComboDrawer = true;
  s.ComboMainModel = "gpt-4.1";
  s.ComboLightModel = "gpt-4.1-mini";
  s.ComboPlanModel = "o3";
  s.ComboHops = {{"plan", "o3", "done", "outline"},
                 {"main", "gpt-4.1", "running", "edit"},
                 {"light", "gpt-4.1-mini", "pending", "summary"},
                 {"review", "", "off", ""}};
}

void Checkpoints(ac::PaneState& s, bool zh) {
  s.ShowCheckpointsDrawer = true;
  // A one-line turn summary above three checkpoints numbered 1 to 3.
  s.TurnSummaryText = zh ? "已验证 · 改动 2 个文件" : "verified · 2 files changed";
  s.ACPCheckpoints = {{"cp1", 1, zh ? "开始之前" : "before the refactor", {}},
                      {"cp2", 2, zh ? "拆分会话处理之后" : "after splitting the session handling", {}},
                      {"cp3", 3, zh ? "测试通过" : "tests green", {}}};
}

void Fleet(ac::PaneState& s, bool zh) {
  s.ShowFleetDrawer = true;
  s.FleetTargets = {"brisel-v1", "grok", "claude"};
  // The running worker fills every progress field: role, branch, phase, two active tools, token
  // counts, files changed and an output preview.
  ac::MultiACPWorkerItem running;
  running.ID = "grok-1";
  running.Role = zh ? "实现" : "maker";
  running.TargetName = "grok";
  running.Branch = "fleet/grok-1";
  running.Status = "running";
  running.Phase = "execute";
  running.ActiveTools = {"read_file", "grep"};
  running.PromptTokens = 1200;
  running.CompletionTokens = 340;
  running.FilesChanged = 3;
  running.OutputPreview = zh ? "正在修改 src/auth/login.go，并补充过期令牌的测试。"
                             : "Editing src/auth/login.go and adding a test for expired tokens.";
  // The failed worker sets only its ID, target name, status and error, so the row for a bare
  // failure appears too.
  ac::MultiACPWorkerItem failed;
  failed.ID = "claude-1";
  failed.TargetName = "claude";
  failed.Status = "failed";
  failed.Error = "claude: exit status 2: session/prompt: context window exceeded";
  s.FleetWorkers = {running, failed};
  // Names the running worker's ID as the steer target.
  s.fleetSteerTarget = "grok-1";
}

// Four drawers filled at once, to show them together in the widest Chinese shot.
void AllDrawers(ac::PaneState& s, bool zh) {
  Proposals(s, zh);
  Plan(s, zh);
  Fleet(s, zh);
  Checkpoints(s, zh);
}

}  // namespace

// A "--out-dir" flag takes the next argument, and a later flag overrides an earlier one. The loop
// stops one short of argc, so a trailing flag with no value is ignored.
int main(int argc, char** argv) {
  std::filesystem::path out_dir = "artifacts/chatpane";
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--out-dir") out_dir = argv[i + 1];
  // Creates the folder and any missing parents before any PNG is written into it.
  std::filesystem::create_directories(out_dir);

  kolu::e2e::ShotHostOptions options;
  options.title = "kolu chat pane";
  options.width = kMaxWidth;
  options.height = kHeight;
  options.icons = true;
  options.bake_budget = std::chrono::hours(1);
  auto host = kolu::e2e::ShotHost::New(options);
  // Exit status 2 marks a host that never started, as opposed to 1 for shots that failed.
  if (!host) {
    std::fprintf(stderr, "pane shots: %s\n", host.error().Message().c_str());
    return 2;
  }
  ac::RegisterTexts();

  int failures = 0;
  struct Shot {
    int width;
    bool dark;
    const char* locale;
  };
  // All four theme and locale combinations at 460 pixels, plus one dark English shot at the full
  // width.
  const Shot shots[] = {
      {460, true, "en"}, {460, false, "en"}, {460, true, "zh-Hans"}, {460, false, "zh-Hans"}, {kMaxWidth, true, "en"}};
  for (const Shot& shot : shots) {
    // The locale is global, so it is set again before each shot draws.
    kolu::i18n::SetLocale(shot.locale);
    // Any locale other than "en" gets the Chinese conversation text.
    const bool zh = std::string(shot.locale) != "en";
    ac::PaneState s;
    s.Dark = shot.dark;
    s.ColumnWidth = static_cast<float>(shot.width);
    Conversation(s, zh);
    // For example, a dark English shot at 460 pixels is saved as
    // chatpane-conversation-dark-en-460.png.
    const std::string name = std::string("chatpane-conversation-") + (shot.dark ? "dark-" : "light-") + shot.locale +
                             "-" + std::to_string(shot.width) + ".png";
    kolu::e2e::ShotView view;
    view.width = shot.width;
    view.height = kHeight;
    view.clear = {1, 0, 1, 1};  // magenta shows wherever the pane leaves a gap
    view.start = kit::Clock::now();
    auto shot_result = (*host)->Shoot(
        view, 8, [&](kit::Ui& ui) { ac::Pane(&ui, &s, nullptr); }, out_dir / name);
    // A failed shot is reported and counted while the loop carries on, so the remaining shots are
    // still saved.
    if (!shot_result) {
      std::fprintf(stderr, "pane shots: %s\n", shot_result.error().Message().c_str());
      ++failures;
    }
  }
  // One dark 460-pixel shot per locale of the single long paragraph.
  for (const char* locale : {"en", "zh-Hans"}) {
    kolu::i18n::SetLocale(locale);
    ac::PaneState s;
    s.Dark = true;
    s.ColumnWidth = 460;
    LongAnswer(s, std::string(locale) != "en");
    kolu::e2e::ShotView view;
    view.width = 460;
    view.height = kHeight;
    view.clear = {1, 0, 1, 1};
    view.start = kit::Clock::now();
    auto shot_result = (*host)->Shoot(
        view, 8, [&](kit::Ui& ui) { ac::Pane(&ui, &s, nullptr); },
        out_dir / (std::string("chatpane-long-answer-dark-") + locale + "-460.png"));
    if (!shot_result) {
      std::fprintf(stderr, "pane shots: %s\n", shot_result.error().Message().c_str());
      ++failures;
    }
  }
  // The top band and the changes drawer over the same conversation: chip, operator badge, find bar
  // on a match, and two changed files, one with a lint finding.
  for (const char* locale : {"en", "zh-Hans"}) {
    for (bool dark : {true, false}) {
      kolu::i18n::SetLocale(locale);
      const bool zh = std::string(locale) != "en";
      ac::PaneState s;
      s.Dark = dark;
      // Dark shots use the full 640-pixel width and light ones 460 pixels; the file name takes the
      // width from the view.
      s.ColumnWidth = dark ? 640 : 460;
      Conversation(s, zh);
      s.ActiveFileChip = "src/auth/login.go:42";
      s.OperatorSnapshotActive = true;
      s.ShowFindBar = true;
      s.FindQuery = zh ? "说明" : "NOTES";
      s.ShowStatechart = true;
      s.Statechart = {{"intake", "", "verified", true},
                      {"context", "", "verified", false},
                      {"execute", "", "active", false},
                      {"verify", "", "pending", false}};
      s.ShowChanges = true;
      // Two changed files: the second has a long name, a "warn" state and a lint finding to
      // display.
      s.PendingChanges = {{"notes.txt", 12, 3, "clean", ""},
                          {"src/auth/login_handler_with_a_rather_long_name.go", 4, 9, "warn",
                           "login_handler.go:17: unused variable token"}};
      kolu::e2e::ShotView view;
      // The frame is exactly as wide as the pane's column.
      view.width = static_cast<int>(s.ColumnWidth);
      view.height = kHeight;
      view.clear = {1, 0, 1, 1};
      view.start = kit::Clock::now();
      auto shot_result = (*host)->Shoot(
          view, 8, [&](kit::Ui& ui) { ac::Pane(&ui, &s, nullptr); },
          out_dir / (std::string("chatpane-drawers-") + (dark ? "dark-" : "light-") + locale + "-" +
                     std::to_string(view.width) + ".png"));
      if (!shot_result) {
        std::fprintf(stderr, "pane shots: %s\n", shot_result.error().Message().c_str());
        ++failures;
      }
    }
  }
  // Each drawer with the state it shows, over a finished conversation; the plan's approve button
  // needs its hook, so every shot gets one.
  ac::Callbacks hooks;
  hooks.OnApprovePlan = [] {};
  struct DrawerShot {
    const char* name;
    int width;
    const char* locale;
    void (*fill)(ac::PaneState&, bool zh);
  };
  // Proposals appear at two widths under the names "inbox-compact" and "inbox-cards", and the
  // fleet drawer appears at both widths too. Each entry is shot in dark and in light.
  const DrawerShot drawer_shots[] = {
      {"inbox-compact", 460, "en", Proposals},
      {"inbox-cards", kMaxWidth, "en", Proposals},
      {"plan", 460, "en", Plan},
      {"external", 460, "en", External},
      {"log", 460, "en", Log},
      {"speculative", 460, "en", Speculative},
      {"combo", 460, "en", Combo},
      {"checkpoints", 460, "en", Checkpoints},
      {"fleet", 460, "en", Fleet},
      {"fleet", kMaxWidth, "en", Fleet},
      {"all", kMaxWidth, "zh-Hans", AllDrawers},
  };
  for (const DrawerShot& shot : drawer_shots) {
    for (bool dark : {true, false}) {
      kolu::i18n::SetLocale(shot.locale);
      const bool zh = std::string(shot.locale) != "en";
      ac::PaneState s;
      s.Dark = dark;
      s.ColumnWidth = static_cast<float>(shot.width);
      Conversation(s, zh);
      // These three steps turn the conversation into a finished turn: streaming stops, the last
      // message (the streaming answer Conversation put last) is dropped, and the changes list is
      // cleared.
      s.IsStreaming = false;
      s.Messages.pop_back();  // the streaming answer
      s.PendingChanges.clear();
      // The drawer's own state is layered on after that cleanup, so the cleanup cannot undo it.
      shot.fill(s, zh);
      kolu::e2e::ShotView view;
      view.width = shot.width;
      view.height = kHeight;
      view.clear = {1, 0, 1, 1};
      view.start = kit::Clock::now();
      auto shot_result = (*host)->Shoot(
          view, 8, [&](kit::Ui& ui) { ac::Pane(&ui, &s, &hooks); },
          out_dir / (std::string("chatpane-drawer-") + shot.name + "-" + (dark ? "dark-" : "light-") + shot.locale +
                     "-" + std::to_string(shot.width) + ".png"));
      if (!shot_result) {
        std::fprintf(stderr, "pane shots: %s\n", shot_result.error().Message().c_str());
        ++failures;
      }
    }
  }
  // Exit status 1 means at least one shot failed to save.
  return failures == 0 ? 0 : 1;
}
