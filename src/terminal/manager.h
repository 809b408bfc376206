#pragma once
// Owns every terminal session, one per terminal surface. Starts for one
// surface are ordered by start numbers: the newest start or a close wins,
// and a start that lost closes what it built.

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "terminal/profiles.h"
#include "terminal/session.h"

namespace kolu::terminal {

struct SpawnRequest {
  std::string SurfaceID, WorkspaceID, PaneID, ProfileID, WorkingDir;
  std::vector<std::string> Command;
  std::string SDKSocket;
  std::vector<std::string> ExtraEnv;
  bool ThemeDark = true;
  std::string ThemeName;
  float FontSize = 0;
  std::function<void(const std::string&)> OpenLink;
  std::function<void(float)> OnZoom;
  bool DisableBellNotify = false;
  int Cols = 0, Rows = 0;  // initial size; 0 keeps 80x24
  // Saved output of the terminal this one restores (Session::History),
  // shown above the new shell's prompt.
  std::string Replay;
};

struct AttachRequest {
  std::string SurfaceID, WorkspaceID, PaneID, WorkingDir;
  std::shared_ptr<ByteStream> Conn;
  bool ResizeByConn = false;
  bool ThemeDark = true;
  std::string ThemeName;
  float FontSize = 0;
  std::function<void(const std::string&)> OpenLink;
  std::function<void(float)> OnZoom;
  bool DisableBellNotify = false;
};

class Manager {
 public:
  explicit Manager(eventbus::Bus* bus);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Result<std::shared_ptr<Session>> Spawn(const SpawnRequest& req);
  Result<std::shared_ptr<Session>> AttachConn(const AttachRequest& req);
  std::shared_ptr<Session> Get(const std::string& surface_id) const;
  std::vector<std::shared_ptr<Session>> List() const;
  // An empty workspace ID lists every session.
  std::vector<std::shared_ptr<Session>> ListByWorkspace(const std::string& workspace_id) const;
  int BackgroundRefreshAll();
  Status Restart(const std::string& surface_id);
  Status Close(const std::string& surface_id);
  Status CloseWorkspace(const std::string& workspace_id);
  Status CloseAll();
  // CloseAll for good: the program is ending, and a terminal asked for later (a frame drawn after
  // the close, a control call) is refused instead of outliving what its hooks reach.
  Status Shutdown();

  std::vector<ShellProfile> Profiles();
  void SetProfiles(std::vector<ShellProfile> profiles);
  void PreloadProfilesAsync();

  // Set before use; read without the lock.
  std::function<void(const std::string&)> OpenLink;
  std::function<void(float)> OnZoom;
  std::function<void(const std::string&)> WriteClipboard;
  // Told the surface ID whenever a terminal draws new output.
  std::function<void(const std::string& surface_id)> OnOutput;
  // The full profile discovery (replaceable for tests).
  std::function<std::vector<ShellProfile>()> discoverFn;
  // The quick discovery used before the cache is ready.
  std::function<std::vector<ShellProfile>()> discoverFastFn;
  NotifyLimit notifyLimit;

 private:
  template <class Request>
  SessionConfig CommonConfig(const Request& req) const;
  Result<std::shared_ptr<Session>> Open(std::shared_ptr<Session> session);
  Status CloseTogether(const std::vector<std::shared_ptr<Session>>& closing);
  uint64_t BumpEpochLocked(const std::string& surface_id);
  std::pair<std::vector<std::string>, std::string> ResolveCommand(const std::string& profile_id,
                                                                  const std::vector<std::string>& command);

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::map<std::string, uint64_t> epoch_;
  uint64_t next_epoch_ = 0;
  std::map<std::string, std::string> inflight_;
  bool shut_down_ = false;  // (mu_)
  eventbus::Bus* bus_;

  mutable std::shared_mutex profiles_mu_;
  std::vector<ShellProfile> profiles_;
  bool profiles_ready_ = false;
  bool profiles_warming_ = false;
  uint64_t profiles_gen_ = 0;
  std::jthread warmer_;
};

std::unique_ptr<Manager> NewManager(eventbus::Bus* bus);

}  // namespace kolu::terminal
