/*
 * Builds the editor's translation tables and registers them with the i18n module. Each group
 * function returns key-to-text entries, each entry holding four texts in the order noted below.
 * RegisterEditorTexts hands every group to i18n::Register, and Tr looks a key up in the current
 * locale. Texts with printf-style placeholders (%s, %d) keep the same placeholders in the same
 * order in every language, because the caller formats every locale with one argument list.
 */
#include "editor/texts.h"

namespace kolu::editor {

// Order of texts: English, Simplified Chinese, Traditional Chinese, Japanese.

i18n::Entries DocCenterTexts() {
  // Texts for the document center, the panel of standalone files; the empty-state subtitle is
  // split over two adjacent literals that the compiler joins into one string.
  return i18n::Entries{
      {"doccenter.clear", {"Clear", "清除", "清除", "クリア"}},
      {"doccenter.emptySubtitle",
       {"Open standalone files to edit and preview without binding a project workspace. Drop files here to open them.",
        "打开独立文件即可编辑和预览，无需绑定项目工作区。将文件拖放到此处即可打开。",
        "開啟獨立檔案即可編輯與預覽，無須綁定專案工作區。將檔案拖放到此處即可開啟。",
        "プロジェクトのワークスペースに紐付けずに、単独のファイルを開いて編集・プレビューできます。ここにファイルをドロ"
        "ップすると開きます。"}},
      {"editor.peek.close", {"Close peek", "关闭速览", "關閉瞄覽", "ピークを閉じる"}},
      {"doccenter.saveTitle", {"Save changes?", "保存更改？", "儲存變更？", "変更を保存しますか？"}},
      {"doccenter.saveBody",
       {"This file has unsaved changes.", "此文件有未保存的更改。", "此檔案有尚未儲存的變更。",
        "このファイルには保存されていない変更があります。"}},
      {"doccenter.dontSave", {"Don't Save", "不保存", "不儲存", "保存しない"}},
      {"doccenter.missing",
       {"This file is missing on disk", "此文件在磁盘上不存在", "此檔案在磁碟上不存在",
        "このファイルはディスク上に見つかりません"}},
  };
}

// Texts for the large-file notice and the image and PDF viewer controls; the first %s of the
// notice is the shown size and the second is the file size.
i18n::Entries LargeFileTexts() {
  return i18n::Entries{
      {"editor.largeFileNotice",
       {"Large file: showing the first %s of %s read-only.", "大文件：以只读方式显示前 %s（共 %s）。",
        "大型檔案：以唯讀方式顯示前 %s（共 %s）。",
        "大きなファイル: 先頭 %s (全 %s) を読み取り専用で表示しています。"}},
      {"editor.pdf.meta", {"PDF · %d page(s) · %s", "PDF · %d 页 · %s", "PDF · %d 頁 · %s", "PDF · %d ページ · %s"}},
      {"editor.image.zoomOut", {"\u2212", "\u2212", "\u2212", "\u2212"}},
      {"editor.image.zoomReset", {"100%", "100%", "100%", "100%"}},
      {"editor.image.zoomIn", {"+", "+", "+", "+"}},
      {"editor.image.zoomFit", {"Fit", "适应", "符合", "フィット"}},
  };
}

// Labels for the binary-file view and the media inspector; several are plain format strings whose
// meaning comes only from the arguments the caller passes.
i18n::Entries InspectorTexts() {
  return i18n::Entries{
      {"editor.binary.title", {"Binary File", "二进制文件", "二進位檔案", "バイナリ ファイル"}},
      {"editor.binary.size", {"%s · %d bytes", "%s · %d 字节", "%s · %d 位元組", "%s · %d バイト"}},
      {"editor.binary.notText",
       {"This file is not plain text. Open a text editor to decode it.", "此文件不是纯文本。请用文本编辑器打开以解码。",
        "此檔案不是純文字。請用文字編輯器開啟以解碼。",
        "このファイルはプレーン テキストではありません。デコードするにはテキスト エディターで開いてください。"}},
      {"editor.binary.kind", {"Type: %s", "类型：%s", "類型：%s", "種類: %s"}},
      {"editor.binary.unknown", {"Unknown", "未知", "未知", "不明"}},
      {"editor.binary.summary", {"%s · %s", "%s · %s", "%s · %s", "%s · %s"}},
      {"editor.binary.hexdump", {"Hex Dump", "十六进制转储", "十六進位傾印", "16 進ダンプ"}},
      {"editor.binary.empty", {"(empty)", "（空）", "（空）", "(空)"}},
      {"editor.inspector.image", {"Image · %d × %d", "图像 · %d × %d", "影像 · %d × %d", "画像 · %d × %d"}},
      {"editor.inspector.gif",
       {"GIF · %d × %d · %d frame(s)", "GIF · %d × %d · %d 帧", "GIF · %d × %d · %d 格",
        "GIF · %d × %d · %d フレーム"}},
      {"editor.inspector.pdfPages", {"PDF · %d page(s)", "PDF · %d 页", "PDF · %d 頁", "PDF · %d ページ"}},
      {"editor.media.zoomFit", {"Fit", "适应", "符合", "フィット"}},
      {"editor.media.checker", {"Transparent grid", "透明网格", "透明格線", "透明グリッド"}},
  };
}

// The largest group: blame ages, merge-conflict navigation, diff review, Markdown view modes,
// document-center lists and menus, conflict banners, rename, peek, quick fix and the context menu.
// Together with the three groups above it has 115 entries, the count the texts test pins, so
// adding or removing an entry here means updating that number.
i18n::Entries MainTexts() {
  return i18n::Entries{
      {"editor.binary", {"Binary file", "二进制文件", "二進位檔案", "バイナリ ファイル"}},
      {"editor.noDocument", {"No document", "没有文档", "沒有文件", "ドキュメントがありません"}},
      {"editor.peek.title", {"Peek Definition", "速览定义", "瞄覽定義", "定義をここに表示"}},
      {"editor.peek.empty", {"Definition preview", "定义预览", "定義預覽", "定義のプレビュー"}},
      {"editor.blame.uncommitted", {"Uncommitted", "未提交", "未提交", "未コミット"}},
      {"editor.blame.unavailable", {"Blame unavailable", "追溯不可用", "無法使用 Blame", "Blame を利用できません"}},
      {"editor.blame.notRepository",
       {"Not a git repository", "不是 Git 仓库", "不是 Git 存放庫", "Git リポジトリではありません"}},
      {"editor.blame.untracked", {"Untracked file", "未跟踪的文件", "未追蹤的檔案", "追跡されていないファイル"}},
      {"editor.blame.unmerged", {"Unmerged changes", "未合并的更改", "未合併的變更", "マージされていない変更"}},
      {"editor.blame.timedOut", {"Timed out", "已超时", "已逾時", "タイムアウトしました"}},
      {"editor.blame.failed", {"Command failed", "命令失败", "命令失敗", "コマンドが失敗しました"}},
      {"editor.blame.justNow", {"just now", "刚刚", "剛剛", "たった今"}},
      {"editor.blame.oneMinute", {"1 minute ago", "1 分钟前", "1 分鐘前", "1 分前"}},
      {"editor.blame.minutes", {"%d minutes ago", "%d 分钟前", "%d 分鐘前", "%d 分前"}},
      {"editor.blame.oneHour", {"1 hour ago", "1 小时前", "1 小時前", "1 時間前"}},
      {"editor.blame.hours", {"%d hours ago", "%d 小时前", "%d 小時前", "%d 時間前"}},
      {"editor.blame.oneDay", {"1 day ago", "1 天前", "1 天前", "1 日前"}},
      {"editor.blame.days", {"%d days ago", "%d 天前", "%d 天前", "%d 日前"}},
      {"editor.blame.oneMonth", {"1 month ago", "1 个月前", "1 個月前", "1 か月前"}},
      {"editor.blame.months", {"%d months ago", "%d 个月前", "%d 個月前", "%d か月前"}},
      {"editor.blame.oneYear", {"1 year ago", "1 年前", "1 年前", "1 年前"}},
      {"editor.blame.years", {"%d years ago", "%d 年前", "%d 年前", "%d 年前"}},
      {"editor.merge.count.one", {"1 merge conflict", "1 个合并冲突", "1 個合併衝突", "1 件のマージ競合"}},
      {"editor.merge.count.many", {"%d merge conflicts", "%d 个合并冲突", "%d 個合併衝突", "%d 件のマージ競合"}},
      {"editor.merge.resolved",
       {"All merge conflicts resolved", "所有合并冲突已解决", "所有合併衝突皆已解決",
        "すべてのマージ競合が解決されました"}},
      {"editor.merge.position",
       {"Conflict %d of %d", "第 %d 个冲突，共 %d 个", "第 %d 個衝突，共 %d 個", "競合 %d / %d"}},
      {"editor.merge.previous", {"Previous", "上一个", "上一個", "前へ"}},
      {"editor.merge.next", {"Next", "下一个", "下一個", "次へ"}},
      {"editor.merge.acceptCurrent", {"Accept Current", "采用当前更改", "接受目前變更", "現在の変更を取り込む"}},
      {"editor.merge.acceptIncoming", {"Accept Incoming", "采用传入更改", "接受傳入變更", "入力側の変更を取り込む"}},
      {"editor.merge.acceptBoth", {"Accept Both", "保留双方更改", "接受兩者", "両方を取り込む"}},
      {"editor.diff.split", {"Split", "并排", "並排", "分割"}},
      {"editor.diff.unified", {"Unified", "统一", "整合", "統合"}},
      {"editor.diff.word", {"Word", "单词", "單字", "単語"}},
      {"editor.diff.char", {"Char", "字符", "字元", "文字"}},
      {"editor.diff.empty", {"No diff", "无差异", "沒有差異", "差分なし"}},
      {"editor.diff.keep", {"Keep", "保留", "保留", "保持"}},
      {"editor.diff.revert", {"Revert", "还原", "還原", "元に戻す"}},
      {"editor.diff.review", {"Diff review", "差异审阅", "差異審閱", "差分レビュー"}},
      {"editor.diff.hunk", {"Hunk %d", "块 %d", "區塊 %d", "ハンク %d"}},
      {"editor.diff.acceptHunk", {"Keep %d", "保留 %d", "保留 %d", "%d を保持"}},
      {"editor.diff.rejectHunk", {"Revert %d", "还原 %d", "還原 %d", "%d を元に戻す"}},
      {"editor.md.source", {"Source", "源代码", "原始碼", "ソース"}},
      {"editor.md.split", {"Split", "分栏", "分割", "分割"}},
      {"editor.md.preview", {"Preview", "预览", "預覽", "プレビュー"}},
      {"editor.md.empty", {"Empty markdown", "空的 Markdown", "空白的 Markdown", "空の Markdown"}},
      {"doccenter.openDocuments", {"Open Documents", "打开的文档", "開啟的文件", "開いているドキュメント"}},
      {"doccenter.recentProjects", {"Recent Projects", "最近的项目", "最近的專案", "最近のプロジェクト"}},
      {"doccenter.openFile", {"+ Open File…", "+ 打开文件…", "+ 開啟檔案…", "+ ファイルを開く…"}},
      {"doccenter.clearRecent", {"Clear Recent", "清除最近记录", "清除最近記錄", "最近の項目をクリア"}},
      {"doccenter.filter", {"Filter documents", "筛选文档", "篩選文件", "ドキュメントを絞り込む"}},
      {"doccenter.emptyOpen",
       {"No open documents", "没有打开的文档", "沒有開啟的文件", "開いているドキュメントはありません"}},
      {"doccenter.emptyRecent", {"No recent files", "没有最近的文件", "沒有最近的檔案", "最近のファイルはありません"}},
      {"doccenter.emptyProjects",
       {"No recent projects", "没有最近的项目", "沒有最近的專案", "最近のプロジェクトはありません"}},
      {"doccenter.drop", {"Drop files to open", "拖放文件以打开", "拖放檔案以開啟", "ファイルをドロップして開く"}},
      {"doccenter.close", {"Close", "关闭", "關閉", "閉じる"}},
      {"editor.save", {"Save", "保存", "儲存", "保存"}},
      {"editor.revert", {"Revert", "还原", "還原", "元に戻す"}},
      {"editor.conflict.banner",
       {"File changed on disk", "文件已在磁盘上更改", "檔案已在磁碟上變更", "ファイルがディスク上で変更されました"}},
      {"editor.conflict.overwrite", {"Overwrite", "覆盖", "覆寫", "上書き"}},
      {"editor.conflict.reload", {"Reload", "重新加载", "重新載入", "再読み込み"}},
      {"editor.conflict.dismiss", {"Dismiss", "忽略", "關閉", "閉じる"}},
      {"editor.rename.placeholder", {"New name", "新名称", "新名稱", "新しい名前"}},
      {"editor.rename.confirm", {"Rename", "重命名", "重新命名", "名前の変更"}},
      {"editor.peek.open", {"Open in Editor", "在编辑器中打开", "在編輯器中開啟", "エディターで開く"}},
      {"editor.peek.prev", {"Prev", "上一个", "上一個", "前へ"}},
      {"editor.peek.next", {"Next", "下一个", "下一個", "次へ"}},
      {"editor.quickfix.title", {"Quick Fix", "快速修复", "快速修正", "クイック フィックス"}},
      {"editor.quickfix.empty",
       {"No quick fixes available", "没有可用的快速修复", "沒有可用的快速修正",
        "利用できるクイック フィックスはありません"}},
      {"editor.ctx.definition", {"Go to Definition", "转到定义", "移至定義", "定義へ移動"}},
      {"editor.ctx.peek", {"Peek Definition", "速览定义", "瞄覽定義", "定義をここに表示"}},
      {"editor.ctx.references", {"Find References", "查找引用", "尋找參考", "参照を検索"}},
      {"editor.ctx.rename", {"Rename Symbol", "重命名符号", "重新命名符號", "シンボルの名前変更"}},
      {"editor.ctx.quickFix", {"Quick Fix…", "快速修复…", "快速修正…", "クイック フィックス…"}},
      {"editor.ctx.format", {"Format Document", "格式化文档", "格式化文件", "ドキュメントのフォーマット"}},
      {"editor.ctx.sendToAgent",
       {"Send Selection to Agent", "将所选内容发送给智能体", "將選取範圍傳送給智慧體", "選択範囲をエージェントに送信"}},
      {"editor.md.tooLarge",
       {"Preview paused for large Markdown file (>512 KB)", "Markdown 文件过大（>512 KB），已暂停预览",
        "Markdown 檔案過大（>512 KB），已暫停預覽",
        "大きな Markdown ファイル (>512 KB) のためプレビューを一時停止しました"}},
      {"editor.md.renderAnyway", {"Render Preview Anyway", "仍然渲染预览", "仍要轉譯預覽", "それでもプレビューを表示"}},
      {"editor.diff.prevHunk", {"Prev Hunk", "上一个块", "上一個區塊", "前のハンク"}},
      {"editor.diff.nextHunk", {"Next Hunk", "下一个块", "下一個區塊", "次のハンク"}},
      {"editor.diff.hunkOf", {"Hunk %d/%d", "块 %d/%d", "區塊 %d/%d", "ハンク %d/%d"}},
      {"editor.image.decodeError",
       {"Unable to preview image", "无法预览图像", "無法預覽影像", "画像をプレビューできません"}},
      {"editor.image.meta", {"%s · %d × %d · %s", "%s · %d × %d · %s", "%s · %d × %d · %s", "%s · %d × %d · %s"}},
      {"doccenter.menu.save", {"Save", "保存", "儲存", "保存"}},
      {"doccenter.menu.saveAs", {"Save As…", "另存为…", "另存新檔…", "名前を付けて保存…"}},
      {"doccenter.menu.close", {"Close", "关闭", "關閉", "閉じる"}},
      {"doccenter.menu.closeOthers", {"Close Others", "关闭其他", "關閉其他", "その他を閉じる"}},
      {"doccenter.menu.closeAll", {"Close All", "全部关闭", "全部關閉", "すべて閉じる"}},
      {"doccenter.menu.reveal",
       {"Reveal in File Manager", "在文件管理器中显示", "在檔案管理員中顯示", "ファイル マネージャーで表示"}},
  };
}

// Notices for language servers and for undo that left changed files alone; the first %s of
// serverDown is the server and the second is the reason.
i18n::Entries LanguageServerTexts() {
  return {
      {"editor.lsp.serverDown",
       {"%s is not running: %s", "%s 未运行：%s", "%s 未執行：%s", "%s は実行されていません: %s"}},
      {"editor.undo.filesKept",
       {"%d file(s) changed since the edit and were left as they are", "%d 个文件在编辑之后被改动过，保持原样",
        "%d 個檔案在編輯之後被改動過，保持原樣", "%d 個のファイルは編集後に変更されたため、そのままにしました"}},
      {"editor.lsp.serverDownTitle",
       {"Language server %s stopped", "语言服务器 %s 已停止", "語言伺服器 %s 已停止",
        "言語サーバー %s が停止しました"}},
  };
}

// The code-editor widget's own bars and menu.
i18n::Entries WidgetTexts() {
  // Labels of the code-editor widget's find bar, go-to-line box and context menu, under the
  // codeEditor prefix rather than editor.
  return i18n::Entries{
      {"codeEditor.find", {"Find", "查找", "尋找", "検索"}},
      {"codeEditor.replace", {"Replace", "替换", "取代", "置換"}},
      {"codeEditor.replaceAll", {"Replace All", "全部替换", "全部取代", "すべて置換"}},
      {"codeEditor.noResults", {"No results", "无结果", "沒有結果", "結果なし"}},
      {"codeEditor.found", {"%d found", "找到 %d 个", "找到 %d 個", "%d 件"}},
      {"codeEditor.goToLine", {"Go to line", "转到行", "移至行", "行へ移動"}},
      {"codeEditor.goToLineRange", {"Go to line (1-%d)", "转到行 (1-%d)", "移至行 (1-%d)", "行へ移動 (1-%d)"}},
      {"codeEditor.cut", {"Cut", "剪切", "剪下", "切り取り"}},
      {"codeEditor.copy", {"Copy", "复制", "複製", "コピー"}},
      {"codeEditor.paste", {"Paste", "粘贴", "貼上", "貼り付け"}},
      {"codeEditor.selectAll", {"Select All", "全选", "全選", "すべて選択"}},
  };
}

// Texts for reopening or saving in a chosen encoding; the unknown notice's %s is the encoding that
// was guessed.
i18n::Entries EncodingTexts() {
  return i18n::Entries{
      {"editor.encoding.reopen",
       {"Reopen with Encoding", "通过编码重新打开", "透過編碼重新開啟", "エンコードを指定して開き直す"}},
      {"editor.encoding.save", {"Save with Encoding", "通过编码保存", "透過編碼儲存", "エンコードを指定して保存"}},
      {"editor.encoding.unknown",
       {"The file's encoding (%s) is not certain: it stays read-only until you pick one.",
        "无法确定此文件的编码（%s）：选择编码之前保持只读。", "無法確定此檔案的編碼（%s）：選擇編碼之前保持唯讀。",
        "このファイルのエンコード (%s) は確かではありません。エンコードを選ぶまで読み取り専用です。"}},
      {"editor.encoding.close", {"Close", "关闭", "關閉", "閉じる"}},
  };
}

// Registers the groups in this order: encoding, language servers, widget, document center, large
// file, inspector, main. Every group goes through i18n::Register in a single call each.
void RegisterEditorTexts() {
  i18n::Register(EncodingTexts());
  i18n::Register(LanguageServerTexts());
  i18n::Register(WidgetTexts());
  i18n::Register(DocCenterTexts());
  i18n::Register(LargeFileTexts());
  i18n::Register(InspectorTexts());
  i18n::Register(MainTexts());
}

// Falls back to the English text when the locale's text is empty and to the key itself when the
// key is unknown, as the texts test checks.
std::string Tr(std::string_view key) { return i18n::T(key); }

}  // namespace kolu::editor
