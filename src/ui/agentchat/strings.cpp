// The chat pane's own texts. They are registered over the shared catalogue,
// so a key that also exists there ("chat.placeholder", "chat.context.cached")
// reads as written here. Languages without a text fall back to English.
#include <mutex>

#include "i18n/i18n.h"
#include "ui/agentchat/state.h"

namespace kolu::ui::agentchat {
namespace {

// Each entry maps a key to four texts, in the order English, Simplified Chinese, Traditional
// Chinese and Japanese. Brand words, "BYOK" in Japanese and "chat.acp" read the same in every
// column. "kolu.repair" maps to its own key in all four languages, so it is language-neutral, as
// the pane tests expect.
i18n::Entries PaneTexts() {
  // A new list is built on each call; RegisterTexts calls this only once. Entries marked %s are
  // format strings whose slots the caller fills. "chat.pluginTab.failedMessage" has two slots, a
  // name and then the error, while the other plug-in messages have one. The "chat.stage.*" keys
  // hold the stage titles, for example "接收" for intake under zh-Hans.
  return {
      // header, tabs and switcher
      {"chat.switcher", {"Conversations", "对话列表", "對話列表", "会話一覧"}},
      {"chat.wide", {"Wide preset", "宽屏预设", "寬螢幕預設", "ワイド表示"}},
      {"chat.log", {"Log", "日志", "記錄", "ログ"}},
      {"chat.plugins", {"Plugins & Fleet", "插件与编队", "外掛與編隊", "プラグインとフリート"}},
      {"chat.more", {"More", "更多", "更多", "その他"}},
      {"chat.unpin", {"Unpin", "取消固定", "取消釘選", "ピン留めを外す"}},
      {"chat.published", {"Published", "发布", "發布", "公開"}},
      {"chat.inputTime", {"Input", "输入", "輸入", "入力"}},
      {"chat.save", {"Save", "保存", "儲存", "保存"}},
      {"chat.tabActions", {"Tab actions", "标签操作", "分頁操作", "タブの操作"}},
      {"chat.closeTab", {"Close tab", "关闭标签", "關閉分頁", "タブを閉じる"}},
      {"chat.closeColumn", {"Close column", "关闭侧栏", "關閉側欄", "列を閉じる"}},
      {"chat.newChat", {"New Chat", "新对话", "新對話", "新しいチャット"}},
      {"tab.status.idle", {"Idle", "空闲", "閒置", "待機中"}},
      {"tab.status.running", {"Running", "运行中", "執行中", "実行中"}},
      {"tab.status.queued", {"Queued", "排队中", "排隊中", "待機列"}},
      {"tab.status.complete", {"Complete", "已完成", "已完成", "完了"}},
      {"tab.status.failed", {"Failed", "失败", "失敗", "失敗"}},
      {"tab.status.interrupted", {"Interrupted", "已中断", "已中斷", "中断"}},
      // timeline, answers and tool cards
      {"chat.empty", {"No messages", "暂无消息", "尚無訊息", "メッセージはありません"}},
      {"chat.brand", {"kolu Agent", "kolu Agent", "kolu Agent", "kolu Agent"}},
      {"chat.rulesEnabled", {"Rules enabled", "规则已启用", "規則已啟用", "ルール有効"}},
      {"chat.operator", {"Operator View", "操作员视图", "操作員檢視", "オペレーター表示"}},
      {"chat.confirm", {"Allow", "允许", "允許", "許可"}},
      {"chat.deny", {"Deny", "拒绝", "拒絕", "拒否"}},
      {"chat.reject", {"Reject", "驳回", "駁回", "却下"}},
      {"chat.regenerate", {"Regenerate", "重新生成", "重新產生", "再生成"}},
      {"chat.rewind", {"Rewind", "回退", "倒回", "巻き戻す"}},
      {"chat.copied", {"Copied", "已复制", "已複製", "コピーしました"}},
      {"chat.edit", {"Edit", "编辑", "編輯", "編集"}},
      {"chat.resend", {"Resend", "重新发送", "重新傳送", "再送信"}},
      {"chat.thinking", {"Thinking…", "思考中…", "思考中…", "考え中…"}},
      {"chat.toolSpine", {"Tools", "工具", "工具", "ツール"}},
      {"chat.allowToolSession", {"Allow Tool (Session)", "本会话允许此工具", "本工作階段允許此工具", "このツールを許可（セッション）"}},
      {"chat.allowPrefixSession", {"Allow Prefix (Session)", "本会话允许此前缀", "本工作階段允許此前綴", "この接頭辞を許可（セッション）"}},
      {"chat.questionTitle", {"Agent asks", "智能体提问", "智慧體提問", "エージェントからの質問"}},
      {"chat.reply", {"Reply", "回复", "回覆", "返信"}},
      {"chat.replyPlaceholder", {"Type a custom reply…", "输入自定义回复…", "輸入自訂回覆…", "返信を入力…"}},
      {"tool.status.running", {"Running", "运行中", "執行中", "実行中"}},
      {"tool.status.done", {"Done", "完成", "完成", "完了"}},
      {"tool.status.failed", {"Failed", "失败", "失敗", "失敗"}},
      {"tool.status.awaiting", {"Awaiting", "等待中", "等待中", "承認待ち"}},
      {"chat.liveness.active", {"Active", "运行中", "運作中", "実行中"}},
      {"chat.liveness.stalled", {"Stalled", "停滞", "停滯", "停滞"}},
      {"chat.liveness.waitingPerm", {"Waiting for permission", "等待授权", "等待授權", "許可を待っています"}},
      {"kolu.repair", {"kolu.repair", "kolu.repair", "kolu.repair", "kolu.repair"}},
      // account and quota cards
      {"chat.guest.ready", {"Brisel official guest quota is on. Type to chat for free.", "已启用 Brisel 官方访客额度，直接输入即可免费对话。", "已啟用 Brisel 官方訪客額度，直接輸入即可免費對話。", "Brisel 公式のゲスト枠が有効です。入力するだけで無料で話せます。"}},
      {"chat.guest.signIn", {"Sign in to Brisel for 2,000 free points", "登录 Brisel 领取 2,000 免费积分", "登入 Brisel 領取 2,000 免費點數", "Brisel にサインインして 2,000 ポイントを無料で受け取る"}},
      {"chat.quota.signIn", {"Sign in / upgrade Brisel", "登录 / 升级 Brisel", "登入 / 升級 Brisel", "Brisel にサインイン / アップグレード"}},
      {"chat.quota.guest", {"Use official guest quota", "使用官方访客额度", "使用官方訪客額度", "公式のゲスト枠を使う"}},
      {"chat.quota.configure", {"Configure API key", "配置 API 密钥", "設定 API 金鑰", "API キーを設定"}},
      {"chat.quota.dismiss", {"Dismiss", "关闭", "關閉", "閉じる"}},
      // confirmation dialogs
      {"chat.confirm.dropTitle", {"Drop all changes?", "丢弃全部更改？", "捨棄全部變更？", "すべての変更を破棄しますか？"}},
      {"chat.confirm.dropBody", {"Unkept edits from this turn will be discarded.", "本轮未保留的编辑将被丢弃。", "本輪未保留的編輯將被捨棄。", "このターンで保持していない編集は破棄されます。"}},
      {"chat.confirm.deleteTitle", {"Delete this conversation?", "删除此对话？", "刪除此對話？", "この会話を削除しますか？"}},
      {"chat.confirm.deleteBody", {"This conversation tab and its transcript will be removed.", "此对话标签及其记录将被移除。", "此對話分頁及其記錄將被移除。", "この会話タブとその記録は削除されます。"}},
      {"chat.confirm.rewindTitle", {"Rewind to here?", "回退到此处？", "倒回到此處？", "ここまで巻き戻しますか？"}},
      {"chat.confirm.rewindBody", {"Later messages in this conversation will be removed.", "此对话中之后的消息将被移除。", "此對話中之後的訊息將被移除。", "この会話のこれ以降のメッセージは削除されます。"}},
      // composer and dock
      {"chat.placeholder", {"Plan, build, or ask directly…", "规划、构建，或直接提问…", "規劃、建置，或直接提問…", "計画、構築、または直接質問…"}},
      {"chat.hint.context", {"Context", "上下文", "上下文", "コンテキスト"}},
      {"chat.hint.commands", {"Commands", "命令", "命令", "コマンド"}},
      {"chat.hint.newline", {"New line", "换行", "換行", "改行"}},
      {"chat.manageModels", {"Manage models…", "管理模型…", "管理模型…", "モデルを管理…"}},
      {"chat.accountUsage", {"Usage & Brisel account…", "用量与 Brisel 账户…", "用量與 Brisel 帳戶…", "使用量と Brisel アカウント…"}},
      {"chat.queued", {"Queued", "已排队", "已排隊", "待機中"}},
      {"chat.model", {"Model", "模型", "模型", "モデル"}},
      {"chat.mention", {"Mention file", "提及文件", "提及檔案", "ファイルを参照"}},
      {"chat.attach", {"Attach", "附件", "附件", "添付"}},
      {"chat.settings", {"Composer settings", "输入框设置", "輸入框設定", "入力欄の設定"}},
      {"chat.official", {"Official", "官方", "官方", "公式"}},
      {"chat.byok", {"BYOK", "自带密钥", "自帶金鑰", "BYOK"}},
      {"chat.acp", {"ACP", "ACP", "ACP", "ACP"}},
      {"chat.remove", {"Remove", "移除", "移除", "削除"}},
      {"chat.enqueue", {"Enqueue", "加入队列", "加入佇列", "キューに追加"}},
      {"chat.context.cached", {"cached", "已缓存", "已快取", "キャッシュ"}},
      {"chat.activeFileExcluded", {"Excluded", "已排除", "已排除", "除外"}},
      {"chat.voice", {"Voice input", "语音输入", "語音輸入", "音声入力"}},
      {"chat.voice.dictate", {"Dictate to composer", "听写到输入框", "聽寫到輸入框", "入力欄に音声入力"}},
      {"chat.voice.dictateSend", {"Dictate and send", "听写并发送", "聽寫並傳送", "音声入力して送信"}},
      {"chat.voice.speakLast", {"Speak last reply", "朗读最后回复", "朗讀最後回覆", "最後の返信を読み上げ"}},
      {"chat.voice.stopSpeaking", {"Stop speaking", "停止朗读", "停止朗讀", "読み上げを停止"}},
      // drawers and panels
      {"chat.externalEmpty", {"No external sessions", "没有外部会话", "沒有外部工作階段", "外部セッションはありません"}},
      {"chat.lint.error", {"Lint error", "Lint 错误", "Lint 錯誤", "Lint エラー"}},
      {"chat.lint.warn", {"Lint warning", "Lint 警告", "Lint 警告", "Lint 警告"}},
      {"chat.lint.clean", {"Lint clean", "Lint 通过", "Lint 通過", "Lint 問題なし"}},
      {"chat.lint.missing", {"Linter not installed", "未安装 Linter", "未安裝 Linter", "Linter 未インストール"}},
      {"chat.plan", {"Plan", "计划", "計畫", "計画"}},
      {"chat.changes.empty", {"No file changes", "没有文件更改", "沒有檔案變更", "ファイルの変更はありません"}},
      {"chat.log.empty", {"No log lines", "没有日志", "沒有記錄", "ログはありません"}},
      {"chat.stage.intake", {"Intake", "接收", "接收", "受付"}},
      {"chat.stage.context", {"Context", "上下文", "上下文", "コンテキスト"}},
      {"chat.stage.plan", {"Plan", "规划", "規劃", "計画"}},
      {"chat.stage.execute", {"Execute", "执行", "執行", "実行"}},
      {"chat.stage.verify", {"Verify", "验证", "驗證", "検証"}},
      {"chat.stage.review", {"Review", "审查", "審查", "レビュー"}},
      {"chat.combo", {"Combo", "组合", "組合", "コンボ"}},
      {"chat.combo.main", {"Main", "主模型", "主模型", "メイン"}},
      {"chat.combo.light", {"Light", "轻量", "輕量", "ライト"}},
      {"chat.combo.plan", {"Plan", "规划", "規劃", "計画"}},
      {"chat.combo.review", {"Review", "审查", "審查", "レビュー"}},
      {"chat.combo.apply", {"Apply Combo", "应用组合", "套用組合", "コンボを適用"}},
      {"chat.acp2.checkpoints", {"Checkpoints", "检查点", "檢查點", "チェックポイント"}},
      {"chat.acp2.rewind", {"Rollback", "回滚", "復原", "ロールバック"}},
      {"chat.acp2.steer", {"Steer", "引导", "引導", "方向修正"}},
      {"chat.acp2.steerPh", {"Guide active turn (session/steer)…", "引导当前轮次（session/steer）…", "引導目前輪次（session/steer）…", "実行中のターンを誘導（session/steer）…"}},
      {"chat.speculative", {"Speculative Diff Preview", "预测差异预览", "預測差異預覽", "投機的差分プレビュー"}},
      // plug-in tabs
      {"chat.pluginTab.brisel", {"Brisel", "Brisel", "Brisel", "Brisel"}},
      {"chat.pluginTab.codex", {"Codex", "Codex", "Codex", "Codex"}},
      {"chat.pluginTab.openBrisel", {"+ Brisel", "+ Brisel", "+ Brisel", "+ Brisel"}},
      {"chat.pluginTab.openCodex", {"+ Codex", "+ Codex", "+ Codex", "+ Codex"}},
      {"chat.pluginTab.launcher", {"Open Brisel / Codex Plugin Tab", "打开 Brisel / Codex 插件标签", "開啟 Brisel / Codex 外掛分頁", "Brisel / Codex プラグインタブを開く"}},
      {"chat.pluginTab.close", {"Close plugin tab", "关闭插件标签", "關閉外掛分頁", "プラグインタブを閉じる"}},
      {"chat.pluginTab.closeView", {"Close", "关闭", "關閉", "閉じる"}},
      {"chat.pluginTab.newSession", {"New Session", "新会话", "新工作階段", "新しいセッション"}},
      {"chat.pluginTab.reload", {"Reload", "重新加载", "重新載入", "再読み込み"}},
      {"chat.pluginTab.popOut", {"Pop out to Editor", "弹出到编辑器", "彈出到編輯器", "エディターに切り出す"}},
      {"chat.pluginTab.backNative", {"Back to Native Chat", "返回内置对话", "返回內建對話", "ネイティブチャットに戻る"}},
      {"chat.pluginTab.useNative", {"Use Native Agent Chat", "使用内置智能体对话", "使用內建智慧體對話", "ネイティブのエージェントチャットを使う"}},
      {"chat.pluginTab.openTerminal", {"Open CLI in Terminal", "在终端中打开 CLI", "在終端機中開啟 CLI", "ターミナルで CLI を開く"}},
      {"chat.pluginTab.installOrEnable", {"Install/Enable Extension", "安装/启用扩展", "安裝/啟用擴充功能", "拡張機能をインストール/有効化"}},
      {"chat.pluginTab.retry", {"Retry", "重试", "重試", "再試行"}},
      {"chat.pluginTab.start", {"Start %s", "启动 %s", "啟動 %s", "%s を開始"}},
      {"chat.pluginTab.status.ready", {"Ready", "就绪", "就緒", "準備完了"}},
      {"chat.pluginTab.status.activating", {"Starting…", "启动中…", "啟動中…", "起動中…"}},
      {"chat.pluginTab.status.notInstalled", {"Not Installed", "未安装", "未安裝", "未インストール"}},
      {"chat.pluginTab.status.disabled", {"Disabled", "已停用", "已停用", "無効"}},
      {"chat.pluginTab.status.failed", {"Failed", "失败", "失敗", "失敗"}},
      {"chat.pluginTab.status.idle", {"Idle", "空闲", "閒置", "待機中"}},
      {"chat.pluginTab.readyPlaceholder", {"%s is ready in this tab.", "%s 已在此标签中就绪。", "%s 已在此分頁中就緒。", "%s はこのタブで使えます。"}},
      {"chat.pluginTab.activatingMessage", {"Starting %s…", "正在启动 %s…", "正在啟動 %s…", "%s を起動しています…"}},
      {"chat.pluginTab.notInstalledMessage", {"Install %s to use it here, or keep working in native Agent Chat.", "安装 %s 后即可在此使用，或继续使用内置智能体对话。", "安裝 %s 後即可在此使用，或繼續使用內建智慧體對話。", "%s をインストールするとここで使えます。ネイティブのエージェントチャットも引き続き使えます。"}},
      {"chat.pluginTab.disabledMessage", {"%s is disabled. Enable it to use this tab.", "%s 已停用。启用后才能使用此标签。", "%s 已停用。啟用後才能使用此分頁。", "%s は無効です。このタブを使うには有効にしてください。"}},
      {"chat.pluginTab.failedMessage", {"%s could not start: %s", "%s 无法启动：%s", "%s 無法啟動：%s", "%s を起動できませんでした: %s"}},
      {"chat.pluginTab.idleMessage", {"%s is ready. Start a session here or switch to native Agent Chat.", "%s 已就绪。可在此开始会话，或切换到内置智能体对话。", "%s 已就緒。可在此開始工作階段，或切換到內建智慧體對話。", "%s の準備ができました。ここでセッションを始めるか、ネイティブのエージェントチャットに切り替えてください。"}},
      // fleet drawer
      {"chat.fleet", {"Fleet", "编队", "編隊", "フリート"}},
      {"chat.fleet.title", {"Multi-ACP Parallel Fleet (Brisel · Grok)", "多 ACP 并行编队（Brisel · Grok）", "多 ACP 平行編隊（Brisel · Grok）", "マルチ ACP 並列フリート（Brisel · Grok）"}},
      {"chat.fleet.promptPh", {"Dispatch task to parallel Brisel & Grok ACP workers…", "将任务派发给并行的 Brisel 与 Grok ACP 工作者…", "將任務派發給平行的 Brisel 與 Grok ACP 工作者…", "並列の Brisel と Grok の ACP ワーカーにタスクを送る…"}},
      {"chat.fleet.launch", {"Run Fleet", "运行编队", "執行編隊", "フリートを実行"}},
      {"chat.fleet.stopAll", {"Stop All", "全部停止", "全部停止", "すべて停止"}},
      {"chat.fleet.refresh", {"Refresh", "刷新", "重新整理", "更新"}},
      {"chat.fleet.noTargets", {"No ACP CLI found on PATH (brisel-v1 / grok / claude)", "PATH 中未找到 ACP CLI（brisel-v1 / grok / claude）", "PATH 中找不到 ACP CLI（brisel-v1 / grok / claude）", "PATH に ACP CLI が見つかりません（brisel-v1 / grok / claude）"}},
      {"chat.fleet.empty", {"No active fleet runs yet.", "暂无运行中的编队。", "尚無執行中的編隊。", "実行中のフリートはまだありません。"}},
      {"chat.fleet.stop", {"Stop", "停止", "停止", "停止"}},
      {"chat.fleet.steer", {"Steer", "引导", "引導", "方向修正"}},
      {"chat.fleet.steerPh", {"Send mid-turn guidance to this worker…", "向此工作者发送轮次中的引导…", "向此工作者傳送輪次中的引導…", "このワーカーにターン中の指示を送る…"}},
      {"chat.fleet.targets", {"Detected CLIs", "已检测到的 CLI", "已偵測到的 CLI", "検出した CLI"}},
      {"chat.fleet.status.pending", {"Pending", "等待中", "等待中", "保留中"}},
      {"chat.fleet.status.running", {"Running", "运行中", "執行中", "実行中"}},
      {"chat.fleet.status.completed", {"Done", "完成", "完成", "完了"}},
      {"chat.fleet.status.failed", {"Failed", "失败", "失敗", "失敗"}},
      {"chat.fleet.status.cancelled", {"Cancelled", "已取消", "已取消", "キャンセル済み"}},
  };
}

// This key is registered as a separate batch after the pane texts.
i18n::Entries FindTexts() {
  return {{"chat.find.noResults", {"No results", "无结果", "無結果", "結果なし"}}};
}

}  // namespace

// Safe to call repeatedly; every test's SetUp does. std::call_once runs the lambda a single time
// per process, and concurrent callers wait until that run finishes.
void RegisterTexts() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The pane texts are registered first and the find text second, each through its own Register
    // call.
    i18n::Register(PaneTexts());
    i18n::Register(FindTexts());
  });
}

}  // namespace kolu::ui::agentchat
