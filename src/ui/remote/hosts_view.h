// The remote hosts sidebar's state: the quick-connect box, the hosts of the
// user's OpenSSH configuration with their connection state, the host editor,
// the password and host-key prompts, and the connected host's file tree (a
// flat list in display order that grows by splicing folder listings under
// their rows). The view never dials for a connect: it records the intent and
// hands the target to the workbench's hooks, which report back through the
// locked setters from any thread. Only the connection test dials from here.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote/ssh_config.h"

namespace kolu::browser {
class ProxyTrafficRecorder;
}
namespace kolu::remote {
class Vault;
class AttemptGuard;
}  // namespace kolu::remote

namespace kolu::ui::remote {

using kolu::remote::SSHSpec;

enum HostStatus : int { kIdle = 0, kConnected = 1, kFailed = 2, kConnecting = 3 };
// The catalogue text of a status; anything unknown reads as idle.
std::string StatusText(int status);
// A row's name: its alias, else its host.
std::string HostName(const SSHSpec& spec);

struct HostRow {
  SSHSpec Spec{};
  int Status = kIdle;
  std::string Detail{};
};

struct TreeNode {
  std::string Name{};
  std::string Path{};
  bool IsDir = false;
  int Depth = 0;
  bool operator==(const TreeNode&) const = default;
};

struct Crumb {
  std::string label, path;
  bool operator==(const Crumb&) const = default;
};

struct ProxyTrafficSidebarState {
  std::string HostFilter;
  bool OnlyErrors = false;
  bool Dark = true;
  std::string Palette;
};

// One frame's copy of the locked fields.
struct HostsSnapshot {
  bool TestOK = false;
  std::string TestResult, Banner, Connected;
  std::vector<HostRow> Hosts;
  std::string PendingHost, PendingFP;
  bool HostKeyOpen = false;
};

struct TestOutcome {
  std::chrono::nanoseconds Latency{0};
  std::string Banner{};
  std::optional<Error> Err{};
};

class HostsView {
 public:
  HostsView() = default;
  HostsView(const HostsView&) = delete;
  HostsView& operator=(const HostsView&) = delete;

  // --- UI-thread fields ---
  bool Dark = true;
  std::string QuickSpec, Password;
  bool UsePassword = false;
  std::vector<TreeNode> Tree;
  std::string Filter, CreateName;
  bool CreateFolder = false;
  std::string RenameFrom, RenameTo;
  bool ShowTree = false;
  std::string CurrentPath;
  std::string PaletteName;

  // The host editor, prompts and the delete confirmation.
  bool ConfigOpen = false;
  std::string ConfigAlias, ConfigHost, ConfigUser, ConfigPort, ConfigIdentity, ConfigProxyJump;
  bool PasswordOpen = false;
  std::string PromptSecret;
  bool DeleteOpen = false;
  std::string DeletePath;
  SSHSpec DeleteSpec{};  // the host of DeletePath's listing
  SSHSpec PendingSpec;
  // The tree's expansion: a folder without an entry counts as expanded.
  std::map<std::string, bool> Expanded;
  std::vector<TreeNode> PrevTree;
  std::string PendingExpandPath;
  // Which host row's action menu is open, by its button's key.
  std::map<std::string, bool> OpenMenus;

  // --- set once before the first draw ---
  // Replaces the built-in connection test when set.
  std::function<TestOutcome(std::stop_token, const SSHSpec&)> Tester;
  bool Live = false;
  std::function<void(const SSHSpec&)> OnConnect, OnTerminal;
  // Every file action names the host whose listing the path came from (TreeHost).
  std::function<void(const SSHSpec&, const std::string& path)> OnBrowse;
  std::function<void(const SSHSpec&, const std::string& path)> OnOpenFile, OnCreate;
  std::function<void(const SSHSpec&, const std::string& from, const std::string& to)> OnRename;
  std::function<void(const SSHSpec&, const std::string& path)> OnDelete;
  std::function<void(const SSHSpec&)> OnDisconnect;
  std::function<void()> OnInvalidate;  // any thread
  std::function<void(const std::string& host, const std::string& fingerprint)> OnTrustHostKey, OnRejectHostKey;
  // Asks the user about a host key never seen before (blocks the dialling thread until the prompt
  // is answered); unset: the connection test refuses unknown keys.
  std::function<bool(const std::string& host, const std::string& fingerprint)> AskHostKey;
  // Runs background work (the connection test); unset: inline.
  std::function<void(std::function<void()>)> Go;
  // The connection test's known-hosts and configuration files (empty: the user's).
  std::string KnownHostsFile;
  kolu::remote::Vault* Vault = nullptr;
  kolu::remote::AttemptGuard* Guard = nullptr;
  kolu::browser::ProxyTrafficRecorder* ProxyRecorder = nullptr;
  std::unique_ptr<ProxyTrafficSidebarState> ProxyTraffic;

  // --- any thread ---
  Status LoadConfigFile(const std::string& path);
  Status LoadConfigText(std::string_view text);
  std::string ConfigPath() const;
  // The configuration file saves go to before one was loaded (a user without one yet).
  void SetConfigPath(const std::string& path);
  void SetBanner(const std::string& text);
  void SetConnected(const std::string& identity);
  std::string ConnectedID() const;
  std::vector<HostRow> SnapshotHosts() const;
  void SetHostState(std::string_view identity, int status, int64_t latency_ms, const std::string& detail);
  void SetPendingHostKey(const std::string& host, const std::string& fingerprint);
  void CloseHostKeyPrompt();
  std::chrono::nanoseconds Latency() const;
  HostsSnapshot Snapshot() const;
  void FinishTest(const TestOutcome& outcome);

  // --- UI thread ---
  void StartEditHost(const SSHSpec& spec);
  Status DeleteHost(std::string_view name);
  Result<SSHSpec> ParsedQuick() const;
  void TestQuick();
  void ConnectQuick();
  void FinishConnect(SSHSpec spec);
  void AcceptPassword();
  // The workbench's word on a connect: a password typed at the prompt is stored once it has
  // logged in, and dropped when it has not (any thread).
  void ConnectSucceeded(const SSHSpec& spec);
  void ConnectFailed(const SSHSpec& spec);
  // The host editor's target loses its stored password.
  void ForgetPassword();
  void ResetAttempts(const SSHSpec& spec);
  void Activate(size_t index, int status);
  void Upsert(const SSHSpec& spec, int status, const std::string& detail);
  void SetTest(bool ok, const std::string& text);
  SSHSpec ConnectedSpec() const;
  // Where the tree's file actions go: the tree's host, else the connected one.
  SSHSpec FileHost() const;
  void SaveConfigForm();

  // --- the file tree (UI thread) ---
  std::string ActiveRemoteDir() const;
  void NavigateToDir(std::string_view path);
  void BrowseHost(size_t index, const SSHSpec& spec);
  void ActivateRow(const TreeNode& row);
  void MergeChildren(std::string_view dir, std::vector<TreeNode> children);
  void ReconcileTree();
  void CreateNode();
  void RemoveTreePath(std::string_view path);
  void RenameNode();
  std::vector<TreeNode> VisibleRows() const;
  // The listing the workbench hands back for a browse of a host: depth-1 rows. The tree then
  // belongs to that host: its file actions go there, whatever is connected meanwhile.
  void ShowListing(const SSHSpec& host, std::vector<TreeNode> rows);
  // The host of the tree's listing (no Host: none shown yet).
  const SSHSpec& TreeHost() const { return tree_host_; }
  // The tree's delete button: asks before deleting the path on the tree's host.
  void AskDelete(const std::string& path);
  // The connected host went away.
  void ClearConnection();

 private:
  void Invalidate() const {
    if (OnInvalidate) OnInvalidate();
  }

  mutable std::mutex mu_;
  std::vector<HostRow> hosts_;
  std::string connected_;
  std::string test_result_, banner_;
  bool test_ok_ = false;
  std::chrono::nanoseconds latency_{0};
  std::string config_path_;
  std::string pending_host_, pending_fp_;
  bool host_key_open_ = false;
  SSHSpec tree_host_;  // UI thread
  // Passwords typed at the prompt, by account, until their connect reports back.
  std::map<std::string, std::string> typed_;
};

// Tree helpers.
bool FuzzyMatch(std::string_view query, std::string_view text);
std::vector<TreeNode> FilterTree(const std::vector<TreeNode>& rows, std::string_view filter);
std::vector<Crumb> Breadcrumbs(std::string_view dir);
// The parent row's target; empty when the folder has none ("/" or ".").
std::string ParentTarget(std::string_view dir);
// p without its last element: "/" for /a, "." without a slash.
std::string ParentPath(std::string_view path);
// "folder", "documents", "terminal", "settings" or "file".
std::string FileIcon(std::string_view name, bool is_dir);
// Go-style duration of a latency rounded to the millisecond: 0s, 85ms, 1.204s, 2m3.5s.
std::string LatencyText(std::chrono::nanoseconds d);

}  // namespace kolu::ui::remote
