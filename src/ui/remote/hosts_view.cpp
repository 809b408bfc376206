/*
 * Keeps the remote hosts sidebar's state: host rows loaded from an OpenSSH configuration, the
 * quick-connect and connection-test flows, the password prompt with its vault and attempt guard,
 * and a flat file tree spliced together from folder listings. Fields shared with other threads sit
 * behind mu_ and are read through copies such as Snapshot, so a frame sees one consistent set. The
 * UI-thread fields and the tree are touched without the lock. Connects only record the target and
 * call OnConnect; the workbench reports back through SetHostState, ConnectSucceeded and
 * ConnectFailed, and a browse comes back through ShowListing followed by ReconcileTree.
 */
#include "ui/remote/hosts_view.h"

#include <algorithm>

#include "base/text.h"
#include "base/unicode.h"
#include "i18n/i18n.h"
#include "remote/client.h"
#include "remote/host_entries.h"
#include "remote/quick_spec.h"
#include "remote/remote_fs.h"
#include "remote/vault.h"

namespace kolu::ui::remote {

namespace rm = kolu::remote;

namespace {

// Used only by the built-in connection test; a Tester hook sets its own limits.
constexpr auto kTestTimeout = std::chrono::seconds(12);

// Case-folds both sides, so "Example.org" and "example.ORG" count as the same row in Upsert.
bool SameAliasFolded(std::string_view a, std::string_view b) { return base::LowerUnicode(a) == base::LowerUnicode(b); }

// Passwords from fields and prompts pass through here; as the tests show, "hunter2\r\n" becomes
// "hunter2".
std::string TrimCRLF(std::string_view s) { return rm::SanitizeSecret(s); }

// CleanRemote collapses the doubled slash of a root parent, so "/" and "b" give "/b" as well as
// "/a" and "notes.md" giving "/a/notes.md".
std::string JoinRemote(std::string_view dir, std::string_view name) {
  return rm::CleanRemote(std::string(dir) + "/" + std::string(name));
}

}  // namespace

std::string HostName(const SSHSpec& s) { return s.Alias.empty() ? s.Host : s.Alias; }

// kIdle and any value outside the enum both fall through to the idle text.
std::string StatusText(int status) {
  switch (status) {
    case kConnected:
      return i18n::T("remote.status.connected");
    case kFailed:
      return i18n::T("remote.status.failed");
    case kConnecting:
      return i18n::T("remote.status.connecting");
    default:
      return i18n::T("remote.status.idle");
  }
}

// Rounds to whole milliseconds before formatting, so 85.4ms reads "85ms" and 1204.3ms reads
// "1.204s".
std::string LatencyText(std::chrono::nanoseconds d) {
  auto ms = std::chrono::round<std::chrono::milliseconds>(d);
  return base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(ms));
}

// ---------------------------------------------------------------------------
// Locked fields

Status HostsView::LoadConfigFile(const std::string& path) {
  // Parses before taking the lock, so a failed load leaves the rows and config_path_ unchanged.
  // Every row restarts idle, and rows added by quick connects are dropped.
  auto entries = rm::LoadSSHConfig(path);
  if (!entries) return std::unexpected(entries.error());
  std::vector<HostRow> rows;
  for (SSHSpec& s : rm::ListSavedHosts(*entries)) rows.push_back({std::move(s), kIdle, StatusText(kIdle)});
  std::lock_guard lock(mu_);
  config_path_ = path;
  hosts_ = std::move(rows);
  return {};
}

// Unlike LoadConfigFile, this leaves config_path_ alone, so later saves and deletes still go to
// the earlier file.
Status HostsView::LoadConfigText(std::string_view text) {
  auto entries = rm::ParseSSHConfig(text);
  if (!entries) return std::unexpected(entries.error());
  std::vector<HostRow> rows;
  for (SSHSpec& s : rm::ListSavedHosts(*entries)) rows.push_back({std::move(s), kIdle, StatusText(kIdle)});
  std::lock_guard lock(mu_);
  hosts_ = std::move(rows);
  return {};
}

std::string HostsView::ConfigPath() const {
  std::lock_guard lock(mu_);
  return config_path_;
}

void HostsView::SetConfigPath(const std::string& path) {
  std::lock_guard lock(mu_);
  config_path_ = path;
}

void HostsView::SetBanner(const std::string& text) {
  std::lock_guard lock(mu_);
  banner_ = text;
  // A non-empty banner always marks the test as failed; clearing the banner leaves test_ok_ as it
  // was.
  if (!text.empty()) test_ok_ = false;
}

void HostsView::SetConnected(const std::string& identity) {
  std::lock_guard lock(mu_);
  connected_ = identity;
}

std::string HostsView::ConnectedID() const {
  std::lock_guard lock(mu_);
  return connected_;
}

std::vector<HostRow> HostsView::SnapshotHosts() const {
  std::lock_guard lock(mu_);
  return hosts_;
}

std::chrono::nanoseconds HostsView::Latency() const {
  std::lock_guard lock(mu_);
  return latency_;
}

void HostsView::SetHostState(std::string_view identity, int status, int64_t latency_ms, const std::string& detail) {
  // Trimmed so padded identities such as "  nobody " still compare against aliases and hosts.
  const std::string id(base::TrimSpace(identity));
  std::lock_guard lock(mu_);
  // The latency is recorded even when no row matches; zero or negative keeps the previous value.
  if (latency_ms > 0) latency_ = std::chrono::milliseconds(latency_ms);
  for (HostRow& row : hosts_) {
    // Matches by alias or by host name, and only the first matching row is updated.
    if (row.Spec.Alias != id && row.Spec.Host != id) continue;
    row.Status = status;
    if (!detail.empty()) {
      row.Detail = detail;
      // A failure with a reason also becomes the result line, e.g. "Connection failed: remote:
      // dial tcp: refused".
      if (status == kFailed) {
        test_ok_ = false;
        test_result_ = i18n::Tf("remote.test.fail", detail);
      }
    } else {
      // Without a reason the row shows the status's own text, e.g. "Connected".
      row.Detail = StatusText(status);
    }
    break;
  }
}

void HostsView::SetPendingHostKey(const std::string& host, const std::string& fingerprint) {
  {
    std::lock_guard lock(mu_);
    pending_host_ = host;
    pending_fp_ = fingerprint;
    // The prompt opens when either value is set, and passing two empty strings closes it.
    host_key_open_ = !host.empty() || !fingerprint.empty();
  }
  // Invalidate runs after the lock is released, so a hook that reads back through the locked
  // getters does not wait on mu_ held by this thread.
  Invalidate();
}

void HostsView::CloseHostKeyPrompt() {
  std::lock_guard lock(mu_);
  host_key_open_ = false;
}

HostsSnapshot HostsView::Snapshot() const {
  std::lock_guard lock(mu_);
  // All fields are copied under one lock, so a frame never mixes results from two different
  // updates.
  return HostsSnapshot{.TestOK = test_ok_,
                       .TestResult = test_result_,
                       .Banner = banner_,
                       .Connected = connected_,
                       .Hosts = hosts_,
                       .PendingHost = pending_host_,
                       .PendingFP = pending_fp_,
                       .HostKeyOpen = host_key_open_};
}

void HostsView::FinishTest(const TestOutcome& o) {
  {
    std::lock_guard lock(mu_);
    // A failed test zeroes the latency and puts the error text into both the banner and the result
    // line.
    if (o.Err) {
      test_ok_ = false;
      latency_ = {};
      banner_ = o.Err->Message();
      test_result_ = i18n::Tf("remote.test.fail", o.Err->Message());
    } else {
      test_ok_ = true;
      latency_ = o.Latency;
      banner_ = o.Banner;
      // Success shows the latency and the server's version string, e.g. "1.204s ·
      // SSH-2.0-OpenSSH_9.2".
      test_result_ = i18n::Tf("remote.test.ok", LatencyText(o.Latency), o.Banner);
    }
  }
  Invalidate();
}

void HostsView::SetTest(bool ok, const std::string& text) {
  {
    std::lock_guard lock(mu_);
    test_ok_ = ok;
    test_result_ = text;
  }
  Invalidate();
}

// ---------------------------------------------------------------------------
// Connection flows

Result<SSHSpec> HostsView::ParsedQuick() const {
  // Parse errors are returned unchanged. The password field counts only while UsePassword is set,
  // so text left in it is cleared otherwise.
  auto spec = rm::ParseQuickSSHSpec(QuickSpec);
  if (!spec) return spec;
  if (UsePassword) {
    spec->Password = TrimCRLF(Password);
  } else {
    spec->Password.clear();
  }
  return spec;
}

void HostsView::TestQuick() {
  auto parsed = ParsedQuick();
  if (!parsed) {
    SetTest(false, i18n::Tf("remote.test.fail", parsed.error().Message()));
    return;
  }
  SSHSpec spec = std::move(*parsed);
  // The vault is consulted only when nothing was typed; its entry counts only when its flag is set
  // and the secret is non-empty.
  if (spec.Password.empty() && Vault != nullptr) {
    if (auto stored = Vault->LoadSpec(spec); stored && stored->second && !stored->first.empty())
      spec.Password = stored->first;
  }
  // A password attempt the guard has already used is refused before anything dials.
  if (!spec.Password.empty() && Guard != nullptr && Guard->Used(spec.AttemptKey())) {
    SetTest(false, i18n::Tf("remote.test.fail", "remote: password attempt already used"));
    return;
  }
  if (Tester) {
    // The lambda captures spec and a copy of Tester, so later edits to the form or the hook do not
    // affect a test already running.
    auto run = [this, spec, tester = Tester] { FinishTest(tester(std::stop_token{}, spec)); };
    // The hook runs in the background only when both Go and OnInvalidate are set; otherwise it
    // runs inline and the result is in place on return.
    if (OnInvalidate && Go) {
      Go(run);
    } else {
      run();
    }
    return;
  }
  // With neither a Tester nor live connections there is nothing to dial.
  if (!Live) {
    SetTest(false, i18n::T("remote.test.notConfigured"));
    return;
  }
  rm::Options opts;
  opts.Vault = Vault;
  opts.Guard = Guard;
  // New host keys are never trusted silently: they go to AskHostKey, and with that unset, unknown
  // keys are refused.
  opts.TrustOnFirstUse = false;
  opts.AskNewHostKey = AskHostKey;
  opts.Timeout = kTestTimeout;
  opts.KnownHostsFile = KnownHostsFile;
  // This path uses Go whenever it is set, without requiring OnInvalidate.
  auto run = [this, spec, opts] {
    auto r = rm::TestConnection(std::stop_token{}, spec, opts);
    TestOutcome o;
    if (r) {
      o.Latency = r->Latency;
      o.Banner = r->ServerVersion;
    } else {
      o.Err = r.error();
    }
    FinishTest(o);
  };
  if (Go) {
    Go(run);
  } else {
    run();
  }
}

void HostsView::ConnectQuick() {
  auto parsed = ParsedQuick();
  if (!parsed) {
    // SetTest takes and releases the lock itself, so the banner is written under a second lock
    // afterwards.
    SetTest(false, i18n::Tf("remote.test.fail", parsed.error().Message()));
    std::lock_guard lock(mu_);
    banner_ = parsed.error().Message();
    test_ok_ = false;
    return;
  }
  SSHSpec spec = std::move(*parsed);
  // Clears the guard for this target so the connect gets a fresh password attempt.
  ResetAttempts(spec);
  // The vault is consulted only when a password is wanted but the field is blank; a found secret
  // also fills the field.
  if (UsePassword && base::IsBlank(spec.Password)) {
    bool found = false;
    if (Vault != nullptr) {
      if (auto stored = Vault->LoadSpec(spec); stored && stored->second && !base::IsBlank(stored->first)) {
        spec.Password = stored->first;
        Password = stored->first;
        found = true;
      }
    }
    // With nothing stored, the target waits in PendingSpec for AcceptPassword and no row or
    // connect is created yet.
    if (!found) {
      PendingSpec = spec;
      PasswordOpen = true;
      return;
    }
  }
  FinishConnect(std::move(spec));
}

void HostsView::FinishConnect(SSHSpec spec) {
  // Marks or adds the row as connecting before the hook runs, so the sidebar shows the attempt at
  // once.
  Upsert(spec, kConnecting, StatusText(kConnecting));
  SetConnected(HostName(spec));
  ShowTree = true;
  if (OnConnect) OnConnect(spec);
}

void HostsView::AcceptPassword() {
  // Works on PendingSpec as ConnectQuick left it; the prompt's text replaces both the spec's
  // password and the form field.
  SSHSpec spec = PendingSpec;
  const std::string secret = TrimCRLF(PromptSecret);
  ResetAttempts(spec);
  spec.Password = secret;
  Password = secret;
  // Kept only once it has logged in (ConnectSucceeded): a mistyped password is never stored.
  if (!secret.empty()) {
    std::lock_guard lock(mu_);
    // Keyed by account, so ConnectSucceeded or ConnectFailed for the same target finds this entry
    // later.
    typed_[rm::AccountKey(spec)] = secret;
  }
  PromptSecret.clear();
  // An empty prompt still connects, just without a password, and leaves nothing in typed_.
  FinishConnect(std::move(spec));
}

void HostsView::ConnectSucceeded(const SSHSpec& spec) {
  std::string secret;
  {
    std::lock_guard lock(mu_);
    auto it = typed_.find(rm::AccountKey(spec));
    // Nothing is pending for this account: either it was never typed or ConnectFailed already
    // dropped it.
    if (it == typed_.end()) return;
    secret = std::move(it->second);
    typed_.erase(it);
  }
  // Saves only if the spec that logged in still carries the typed secret; the save's result is
  // ignored.
  if (Vault != nullptr && secret == TrimCRLF(spec.Password)) (void)Vault->SaveSpec(spec, secret);
}

void HostsView::ConnectFailed(const SSHSpec& spec) {
  std::lock_guard lock(mu_);
  // Dropping the entry makes any later ConnectSucceeded for this account a no-op.
  typed_.erase(rm::AccountKey(spec));
}

void HostsView::ForgetPassword() {
  auto port = rm::PortFromForm(ConfigPort);
  SSHSpec spec;
  spec.Host = base::TrimSpaceCopy(base::IsBlank(ConfigHost) ? ConfigAlias : ConfigHost);
  spec.User = ConfigUser;
  // A port the form cannot parse falls back to 22.
  spec.Port = port ? *port : 22;
  spec.ProxyJump = ConfigProxyJump;
  // Without a vault or a host there is nothing to clear, and no banner is shown.
  if (Vault == nullptr || base::IsBlank(spec.Host)) return;
  if (Status st = Vault->ClearSpec(spec); !st) {
    SetBanner(st.error().Message());
    return;
  }
  // Resetting the guard lets the next connect try a password again straight away.
  ResetAttempts(spec);
  SetBanner(i18n::Tf("remote.config.forgotten", rm::AccountKey(spec)));
}

void HostsView::ResetAttempts(const SSHSpec& spec) {
  if (Guard != nullptr) Guard->Reset(spec.AttemptKey());
}

void HostsView::Activate(size_t index, int status) {
  std::lock_guard lock(mu_);
  // An index past the end is ignored.
  if (index >= hosts_.size()) return;
  hosts_[index].Status = status;
  hosts_[index].Detail = StatusText(status);
}

void HostsView::Upsert(const SSHSpec& spec, int status, const std::string& detail) {
  std::lock_guard lock(mu_);
  for (HostRow& row : hosts_) {
    // A row matches by folded alias or by the same host, port and user. Only the first match is
    // replaced, and it takes the new spec's alias too.
    const bool alias = SameAliasFolded(row.Spec.Alias, spec.Alias);
    const bool address = row.Spec.Host == spec.Host && row.Spec.Port == spec.Port && row.Spec.User == spec.User;
    if (!alias && !address) continue;
    row.Spec = spec;
    row.Status = status;
    row.Detail = detail;
    return;
  }
  // With no match the target becomes a new row at the end.
  hosts_.push_back({spec, status, detail});
}

SSHSpec HostsView::ConnectedSpec() const {
  std::vector<HostRow> rows;
  std::string connected;
  {
    std::lock_guard lock(mu_);
    // Copies under the lock and scans outside it, because ParsedQuick reads UI fields that the
    // lock does not cover.
    rows = hosts_;
    connected = connected_;
  }
  for (const HostRow& row : rows)
    if (row.Spec.Alias == connected || row.Spec.Host == connected) return row.Spec;
  // With no matching row, the quick-connect box's target is used, else an empty spec.
  auto quick = ParsedQuick();
  return quick ? *quick : SSHSpec{};
}

void HostsView::StartEditHost(const SSHSpec& spec) {
  ConfigAlias = HostName(spec);
  ConfigHost = spec.Host;
  ConfigUser = spec.User;
  ConfigIdentity = spec.IdentityFile;
  ConfigProxyJump = spec.ProxyJump;
  // A zero or negative port shows as "22" in the form.
  ConfigPort = spec.Port > 0 ? std::to_string(spec.Port) : "22";
  ConfigOpen = true;
}

void HostsView::SaveConfigForm() {
  auto port = rm::PortFromForm(ConfigPort);
  // A bad port, such as "70000", keeps the form open and shows the error in both places.
  if (!port) {
    SetTest(false, port.error().Message());
    SetBanner(port.error().Message());
    return;
  }
  SSHSpec spec;
  spec.Alias = ConfigAlias;
  spec.Host = ConfigHost;
  spec.User = ConfigUser;
  spec.Port = *port;
  spec.IdentityFile = ConfigIdentity;
  spec.ProxyJump = ConfigProxyJump;
  // An empty path means the configuration file was never loaded or set.
  const std::string path = ConfigPath();
  if (Status st = rm::SaveConfigHost(path, spec); !st) {
    SetTest(false, st.error().Message());
    std::lock_guard lock(mu_);
    banner_ = st.error().Message();
    test_ok_ = false;
    return;
  }
  // Reloading replaces all rows, so quick-connect rows disappear. A failed reload keeps the form
  // open.
  if (!base::IsBlank(path)) {
    if (Status st = LoadConfigFile(path); !st) {
      SetTest(false, st.error().Message());
      return;
    }
  }
  ConfigOpen = false;
}

Status HostsView::DeleteHost(std::string_view raw) {
  const std::string name(base::TrimSpace(raw));
  // A blank name is a successful no-op.
  if (name.empty()) return {};
  const std::string path = ConfigPath();
  if (!base::IsBlank(path)) {
    if (Status st = rm::DeleteConfigHost(path, name); !st) {
      SetTest(false, st.error().Message());
      SetBanner(st.error().Message());
      return st;
    }
    // After a successful reload the rows already reflect the file; only a failed reload falls
    // through to the in-memory removal below.
    if (LoadConfigFile(path)) return {};
  }
  std::lock_guard lock(mu_);
  // Removes every row whose alias or host matches, and forgets the connection if it was that name.
  std::erase_if(hosts_, [&](const HostRow& r) { return r.Spec.Alias == name || r.Spec.Host == name; });
  if (connected_ == name) connected_.clear();
  return {};
}

// ---------------------------------------------------------------------------
// File tree

std::string HostsView::ActiveRemoteDir() const {
  // Order of precedence: the browsed folder, the connected row's remote path, the quick spec's,
  // then the root.
  if (!base::IsBlank(CurrentPath)) return rm::CleanRemote(CurrentPath);
  if (SSHSpec s = ConnectedSpec(); !base::IsBlank(s.RemotePath)) return rm::CleanRemote(s.RemotePath);
  if (auto q = ParsedQuick(); q && !base::IsBlank(q->RemotePath)) return rm::CleanRemote(q->RemotePath);
  return "/";
}

void HostsView::NavigateToDir(std::string_view path) {
  CurrentPath = rm::CleanRemote(path);
  // Drops any expansion still waiting, so a listing for an earlier folder is not spliced into this
  // one.
  PrevTree.clear();
  PendingExpandPath.clear();
  if (OnBrowse) OnBrowse(FileHost(), CurrentPath);
}

void HostsView::BrowseHost(size_t index, const SSHSpec& spec) {
  Activate(index, kConnecting);
  ShowTree = true;
  // CurrentPath is cleaned, but OnBrowse receives the path as given, or "/" when it is empty.
  const std::string raw = spec.RemotePath.empty() ? "/" : spec.RemotePath;
  CurrentPath = rm::CleanRemote(raw);
  PrevTree.clear();
  PendingExpandPath.clear();
  if (OnBrowse) OnBrowse(spec, raw);
}

void HostsView::ActivateRow(const TreeNode& row) {
  if (row.IsDir) {
    auto it = Expanded.find(row.Path);
    // A folder without an entry counts as expanded, so its first click collapses it; e.g. absent
    // gives now == false.
    const bool now = !(it == Expanded.end() || it->second);
    Expanded[row.Path] = now;
    // Collapsing only hides rows and asks for no listing.
    if (!now) return;
    CurrentPath = rm::CleanRemote(row.Path);
    // Saves the current tree and the folder so ReconcileTree can splice the listing under that
    // folder's row once it arrives.
    PrevTree = Tree;
    PendingExpandPath = rm::CleanRemote(row.Path);
    if (OnBrowse) OnBrowse(FileHost(), row.Path);
    return;
  }
  // Opening a file also fills the rename fields with it.
  RenameFrom = row.Path;
  RenameTo = row.Name;
  if (OnOpenFile) OnOpenFile(FileHost(), row.Path);
}

void HostsView::MergeChildren(std::string_view raw_dir, std::vector<TreeNode> children) {
  const std::string dir = rm::CleanRemote(raw_dir);
  auto it = std::find_if(Tree.begin(), Tree.end(), [&](const TreeNode& n) { return rm::CleanRemote(n.Path) == dir; });
  // With no row for the folder, the children become the whole tree.
  if (it == Tree.end()) {
    Tree = std::move(children);
    return;
  }
  const size_t i = static_cast<size_t>(it - Tree.begin());
  const int d = Tree[i].Depth;
  // j ends at the first row no deeper than the folder; e.g. for /a at depth 1 in /a:1, /a/x:2,
  // /a/x/deep:3, /ab:1, j lands on /ab, so the old subtree is replaced.
  size_t j = i + 1;
  while (j < Tree.size() && Tree[j].Depth > d) ++j;
  for (TreeNode& c : children) c.Depth = d + 1;
  std::vector<TreeNode> out(Tree.begin(), Tree.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  out.insert(out.end(), std::make_move_iterator(children.begin()), std::make_move_iterator(children.end()));
  out.insert(out.end(), Tree.begin() + static_cast<std::ptrdiff_t>(j), Tree.end());
  Tree = std::move(out);
}

void HostsView::ReconcileTree() {
  // Does nothing unless an expansion is waiting and the previous tree was saved.
  if (PendingExpandPath.empty() || PrevTree.empty()) return;
  for (const TreeNode& n : Tree)
    if (rm::CleanRemote(n.Path) == PendingExpandPath) return;  // the listing has not arrived
  // An empty listing leaves the empty tree and the pending state as they are.
  if (Tree.empty()) return;
  for (const TreeNode& n : Tree)
    if (rm::CleanRemote(ParentPath(rm::CleanRemote(n.Path))) != PendingExpandPath) return;
  std::vector<TreeNode> children = Tree;
  // Restores the saved tree and places the listing under its folder's row.
  Tree = PrevTree;
  MergeChildren(PendingExpandPath, std::move(children));
  PrevTree.clear();
  PendingExpandPath.clear();
}

void HostsView::CreateNode() {
  const std::string name(base::TrimSpace(CreateName));
  // Names with a slash, "." or ".." are rejected silently and OnCreate is not called.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return;
  const std::string dir = ActiveRemoteDir();
  const std::string path = JoinRemote(dir, name);
  if (OnCreate) OnCreate(FileHost(), path);
  TreeNode node{.Name = name, .Path = path, .IsDir = CreateFolder, .Depth = 0};
  // The new row goes after the current folder's subtree, one level deeper. With no row for that
  // folder it is appended at depth 0.
  auto it = std::find_if(Tree.begin(), Tree.end(),
                         [&](const TreeNode& n) { return n.IsDir && rm::CleanRemote(n.Path) == dir; });
  if (it == Tree.end()) {
    Tree.push_back(std::move(node));
  } else {
    const int d = it->Depth;
    auto end = it + 1;
    while (end != Tree.end() && end->Depth > d) ++end;
    node.Depth = d + 1;
    Tree.insert(end, std::move(node));
  }
  CreateName.clear();
}

void HostsView::RemoveTreePath(std::string_view raw) {
  const std::string p = rm::CleanRemote(raw);
  // The trailing slash keeps "/ab" when "/a" is removed. For "/", every absolute path matches.
  const std::string q = p.ends_with('/') ? p : p + "/";
  std::erase_if(Tree, [&](const TreeNode& n) {
    const std::string c = rm::CleanRemote(n.Path);
    return c == p || c.starts_with(q);
  });
}

void HostsView::RenameNode() {
  const std::string name(base::TrimSpace(RenameTo));
  if (RenameFrom.empty() || name.empty() || name.find('/') != std::string::npos) return;
  std::string dir = ParentPath(RenameFrom);
  // A path with no slash has the parent "." and is treated as a child of the root.
  if (dir == ".") dir = "/";
  const std::string to = JoinRemote(dir, name);
  if (OnRename) OnRename(FileHost(), RenameFrom, to);
  // Only the row itself is renamed; its children keep their old paths until the next listing.
  for (TreeNode& n : Tree) {
    if (n.Path != RenameFrom) continue;
    n.Name = name;
    n.Path = to;
    break;
  }
  // The rename fields are cleared only once the rename has been sent; a rejected name leaves them.
  RenameFrom.clear();
  RenameTo.clear();
}

std::vector<TreeNode> HostsView::VisibleRows() const {
  std::vector<TreeNode> out;
  // Depth of the last collapsed folder; deeper rows are hidden until a row at that depth or
  // shallower resets it.
  int collapsed = -1;
  for (const TreeNode& n : FilterTree(Tree, Filter)) {
    if (collapsed >= 0 && n.Depth > collapsed) continue;
    collapsed = -1;
    out.push_back(n);
    if (n.IsDir) {
      auto it = Expanded.find(n.Path);
      if (it != Expanded.end() && !it->second) collapsed = n.Depth;
    }
  }
  return out;
}

void HostsView::ShowListing(const SSHSpec& host, std::vector<TreeNode> rows) {
  // Listings arrive flat; MergeChildren gives them their real depth later.
  for (TreeNode& n : rows) n.Depth = 1;
  // Another host's listing never merges with the rows of the one before.
  if (rm::AccountKey(host) != rm::AccountKey(tree_host_)) {
    PrevTree.clear();
    PendingExpandPath.clear();
    Expanded.clear();
  }
  tree_host_ = host;
  // The stored host has no password or passphrase.
  tree_host_.Password.clear();
  tree_host_.Passphrase.clear();
  Tree = std::move(rows);
  ShowTree = true;
}

SSHSpec HostsView::FileHost() const { return tree_host_.Host.empty() ? ConnectedSpec() : tree_host_; }

void HostsView::AskDelete(const std::string& path) {
  DeletePath = path;
  // The host is captured now, so the confirmation deletes on the host this listing came from.
  DeleteSpec = FileHost();
  DeleteOpen = true;
}

void HostsView::ClearConnection() {
  // Clears the tree, its host and any pending expansion, so FileHost falls back to the connected
  // spec again.
  SetConnected("");
  tree_host_ = SSHSpec{};
  Tree.clear();
  ShowTree = false;
  CurrentPath.clear();
  PrevTree.clear();
  PendingExpandPath.clear();
}

// ---------------------------------------------------------------------------
// Helpers

bool FuzzyMatch(std::string_view query, std::string_view text) {
  if (query.empty()) return true;
  // Subsequence match on lowercased code points: "RDX" matches "readme.docx" via r, d and x in
  // order, while "xr" does not because no r follows the x.
  const std::string q = base::LowerUnicode(query), t = base::LowerUnicode(text);
  size_t qi = 0, ti = 0;
  while (qi < q.size() && ti < t.size()) {
    size_t ql = 0, tl = 0;
    const char32_t qc = base::DecodeUTF8(q, qi, ql);
    const char32_t tc = base::DecodeUTF8(t, ti, tl);
    if (qc == tc) qi += ql;
    ti += tl;
  }
  return qi >= q.size();
}

std::vector<TreeNode> FilterTree(const std::vector<TreeNode>& rows, std::string_view raw) {
  const std::string_view filter = base::TrimSpace(raw);
  if (filter.empty()) return rows;
  std::vector<bool> keep(rows.size(), false);
  // Walks backwards; each match keeps itself and every nearer row above it with a smaller depth,
  // which are its ancestors, until depth 0 is reached.
  for (size_t i = rows.size(); i-- > 0;) {
    if (!FuzzyMatch(filter, rows[i].Name) && !FuzzyMatch(filter, rows[i].Path)) continue;
    keep[i] = true;
    int depth = rows[i].Depth;
    for (size_t k = i; k-- > 0 && depth > 0;) {
      if (rows[k].Depth < depth) {
        keep[k] = true;
        depth = rows[k].Depth;
      }
    }
  }
  std::vector<TreeNode> out;
  // Output keeps the original order of the rows.
  for (size_t i = 0; i < rows.size(); ++i)
    if (keep[i]) out.push_back(rows[i]);
  return out;
}

std::vector<Crumb> Breadcrumbs(std::string_view dir) {
  // A home-relative folder starts at "~", and its crumbs stay below it.
  std::string root = "/";
  std::string_view rest = dir;
  // "~/src" keeps "~" as its root and gives the crumbs ("~","~") and ("src","~/src"); paths like
  // "/a/b" start at "/".
  if (dir == "~" || dir.starts_with("~/")) {
    root = "~";
    rest = dir.substr(1);
  }
  std::vector<Crumb> out{{root, root}};
  std::string so_far = root == "/" ? "" : root;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  size_t start = 0;
  // Empty segments from doubled slashes make no crumb.
  while (start <= rest.size() && !rest.empty()) {
    size_t slash = rest.find('/', start);
    std::string_view seg = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!seg.empty()) {
      so_far += "/" + std::string(seg);
      out.push_back({std::string(seg), so_far});
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string ParentPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  // "a" gives ".", "/a" gives "/", and "/a/b" gives "/a".
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string ParentTarget(std::string_view dir) {
  if (dir == "/" || dir == "." || dir.empty()) return {};
  std::string p = ParentPath(dir);
  // ParentPath gives "." only for paths without a slash, such as "~" or "foo"; "~/a" yields "~"
  // earlier.
  if (p.empty() || p == ".") {
    // "~" has no parent we can name; a folder right below "~" goes back to it.
    if (dir == "~") return {};
    return "/";
  }
  return p;
}

std::string FileIcon(std::string_view name, bool is_dir) {
  if (is_dir) return "folder";
  const size_t dot = name.rfind('.');
  // A dot that a later slash follows belongs to a folder name, so the file has no extension.
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return "file";
  // Compared lowercased, so "README.MD" maps to "documents".
  const std::string ext = base::ToLowerASCII(name.substr(dot));
  for (const char* e : {".md", ".rst", ".txt"})
    if (ext == e) return "documents";
  for (const char* e : {".sh", ".bash", ".zsh", ".ps1"})
    if (ext == e) return "terminal";
  for (const char* e : {".json", ".yml", ".yaml", ".toml"})
    if (ext == e) return "settings";
  return "file";
}

}  // namespace kolu::ui::remote
