// Slash commands of the chat: a prompt that begins with "/" is a command to the workbench rather
// than a message to the model. Runs them, fills the composer's "/" list, and writes local
// replies into a conversation. Commands whose operations the workbench does not have (clearing,
// forking, exporting and rewinding a conversation, the MCP list) are not offered.
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "agentchat/context/grounding.h"
#include "agentchat/context/rules.h"
#include "agentchat/providers/endpoints.h"
#include "agentchat/providers/wire.h"
#include "agentchat/store/store.h"
#include "agentchat/tools/runner.h"
#include "app/agent/agent_area.h"
#include "app/agent/mcp.h"
#include "base/text.h"
#include "i18n/i18n.h"
#include "perf/gosafe.h"
#include "ui/agentchat/state.h"
#include "workspace/manager.h"

namespace kolu::app {
namespace {

namespace ctx = agentchat::context;

// A /tool run gets a stop request through its token once this time has passed.
constexpr auto kToolDeadline = std::chrono::seconds(20);
// The one-shot /btw request is stopped after this long; its reply is capped at
// kSideQuestionMaxTokens tokens.
constexpr auto kSideQuestionDeadline = std::chrono::seconds(30);
constexpr int64_t kSideQuestionMaxTokens = 1024;
// Passed to the store's Compact as the count to keep when /compact drops earlier messages.
constexpr int kCompactKeep = 4;

// Built-ins that need an operation the workbench lacks.
const std::set<std::string, std::less<>>& UnofferedBuiltins() {
  // The set is empty, so the checks against it in HelpText, HandleSlashCommand and
  // RebuildSlashSuggestions filter out nothing.
  static const std::set<std::string, std::less<>> kNames = {};
  return kNames;
}

// Called from both WireComposer and RebuildSlashSuggestions, so the call_once keeps the catalogue
// from being registered twice.
void RegisterSlashTexts() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Each key maps to its text in English, Simplified Chinese, Traditional Chinese and Japanese,
    // in that order. Keys follow "slash.<name>.title" and "slash.<name>.detail" so
    // RebuildSlashSuggestions can build them from a command name.
    i18n::Entries e = {
        {"slash.status.title", {"Status", "状态", "狀態", "ステータス"}},
        {"slash.status.detail",
         {"Show workspace and agent status", "显示工作区和智能体状态", "顯示工作區和智慧體狀態",
          "ワークスペースとエージェントの状態を表示"}},
        {"slash.new.title", {"New Chat", "新对话", "新對話", "新しいチャット"}},
        {"slash.new.detail", {"Start a new conversation", "开始新对话", "開始新對話", "新しい会話を開始"}},
        {"slash.clear.title", {"Clear", "清空", "清除", "クリア"}},
        {"slash.clear.detail", {"Clear the current transcript", "清空当前记录", "清除目前記錄", "現在の履歴を消去"}},
        {"slash.agent.title", {"Agent", "智能体", "智慧體", "エージェント"}},
        {"slash.agent.detail",
         {"Switch to Agent mode", "切换到智能体模式", "切換到智慧體模式", "エージェントモードに切り替え"}},
        {"slash.ask.title", {"Ask", "提问", "提問", "質問"}},
        {"slash.ask.detail", {"Switch to Ask mode", "切换到提问模式", "切換到提問模式", "質問モードに切り替え"}},
        {"slash.plan.title", {"Plan", "规划", "規劃", "計画"}},
        {"slash.plan.detail", {"Switch to Plan mode", "切换到规划模式", "切換到規劃模式", "計画モードに切り替え"}},
        {"slash.debug.title", {"Debug", "调试", "偵錯", "デバッグ"}},
        {"slash.debug.detail",
         {"Switch to Debug mode", "切换到调试模式", "切換到偵錯模式", "デバッグモードに切り替え"}},
        {"slash.tool.title", {"Tool", "工具", "工具", "ツール"}},
        {"slash.tool.detail", {"Run a tool", "运行一个工具", "執行一個工具", "ツールを実行"}},
        {"slash.fix.title", {"Fix", "修复", "修復", "修正"}},
        {"slash.fix.detail",
         {"Fix active diagnostics or lint issues", "修复当前诊断或 lint 问题", "修復目前診斷或 lint 問題",
          "現在の診断や lint の問題を修正"}},
        {"slash.compact.title", {"Compact", "压缩", "壓縮", "圧縮"}},
        {"slash.compact.detail",
         {"Summarize earlier turns to free context window", "总结较早的轮次以释放上下文窗口",
          "總結較早的輪次以釋放上下文視窗", "以前のターンを要約してコンテキストを空ける"}},
        {"slash.rewind.title", {"Rewind", "回退", "回退", "巻き戻し"}},
        {"slash.rewind.detail",
         {"Rollback files and transcript to previous checkpoint", "将文件和记录回滚到上一个检查点",
          "將檔案和記錄回滾到上一個檢查點", "ファイルと履歴を前のチェックポイントに戻す"}},
        {"slash.review.title", {"Review", "审查", "審查", "レビュー"}},
        {"slash.review.detail",
         {"Review current git changes for bugs and regressions", "审查当前 git 更改中的缺陷和回归",
          "審查目前 git 變更中的缺陷和迴歸", "現在の git 変更のバグと退行をレビュー"}},
        {"slash.test.title", {"Test", "测试", "測試", "テスト"}},
        {"slash.test.detail",
         {"Run workspace verification tests", "运行工作区验证测试", "執行工作區驗證測試",
          "ワークスペースの検証テストを実行"}},
        {"slash.commit.title", {"Commit", "提交", "提交", "コミット"}},
        {"slash.commit.detail",
         {"Inspect changes and create a git commit", "检查更改并创建 git 提交", "檢查變更並建立 git 提交",
          "変更を確認して git コミットを作成"}},
        {"slash.btw.title", {"Side Question", "旁问", "旁問", "ちょっと質問"}},
        {"slash.btw.detail",
         {"Ask a side question without modifying conversation flow", "提一个不影响对话流程的旁问",
          "提一個不影響對話流程的旁問", "会話の流れを変えずに質問"}},
        {"slash.init.title", {"Init AGENTS.md", "初始化 AGENTS.md", "初始化 AGENTS.md", "AGENTS.md を初期化"}},
        {"slash.init.detail",
         {"Inspect workspace and generate/update AGENTS.md", "检查工作区并生成或更新 AGENTS.md",
          "檢查工作區並產生或更新 AGENTS.md", "ワークスペースを調べて AGENTS.md を作成・更新"}},
        {"slash.fork.title", {"Fork Chat", "分叉对话", "分叉對話", "チャットを分岐"}},
        {"slash.fork.detail",
         {"Fork the current conversation into a new tab", "将当前对话分叉到新标签页", "將目前對話分叉到新分頁",
          "現在の会話を新しいタブに分岐"}},
        {"slash.export.title", {"Export Markdown", "导出 Markdown", "匯出 Markdown", "Markdown に書き出し"}},
        {"slash.export.detail",
         {"Export the conversation transcript as Markdown", "将对话记录导出为 Markdown", "將對話記錄匯出為 Markdown",
          "会話の履歴を Markdown で書き出し"}},
        {"slash.model.title", {"Model", "模型", "模型", "モデル"}},
        {"slash.model.detail",
         {"Show or switch the active provider/model", "显示或切换当前提供商和模型", "顯示或切換目前供應商和模型",
          "現在のプロバイダーとモデルを表示・切り替え"}},
        {"slash.think.title", {"Deep Think", "深度思考", "深度思考", "じっくり思考"}},
        {"slash.think.detail",
         {"Toggle Deep Think reasoning mode", "切换深度思考推理模式", "切換深度思考推理模式",
          "じっくり思考モードを切り替え"}},
        {"slash.mcp.title", {"MCP Servers", "MCP 服务器", "MCP 伺服器", "MCP サーバー"}},
        {"slash.mcp.detail",
         {"List configured MCP servers and loaded tools", "列出已配置的 MCP 服务器和已加载的工具",
          "列出已設定的 MCP 伺服器和已載入的工具", "設定済みの MCP サーバーと読み込んだツールを一覧"}},
        {"slash.mcp.noHub",
         {"No MCP servers: the extension hub is not set up, so no server is bound to turns.",
          "没有 MCP 服务器：扩展中心尚未设置，因此没有服务器绑定到轮次。",
          "沒有 MCP 伺服器：擴充中心尚未設定，因此沒有伺服器繫結到回合。",
          "MCP サーバーはありません：拡張ハブが未設定のため、ターンに結び付くサーバーはありません。"}},
        {"slash.mcp.none",
         {"No MCP servers are configured.", "未配置 MCP 服务器。", "未設定 MCP 伺服器。",
          "MCP サーバーは設定されていません。"}},
        {"slash.mcp.on", {"enabled", "已启用", "已啟用", "有効"}},
        {"slash.mcp.off", {"disabled", "已停用", "已停用", "無効"}},
        {"slash.skills.title", {"Skills", "技能", "技能", "スキル"}},
        {"slash.skills.detail",
         {"List discovered workspace and user skills", "列出发现的工作区和用户技能", "列出發現的工作區和使用者技能",
          "見つかったワークスペースとユーザーのスキルを一覧"}},
        {"slash.steer.title", {"Steer", "引导", "引導", "方向修正"}},
        {"slash.steer.detail",
         {"Inject guidance into the currently running turn", "向正在运行的轮次注入引导", "向正在執行的輪次注入引導",
          "実行中のターンに指示を追加"}},
        {"slash.interrupt.title", {"Interrupt", "中断", "中斷", "中断"}},
        {"slash.interrupt.detail",
         {"Cancel current turn and immediately send a new prompt", "取消当前轮次并立即发送新提示",
          "取消目前輪次並立即傳送新提示", "現在のターンを取り消して新しいプロンプトを送信"}},
        {"slash.help.title", {"Help", "帮助", "說明", "ヘルプ"}},
        {"slash.help.detail",
         {"Show all slash commands and @ mentions", "显示所有斜杠命令和 @ 提及", "顯示所有斜線命令和 @ 提及",
          "すべてのスラッシュコマンドと @ メンションを表示"}},
        {"chat.fixPrefix",
         {"Fix the following findings:\n", "修复以下问题：\n", "修復以下問題：\n", "次の指摘を修正してください:\n"}},
    };
    i18n::Register(e);
  });
}

// The catalogue text of a key, or the fallback when the catalogue has none.
std::string TextOr(const std::string& key, const std::string& fallback) {
  std::string t = i18n::T(key);
  // A missing key may come back either empty or as the key itself; both count as missing. For
  // example, an unregistered "slash.foo.title" yields the fallback, the bare command name.
  return t.empty() || t == key ? fallback : t;
}

std::string HomeDir() {
  const char* h = std::getenv("HOME");
  // An unset HOME gives an empty user directory to DiscoverSkills.
  return h != nullptr ? std::string(h) : std::string();
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string Lower(std::string_view s) { return base::ToLowerASCII(s); }

// "1"/"on"/"true" on, "0"/"off"/"false" off, anything else flips.
bool ThinkValue(std::string_view arg, bool current) {
  const std::string v = Lower(Trimmed(arg));
  if (v == "1" || v == "on" || v == "true") return true;
  if (v == "0" || v == "off" || v == "false") return false;
  return !current;
}

// Builds a Markdown reference. It lists the built-ins with their untranslated descriptions, then a
// custom-command section only when the workspace has any, then the fixed list of @ mentions.
std::string HelpText(const std::vector<ctx::CustomCommand>& custom) {
  std::string out = "### Slash Commands\n";
  for (const auto& c : ctx::BuiltinSlashCommands()) {
    if (UnofferedBuiltins().contains(c.Name)) continue;
    out += "- `/" + c.Name + "` — " + c.Description + "\n";
  }
  if (!custom.empty()) {
    out += "\n### Custom Workspace Commands\n";
    for (const auto& c : custom) out += "- `/" + c.Name + "` — " + c.Description + "\n";
  }
  out += "\n### Context Mentions\n";
  out +=
      "`@file:path`, `@folder:dir`, `@git`, `@terminal`, `@problems`, `@browser`, `@workspace`, `@chats`, `@plugins`, "
      "`@apps`";
  return out;
}

}  // namespace

// Registers the texts before any lookup. It then installs the two callbacks the composer calls:
// handleSlash, to try a typed prompt as a command, and failAgentLocal, to record a local failure.
void AgentArea::WireComposer() {
  RegisterSlashTexts();
  handleSlash = [this](const std::string& text, const std::string& mode) { return HandleSlashCommand(text, mode); };
  failAgentLocal = [this](const std::string& tab, const std::string& prompt, const std::string& error) {
    RecordLocalFailure(tab, prompt, error);
  };
  WireAgentAttachments();
}

// Prefers the pane's active tab and falls back to ActiveAgentTab(). The result may be empty, and
// most replies then do nothing.
std::string AgentArea::SlashTab() const {
  if (agent_ui_ && !agent_ui_->ActiveTabID.empty()) return agent_ui_->ActiveTabID;
  return ActiveAgentTab();
}

// Writes a finished assistant message straight into the store, with no model turn. It then resyncs
// that tab, clears the streaming flag and redraws. The append's result is ignored, and without a
// store or a tab nothing happens.
void AgentArea::PostLocalAssistant(const std::string& tab, const std::string& text) {
  if (!core_.agent_store || tab.empty()) return;
  (void)core_.agent_store->AppendMessage(tab, "assistant", text, "complete");
  if (syncConversationUI) syncConversationUI(tab);
  if (agent_ui_) agent_ui_->IsStreaming = false;
  core_.ui.Invalidate();
}

// Opens a turn for the prompt and fails it at once, so the error shows as that prompt's outcome.
// If BeginTurn refuses, only the view is resynced, and the streaming flag and redraw are left as
// they are.
void AgentArea::RecordLocalFailure(const std::string& tab, const std::string& prompt, const std::string& error) {
  if (!core_.agent_store || tab.empty()) return;
  if (!core_.agent_store->BeginTurn(tab, prompt)) {
    if (syncConversationUI) syncConversationUI(tab);
    return;
  }
  (void)core_.agent_store->FailTurn(tab, error);
  if (syncConversationUI) syncConversationUI(tab);
  if (agent_ui_) agent_ui_->IsStreaming = false;
  core_.ui.Invalidate();
}

// The command's prompt is sent with the pane's Deep Think setting and no attachments. The composer
// is cleared first so the typed slash text does not stay behind.
void AgentArea::SendSlashPrompt(const std::string& prompt, const std::string& mode) {
  const bool deep = agent_ui_ && agent_ui_->DeepThink;
  if (agent_ui_) agent_ui_->ComposerText.clear();
  HandleAgentSend(prompt, mode, deep, {});
}

// A title line, then "workspace-title root · provider · model". Any part is blank when there is no
// selected workspace or no pane.
std::string AgentArea::AgentStatusText() {
  std::string where;
  if (auto ws = core_.workspaces.Selected()) where = ws->Title + " " + ws->RootPath;
  const std::string provider = agent_ui_ ? agent_ui_->ProviderName : "";
  const std::string model = agent_ui_ ? agent_ui_->ModelID : "";
  return i18n::T("slash.status.title") + "\n" + where + " · " + provider + " · " + model;
}

std::string AgentArea::MCPServersText() const {
  // The hub's list is what every turn binds; without a hub no server is bound.
  if (!mcpServerList) return i18n::T("slash.mcp.noHub");
  std::string out = "### " + i18n::T("slash.mcp.title") + "\n";
  const auto servers = mcpServerList();
  if (servers.empty()) return out + i18n::T("slash.mcp.none");
  for (const auto& s : servers) {
    // http and sse servers are shown by URL; other transports by the command that starts them.
    const std::string where = s.Transport == "http" || s.Transport == "sse" ? s.URL : s.Command;
    out +=
        "- `" + s.Name + "` (" + (s.Enabled ? i18n::T("slash.mcp.on") : i18n::T("slash.mcp.off")) + ") " + where + "\n";
  }
  return out;
}

// The mode is set on the pane. It is saved to the store only when there is a store and an active
// tab.
void AgentArea::SetSlashMode(const std::string& mode) {
  if (!agent_ui_) return;
  agent_ui_->Mode = mode;
  if (core_.agent_store && !agent_ui_->ActiveTabID.empty())
    (void)core_.agent_store->SetMode(agent_ui_->ActiveTabID, mode);
}

// Returns true when the text was consumed as a command and false when it should go to the model as
// typed. Names are tried in this order: the fixed built-ins, HandleExtendedSlash, the workspace's
// custom commands, then skills. An earlier match shadows a later one with the same name.
bool AgentArea::HandleSlashCommand(const std::string& text, const std::string& mode) {
  const ctx::ParsedSlash p = ctx::ParseSlash(text);
  // Text that does not parse as a slash command is left for the model.
  if (p.Name.empty()) return false;
  const std::string tab = SlashTab();
  const std::string& name = p.Name;
  if (name == "ask" || name == "plan" || name == "agent" || name == "debug") {
    SetSlashMode(name);
    return true;
  }
  if (name == "status") {
    PostLocalAssistant(tab, AgentStatusText());
    return true;
  }
  if (name == "new") {
    // The current tab's UI state is saved before the new tab takes focus. The fresh tab's state is
    // restored only if CreateAgentTab returned an ID.
    if (!tab.empty()) SaveTabUIState(tab);
    const std::string fresh = CreateAgentTab(mode);
    if (!fresh.empty()) RestoreTabUIState(fresh);
    return true;
  }
  if (name == "fix") {
    // The catalogue prefix ends in a newline, so the arguments follow on their own line as the
    // findings to fix.
    SendSlashPrompt(i18n::T("chat.fixPrefix") + p.Args, mode);
    return true;
  }
  if (name == "tool") {
    RunSlashTool(tab, p.Args);
    return true;
  }
  if (name == "clear") {
    ClearAgentTranscript();
    return true;
  }
  if (HandleExtendedSlash(name, p.Args, mode)) return true;
  // Custom commands are reloaded from the last root on every call. Each name is lowered before it
  // is compared with the parsed name.
  for (const auto& c : ctx::LoadCustomCommands(core_.roots.Last())) {
    if (Lower(c.Name) != name) continue;
    SendSlashPrompt(ctx::ExpandCustomCommand(c, p.Args), mode);
    return true;
  }
  // An empty prompt from SkillPrompt means no skill has that name.
  if (std::string prompt = SkillPrompt(name, p.Args); !prompt.empty()) {
    SendSlashPrompt(prompt, mode);
    return true;
  }
  // "diff" and "rollback" are consumed without action; the commands left out here reach the
  // model as typed, like any unknown name.
  return p.Builtin && !UnofferedBuiltins().contains(name);
}

// "/rewind [n]": back to the n-th user prompt from the end (the oldest when there are fewer).
void AgentArea::RewindToUserPrompt(const std::string& tab, const std::string& args) {
  if (!core_.agent_store || tab.empty()) return;
  auto conv = core_.agent_store->Get(tab);
  if (!conv || conv->Messages.empty()) {
    PostLocalAssistant(tab, "Nothing to rewind.");
    return;
  }
  // Any argument that is not a whole number of at least 1 counts as 1. So "abc", "2x", "0" and an
  // empty argument all rewind to the latest user prompt.
  int64_t count = 1;
  const std::string arg = base::TrimSpaceCopy(args);
  const char* end = arg.data() + arg.size();
  if (auto [ptr, ec] = std::from_chars(arg.data(), end, count); ec != std::errc{} || ptr != end || count < 1) count = 1;
  std::string target;
  int64_t seen = 0;
  // Walks from the newest message and keeps the latest user message seen until count of them are
  // found. For "/rewind 5" with only two user prompts, the loop runs out and target is the oldest
  // one.
  for (auto it = conv->Messages.rbegin(); it != conv->Messages.rend() && seen < count; ++it) {
    if (it->Role != "user") continue;
    target = it->ID;
    ++seen;
  }
  // As the button does, the command asks first.
  if (!target.empty()) AskRewind(target);
}

// Returns false only for names it does not know, so HandleSlashCommand goes on to custom commands
// and skills. The tab may be empty; several branches then consume the command without acting.
bool AgentArea::HandleExtendedSlash(const std::string& name, const std::string& args, const std::string& mode) {
  const std::string tab = SlashTab();
  if (name == "compact") {
    if (!core_.agent_store || tab.empty()) return true;
    // Compact yields either an error or the number of messages dropped.
    auto dropped = core_.agent_store->Compact(tab, "", kCompactKeep);
    if (!dropped) {
      PostLocalAssistant(tab, "Compact failed: " + dropped.error().Message());
    } else if (*dropped > 0) {
      // The view is resynced before the notice, so the dropped messages disappear before the
      // confirmation is appended.
      if (syncConversationUI) syncConversationUI(tab);
      PostLocalAssistant(tab, "Compacted " + std::to_string(*dropped) + " earlier message(s).");
    } else {
      PostLocalAssistant(tab, "Conversation is already compact.");
    }
    return true;
  }
  if (name == "fork") {
    if (!tab.empty()) ForkAgentTab(tab);
    return true;
  }
  if (name == "export") {
    if (!tab.empty()) ExportAgentMarkdown(tab);
    return true;
  }
  if (name == "rewind") {
    RewindToUserPrompt(tab, args);
    return true;
  }
  if (name == "mcp") {
    PostLocalAssistant(tab, MCPServersText());
    return true;
  }
  if (name == "review") {
    // The @git mention in the prompt pulls the current changes into the turn; any arguments are
    // added as the focus.
    std::string prompt =
        "Please review the current git changes (@git) for bugs, regressions, edge cases, and missing tests.";
    if (!args.empty()) prompt += "\nFocus: " + args;
    SendSlashPrompt(prompt, mode);
    return true;
  }
  if (name == "test") {
    std::string prompt;
    if (!args.empty()) {
      prompt = "Run tests (" + args + ") and report results.";
    } else {
      // With no arguments, the workspace's detected verify command is named. If none is found, the
      // prompt falls back to the generic test suite.
      std::string command = ctx::DetectVerifyCommand(core_.roots.Last());
      prompt =
          "Run " + (command.empty() ? std::string("the project's test suite") : command) + " and report the results.";
    }
    SendSlashPrompt(prompt, mode);
    return true;
  }
  if (name == "commit") {
    std::string prompt =
        "Inspect @git status and diffs, stage the relevant changes, and create a concise, well-scoped git commit.";
    if (!args.empty()) prompt += " Commit message hint: " + args;
    SendSlashPrompt(prompt, mode);
    return true;
  }
  if (name == "btw") {
    // An empty question only shows the usage line and never reaches a provider.
    if (args.empty())
      PostLocalAssistant(tab, "Usage: /btw <side question>");
    else
      RunSideQuestion(tab, args);
    return true;
  }
  if (name == "init") {
    std::string prompt =
        "Inspect this workspace (@workspace) and create or update AGENTS.md with accurate build, test, architecture, "
        "and contributor conventions.";
    if (!args.empty()) prompt += "\nAdditional guidance: " + args;
    // Sent in "agent" mode whatever the pane's mode is.
    SendSlashPrompt(prompt, "agent");
    return true;
  }
  if (name == "model") {
    RunModelCommand(tab, args);
    return true;
  }
  if (name == "think") {
    if (!agent_ui_) return true;
    // The new value is also written to the settings so it becomes the saved default. The Update
    // result is ignored.
    agent_ui_->DeepThink = ThinkValue(args, agent_ui_->DeepThink);
    (void)core_.settings.Update([on = agent_ui_->DeepThink](config::Settings& s) { s.Agent.DeepThinkEnabled = on; });
    PostLocalAssistant(tab, std::string("Deep Think is now ") + (agent_ui_->DeepThink ? "on" : "off") + ".");
    return true;
  }
  if (name == "skills") {
    std::string out = "### Available Skills\n";
    const auto skills = ctx::DiscoverSkills(core_.roots.Last(), HomeDir());
    for (const auto& s : skills)
      out += "- `/" + s.Name + "`: " + (Trimmed(s.Description).empty() ? s.Dir : s.Description) + "\n";
    if (skills.empty()) out += "No skills discovered.";
    // Trimming drops the final newline after the last skill.
    PostLocalAssistant(tab, Trimmed(out));
    return true;
  }
  if (name == "steer") {
    if (args.empty())
      PostLocalAssistant(tab, "Usage: /steer <guidance for running turn>");
    else
      SteerActiveTurn(tab, args);
    return true;
  }
  if (name == "interrupt") {
    // With no arguments the running turn is only cancelled; with text, InterruptAndSend is called
    // with that text as the new prompt.
    if (args.empty())
      CancelAgentTurn();
    else
      InterruptAndSend(args);
    return true;
  }
  if (name == "help") {
    PostLocalAssistant(tab, HelpText(ctx::LoadCustomCommands(core_.roots.Last())));
    return true;
  }
  return false;
}

// Skills are rediscovered from the last root and the home directory on each call, and matched
// without regard to case. An empty result means no match.
std::string AgentArea::SkillPrompt(const std::string& name, const std::string& args) {
  for (const auto& s : ctx::DiscoverSkills(core_.roots.Last(), HomeDir()))
    if (Lower(s.Name) == Lower(name)) return ctx::InvokePrompt(s, args);
  return {};
}

void AgentArea::RunModelCommand(const std::string& tab, const std::string& args) {
  if (!agent_ui_) return;
  ui::agentchat::PaneState& pane = *agent_ui_;
  if (args.empty()) {
    std::string out = "Active model: `" + pane.ModelID + "` (provider: `" + pane.ProviderName +
                      "`, window: " + std::to_string(agentchat::providers::ContextWindow(pane.ModelID) / 1000) + "k)\n";
    if (!pane.AvailableModels.empty()) {
      out += "\nAvailable:\n";
      for (const auto& m : pane.AvailableModels) out += "- `" + m.ModelID + "` (" + m.Provider + ")\n";
    }
    PostLocalAssistant(tab, Trimmed(out));
    return;
  }
  std::string model = args, provider = pane.ProviderName;
  // The argument is matched by model ID or label without regard to case, and the first match
  // supplies both model and provider. With no match, the argument is used as typed for the model
  // ID and the current provider is kept.
  for (const auto& m : pane.AvailableModels) {
    if (Lower(m.ModelID) == Lower(args) || Lower(m.Label) == Lower(args)) {
      model = m.ModelID;
      provider = m.Provider;
      break;
    }
  }
  pane.ModelID = model;
  pane.ProviderName = provider;
  (void)core_.settings.Update([&](config::Settings& s) {
    s.Agent.DefaultProvider = provider;
    s.Agent.DefaultModel = model;
  });
  PostLocalAssistant(tab, "Switched model to `" + model + "` (" + provider + ").");
}

void AgentArea::RunSlashTool(const std::string& tab, const std::string& args) {
  // The first whitespace-delimited word is the tool name, and the trimmed rest is its JSON
  // arguments. For the args "grep {"q":"x"}", tool is "grep" and json is {"q":"x"}. With nothing
  // after the name, "{}" is sent.
  std::string_view rest = base::TrimSpace(args);
  size_t space = rest.find_first_of(" \t\n");
  const std::string tool(rest.substr(0, space));
  std::string json = space == std::string_view::npos ? "" : Trimmed(rest.substr(space));
  if (json.empty()) json = "{}";
  // Also shows the usage when there is no tool runner to run the tool with.
  if (tool.empty() || !agent_runner_) {
    PostLocalAssistant(tab, "Usage: /tool <name> [json_args]");
    return;
  }
  PrepareAgentBridges();
  // The task works on its own copy of agent_runner_ taken here, rather than reading the member
  // later on another thread.
  auto runner = agent_runner_;
  // The tool runs off the UI thread. Its output is posted back to the UI thread, because
  // PostLocalAssistant touches the store and the pane.
  perf::GoSafe(core_.tasks, "agent.slash.tool", nullptr, [this, runner, tab, tool, json] {
    std::stop_source deadline;
    // The predicate is false, so the wait ends either after kToolDeadline or when the timer is
    // told to stop. Both ways request a stop on deadline, which only matters while ExecuteWithID
    // is still running. deadline is declared first, so it is destroyed after the jthread joins.
    std::jthread timer([&deadline](std::stop_token done) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, done, kToolDeadline, [] { return false; })) deadline.request_stop();
    });
    std::string out = runner->ExecuteWithID(deadline.get_token(), "", tool, json);
    // Wakes the timer so the jthread's join at scope end does not wait out the full deadline.
    timer.request_stop();
    core_.ui.Post([this, tab, out] { PostLocalAssistant(tab, "```json\n" + out + "\n```"); });
  });
}

// Sends a single two-message request outside the conversation, so the question and answer never
// enter the model's history; the answer is posted only as a local reply. When no provider
// resolves, the missing-key notice is shown with the "[btw]" prefix.
void AgentArea::RunSideQuestion(const std::string& tab, const std::string& question) {
  std::string why;
  auto provider = ResolveAgentProvider(&why);
  if (!provider) {
    PostLocalAssistant(tab, "[btw] " + i18n::T("chat.missingKey"));
    return;
  }
  agentchat::providers::ChatRequest req;
  // A blank pane model becomes "auto".
  req.Model = agent_ui_ && !Trimmed(agent_ui_->ModelID).empty() ? agent_ui_->ModelID : "auto";
  const std::string p = agent_ui_ ? Lower(agent_ui_->ProviderName) : "";
  // A blank provider counts as official, as do "official" and "brisel".
  req.Official = p.empty() || p == "official" || p == "brisel";
  req.MaxTokens = kSideQuestionMaxTokens;
  agentchat::providers::ChatMessage system, user;
  system.Role = "system";
  system.Content = "Answer this quick side question concisely.";
  user.Role = "user";
  user.Content = question;
  req.Messages = {std::move(system), std::move(user)};
  // Runs on the UI thread. The reply goes into the execution log only if that tab is still the
  // active one, and is posted to the tab in any case.
  auto finish = [this, tab](const std::string& reply) {
    if (agent_ui_ && agent_ui_->ActiveTabID == tab) agent_ui_->ExecutionLogs.push_back(reply);
    PostLocalAssistant(tab, reply);
  };
  // Mutable so req can be moved into Stream. Streamed deltas are joined into one answer under the
  // same deadline timer as /tool, and a failed stream yields the error message instead.
  auto ask = [provider, req]() mutable {
    std::stop_source deadline;
    std::jthread timer([&deadline](std::stop_token done) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, done, kSideQuestionDeadline, [] { return false; })) deadline.request_stop();
    });
    std::string answer;
    Status st = provider->Stream(deadline.get_token(), std::move(req),
                                 [&answer](agentchat::providers::StreamDelta d) { answer += d.Text; });
    timer.request_stop();
    return st ? "[btw] " + Trimmed(answer) : "[btw] " + st.error().Message();
  };
  // Headless runs block the caller and answer synchronously, with no background task or UI post.
  if (core_.headless) {
    finish(ask());
    return;
  }
  perf::GoSafe(core_.tasks, "agent.slash.btw", nullptr, [this, ask, finish]() mutable {
    std::string reply = ask();
    core_.ui.Post([finish, reply] { finish(reply); });
  });
}

// Rebuilds the "/" list. Built-ins come first with catalogue titles and details, then custom
// commands whose names are not taken yet. Skills are added later by a background task.
void AgentArea::RebuildSlashSuggestions() {
  if (!agent_ui_) return;
  RegisterSlashTexts();
  // The root the list is built for. A late skill result for any other root is dropped.
  slash_root_ = core_.roots.Last();
  std::vector<ui::agentchat::SlashOption> list;
  list.reserve(32);
  std::set<std::string, std::less<>> taken;
  for (const auto& c : ctx::BuiltinSlashCommands()) {
    if (UnofferedBuiltins().contains(c.Name)) continue;
    list.push_back({"/" + c.Name, TextOr("slash." + c.Name + ".title", c.Name),
                    TextOr("slash." + c.Name + ".detail", c.Description)});
    taken.insert(c.Name);
  }
  for (const auto& c : ctx::LoadCustomCommands(core_.roots.Last())) {
    // The first command with a given lowered name wins, so duplicates differing only in case are
    // skipped. A custom command with a built-in's name is skipped as well.
    if (!taken.insert(Lower(c.Name)).second) continue;
    list.push_back({"/" + c.Name, c.Name, c.Description});
  }
  agent_ui_->SlashSuggestions = std::move(list);
  // Skills are read off the UI thread and join the list when found.
  if (core_.headless) return;
  perf::GoSafe(core_.tasks, "agent.slash.skills", nullptr, [this, root = core_.roots.Last()] {
    auto skills = ctx::DiscoverSkills(root, HomeDir());
    // An empty discovery posts nothing, so the list built above stands.
    if (skills.empty()) return;
    core_.ui.Post([this, root, skills = std::move(skills)] {
      // Another workspace was selected meanwhile: its own list is being built.
      if (!agent_ui_ || root != slash_root_) return;
      std::set<std::string, std::less<>> names;
      // Names already listed, without the leading "/" and lowered, so a skill sharing a command's
      // name is not added twice.
      for (const auto& o : agent_ui_->SlashSuggestions) names.insert(Lower(o.Command.substr(1)));
      for (const auto& s : skills)
        if (names.insert(Lower(s.Name)).second)
          agent_ui_->SlashSuggestions.push_back({"/" + s.Name, s.Name, s.Description});
      // Redraws so the late entries appear in the open "/" list.
      core_.ui.Invalidate();
    });
  });
}

}  // namespace kolu::app
