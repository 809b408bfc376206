/*
 * Probes the machine once, without changing it, and fills a Snapshot: the executable and its
 * folder, six desktop integration rows, eight readiness checks, the agent command-line tools found
 * and the way of working to recommend. Probe takes each input from ProbeOptions. Only where an
 * option is left empty does it fall back to the process environment, the program's own executable,
 * the current user's folders or a real pseudo-terminal open, so tests can inject every input.
 * Small helpers turn each boolean result into a row: Check for checks, and Item or NotApplicable
 * for integrations. The Snapshot's counters and summary only read those filled vectors, and
 * RegisterTexts puts the localisation keys the rows use into the catalogue.
 */
#include "syssetup/doctor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/look_path.h"
#include "base/text.h"
#include "i18n/i18n.h"
#include "syssetup/userpath.h"

namespace kolu::syssetup {
namespace {

namespace fs = std::filesystem;

// Found: the lookup answers with a path free of control characters that is
// not a folder (a path that cannot be examined counts as found).
bool Found(const CommandLookup& lookup, std::initializer_list<std::string_view> names) {
  // Names are tried in order and the first usable answer wins, so {"claude", "claude-code"} counts
  // as found when either name resolves. A failed lookup, an empty path or a path with control
  // characters moves on to the next name.
  for (std::string_view name : names) {
    auto path = lookup(name);
    if (!path || path->empty() || HasControlChars(*path)) continue;
    struct stat st {};
    // Only a path that stat confirms is a folder is rejected. When stat fails, for example on a
    // path to a file that no longer exists, the name still counts as found.
    if (::stat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return true;
  }
  return false;
}

// True only when stat succeeds and the path is not a folder; unlike Found, a path that cannot be
// examined gives false here.
bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool PtyReady() {
  // Opening the master side of a pseudo-terminal is the whole test. O_NOCTTY keeps it from
  // becoming this process's controlling terminal, and O_CLOEXEC keeps it out of child processes
  // while it is briefly open.
  int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Gives ready when ok and the caller's status otherwise, so one failure can show as "missing" in
// one row and "optional" in another.
std::string StatusOf(bool ok, std::string_view otherwise) { return std::string(ok ? kStatusReady : otherwise); }

// Builds one check row. The detail key is chosen by ok, and the remediation key is set only on
// failure, so a ready row always has an empty RemediationCommand.
DoctorCheck Check(std::string id, std::string title, bool ok, std::string ok_detail, std::string miss_detail,
                  std::string_view miss_status, std::string fix) {
  DoctorCheck c;
  c.ID = std::move(id);
  c.TitleKey = std::move(title);
  c.Status = StatusOf(ok, miss_status);
  c.DetailKey = ok ? std::move(ok_detail) : std::move(miss_detail);
  if (!ok) c.RemediationCommand = std::move(fix);
  return c;
}

// The title and detail keys come from key; "cliPath", for example, gives "syssetup.int.cliPath"
// and "syssetup.int.cliPath.desc", which match entries RegisterTexts adds. Status is ready when
// enabled and optional otherwise, never missing.
IntegrationItem Item(std::string id, std::string key, bool enabled, bool actionable, bool toggle, bool undoable) {
  IntegrationItem it;
  it.ID = std::move(id);
  it.TitleKey = "syssetup.int." + key;
  it.DetailKey = it.TitleKey + ".desc";
  it.Enabled = enabled;
  it.Actionable = actionable;
  it.Toggle = toggle;
  it.Undoable = undoable;
  it.Status = StatusOf(enabled, kStatusOptional);
  return it;
}

// Every flag is false, so the row is never counted, acted on or undone. Its detail points at the
// shared not-applicable text instead of its own description.
IntegrationItem NotApplicable(std::string id, std::string key) {
  IntegrationItem it = Item(std::move(id), std::move(key), false, false, false, false);
  it.DetailKey = "syssetup.int.notApplicable";
  return it;
}

}  // namespace

Snapshot Probe(const ProbeOptions& o) {
  Snapshot s;
  s.Platform = "linux";
  std::string exe(base::TrimSpace(o.exe));
  // A blank, relative or control-character path is replaced by the executable the process runs
  // from. If even that cannot be read, ExePath and InstallDir stay empty and the CLI path row
  // reads as not enabled.
  if (HasControlChars(exe) || exe.empty() || exe.front() != '/') exe = OwnExecutable().value_or("");
  s.ExePath = exe;
  // For /opt/kolu/kolu this gives /opt/kolu, the folder the CLI path integration looks for on
  // PATH.
  s.InstallDir = exe.empty() ? std::string() : fs::path(exe).parent_path().string();
  s.HasAPIKey = o.has_api_key;

  CommandLookup lookup = o.lookup;
  if (!lookup) lookup = [](std::string_view name) { return base::LookPath(name); };
  std::string home = o.home;
  if (home.empty()) {
    const char* h = std::getenv("HOME");
    // Only an absolute $HOME is used. Otherwise home stays empty and the extra agy location below
    // is not tried.
    if (h != nullptr && *h == '/') home = h;
  }
  UserDirs dirs = o.dirs;
  // An empty data_home means "use the current user's folders". If those cannot be found (no
  // absolute $HOME), dirs keeps an empty data_home and every folder-based integration reads as not
  // enabled.
  if (dirs.data_home.empty()) {
    if (auto cur = CurrentUserDirs()) dirs = *cur;
  }
  std::string process_path = o.process_path;
  if (process_path.empty()) {
    const char* p = std::getenv("PATH");
    if (p != nullptr) process_path = p;
  }

  // Integrations, in their fixed order.
  const bool on_path = !s.InstallDir.empty() && IsDirInUserPath(s.InstallDir, process_path);
  // Guards the folder probes below, so no desktop file is looked for under an empty base folder.
  const bool have_dirs = !dirs.data_home.empty();
  // The six rows are pushed in a fixed order that callers and tests rely on. The CLI path row is
  // actionable while missing and undoable once present.
  s.Integrations.push_back(Item(std::string(kActionCliPath), "cliPath", on_path, !on_path, false, on_path));
  s.Integrations.push_back(NotApplicable(std::string(kActionContextMenu), "contextMenu"));
  const bool url = have_dirs && HasUrlScheme(dirs);
  s.Integrations.push_back(Item(std::string(kActionUrlScheme), "urlScheme", url, !url, false, url));
  const bool assoc = have_dirs && HasFileAssociation(dirs);
  s.Integrations.push_back(Item(std::string(kActionFileAssoc), "fileAssoc", assoc, !assoc, false, assoc));
  s.Integrations.push_back(NotApplicable(std::string(kActionWebView), "webview2"));
  const bool autostart = have_dirs && HasAutostart(dirs);
  // Autostart differs from the other rows: it is always actionable and its action toggles, so the
  // same action also switches it off.
  s.Integrations.push_back(Item(std::string(kActionAutostart), "autostart", autostart, true, true, autostart));

  // Tools.
  const bool pty = o.pty_ready ? o.pty_ready() : PtyReady();
  const bool git = Found(lookup, {"git"});
  const bool node = Found(lookup, {"node"});
  const bool claude = Found(lookup, {"claude", "claude-code"});
  const bool codex = Found(lookup, {"codex"});
  const bool brisel = Found(lookup, {"brisel", "grok"});
  // Besides PATH, agy also counts when a regular file exists at ~/.local/bin/agy; this check needs
  // an absolute home.
  const bool agy = Found(lookup, {"agy"}) || (!home.empty() && IsFile(home + "/.local/bin/agy"));
  s.HasGit = git;
  // Node.js is counted among the ready agent tools too, so a machine with only node on PATH
  // already leads to the terminal recommendation.
  if (node) s.ReadyAgentCLIs.emplace_back("Node.js");
  if (claude) s.ReadyAgentCLIs.emplace_back("Claude Code");
  if (codex) s.ReadyAgentCLIs.emplace_back("Codex");
  if (brisel) s.ReadyAgentCLIs.emplace_back("Brisel");
  if (agy) s.ReadyAgentCLIs.emplace_back("Antigravity");

  // The terminal engine (libvterm) is linked into the program.
  s.Checks.push_back(Check("vterm", "syssetup.doc.vterm", true, "syssetup.doc.vterm.ok", "", kStatusMissing, ""));
  s.Checks.push_back(Check("pty", "syssetup.doc.pty", pty, "syssetup.doc.pty.ok", "syssetup.doc.pty.miss",
                           kStatusMissing, "syssetup.fix.pty"));
  s.Checks.push_back(Check("git", "syssetup.doc.git", git, "syssetup.doc.git.ok", "syssetup.doc.git.miss",
                           kStatusMissing, "syssetup.fix.git"));
  // Each agent tool gets an optional row. A missing tool is never "missing", so it never counts
  // against the machine, and it carries the install-the-CLI remediation. Title keys are built from
  // the id, e.g. syssetup.doc.codex.
  for (auto [id, ok] : {std::pair{"claude", claude}, {"codex", codex}, {"brisel", brisel}, {"agy", agy}}) {
    s.Checks.push_back(Check(id, fmt::format("syssetup.doc.{}", id), ok, "syssetup.doc.cli.ok", "syssetup.doc.cli.opt",
                             kStatusOptional, "syssetup.fix.cli"));
  }
  // The API-key row depends only on the caller's flag; nothing here reads a key.
  s.Checks.push_back(Check("api", "syssetup.doc.api", o.has_api_key, "syssetup.doc.api.ok", "syssetup.doc.api.opt",
                           kStatusOptional, "syssetup.fix.api"));

  // Parses as (no tools || key) ? agentChat : terminal. Agent chat is recommended when nothing
  // usable is installed or a key is set, and the terminal only when tools exist without a key.
  // Codex alone with no key gives terminal; with a key it gives agentChat.
  s.RecommendedPath = s.ReadyAgentCLIs.empty() || o.has_api_key ? "agentChat" : "terminal";
  return s;
}

// Counts rows whose status is ready. With only git found and pseudo-terminals working this is 3 of
// 8: vterm, pty and git.
int Snapshot::ReadyCount() const {
  int n = 0;
  for (const auto& c : Checks) n += c.Status == kStatusReady ? 1 : 0;
  return n;
}

// Counts enabled integrations. Not-applicable rows are never enabled and so are never counted.
int Snapshot::IntegrationReadyCount() const {
  int n = 0;
  for (const auto& it : Integrations) n += it.Enabled ? 1 : 0;
  return n;
}

// Builds one line for logs: a header, then "; id=status" for each check. The remediation key is
// added in parentheses only for rows that are not ready, e.g. ";
// codex=optional(syssetup.fix.cli)".
std::string Snapshot::ExtendedDiagnosticSummary() const {
  std::string out = fmt::format("platform={} exe={} ready={}/{} integrations={} git={} recommended={}", Platform,
                                ExePath, ReadyCount(), Checks.size(), IntegrationReadyCount(), HasGit, RecommendedPath);
  for (const auto& c : Checks) {
    out += fmt::format("; {}={}", c.ID, c.Status);
    if (c.Status != kStatusReady && !c.RemediationCommand.empty()) out += fmt::format("({})", c.RemediationCommand);
  }
  return out;
}

void RegisterTexts() {
  // call_once makes repeated or concurrent calls register the texts only once. Each key carries
  // four texts, one per catalogue language.
  static std::once_flag once;
  std::call_once(once, [] {
    i18n::Register({
        {"syssetup.doc.vterm", {"Terminal engine", "终端引擎", "終端引擎", "ターミナルエンジン"}},
        {"syssetup.doc.vterm.ok", {"libvterm built in", "已内置 libvterm", "已內建 libvterm", "libvterm を内蔵"}},
        {"syssetup.doc.pty", {"Pseudo-terminal", "伪终端", "虛擬終端", "疑似端末"}},
        {"syssetup.doc.pty.ok", {"Pseudo-terminals available", "伪终端可用", "虛擬終端可用", "疑似端末を利用できます"}},
        {"syssetup.doc.pty.miss",
         {"No pseudo-terminal device (/dev/ptmx)", "没有伪终端设备（/dev/ptmx）", "沒有虛擬終端裝置（/dev/ptmx）",
          "疑似端末デバイス（/dev/ptmx）がありません"}},
        {"syssetup.doc.git", {"Git Version Control", "Git 版本控制", "Git 版本控制", "Git バージョン管理"}},
        {"syssetup.doc.git.ok",
         {"Found on PATH — diffs, branches & blame ready", "已在 PATH 中找到——差异、分支与追溯可用",
          "已在 PATH 中找到——差異、分支與追溯可用", "PATH で見つかりました — 差分・ブランチ・blame を利用できます"}},
        {"syssetup.doc.git.miss",
         {"Not found on PATH — install git", "PATH 中未找到——请安装 git", "PATH 中未找到——請安裝 git",
          "PATH に見つかりません — git をインストールしてください"}},
        {"syssetup.doc.claude", {"Claude Code CLI", "Claude Code CLI", "Claude Code CLI", "Claude Code CLI"}},
        {"syssetup.doc.codex", {"Codex CLI", "Codex CLI", "Codex CLI", "Codex CLI"}},
        {"syssetup.doc.brisel", {"Brisel / Grok CLI", "Brisel / Grok CLI", "Brisel / Grok CLI", "Brisel / Grok CLI"}},
        {"syssetup.doc.agy", {"Antigravity CLI", "Antigravity CLI", "Antigravity CLI", "Antigravity CLI"}},
        {"syssetup.doc.cli.ok",
         {"Detected on PATH", "已在 PATH 中检测到", "已在 PATH 中偵測到", "PATH で検出しました"}},
        {"syssetup.doc.cli.opt",
         {"Optional — or use built-in Agent Chat", "可选——也可使用内置 Agent Chat", "可選——也可使用內建 Agent Chat",
          "任意 — 内蔵の Agent Chat も使えます"}},
        {"syssetup.doc.api",
         {"Agent Chat API Key", "Agent Chat API 密钥", "Agent Chat API 金鑰", "Agent Chat API キー"}},
        {"syssetup.doc.api.ok",
         {"Encrypted provider key configured", "已配置加密的服务商密钥", "已設定加密的服務商金鑰",
          "暗号化されたプロバイダーキーを設定済み"}},
        {"syssetup.doc.api.opt",
         {"Add an API key in Settings → Models anytime", "随时可在 设置 → 模型 中添加 API 密钥",
          "隨時可在 設定 → 模型 中新增 API 金鑰", "設定 → モデル でいつでも API キーを追加できます"}},
        {"syssetup.fix.pty", {"Mount /dev/pts", "挂载 /dev/pts", "掛載 /dev/pts", "/dev/pts をマウント"}},
        {"syssetup.fix.git", {"Install git", "安装 git", "安裝 git", "git をインストール"}},
        {"syssetup.fix.cli", {"Install the CLI", "安装该 CLI", "安裝該 CLI", "CLI をインストール"}},
        {"syssetup.fix.api", {"Add an API key", "添加 API 密钥", "新增 API 金鑰", "API キーを追加"}},
        {"syssetup.status.ready", {"Ready", "就绪", "就緒", "準備完了"}},
        {"syssetup.status.missing", {"Action needed", "需要处理", "需要處理", "対応が必要"}},
        {"syssetup.status.optional", {"Optional", "可选", "可選", "任意"}},
        {"syssetup.int.cliPath", {"kvt on PATH", "将 kvt 加入 PATH", "將 kvt 加入 PATH", "kvt を PATH に追加"}},
        {"syssetup.int.cliPath.desc",
         {"Adds the install folder to your login shell's PATH", "将安装目录加入登录 shell 的 PATH",
          "將安裝資料夾加入登入 shell 的 PATH", "インストール先をログインシェルの PATH に追加します"}},
        {"syssetup.int.contextMenu",
         {"File manager menu", "文件管理器菜单", "檔案管理員選單", "ファイルマネージャーのメニュー"}},
        {"syssetup.int.contextMenu.desc",
         {"Open folders in kolu from the file manager", "从文件管理器用 kolu 打开文件夹",
          "從檔案管理員用 kolu 開啟資料夾", "ファイルマネージャーからフォルダーを kolu で開きます"}},
        {"syssetup.int.urlScheme", {"kolu:// links", "kolu:// 链接", "kolu:// 連結", "kolu:// リンク"}},
        {"syssetup.int.urlScheme.desc",
         {"Opens kolu:// links in kolu", "用 kolu 打开 kolu:// 链接", "用 kolu 開啟 kolu:// 連結",
          "kolu:// リンクを kolu で開きます"}},
        {"syssetup.int.fileAssoc", {"File types", "文件关联", "檔案關聯", "ファイルの関連付け"}},
        {"syssetup.int.fileAssoc.desc",
         {"Opens .kolu workspaces and lists kolu under \"Open with\" for code files",
          "用 kolu 打开 .kolu 工作区，并在代码文件的“打开方式”中列出 kolu",
          "用 kolu 開啟 .kolu 工作區，並在程式碼檔案的「開啟方式」中列出 kolu",
          ".kolu ワークスペースを開き、コードファイルの「このアプリで開く」に kolu を追加します"}},
        {"syssetup.int.webview2", {"Web view runtime", "网页视图运行时", "網頁檢視執行階段", "Web ビューのランタイム"}},
        {"syssetup.int.webview2.desc",
         {"The built-in browser's engine", "内置浏览器的引擎", "內建瀏覽器的引擎", "内蔵ブラウザーのエンジン"}},
        {"syssetup.int.autostart", {"Start at logon", "登录时启动", "登入時啟動", "ログオン時に起動"}},
        {"syssetup.int.autostart.desc",
         {"Starts kolu when you log in", "登录桌面时启动 kolu", "登入桌面時啟動 kolu",
          "ログイン時に kolu を起動します"}},
        {"syssetup.int.notApplicable",
         {"Not applicable on Linux", "Linux 上不适用", "Linux 上不適用", "Linux では対象外"}},
    });
  });
}

}  // namespace kolu::syssetup
