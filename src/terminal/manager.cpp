/*
 * Keeps one live session per surface ID and runs every start of a surface through Open, which
 * numbers the start from a shared counter under mu_, closes the session it replaces, starts the
 * new one without the lock, and keeps it only if its number is still the current one for that
 * surface. Close, CloseWorkspace and CloseAll remove those numbers, so a start still running when
 * they are called closes what it built and fails. Closes take sessions out of the maps under the
 * lock and only then hang them up together. Shell profiles are cached: until SetProfiles or the
 * background discovery fills the cache, Profiles answers with the quick discovery, and a
 * generation count keeps a late discovery from overwriting SetProfiles.
 */
#include "terminal/manager.h"

#include <fmt/format.h>
#include <mutex>

#include "base/text.h"
#include "platform/pty/pty.h"

namespace kolu::terminal {

std::unique_ptr<Manager> NewManager(eventbus::Bus* bus) { return std::make_unique<Manager>(bus); }

// The default discoveries; both members are public and may be replaced before the first Profiles
// call.
Manager::Manager(eventbus::Bus* bus) : bus_(bus) {
  discoverFn = DiscoverProfiles;
  discoverFastFn = DiscoverProfilesFast;
}

// The discovery thread captures this, so it is joined before CloseAll and before any member is
// destroyed.
Manager::~Manager() {
  if (warmer_.joinable()) warmer_.join();
  (void)CloseAll();
}

// One counter serves every surface, so a number is never handed out twice. Example: opening "a"
// gets 1, "b" gets 2, and reopening "a" gets 3, so a start of "a" still holding 1 can no longer
// match. The caller must hold mu_ exclusively.
uint64_t Manager::BumpEpochLocked(const std::string& surface_id) {
  uint64_t e = ++next_epoch_;
  epoch_[surface_id] = e;
  return e;
}

// An explicit command wins and keeps the asked profile ID even when no profile has it. Otherwise
// the order is: a profile whose ID or Kind equals the ID, then the default, then the first
// profile. With the test's profiles, "zsh" matches the Kind of "zsh-alt" and yields that ID, and
// "cmd" matches nothing and falls back to the default "sh". An empty profile list yields an empty
// command.
std::pair<std::vector<std::string>, std::string> Manager::ResolveCommand(const std::string& profile_id,
                                                                         const std::vector<std::string>& command) {
  if (!command.empty()) return {command, profile_id};
  auto profiles = Profiles();
  if (profiles.empty()) return {{}, profile_id};
  const ShellProfile* chosen = nullptr;
  if (!profile_id.empty()) {
    for (const auto& p : profiles) {
      if (p.ID == profile_id || p.Kind == profile_id) {
        chosen = &p;
        break;
      }
    }
  }
  if (!chosen) {
    for (const auto& p : profiles) {
      if (p.IsDefault) {
        chosen = &p;
        break;
      }
    }
  }
  // chosen points into the local copy, which lives until the return has copied from it.
  if (!chosen) chosen = &profiles.front();
  return {chosen->Command, chosen->ID};
}

// What a pty start and a byte-stream attach set alike.
template <class Request>
SessionConfig Manager::CommonConfig(const Request& req) const {
  SessionConfig c;
  c.ID = req.SurfaceID;
  c.WorkspaceID = req.WorkspaceID;
  c.PaneID = req.PaneID;
  c.WorkingDir = req.WorkingDir;
  c.bus = bus_;
  c.fontSize = req.FontSize;
  c.themeDark = req.ThemeDark;
  c.themeName = req.ThemeName;
  c.notifyBell = !req.DisableBellNotify;
  // A hook given in the request takes the place of the manager-wide one for this session only.
  c.hooks.OnOpenLink = req.OpenLink ? req.OpenLink : OpenLink;
  c.hooks.OnZoom = req.OnZoom ? req.OnZoom : OnZoom;
  c.hooks.WriteClipboard = WriteClipboard;
  // Captures a copy of OnOutput and the surface ID, so the hook tells the listener which terminal
  // drew; a later change to OnOutput does not reach this session.
  if (OnOutput) c.hooks.OnOutput = [fn = OnOutput, id = req.SurfaceID] { fn(id); };
  c.params.dir = req.WorkingDir;
  c.notifyLimit = notifyLimit;
  return c;
}

Result<std::shared_ptr<Session>> Manager::Spawn(const SpawnRequest& req) {
  if (req.SurfaceID.empty()) return Fail("terminal: surface id required", std::string(base::kInvalidArgument));
  auto [command, profile_id] = ResolveCommand(req.ProfileID, req.Command);
  std::vector<std::string> extra = req.ExtraEnv;
  // The platform's variables follow the request's own.
  for (auto& e : PlatformExtraEnv()) extra.push_back(std::move(e));
  SessionConfig c = CommonConfig(req);
  c.ProfileID = profile_id;
  c.params.command = std::move(command);
  c.params.env = BuildEnv(req.WorkspaceID, req.SurfaceID, req.PaneID, req.SDKSocket, extra);
  c.params.replay = req.Replay;
  // The size is taken only when both sides are positive; otherwise the session keeps its default.
  if (req.Cols > 0 && req.Rows > 0) {
    c.cols = req.Cols;
    c.rows = req.Rows;
  }
  return Open(Session::Create(std::move(c)));
}

Result<std::shared_ptr<Session>> Manager::AttachConn(const AttachRequest& req) {
  if (req.SurfaceID.empty()) return Fail("terminal: surface id required", std::string(base::kInvalidArgument));
  if (!req.Conn) return Fail("terminal: connection required", std::string(base::kInvalidArgument));
  SessionConfig c = CommonConfig(req);
  c.params.conn = req.Conn;
  c.params.resizeByConn = req.ResizeByConn;
  return Open(Session::Create(std::move(c)));
}

// A session that fails to start or loses to a newer start or a close is closed here, so the caller
// never holds a half-started session.
Result<std::shared_ptr<Session>> Manager::Open(std::shared_ptr<Session> session) {
  const std::string id = session->ID;
  std::shared_ptr<Session> old;
  uint64_t mine;
  {
    std::unique_lock lock(mu_);
    if (shut_down_) return Fail("terminal: the program is closing", std::string(base::kUnavailable));
    // The old session leaves the map under the lock but is closed after it is released, so a slow
    // hang-up does not block other callers.
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      old = std::move(it->second);
      sessions_.erase(it);
    }
    mine = BumpEpochLocked(id);
    // Remembers the workspace of the start in flight, so CloseWorkspace can cancel it before it
    // reaches sessions_.
    inflight_[id] = session->WorkspaceID;
  }
  if (old) (void)old->Close();
  // Start may block for a long time, so it runs with no lock held.
  auto started = session->Start();
  if (!started) {
    {
      std::unique_lock lock(mu_);
      // Clears the entries only if they are still this start's; a newer start or a close may
      // already own or have removed them.
      if (auto it = epoch_.find(id); it != epoch_.end() && it->second == mine) {
        epoch_.erase(it);
        inflight_.erase(id);
      }
    }
    (void)session->Close();
    return std::unexpected(started.error());
  }
  {
    std::unique_lock lock(mu_);
    // The start publishes its session only if nothing replaced or closed the surface meanwhile;
    // otherwise it closes its session and fails.
    if (auto it = epoch_.find(id); it != epoch_.end() && it->second == mine) {
      epoch_.erase(it);
      inflight_.erase(id);
      sessions_[id] = session;
      return session;
    }
  }
  (void)session->Close();
  return Fail(fmt::format("terminal: surface {} replaced during start", id));
}

std::shared_ptr<Session> Manager::Get(const std::string& surface_id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(surface_id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Session>> Manager::List() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<Session>> out;
  // Callers get the sessions sorted by surface ID.
  for (const auto& [id, s] : sessions_) out.push_back(s);  // std::map: byte order of the ID
  return out;
}

std::vector<std::shared_ptr<Session>> Manager::ListByWorkspace(const std::string& workspace_id) const {
  if (workspace_id.empty()) return List();
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<Session>> out;
  for (const auto& [id, s] : sessions_) {
    if (s->WorkspaceID == workspace_id) out.push_back(s);
  }
  return out;
}

// Refreshes a snapshot taken by List, so no session is refreshed while mu_ is held.
int Manager::BackgroundRefreshAll() {
  auto all = List();
  for (auto& s : all) s->Refresh();
  return static_cast<int>(all.size());
}

Status Manager::Restart(const std::string& surface_id) {
  auto s = Get(surface_id);
  if (!s)
    return Fail(fmt::format("terminal: unknown surface {}", base::Quote(surface_id)), std::string(base::kNotFound));
  return s->Restart();
}

Status Manager::Close(const std::string& surface_id) {
  std::shared_ptr<Session> s;
  {
    std::unique_lock lock(mu_);
    // Removing the surface's number makes any start still in flight for it fail its check in Open.
    // Closing an unknown surface succeeds and does nothing.
    BumpEpochLocked(surface_id);
    epoch_.erase(surface_id);
    if (auto it = sessions_.find(surface_id); it != sessions_.end()) {
      s = std::move(it->second);
      sessions_.erase(it);
    }
    inflight_.erase(surface_id);
  }
  if (s) return s->Close();
  return {};
}

Status Manager::CloseTogether(const std::vector<std::shared_ptr<Session>>& closing) {
  // Every shell is hung up before any is waited for, and the waits (and the
  // kills of shells that outlive the shared deadline) run side by side:
  // closing many terminals takes one grace period, not one each.
  for (const auto& s : closing) s->BeginClose();
  auto deadline = std::chrono::steady_clock::now() + pty::kHangupGrace;
  // A single session closes on the calling thread, with no extra thread.
  if (closing.size() == 1) return closing[0]->FinishClose(deadline);
  std::vector<Status> results(closing.size());
  {
    // The jthreads join at the end of this block, so every FinishClose has returned before results
    // is read.
    std::vector<std::jthread> waits;
    waits.reserve(closing.size());
    for (size_t i = 0; i < closing.size(); ++i) {
      waits.emplace_back([&, i] { results[i] = closing[i]->FinishClose(deadline); });
    }
  }
  // Returns the first failure in the order given; later failures are dropped, and an empty list
  // succeeds.
  for (auto& st : results) {
    if (!st) return st;
  }
  return {};
}

Status Manager::CloseWorkspace(const std::string& workspace_id) {
  std::vector<std::shared_ptr<Session>> closing;
  {
    std::unique_lock lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second->WorkspaceID == workspace_id) {
        BumpEpochLocked(it->first);
        epoch_.erase(it->first);
        closing.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    // Starts of this workspace still in flight lose their number here and close their own sessions
    // in Open.
    for (auto it = inflight_.begin(); it != inflight_.end();) {
      if (it->second == workspace_id) {
        BumpEpochLocked(it->first);
        epoch_.erase(it->first);
        it = inflight_.erase(it);
      } else {
        ++it;
      }
    }
  }
  return CloseTogether(closing);
}

Status Manager::CloseAll() {
  std::vector<std::shared_ptr<Session>> closing;
  {
    std::unique_lock lock(mu_);
    // Clearing every number cancels each start in flight, whatever its surface.
    ++next_epoch_;
    epoch_.clear();
    inflight_.clear();
    for (auto& [id, s] : sessions_) closing.push_back(std::move(s));
    sessions_.clear();
  }
  return CloseTogether(closing);
}

Status Manager::Shutdown() {
  {
    std::unique_lock lock(mu_);
    // Set before CloseAll and never cleared, so a start reaching Open after this is refused.
    shut_down_ = true;
  }
  return CloseAll();
}

// Each call before the cache is ready asks for a background discovery (only one runs at a time)
// and answers with the quick list.
std::vector<ShellProfile> Manager::Profiles() {
  {
    std::shared_lock lock(profiles_mu_);
    if (profiles_ready_) return profiles_;
  }
  PreloadProfilesAsync();
  return discoverFastFn ? discoverFastFn() : DiscoverProfilesFast();
}

void Manager::SetProfiles(std::vector<ShellProfile> profiles) {
  std::unique_lock lock(profiles_mu_);
  // A discovery started before this call sees a changed generation and drops its result.
  ++profiles_gen_;
  profiles_ = std::move(profiles);
  profiles_ready_ = true;
  profiles_warming_ = false;
}

void Manager::PreloadProfilesAsync() {
  std::function<std::vector<ShellProfile>()> fn;
  uint64_t gen;
  {
    std::unique_lock lock(profiles_mu_);
    // Returns at once if the cache is filled or a discovery is running, so at most one discovery
    // thread runs.
    if (profiles_ready_ || profiles_warming_) return;
    profiles_warming_ = true;
    fn = discoverFn ? discoverFn : DiscoverProfiles;
    gen = profiles_gen_;
    // An earlier warming has cleared its flag and is only returning.
    if (warmer_.joinable()) warmer_.join();
    warmer_ = std::jthread([this, fn, gen] {
      std::vector<ShellProfile> found;
      try {
        // An exception leaves found empty, and that empty list is still cached as ready.
        found = fn();
      } catch (...) {
      }
      std::unique_lock lock(profiles_mu_);
      // Stores the result only if SetProfiles has not run since this discovery began.
      if (profiles_gen_ == gen && !profiles_ready_) {
        profiles_ = std::move(found);
        profiles_ready_ = true;
      }
      profiles_warming_ = false;
    });
  }
}

}  // namespace kolu::terminal
