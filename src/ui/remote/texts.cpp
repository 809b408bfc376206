/*
 * Registers the localized UI strings for the remote-hosts panel, the proxy traffic sidebar and the
 * QEMU VM section with the i18n table, at most once per process. Each entry maps a dotted key to
 * four translations in a fixed column order. Keys holding %s are filled by position through
 * i18n::Tf at draw time, so every translation of a key must keep the same number and order of
 * placeholders. The view entry points call RegisterTexts at the start of every render, so the
 * tables are registered lazily, before the first lookup.
 */
#include <mutex>

#include "i18n/i18n.h"
#include "ui/remote/view.h"

namespace kolu::ui::remote {

void RegisterTexts() {
  // A function-local static once_flag: RegisterTexts runs on every frame of each panel, and only
  // the first call builds and registers the tables; later calls return after a single flag check.
  static std::once_flag once;
  // std::call_once also serializes concurrent first calls. If the lambda throws, the flag stays
  // unset and the next call retries the whole registration.
  std::call_once(once, [] {
    // Host panel strings: quick connect, saved hosts, explorer tree, SSH config form, and the
    // host-key and password prompts. remote.hostkey.body takes two %s arguments, host then
    // fingerprint, matching the Tf call in the view. Several keys share a label such as Delete but
    // stay separate so each place can be translated on its own.
    i18n::Register({
        {"remote.quick.title", {"Quick SSH Connect", "快速 SSH 连接", "快速 SSH 連線", "クイック SSH 接続"}},
        {"remote.quick.placeholder", {"user@host:/path", "user@host:/path", "user@host:/path", "user@host:/path"}},
        {"remote.quick.password", {"Password", "密码", "密碼", "パスワード"}},
        {"remote.quick.usePassword", {"Password", "使用密码", "使用密碼", "パスワードを使う"}},
        {"remote.quick.test", {"Test Connection", "测试连接", "測試連線", "接続テスト"}},
        {"remote.quick.connect", {"Connect", "连接", "連線", "接続"}},
        {"remote.hosts.title", {"Saved Hosts", "已保存的主机", "已儲存的主機", "保存済みホスト"}},
        {"remote.hosts.empty",
         {"No saved hosts", "暂无已保存的主机", "尚無已儲存的主機", "保存済みホストはありません"}},
        {"remote.action.connect", {"Connect %s", "连接 %s", "連線 %s", "%s に接続"}},
        {"remote.action.more", {"More actions", "更多操作", "更多動作", "その他の操作"}},
        {"remote.action.terminal", {"Terminal %s", "终端 %s", "終端機 %s", "%s のターミナル"}},
        {"remote.action.browse", {"Files %s", "文件 %s", "檔案 %s", "%s のファイル"}},
        {"remote.tree.title", {"Remote Explorer", "远程资源管理器", "遠端檔案總管", "リモート エクスプローラー"}},
        {"remote.tree.filter", {"Filter files", "筛选文件", "篩選檔案", "ファイルを絞り込み"}},
        {"remote.tree.create", {"New File", "新建文件", "新增檔案", "新しいファイル"}},
        {"remote.tree.rename", {"Rename", "重命名", "重新命名", "名前の変更"}},
        {"remote.tree.empty",
         {"Connect to browse files", "连接后即可浏览文件", "連線後即可瀏覽檔案", "接続するとファイルを参照できます"}},
        {"remote.tree.name", {"Name", "名称", "名稱", "名前"}},
        {"remote.test.ok", {"%s · %s", "%s · %s", "%s · %s", "%s · %s"}},
        {"remote.test.fail", {"Connection failed: %s", "连接失败：%s", "連線失敗：%s", "接続に失敗しました: %s"}},
        {"remote.status.connected", {"Connected", "已连接", "已連線", "接続済み"}},
        {"remote.status.idle", {"Idle", "空闲", "閒置", "待機中"}},
        {"remote.status.failed", {"Failed", "失败", "失敗", "失敗"}},
        {"remote.status.connecting", {"Connecting", "正在连接", "正在連線", "接続中"}},
        {"remote.test.notConfigured",
         {"Connection test is not configured", "未配置连接测试", "未設定連線測試", "接続テストは設定されていません"}},
        {"remote.tree.delete", {"Delete", "删除", "刪除", "削除"}},
        {"remote.config.edit", {"Edit SSH Config", "编辑 SSH 配置", "編輯 SSH 設定", "SSH 設定を編集"}},
        {"remote.config.alias", {"Host alias", "主机别名", "主機別名", "ホストの別名"}},
        {"remote.config.host", {"Host name", "主机名", "主機名稱", "ホスト名"}},
        {"remote.config.user", {"User", "用户", "使用者", "ユーザー"}},
        {"remote.config.port", {"Port", "端口", "連接埠", "ポート"}},
        {"remote.config.save", {"Save Host", "保存主机", "儲存主機", "ホストを保存"}},
        {"remote.hostkey.title", {"Trust Host Key", "信任主机密钥", "信任主機金鑰", "ホスト鍵を信頼"}},
        {"remote.hostkey.body", {"Trust %s (%s)?", "信任 %s（%s）？", "信任 %s（%s）？", "%s (%s) を信頼しますか?"}},
        {"remote.hostkey.trust", {"Trust", "信任", "信任", "信頼"}},
        {"remote.password.title", {"SSH Password", "SSH 密码", "SSH 密碼", "SSH パスワード"}},
        {"remote.password.body",
         {"Enter the password for this host", "请输入此主机的密码", "請輸入此主機的密碼",
          "このホストのパスワードを入力してください"}},
        {"remote.password.confirm", {"Use Password", "使用密码", "使用密碼", "パスワードを使用"}},
        {"remote.password.blocked",
         {"Password attempt already used", "密码尝试次数已用完", "密碼嘗試次數已用完",
          "パスワードの試行は使用済みです"}},
        {"remote.action.disconnect", {"Disconnect", "断开连接", "中斷連線", "切断"}},
        {"remote.tree.createFolder", {"New Folder", "新建文件夹", "新增資料夾", "新しいフォルダー"}},
        {"remote.tree.deleteTitle", {"Delete Remote Item", "删除远程项目", "刪除遠端項目", "リモート項目を削除"}},
        {"remote.tree.deleteBody",
         {"Delete %s? This cannot be undone.", "删除 %s？此操作无法撤销。", "刪除 %s？此動作無法復原。",
          "%s を削除しますか? 元に戻せません。"}},
        {"remote.tree.deleteConfirm", {"Delete", "删除", "刪除", "削除"}},
        {"remote.tree.parent", {"..", "..", "..", ".."}},
        {"remote.action.edit", {"Edit", "编辑", "編輯", "編集"}},
        {"remote.action.deleteHost", {"Delete", "删除", "刪除", "削除"}},
        {"remote.config.identity", {"Identity file", "身份文件", "身分檔案", "ID ファイル"}},
        {"remote.config.proxyJump", {"ProxyJump", "ProxyJump", "ProxyJump", "ProxyJump"}},
    });
    // Proxy traffic sidebar strings, registered as a separate batch under the same once_flag.
    i18n::Register({
        {"remote.traffic.title", {"Proxy Traffic", "代理流量", "代理流量", "プロキシ通信"}},
        {"remote.traffic.filter", {"Filter host…", "筛选主机…", "篩選主機…", "ホスト絞り込み…"}},
        {"remote.traffic.errors", {"Errors only", "仅看错误", "僅看錯誤", "エラーのみ"}},
        {"remote.traffic.clear", {"Clear", "清空", "清除", "消去"}},
        {"remote.traffic.empty",
         {"No proxied requests yet", "暂无代理请求记录", "尚無代理請求紀錄", "プロキシ通信記録はありません"}},
    });
    // VM section strings; vm.name.ph is the placeholder of the new-VM name input.
    i18n::Register({
        {"vm.section.title", {"Virtual Machines (QEMU)", "虚拟机 (QEMU)", "虛擬機 (QEMU)", "仮想マシン (QEMU)"}},
        {"vm.name.ph", {"VM name…", "虚拟机名称…", "虛擬機名稱…", "VM 名…"}},
        {"vm.create", {"Create VM", "新建 VM", "建立 VM", "VM 作成"}},
        {"vm.start", {"Start", "启动", "啟動", "開始"}},
        {"vm.stop", {"Stop", "停止", "停止", "停止"}},
        {"vm.delete", {"Delete", "删除", "刪除", "削除"}},
        {"vm.empty", {"No QEMU VMs configured", "暂无 QEMU 虚拟机", "尚無 QEMU 虛擬機", "QEMU VM はありません"}},
    });
  });
}

}  // namespace kolu::ui::remote
