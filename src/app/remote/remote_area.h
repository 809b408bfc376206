#pragma once
// The remote hosts area: the sidebar's state with its hooks filled (a connect opens a workspace
// with an SSH terminal tab, a browse lists a remote folder into the sidebar, a remote file opens
// as a local copy that is written back when saved), one SSH connection and file system per host
// kept across actions, the SSH password vault and attempt guard, the virtual machines, and the
// control API's ssh methods over the sidebar's hosts.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/core/services.h"
#include "base/error.h"
#include "remote/ssh_config.h"

namespace kolu::model {
struct Workspace;
}
namespace kolu::browser {
class ProxyTrafficRecorder;
}
namespace kolu::remote {
class Vault;
class AttemptGuard;
class Client;
class RemoteFS;
class VMManager;
struct Options;
}  // namespace kolu::remote
namespace kolu::sdk::server {
class Handlers;
}
namespace kolu::ui::shell {
struct Callbacks;
struct Frame;
}  // namespace kolu::ui::shell
namespace kolu::ui::remote {
class HostsView;
struct VMViewState;
}  // namespace kolu::ui::remote

namespace kolu::app {

// The local copy of a remote file: data folder, "sftp-cache", the host's folder (alias, else host,
// else "remote") and the remote path without its leading slash ("file" for "/"); an error for a
// path or a host name that would lead out of that host's folder.
Result<std::string> SFTPCachePath(const std::string& data_dir, const std::string& remote_path,
                                  const remote::SSHSpec& spec);

class RemoteArea {
 public:
  struct Deps {
    Services& core;
    // Adds a terminal tab titled so to a workspace's focused pane; its ID (UI thread).
    std::function<std::string(const std::string& ws_id, const std::string& title, const std::string& dir)> add_terminal;
    // Closes a tab without asking (UI thread): the new remote workspace's unused local terminal.
    std::function<void(const std::string& ws_id, const std::string& pane_id, const std::string& surface_id)>
        close_surface;
    // Opens a local file in the selected workspace (UI thread).
    std::function<void(const std::string& path)> open_file;
    // The browser's proxied connections, listed at the foot of the sidebar; may be null.
    browser::ProxyTrafficRecorder* traffic = nullptr;
    // Where the hosts come from; empty: ~/.ssh/config.
    std::string ssh_config;
  };
  explicit RemoteArea(Deps deps);
  ~RemoteArea();
  RemoteArea(const RemoteArea&) = delete;
  RemoteArea& operator=(const RemoteArea&) = delete;

  // The side panel draws the sidebar (and the machines below it) for the "remote" selection.
  void WireRemote(ui::shell::Callbacks& cb);
  // ssh.list, ssh.hosts and ssh.exec.
  void RegisterControl(sdk::server::Handlers& h);
  // After the first frame: the hosts of the OpenSSH configuration, on a task of its own
  // (LoadHosts) or on the caller's thread (LoadHostsNow, any thread).
  void LoadHosts();
  void LoadHostsNow();
  // A document was saved: its remote original gets the new bytes when it is a downloaded copy.
  void WriteBack(const std::string& local_path);
  // Closes every file system, then every connection.
  void Close();

  ui::remote::HostsView& View() { return *view_; }
  // What a remote workspace's terminal tab shows while it has no remote shell: its connect in
  // progress, the error of a failed one, or that nothing connects it (a restored workspace).
  std::string RemoteTabText(const model::Workspace& ws) const;

 private:
  struct Host;
  void RenderSidebar(ui::shell::Frame& f);
  remote::Options DialOptions();
  void OpenRemoteWorkspace(const remote::SSHSpec& spec);
  void DialRemoteWorkspace(remote::SSHSpec spec, std::string ws_id);
  Result<std::shared_ptr<Host>> OpenRemoteFS(const remote::SSHSpec& spec);
  void BrowseRemote(const remote::SSHSpec& spec, const std::string& folder);
  // Each file action goes to the host its path was listed from.
  void OpenRemoteFile(const remote::SSHSpec& spec, const std::string& path);
  void RemoteCreate(const remote::SSHSpec& spec, const std::string& path);
  void RemoteRename(const remote::SSHSpec& spec, const std::string& from, const std::string& to);
  void RemoteDelete(const remote::SSHSpec& spec, const std::string& path);
  void DisconnectRemoteHost(const remote::SSHSpec& spec);
  void ReportRemoteError(const Error& err);
  void LoadBackIndex();
  void SaveBackIndex();
  // The host-key question of a dial: shown in the sidebar, answered there (any thread but the UI's).
  bool AskHostKey(const std::string& host, const std::string& fingerprint);
  void AnswerHostKey(bool trust);
  void Go(const char* name, std::function<void()> fn);

  Services& core_;
  Deps deps_;
  std::unique_ptr<remote::Vault> vault_;
  std::unique_ptr<remote::AttemptGuard> guard_;
  std::unique_ptr<ui::remote::HostsView> view_;
  std::unique_ptr<remote::VMManager> vms_;
  std::unique_ptr<ui::remote::VMViewState> vm_view_;  // UI thread

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Host>> hosts_;
  struct Back {
    remote::SSHSpec spec;
    std::string path;
  };
  std::map<std::string, Back> sftp_back_;
  struct DialState {
    bool failed = false;
    std::string label, error;
  };
  std::map<std::string, DialState> dials_;  // by workspace ID
  bool closed_ = false;
  std::mutex ask_mu_;
  std::condition_variable answered_;
  std::optional<bool> host_key_answer_;  // (mu_)
};

}  // namespace kolu::app
