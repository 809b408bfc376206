/*
 * Registers the Run & Debug sidebar's texts with the i18n table. It does this only once per
 * process, however often it is called. Each key carries its text in English, Simplified Chinese,
 * Traditional Chinese and Japanese, in that order.
 */
#include <mutex>

#include "i18n/i18n.h"
#include "ui/debug/view.h"

namespace kolu::ui::debug {

// RenderRunDebugSidebar calls this on every frame, so the function must stay cheap and idempotent
// after the first call.
void RegisterSidebarTexts() {
  // call_once makes every call after the first return at once. A concurrent first call also waits
  // until registration has finished, so no frame can look up a key before the table is filled.
  static std::once_flag once;
  std::call_once(once, [] {
    // These keys are the ones the sidebar looks up through i18n::T. Some entries share a text on
    // purpose: the title and the run button read alike, and the remove-breakpoint glyph is the
    // same in every language. The overwrite texts name the .kolu/launch.json file that a confirmed
    // Generate replaces.
    i18n::Register({
        {"runDebug.title", {"Run & Debug", "运行和调试", "執行與偵錯", "実行とデバッグ"}},
        {"runDebug.run", {"Run & Debug", "运行和调试", "執行與偵錯", "実行とデバッグ"}},
        {"runDebug.generate", {"Generate launch.json", "生成 launch.json", "產生 launch.json", "launch.json を生成"}},
        {"runDebug.editLaunch", {"Edit launch.json", "编辑 launch.json", "編輯 launch.json", "launch.json を編集"}},
        {"runDebug.debugURL", {"Debug URL", "调试 URL", "偵錯 URL", "デバッグ URL"}},
        {"runDebug.pause", {"Pause", "暂停", "暫停", "一時停止"}},
        {"runDebug.continue", {"Continue", "继续", "繼續", "続行"}},
        {"runDebug.stepOver", {"Step Over", "单步跳过", "不進入函式", "ステップオーバー"}},
        {"runDebug.stepInto", {"Step Into", "单步进入", "逐步執行", "ステップイン"}},
        {"runDebug.stepOut", {"Step Out", "单步跳出", "跳離函式", "ステップアウト"}},
        {"runDebug.restart", {"Restart", "重新启动", "重新啟動", "再起動"}},
        {"runDebug.stop", {"Stop", "停止", "停止", "停止"}},
        {"runDebug.sendSnapshotToChat",
         {"Send Snapshot to Agent Chat", "发送快照到智能体对话", "傳送快照到代理程式對話",
          "スナップショットをエージェント チャットに送信"}},
        {"runDebug.callStack", {"Call Stack", "调用堆栈", "呼叫堆疊", "コール スタック"}},
        {"runDebug.variables", {"Variables", "变量", "變數", "変数"}},
        {"runDebug.watch", {"Watch", "监视", "監看", "ウォッチ"}},
        {"runDebug.breakpoints", {"Breakpoints", "断点", "中斷點", "ブレークポイント"}},
        {"runDebug.console", {"Debug Console", "调试控制台", "偵錯主控台", "デバッグ コンソール"}},
        {"runDebug.empty", {"None", "无", "無", "なし"}},
        {"runDebug.watchPh", {"Evaluate expression...", "计算表达式...", "評估運算式...", "式を評価..."}},
        {"runDebug.addWatch", {"Add Watch", "添加监视", "新增監看", "ウォッチを追加"}},
        {"runDebug.removeWatch", {"Remove", "移除", "移除", "削除"}},
        {"runDebug.removeBp", {"×", "×", "×", "×"}},
        {"runDebug.replPh",
         {"Evaluate in Debug Console...", "在调试控制台中求值...", "在偵錯主控台中評估...",
          "デバッグ コンソールで評価..."}},
        {"runDebug.replEval", {"Eval", "求值", "評估", "評価"}},
        {"runDebug.clearConsole", {"Clear Console", "清除控制台", "清除主控台", "コンソールをクリア"}},
        {"runDebug.copyOutput", {"Copy Output", "复制输出", "複製輸出", "出力をコピー"}},
        {"runDebug.overwriteLaunch",
         {"Overwrite launch.json", "覆盖 launch.json", "覆寫 launch.json", "launch.json を上書き"}},
        {"runDebug.overwriteBody",
         {"Replace the existing .kolu/launch.json?", "替换现有的 .kolu/launch.json？", "取代現有的 .kolu/launch.json？",
          "既存の .kolu/launch.json を置き換えますか?"}},
    });
  });
}

}  // namespace kolu::ui::debug
