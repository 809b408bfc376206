/*
 * Manages SSH hosts for the App. It dials remote workspaces and attaches their login shells as
 * terminals, browses and edits remote files over a per-host file system, keeps local copies of
 * opened remote files and writes saves back, and serves the control API's ssh.list and ssh.exec.
 * Connections live in hosts_ keyed by account, dial progress in dials_ and copy origins in
 * sftp_back_, all guarded by mu_. Blocking work runs on background tasks through Go, and changes
 * to shell state go back through core_.ui.Post. A host-key question from a dial waits on answered_
 * until the hosts view answers, the wait times out or Close runs.
 */
#include "app/remote/remote_area.h"

#include <condition_variable>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "atomicfile/atomicfile.h"
#include "base/file_read.h"
#include "base/text.h"
#include "i18n/i18n.h"
#include "model/model.h"
#include "perf/gosafe.h"
#include "remote/client.h"
#include "remote/pty.h"
#include "remote/remote_fs.h"
#include "remote/vault.h"
#include "remote/vm.h"
#include "sdk/server/handlers.h"
#include "sdk/wire/rpc.h"
#include "terminal/manager.h"
#include "ui/remote/hosts_view.h"
#include "ui/remote/view.h"
#include "ui/shell/callbacks.h"
#include "ui/shell/state.h"
#include "workspace/manager.h"
#include "workspace/split.h"

namespace kolu::app {

namespace {

namespace fs = std::filesystem;
namespace rm = kolu::remote;
using nlohmann::json;
using Reply = std::expected<json, sdk::wire::RpcError>;

// Passed to every dial as the options' Timeout; kDialDeadline stops the whole attempt through a
// stop token.
constexpr auto kDialTimeout = std::chrono::seconds(15);
// Covers the host-key question too, which a person answers.
constexpr auto kDialDeadline = std::chrono::seconds(90);
// How long AskHostKey waits for a person before the key counts as refused.
constexpr auto kHostKeyAnswerWait = std::chrono::seconds(60);
// Size of the pseudo-terminal opened for a new remote workspace's shell.
constexpr int kTermCols = 120, kTermRows = 32;
// Largest local copy read for writing back, equal to the remote read limit.
constexpr size_t kMaxWriteBack = static_cast<size_t>(rm::kMaxRemoteRead);
// ssh.exec keeps this much of each stream, and its whole answer fits one control frame.
constexpr size_t kExecReplyCap = 256 * 1024;
// Cap on the serialised ssh.exec answer; above it both streams are halved until the answer fits.
constexpr size_t kExecReplyFrame = 960 * 1024;

// Returns the first value that is not blank, copied as given, and empty when all are blank; for
// example {"", "~"} gives "~".
std::string FirstNonBlank(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values)
    if (!base::IsBlank(v)) return std::string(v);
  return {};
}

// One connection per account and route: an alias never stands for another host's connection.
std::string ConnectionKey(const rm::SSHSpec& s) { return rm::AccountKey(s); }
// The sidebar's row of a target.
std::string RowKey(const rm::SSHSpec& s) { return FirstNonBlank({s.Alias, s.Host}); }

// Stops a token when a deadline passes, for calls that only take a stop token.
class StopAtDeadline {
 public:
  // A helper thread waits until when and then stops source_. A stop on outer is forwarded at once
  // through the stop_callback, while the jthread's own token, stopped on destruction, ends the
  // wait without stopping source_.
  StopAtDeadline(std::chrono::steady_clock::time_point when, std::stop_token outer)
      : timer_([this, when, outer](std::stop_token own) {
          std::mutex m;
          std::unique_lock lock(m);
          std::condition_variable_any cv;
          std::stop_callback on_outer(outer, [this] { source_.request_stop(); });
          // The predicate is always false, so only the deadline or a stop on own ends this wait;
          // the local mutex exists only because wait_until needs a lock.
          cv.wait_until(lock, own, when, [] { return false; });
          if (!own.stop_requested()) source_.request_stop();
        }) {}
  std::stop_token Token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::jthread timer_;  // last: it stops before the source goes
};

// A remote login shell as the terminal's byte stream; holds its connection while it runs.
class RemoteShellStream : public terminal::ByteStream {
 public:
  RemoteShellStream(std::shared_ptr<rm::Client> client, std::unique_ptr<rm::PTYConn> pty)
      : client_(std::move(client)), pty_(std::move(pty)) {}
  ~RemoteShellStream() override { (void)Close(); }

  // Reads the PTY on its own thread and hands each chunk to on_data. A failed or zero-length read
  // ends the loop, and on_closed runs only when the end did not come from Close's stop request.
  Status Start(std::function<void(std::string_view)> on_data, std::function<void()> on_closed) override {
    reader_ = std::jthread([this, on_data = std::move(on_data), on_closed = std::move(on_closed)](std::stop_token st) {
      char buf[16384];
      for (;;) {
        auto n = pty_->Read(buf, sizeof buf, st);
        if (!n || *n == 0) break;
        on_data(std::string_view(buf, *n));
      }
      if (!st.stop_requested() && on_closed) on_closed();
    });
    return {};
  }
  Status Write(std::string_view bytes) override {
    auto n = pty_->Write(bytes);
    if (!n) return std::unexpected(n.error());
    return {};
  }
  void Resize(int cols, int rows) override { (void)pty_->Resize(cols, rows); }
  // The stop token handed to Read is stopped and the PTY closed before the join, so the reader is
  // not left waiting. After the join, Close is called on the PTY again and its status returned;
  // the destructor also goes through here.
  Status Close() override {
    if (reader_.joinable()) {
      reader_.request_stop();
      (void)pty_->Close();
      reader_.join();
    }
    return pty_->Close();
  }

 private:
  std::shared_ptr<rm::Client> client_;
  std::unique_ptr<rm::PTYConn> pty_;
  std::jthread reader_;
};

}  // namespace

// One host's live connection and, once asked for, its file system; the file operations of one
// host run one at a time.
// The connection itself closes with its last holder: a terminal on it keeps it open until the
// terminal closes.
struct RemoteArea::Host {
  // Shared with the terminal stream of a dialled workspace, so removing the Host from hosts_ does
  // not end those terminals.
  std::shared_ptr<rm::Client> client;
  // Opened lazily by OpenRemoteFS, and opened and used under op_mu.
  std::unique_ptr<rm::RemoteFS> fs;
  std::mutex op_mu;
  // Destruction closes only the file system, leaving the client to its other holders.
  ~Host() {
    if (fs) (void)fs->Close();
  }
  // The user's disconnect: the file system, then the connection, terminals on it included.
  void CloseAll() {
    // Taking op_mu first waits for any running file operation before the file system is closed.
    std::lock_guard op(op_mu);
    if (fs) (void)fs->Close();
    fs.reset();
    if (client) (void)client->Close();
  }
};

// Opens the vault and the VM manager under the data folder, restores the write-back index, then
// wires the hosts view's callbacks to this object. When the vault cannot be opened, vault_ stays
// null and the view and dial options receive null.
RemoteArea::RemoteArea(Deps deps)
    : core_(deps.core),
      deps_(std::move(deps)),
      guard_(rm::NewAttemptGuard()),
      view_(std::make_unique<ui::remote::HostsView>()),
      vm_view_(std::make_unique<ui::remote::VMViewState>()) {
  ui::remote::RegisterTexts();
  if (auto v = rm::OpenVault(core_.data_dir); v) vault_ = std::move(*v);
  vms_ = rm::VMManager::NewVMManager((fs::path(core_.data_dir) / "vms").string());
  LoadBackIndex();
  ui::remote::HostsView& v = *view_;
  v.Live = !core_.headless;
  v.Vault = vault_.get();
  v.Guard = guard_.get();
  v.ProxyRecorder = deps_.traffic;
  v.OnInvalidate = [ui = &core_.ui] { ui->Invalidate(); };
  v.Go = [this](std::function<void()> fn) { Go("remote: connection test", std::move(fn)); };
  v.OnConnect = [this](const rm::SSHSpec& s) { OpenRemoteWorkspace(s); };
  // The terminal action and the connect action both open a remote workspace.
  v.OnTerminal = [this](const rm::SSHSpec& s) { OpenRemoteWorkspace(s); };
  v.OnBrowse = [this](const rm::SSHSpec& s, const std::string& path) { BrowseRemote(s, path); };
  v.OnOpenFile = [this](const rm::SSHSpec& s, const std::string& path) { OpenRemoteFile(s, path); };
  v.OnCreate = [this](const rm::SSHSpec& s, const std::string& path) { RemoteCreate(s, path); };
  v.OnRename = [this](const rm::SSHSpec& s, const std::string& from, const std::string& to) {
    RemoteRename(s, from, to);
  };
  v.OnDelete = [this](const rm::SSHSpec& s, const std::string& path) { RemoteDelete(s, path); };
  v.OnDisconnect = [this](const rm::SSHSpec& s) { DisconnectRemoteHost(s); };
  // Host and fingerprint are ignored because only one question can be pending; AskHostKey
  // serialises them with ask_mu_.
  v.OnTrustHostKey = [this](const std::string&, const std::string&) { AnswerHostKey(true); };
  v.OnRejectHostKey = [this](const std::string&, const std::string&) { AnswerHostKey(false); };
  v.AskHostKey = [this](const std::string& host, const std::string& fp) { return AskHostKey(host, fp); };
}

RemoteArea::~RemoteArea() { Close(); }

// Sets closed_ so dials and file operations stop recording hosts, wakes any host-key wait, and
// releases the hosts after leaving mu_.
void RemoteArea::Close() {
  std::map<std::string, std::shared_ptr<Host>> hosts;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    hosts.swap(hosts_);
  }
  answered_.notify_all();
  hosts.clear();  // each closes its file system, then its connection
}

// Runs fn on the core task pool under name, keeping blocking remote calls off the UI thread.
void RemoteArea::Go(const char* name, std::function<void()> fn) {
  perf::GoSafe(core_.tasks, name, nullptr, std::move(fn));
}

void RemoteArea::LoadHosts() {
  Go("remote: load ssh config", [this] { LoadHostsNow(); });
}

// Uses the configured ssh config path, else the default one.
void RemoteArea::LoadHostsNow() {
  const std::string path = deps_.ssh_config.empty() ? rm::DefaultSSHConfigPath() : deps_.ssh_config;
  // No file yet: the host editor creates it there, and the reload after a save reads it.
  if (!view_->LoadConfigFile(path)) view_->SetConfigPath(path);
  core_.ui.Invalidate();
}

// Built fresh for each dial. A new key is never trusted silently, and only a windowed App installs
// the question callback, so a headless dial refuses unknown keys.
rm::Options RemoteArea::DialOptions() {
  rm::Options o;
  o.Vault = vault_.get();
  o.Guard = guard_.get();
  // A key never seen is shown and asked about, as OpenSSH does; without a window nobody can be
  // asked, and it is refused.
  o.TrustOnFirstUse = false;
  if (!core_.headless)
    o.AskNewHostKey = [this](const std::string& host, const std::string& fp) { return AskHostKey(host, fp); };
  o.Timeout = kDialTimeout;
  // A key accepted during the dial is announced with its fingerprint.
  o.OnNewHostKey = [this](const std::string& host, const std::string& fp) {
    core_.notices.Toast("info", i18n::Tf("toast.trustedHostKey", host), fp);
  };
  return o;
}

// Runs on a dial's background thread. It publishes the question to the view, brings the remote
// sidebar to the front on the UI thread, then blocks on answered_ until AnswerHostKey sets
// host_key_answer_, Close sets closed_ or kHostKeyAnswerWait passes.
bool RemoteArea::AskHostKey(const std::string& host, const std::string& fingerprint) {
  // One question at a time: a second dial waits for the first answer.
  std::lock_guard one(ask_mu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    // Clears any earlier answer so it cannot answer this question.
    host_key_answer_.reset();
  }
  view_->SetPendingHostKey(host, fingerprint);
  // The question is asked where it is drawn: the remote hosts view comes to the front.
  core_.ui.Post([shell = &core_.shell] {
    shell->DetailVisible = true;
    shell->LastDetailSelection = std::string(model::kSidebarRemote);
    shell->Selection = std::string(model::kSidebarRemote);
  });
  std::unique_lock lock(mu_);
  const bool answered =
      answered_.wait_for(lock, kHostKeyAnswerWait, [&] { return host_key_answer_.has_value() || closed_; });
  // When Close wakes the wait, answered is true but no answer is set, so value_or gives a refusal;
  // a timeout also refuses.
  const bool yes = answered && host_key_answer_.value_or(false);
  host_key_answer_.reset();
  lock.unlock();
  // Only a timeout withdraws the question from the view here.
  if (!answered) view_->SetPendingHostKey("", "");
  if (yes) core_.notices.Toast("info", i18n::Tf("toast.trustedHostKey", host), fingerprint);
  core_.ui.Invalidate();
  return yes;
}

// Called from the view's buttons; an answer given when no question is waiting is discarded by the
// next AskHostKey.
void RemoteArea::AnswerHostKey(bool trust) {
  {
    std::lock_guard lock(mu_);
    host_key_answer_ = trust;
  }
  answered_.notify_all();
}

// ---------------------------------------------------------------------------
// Workspaces and terminals

void RemoteArea::OpenRemoteWorkspace(const rm::SSHSpec& spec) {
  // The label is user@host, or the bare host when no user is set.
  const std::string label = spec.User.empty() ? spec.Host : spec.User + "@" + spec.Host;
  // The workspace is created at once, titled by the alias or label and rooted at the remote path
  // or "~"; the connection is dialled afterwards in the background.
  workspace::CreateOptions co;
  co.Title = FirstNonBlank({spec.Alias, label});
  co.HostID = co.Title;
  co.Path = FirstNonBlank({spec.RemotePath, "~"});
  co.HostLabel = label;
  auto ws = core_.workspaces.Create(co);
  core_.shell.Selection = std::string(model::kSidebarTabs);
  // Widens a local-only host filter so the new remote workspace is listed.
  if (ws && core_.shell.WorkspaceHostScope == "local") core_.shell.WorkspaceHostScope = "all";
  // Headless, or when creation fails, no dial starts and no dials_ entry is made.
  if (core_.headless || !ws) return;
  {
    std::lock_guard lock(mu_);
    // Records the dial as connecting, which RemoteTabText shows until it succeeds or fails.
    dials_[ws->ID] = DialState{.failed = false, .label = label, .error = {}};
  }
  Go("remote: dial workspace", [this, spec, id = ws->ID] { DialRemoteWorkspace(spec, id); });
}

// Runs on a task. It dials within kDialDeadline, which includes any host-key question, opens a
// 120x32 PTY, records the connection in hosts_ so file operations reuse it, then has the UI thread
// add a terminal attached to the remote shell.
void RemoteArea::DialRemoteWorkspace(rm::SSHSpec spec, std::string ws_id) {
  const std::string key = RowKey(spec);
  view_->SetHostState(key, ui::remote::kConnecting, 0, "");
  core_.ui.Invalidate();
  const auto started = std::chrono::steady_clock::now();
  // The outer token is empty, so only the deadline stops this dial.
  StopAtDeadline deadline(started + kDialDeadline, {});
  // Marks the row failed, keeps the error in dials_ for the tab text and flags the workspace
  // offline.
  auto failed = [&](const Error& err) {
    view_->ConnectFailed(spec);
    view_->SetHostState(key, ui::remote::kFailed, 0, err.Message());
    {
      std::lock_guard lock(mu_);
      DialState& d = dials_[ws_id];
      d.failed = true;
      d.error = err.Message();
    }
    core_.workspaces.UpdateMetadata(ws_id, [](model::Workspace& w) { w.HostOffline = true; });
    core_.ui.Invalidate();
  };
  auto client = rm::Dial(deadline.Token(), spec, DialOptions());
  if (!client) return failed(client.error());
  view_->ConnectSucceeded(spec);
  std::shared_ptr<rm::Client> shared(std::move(*client));
  auto pty = shared->OpenPTY(kTermCols, kTermRows);
  if (!pty) {
    (void)shared->Close();
    return failed(pty.error());
  }
  {
    std::lock_guard lock(mu_);
    // After Close, nothing is recorded and the client is released when this returns.
    if (closed_) return;
    dials_.erase(ws_id);
    auto host = std::make_shared<Host>();
    host->client = shared;
    // Replaces any earlier connection under the same account key; the earlier one lives on only
    // through its other holders.
    hosts_[ConnectionKey(spec)] = std::move(host);
  }
  auto stream = std::make_shared<RemoteShellStream>(shared, std::move(*pty));
  const std::string dir = FirstNonBlank({spec.InitialDir, spec.RemotePath});
  const std::string title = FirstNonBlank({spec.Alias, spec.Host});
  // UI thread: adds a terminal surface, attaches the stream to it in the focused pane or the first
  // pane, then closes every other terminal surface in the workspace.
  core_.ui.Post([this, stream, dir, title, ws_id] {
    if (core_.shell.WorkspaceHostScope == "local") core_.shell.WorkspaceHostScope = "all";
    if (!deps_.add_terminal) return;
    const std::string surface = deps_.add_terminal(ws_id, title, dir);
    if (surface.empty()) return;
    auto ws = core_.workspaces.Get(ws_id);
    std::string pane;
    if (ws) {
      pane = ws->FocusedPaneID;
      if (pane.empty())
        if (const model::Pane* first = workspace::FirstPane(ws->RootSplit.get())) pane = first->ID;
    }
    const config::Settings& settings = core_.settings.Get();
    terminal::AttachRequest req;
    req.SurfaceID = surface;
    req.WorkspaceID = ws_id;
    req.PaneID = pane;
    req.WorkingDir = dir;
    req.Conn = stream;
    req.ResizeByConn = true;
    req.ThemeDark = core_.shell.Dark;
    req.ThemeName = settings.TerminalTheme;
    req.FontSize = settings.TerminalFontSize;
    req.DisableBellNotify = !settings.Notifications.TerminalBellNotify;
    (void)core_.terminals.AttachConn(req);
    // The tab a new workspace starts with would be a local shell in a remote workspace.
    if (ws && deps_.close_surface)
      for (const model::Pane* p : workspace::AllPanes(static_cast<const model::SplitNode*>(ws->RootSplit.get())))
        for (const model::Surface& s : p->Surfaces)
          if (s.ID != surface && s.Kind == "terminal") deps_.close_surface(ws_id, p->ID, s.ID);
  });
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // Shows the time from start to connected, at least 1 ms.
  view_->SetHostState(key, ui::remote::kConnected, std::max<int64_t>(1, ms.count()), "");
  view_->SetConnected(key);
  core_.ui.Invalidate();
}

// A workspace with no dials_ entry gets the offline text, since the entry is erased on success;
// one still dialling gets the connecting text, and a failed one the failed text with its error.
std::string RemoteArea::RemoteTabText(const model::Workspace& ws) const {
  const std::string label = FirstNonBlank({ws.HostLabel, ws.HostID});
  std::lock_guard lock(mu_);
  auto it = dials_.find(ws.ID);
  if (it == dials_.end()) return i18n::Tf("remote.tab.offline", label);
  if (!it->second.failed) return i18n::Tf("remote.tab.connecting", label);
  return i18n::Tf("remote.tab.failed", label, it->second.error);
}

// ---------------------------------------------------------------------------
// Files

Result<std::shared_ptr<RemoteArea::Host>> RemoteArea::OpenRemoteFS(const rm::SSHSpec& spec) {
  // Returns spec's Host with its file system open, reusing any recorded connection and dialling
  // only when none exists. mu_ is never held across the dial; when two tasks dial at once, the
  // first to emplace wins and the other's client is dropped.
  const std::string key = ConnectionKey(spec);
  std::shared_ptr<Host> host;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail("remote: closed");
    auto it = hosts_.find(key);
    if (it != hosts_.end()) host = it->second;
  }
  if (host) {
    // Fast path: an already open file system is returned without dialling or opening.
    std::lock_guard op(host->op_mu);
    if (host->fs) return host;
  }
  if (!host) {
    StopAtDeadline deadline(std::chrono::steady_clock::now() + kDialDeadline, {});
    auto client = rm::Dial(deadline.Token(), spec, DialOptions());
    if (!client) return std::unexpected(client.error());
    host = std::make_shared<Host>();
    host->client = std::shared_ptr<rm::Client>(std::move(*client));
    std::lock_guard lock(mu_);
    if (closed_) return Fail("remote: closed");
    auto [it, added] = hosts_.emplace(key, host);
    if (!added) host = it->second;  // another task dialled first: use its connection (ours closes)
  }
  // The file system is opened under op_mu, so a concurrent caller waits and then finds it open.
  std::lock_guard op(host->op_mu);
  if (!host->fs) {
    auto opened = host->client->OpenFS();
    if (!opened) return std::unexpected(opened.error());
    host->fs = std::move(*opened);
  }
  return host;
}

// Lists folder, which is the given path, else the spec's remote path, else ".", on a task. The
// rows are posted to the view at depth 1; a failure marks the row failed and reports the error.
void RemoteArea::BrowseRemote(const rm::SSHSpec& spec, const std::string& given) {
  if (core_.headless || spec.Host.empty()) return;
  const std::string folder = !base::IsBlank(given) ? given : FirstNonBlank({spec.RemotePath, "."});
  Go("remote: browse", [this, spec, folder] {
    auto host = OpenRemoteFS(spec);
    Result<std::vector<rm::RemoteEntry>> listed =
        host ? [&] {
          std::lock_guard op((*host)->op_mu);
          return (*host)->fs->List(folder);
        }()
             : Result<std::vector<rm::RemoteEntry>>(std::unexpected(host.error()));
    if (!listed) {
      const std::string msg = listed.error().Message();
      view_->ConnectFailed(spec);
      view_->SetHostState(RowKey(spec), ui::remote::kFailed, 0, msg);
      ReportRemoteError(listed.error());
      return;
    }
    std::vector<ui::remote::TreeNode> rows;
    for (const auto& e : *listed) rows.push_back({.Name = e.Name, .Path = e.Path, .IsDir = e.IsDir, .Depth = 1});
    const std::string key = RowKey(spec);
    view_->ConnectSucceeded(spec);
    view_->SetHostState(key, ui::remote::kConnected, 0, "");
    core_.ui.Post([this, rows = std::move(rows), key, spec]() mutable {
      view_->SetBanner("");
      view_->ShowListing(spec, std::move(rows));
      view_->SetConnected(key);
      core_.ui.Invalidate();
    });
  });
}

// Maps a remote file to data_dir/sftp-cache/<alias or host>/<path>, with backslashes turned into
// separators and a leading "/" dropped so the path stays below the host folder. For example, host
// "box" and "/etc/hosts" give data_dir/sftp-cache/box/etc/hosts.
Result<std::string> SFTPCachePath(const std::string& data_dir, const std::string& remote_path,
                                  const rm::SSHSpec& spec) {
  const std::string host = FirstNonBlank({spec.Alias, spec.Host, "remote"});
  // A host name with a slash, or a dot name, would not give the copy a folder of its own.
  if (host.find('/') != std::string::npos || host == "." || host == "..")
    return Fail("remote: host name not usable as a cache folder");
  std::string rel = remote_path;
  std::replace(rel.begin(), rel.end(), '\\', '/');
  if (rel.starts_with('/')) rel.erase(0, 1);
  if (rel.empty()) rel = "file";
  const fs::path base = (fs::path(data_dir) / "sftp-cache" / host).lexically_normal();
  const fs::path out = (base / rel).lexically_normal();
  const std::string b = base.string() + "/", o = out.string();
  // After normalising, "a/../../x" becomes sftp-cache/x, which lacks the "box/" prefix, and "."
  // becomes "box/" itself, which fails the size check; both are refused.
  if (!o.starts_with(b) || o.size() == b.size()) return Fail("remote: path leaves the cache folder: " + remote_path);
  return o;
}

// On a task: reads the whole remote file, writes it atomically to its cache path, records its
// origin without password or passphrase, saves that index and asks the UI thread to open the local
// copy.
void RemoteArea::OpenRemoteFile(const rm::SSHSpec& spec, const std::string& path) {
  if (spec.Host.empty() || core_.headless) return;
  Go("remote: open file", [this, spec, path] {
    auto host = OpenRemoteFS(spec);
    if (!host) return ReportRemoteError(host.error());
    Result<std::string> bytes = [&] {
      std::lock_guard op((*host)->op_mu);
      return (*host)->fs->ReadFile(path, 0);
    }();
    if (!bytes) return ReportRemoteError(bytes.error());
    // A copy cut at the read limit would overwrite the whole remote file on its first save.
    if (bytes->size() >= static_cast<size_t>(rm::kMaxRemoteRead))
      return ReportRemoteError(Error("remote: file too large to open (32 MiB at most): " + path, base::kTooLarge));
    auto local = SFTPCachePath(core_.data_dir, path, spec);
    if (!local) return ReportRemoteError(local.error());
    std::error_code ec;
    fs::create_directories(fs::path(*local).parent_path(), ec);
    if (ec) return ReportRemoteError(Error("remote: " + ec.message()));
    if (Status st = atomicfile::WriteFilePreserve(*local, *bytes, 0644); !st) return ReportRemoteError(st.error());
    {
      std::lock_guard lock(mu_);
      Back b{spec, path};
      // The index is written to disk, so secrets are left out of it.
      b.spec.Password.clear();
      b.spec.Passphrase.clear();
      sftp_back_[*local] = std::move(b);
    }
    SaveBackIndex();
    core_.ui.Post([this, local = *local] {
      if (deps_.open_file) deps_.open_file(local);
    });
  });
}

namespace {

std::string BackIndexPath(const std::string& data_dir) {
  return (fs::path(data_dir) / "sftp-cache" / "index.json").string();
}

// Index files above 4 MiB are not read.
constexpr size_t kMaxBackIndex = 4 << 20;

}  // namespace

// The local copies and where they go back to, kept in the cache folder: a copy reopened after a
// restart is still written back to its host (the connection is dialled again when needed).
void RemoteArea::LoadBackIndex() {
  // A missing, oversized or unparsable index leaves sftp_back_ empty. Entries without a host or a
  // path are skipped, and a missing port means 22.
  auto data = base::ReadRegularFile(BackIndexPath(core_.data_dir), kMaxBackIndex);
  if (!data) return;
  json doc = json::parse(*data, nullptr, false);
  if (!doc.is_object()) return;
  std::lock_guard lock(mu_);
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const json& e = it.value();
    if (!e.is_object()) continue;
    Back b;
    b.spec.Alias = e.value("alias", "");
    b.spec.User = e.value("user", "");
    b.spec.Host = e.value("host", "");
    b.spec.Port = e.value("port", 22);
    b.spec.IdentityFile = e.value("identity_file", "");
    b.spec.ProxyJump = e.value("proxy_jump", "");
    b.path = e.value("path", "");
    if (!b.spec.Host.empty() && !b.path.empty()) sftp_back_.emplace(it.key(), std::move(b));
  }
}

// Copies sftp_back_ into JSON under mu_, then writes outside it with mode 0600. Invalid UTF-8 is
// replaced rather than thrown on, and write errors are ignored.
void RemoteArea::SaveBackIndex() {
  json doc = json::object();
  {
    std::lock_guard lock(mu_);
    for (const auto& [local, b] : sftp_back_)
      doc[local] = {{"alias", b.spec.Alias},
                    {"user", b.spec.User},
                    {"host", b.spec.Host},
                    {"port", b.spec.Port},
                    {"identity_file", b.spec.IdentityFile},
                    {"proxy_jump", b.spec.ProxyJump},
                    {"path", b.path}};
  }
  (void)atomicfile::WriteFile(BackIndexPath(core_.data_dir),
                              doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n", 0600);
}

// Called for a saved local path. A copy with a recorded origin is read up to kMaxWriteBack and
// written to its remote path on a task, dialling again when needed.
void RemoteArea::WriteBack(const std::string& local_path) {
  Back back;
  {
    std::lock_guard lock(mu_);
    auto it = sftp_back_.find(local_path);
    if (it != sftp_back_.end()) back = it->second;
  }
  if (back.spec.Host.empty()) {
    // A copy in the cache whose origin is unknown: saved here only, and the user is told so.
    const std::string cache = (fs::path(core_.data_dir) / "sftp-cache").string() + "/";
    if (local_path.starts_with(cache)) core_.notices.Toast("warning", i18n::T("toast.sftpNotUploaded"), local_path);
    return;
  }
  auto bytes = base::ReadRegularFile(local_path, kMaxWriteBack);
  // A local copy that cannot be read is not sent, and no notice is shown.
  if (!bytes) return;
  Go("remote: write back", [this, back, bytes = std::move(*bytes)] {
    auto host = OpenRemoteFS(back.spec);
    Status st = host ? [&] {
      std::lock_guard op((*host)->op_mu);
      return (*host)->fs->WriteFile(back.path, bytes);
    }()
                     : Status(std::unexpected(host.error()));
    // Success is silent; a failure shows in the banner and as a toast.
    if (st) return;
    view_->SetBanner(st.error().Message());
    core_.notices.Toast("error", i18n::T("toast.sftpWriteFailed"), st.error().Message());
    core_.ui.Invalidate();
  });
}

void RemoteArea::RemoteCreate(const rm::SSHSpec& spec, const std::string& raw) {
  if (spec.Host.empty() || core_.headless || base::IsBlank(raw)) return;
  // A folder is made when the view's folder toggle is on or the raw name ends in "/"; for example
  // "a/b/" creates folder a/b, otherwise an empty file is written.
  const bool folder = view_->CreateFolder || raw.ends_with('/');
  std::string path = base::TrimSpaceCopy(raw);
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) return;
  Go("remote: create", [this, spec, path, folder] {
    auto host = OpenRemoteFS(spec);
    if (!host) return ReportRemoteError(host.error());
    Status st = [&] {
      std::lock_guard op((*host)->op_mu);
      return folder ? (*host)->fs->Mkdir(path) : (*host)->fs->WriteFile(path, "");
    }();
    if (!st) return ReportRemoteError(st.error());
    // The created entry's parent folder is listed again.
    BrowseRemote(spec, ui::remote::ParentPath(path));
  });
}

void RemoteArea::RemoteRename(const rm::SSHSpec& spec, const std::string& from, const std::string& to) {
  if (spec.Host.empty() || core_.headless) return;
  Go("remote: rename", [this, spec, from, to] {
    auto host = OpenRemoteFS(spec);
    if (!host) return ReportRemoteError(host.error());
    Status st = [&] {
      std::lock_guard op((*host)->op_mu);
      return (*host)->fs->Rename(from, to);
    }();
    if (!st) return ReportRemoteError(st.error());
    // Refreshes the spec's remote path when set, else the parent of the old name.
    BrowseRemote(spec, FirstNonBlank({spec.RemotePath, ui::remote::ParentPath(from)}));
  });
}

void RemoteArea::RemoteDelete(const rm::SSHSpec& spec, const std::string& path) {
  // Only the host the path was listed from: never a guess at what is connected now.
  if (core_.headless || spec.Host.empty()) return;
  // After deleting, the same listing rule as rename chooses the folder that is refreshed.
  Go("remote: delete", [this, spec, path] {
    auto host = OpenRemoteFS(spec);
    if (!host) return ReportRemoteError(host.error());
    Status st = [&] {
      std::lock_guard op((*host)->op_mu);
      return (*host)->fs->Delete(path);
    }();
    if (!st) return ReportRemoteError(st.error());
    BrowseRemote(spec, FirstNonBlank({spec.RemotePath, ui::remote::ParentPath(path)}));
  });
}

// Drops the host from hosts_ at once so later operations dial afresh, closes it on a task, resets
// the row and clears the view's connection when it showed this host. An empty account key does
// nothing.
void RemoteArea::DisconnectRemoteHost(const rm::SSHSpec& spec) {
  const std::string key = ConnectionKey(spec);
  const std::string row = RowKey(spec);
  if (key.empty()) return;
  std::shared_ptr<Host> host;
  {
    std::lock_guard lock(mu_);
    auto it = hosts_.find(key);
    if (it != hosts_.end()) {
      host = std::move(it->second);
      hosts_.erase(it);
    }
  }
  // Closing waits for the far end: not on the UI thread.
  if (host) Go("remote: disconnect", [host = std::move(host)] { host->CloseAll(); });
  view_->SetHostState(row, ui::remote::kIdle, 0, "");
  // The view's connection is cleared when either its row or its tree's account matches.
  if (view_->ConnectedID() == row || rm::AccountKey(view_->TreeHost()) == key) view_->ClearConnection();
  core_.notices.Toast("info", i18n::Tf("toast.disconnected", row), "");
  core_.ui.Invalidate();
}

// Shows the error in the hosts view's banner and as a toast.
void RemoteArea::ReportRemoteError(const Error& err) {
  view_->SetBanner(err.Message());
  core_.notices.Toast("error", i18n::T("toast.actionFailed"), err.Message());
  core_.ui.Invalidate();
}

// ---------------------------------------------------------------------------
// Sidebar and control methods

void RemoteArea::RenderSidebar(ui::shell::Frame& f) {
  // The theme is copied into both views on each frame. The hosts list grows to fill the space, and
  // the VM section keeps its own height below it.
  view_->Dark = core_.shell.Dark;
  view_->PaletteName = core_.shell.PaletteName;
  vm_view_->Dark = core_.shell.Dark;
  vm_view_->Palette = core_.shell.PaletteName;
  ui::kit::Ui& ui = *f.ui;
  ui.Box(ui::kit::Style{}.Column().Fill(), [&] {
    ui.Box(ui::kit::Style{}.Column().FullWidth().Grow().MinH(0),
           [&] { ui::remote::RemoteHostsView(&ui, view_.get()); });
    ui.Box(ui::kit::Style{}.Column().FullWidth().NoShrink(),
           [&] { ui::remote::RenderVMManagerSection(&ui, vm_view_.get(), vms_.get()); });
  });
}

void RemoteArea::WireRemote(ui::shell::Callbacks& cb) {
  // Chains onto the previous detail renderer: the remote selection is drawn here when a toolkit Ui
  // exists, and any other selection goes to prev.
  cb.RenderDetailPane = [this, prev = cb.RenderDetailPane](ui::shell::Frame& f, const std::string& sel,
                                                           const theme::Resolved& r) {
    if (sel == model::kSidebarRemote && f.ui != nullptr) {
      RenderSidebar(f);
      return;
    }
    if (prev) prev(f, sel, r);
  };
}

void RemoteArea::RegisterControl(sdk::server::Handlers& h) {
  using Ctx = const sdk::wire::CallContext&;
  // ssh.list reports alias, user, host and port from the view's snapshot; ssh.exec runs one
  // command on a listed host.
  ui::remote::HostsView* view = view_.get();
  (void)h.Set("ssh.list", [view](Ctx, std::string_view) -> Reply {
    json hosts = json::array();
    for (const auto& row : view->SnapshotHosts())
      hosts.push_back(
          {{"alias", row.Spec.Alias}, {"user", row.Spec.User}, {"host", row.Spec.Host}, {"port", row.Spec.Port}});
    return json{{"hosts", hosts}};
  });
  (void)h.Set("ssh.exec", [this, view](Ctx c, std::string_view params) -> Reply {
    std::string host, alias, command;
    sdk::wire::ParamBinder b(params);
    b.Str("host", host).Str("alias", alias).Str("command", command);
    if (b.Failed()) return std::unexpected(*b.Error());
    // host takes precedence over alias; surrounding spaces are trimmed before matching.
    const std::string name = !base::IsBlank(host) ? host : !base::IsBlank(alias) ? alias : std::string();
    if (name.empty() || base::IsBlank(command))
      return std::unexpected(sdk::wire::InvalidParams("host and command are required"));
    const std::string wanted = base::TrimSpaceCopy(name);
    std::optional<rm::SSHSpec> spec;
    for (const auto& row : view->SnapshotHosts()) {
      // The first row whose alias, host or address equals the name is used.
      if (row.Spec.Alias == wanted || row.Spec.Host == wanted || row.Spec.Address() == wanted) {
        spec = row.Spec;
        break;
      }
    }
    if (!spec) return std::unexpected(sdk::wire::NotFound("host not found"));
    rm::Options o = DialOptions();
    // A call without a deadline gets 24 hours, and the caller's stop token also ends the run.
    const auto when = c.deadline == std::chrono::steady_clock::time_point::max()
                          ? std::chrono::steady_clock::now() + std::chrono::hours(24)
                          : c.deadline;
    StopAtDeadline deadline(when, c.stop);
    rm::ExecResult r = rm::Exec(deadline.Token(), command, *spec, o, kExecReplyCap);
    if (r.Err) return std::unexpected(sdk::wire::RpcError{sdk::wire::kCodeInternalError, r.Err->Message(), ""});
    // The answer is one frame: output that escapes to more than fits is cut further, and says so.
    json out{{"host", name},
             {"stdout", r.Stdout},
             {"stderr", r.Stderr},
             {"exit_code", r.ExitStatus},
             {"truncated", r.Truncated}};
    auto size = [&] { return out.dump(-1, ' ', false, json::error_handler_t::replace).size(); };
    // Both streams are halved each round until the answer fits or both are empty. For example, 256
    // KiB of stdout that escapes six-fold is about 1.5 MiB; one halving brings it to about 768
    // KiB, which is under the frame.
    while (size() > kExecReplyFrame && (!r.Stdout.empty() || !r.Stderr.empty())) {
      r.Stdout.resize(r.Stdout.size() / 2);
      r.Stderr.resize(r.Stderr.size() / 2);
      out["stdout"] = r.Stdout;
      out["stderr"] = r.Stderr;
      out["truncated"] = true;
    }
    return out;
  });
}

}  // namespace kolu::app
