#include <mutex>

#include "debug/manager.h"
#include "i18n/i18n.h"

namespace kolu::debug {

void RegisterTexts() {
  static std::once_flag once;
  std::call_once(once, [] {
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
        {"runDebug.sendSnapshot", {"Send to agent", "发送给智能体", "傳送給代理程式", "エージェントに送信"}},
    });
  });
}

}  // namespace kolu::debug
