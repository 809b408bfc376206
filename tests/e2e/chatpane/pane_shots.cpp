// Draws the chat pane with a conversation in it (a prompt, a streaming answer with code, a tool
// call waiting for approval, an inline diff, a failed turn) in dark and light, English and
// Chinese, and an answer that is one endless paragraph, and saves each frame as a PNG for
// review. Exit status 0 when every shot was saved.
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

constexpr int kHeight = 900;
constexpr int kMaxWidth = 640;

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
  diff.Hunks = {{0,
                 "@@ -1,2 +1,3 @@",
                 {{" ", "# Notes"}, {"-", "old line"}, {"+", "hello from the agent"}, {"+", "usage: kolu"}}}};
  answer.Diffs = {diff};
  ac::MessageItem failed;
  failed.ID = "a2";
  failed.Role = "assistant";
  failed.Failed = true;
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
  s.PendingChanges.resize(3);
}

// A question answered by one paragraph somewhat longer than two of the pieces a long
// paragraph is drawn by, so the view at its end shows where one piece goes on in the next.
void LongAnswer(ac::PaneState& s, bool zh) {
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

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path out_dir = "artifacts/chatpane";
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--out-dir") out_dir = argv[i + 1];
  std::filesystem::create_directories(out_dir);

  kolu::e2e::ShotHostOptions options;
  options.title = "kolu chat pane";
  options.width = kMaxWidth;
  options.height = kHeight;
  options.icons = true;
  options.bake_budget = std::chrono::hours(1);
  auto host = kolu::e2e::ShotHost::New(options);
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
  const Shot shots[] = {
      {460, true, "en"}, {460, false, "en"}, {460, true, "zh-Hans"}, {460, false, "zh-Hans"}, {kMaxWidth, true, "en"}};
  for (const Shot& shot : shots) {
    kolu::i18n::SetLocale(shot.locale);
    const bool zh = std::string(shot.locale) != "en";
    ac::PaneState s;
    s.Dark = shot.dark;
    s.ColumnWidth = static_cast<float>(shot.width);
    Conversation(s, zh);
    const std::string name = std::string("chatpane-conversation-") + (shot.dark ? "dark-" : "light-") + shot.locale +
                             "-" + std::to_string(shot.width) + ".png";
    kolu::e2e::ShotView view;
    view.width = shot.width;
    view.height = kHeight;
    view.clear = {1, 0, 1, 1};  // magenta shows wherever the pane leaves a gap
    view.start = kit::Clock::now();
    auto shot_result = (*host)->Shoot(
        view, 8, [&](kit::Ui& ui) { ac::Pane(&ui, &s, nullptr); }, out_dir / name);
    if (!shot_result) {
      std::fprintf(stderr, "pane shots: %s\n", shot_result.error().Message().c_str());
      ++failures;
    }
  }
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
      s.PendingChanges = {{"notes.txt", 12, 3, "clean", ""},
                          {"src/auth/login_handler_with_a_rather_long_name.go", 4, 9, "warn",
                           "login_handler.go:17: unused variable token"}};
      kolu::e2e::ShotView view;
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
  return failures == 0 ? 0 : 1;
}
