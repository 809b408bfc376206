/*
 * Registers the run-and-debug feature's localized texts with the i18n table, keyed by dotted
 * names, each with four translations in the same column order as every other entry. RegisterTexts
 * may be called any number of times from any thread; the table is filled once.
 */
#include <mutex>

#include "debug/manager.h"
#include "i18n/i18n.h"

namespace kolu::debug {

// Callers can invoke this before any lookup without tracking whether it has already run, since
// repeated calls do nothing.
void RegisterTexts() {
  // The flag is a function-local static, so every call in the process shares it and it is
  // initialized once on first use.
  static std::once_flag once;
  // call_once runs the lambda exactly once even when several threads race; if Register throws, the
  // flag stays unset and a later call tries again.
  std::call_once(once, [] {
    // Every translation keeps the placeholders of the English text, %s for a name and %d for a
    // number, so one argument list fits each language; reason keys use underscores where the label
    // has a space.
    i18n::Register({
        {"runDebug.status.running", {"running", "运行中", "執行中", "実行中"}},
        {"runDebug.status.stopped", {"stopped", "已停止", "已停止", "停止"}},
        {"runDebug.status.launching", {"launching %s", "正在启动 %s", "正在啟動 %s", "%s を起動中"}},
        {"runDebug.status.stepOver", {"step-over", "单步跳过", "不進入函式", "ステップオーバー"}},
        {"runDebug.status.stepInto", {"step-into", "单步进入", "逐步執行", "ステップイン"}},
        {"runDebug.status.stepOut", {"step-out", "单步跳出", "跳離函式", "ステップアウト"}},
        {"runDebug.status.restart", {"restart", "重新启动", "重新啟動", "再起動"}},
        {"runDebug.noConfig", {"(no launch config)", "（无启动配置）", "（無啟動設定）", "（起動構成なし）"}},
        {"runDebug.sessionName", {"Debug Session", "调试会话", "偵錯工作階段", "デバッグ セッション"}},
        {"runDebug.launchExists",
         {".kolu/launch.json already exists", ".kolu/launch.json 已存在", ".kolu/launch.json 已存在",
          ".kolu/launch.json は既に存在します"}},
        {"runDebug.wroteLaunch",
         {"wrote .kolu/launch.json", "已写入 .kolu/launch.json", "已寫入 .kolu/launch.json",
          ".kolu/launch.json を書き込みました"}},
        {"runDebug.line", {"line %d", "第 %d 行", "第 %d 行", "%d 行目"}},
        {"runDebug.toast.started", {"Started %s", "已启动 %s", "已啟動 %s", "%s を開始しました"}},
        {"runDebug.status.paused", {"paused", "已暂停", "已暫停", "一時停止中"}},
        {"runDebug.status.pausedWhy", {"paused: %s", "已暂停：%s", "已暫停：%s", "一時停止中: %s"}},
        {"runDebug.status.exited",
         {"exited with code %d", "已退出，退出码 %d", "已結束，結束代碼 %d", "終了コード %d で終了"}},
        {"runDebug.status.thread", {"thread changed", "线程已变更", "執行緒已變更", "スレッドが変わりました"}},
        {"runDebug.status.breakpoint",
         {"breakpoint changed", "断点已变更", "中斷點已變更", "ブレークポイントが変わりました"}},
        {"runDebug.reason.breakpoint", {"breakpoint", "断点", "中斷點", "ブレークポイント"}},
        {"runDebug.reason.step", {"step", "单步", "逐步", "ステップ"}},
        {"runDebug.reason.exception", {"exception", "异常", "例外狀況", "例外"}},
        {"runDebug.reason.pause", {"pause", "暂停", "暫停", "一時停止"}},
        {"runDebug.reason.entry", {"entry", "入口", "進入點", "エントリ"}},
        {"runDebug.reason.goto", {"goto", "跳转", "跳至", "ジャンプ"}},
        {"runDebug.reason.function_breakpoint",
         {"function breakpoint", "函数断点", "函式中斷點", "関数ブレークポイント"}},
        {"runDebug.reason.data_breakpoint", {"data breakpoint", "数据断点", "資料中斷點", "データ ブレークポイント"}},
        {"runDebug.reason.instruction_breakpoint",
         {"instruction breakpoint", "指令断点", "指令中斷點", "命令ブレークポイント"}},
        {"runDebug.untrusted",
         {"%s is not run: this workspace is not trusted, and its launch configurations run only once you trust it",
          "未运行 %s：此工作区不受信任，信任后才会运行其启动配置",
          "未執行 %s：此工作區不受信任，信任後才會執行其啟動設定",
          "%s は実行されません：このワークスペースは信頼されておらず、起動構成は信頼した後にのみ実行されます"}},
        {"runDebug.sendSnapshot", {"Send to agent", "发送给智能体", "傳送給代理程式", "エージェントに送信"}},
    });
  });
}

}  // namespace kolu::debug
