/*
 * Keeps one language-server slot per key made of workspace root and server command. A slot is
 * started on demand in SlotFor: the program is launched on a dedicated spawn thread, then
 * initialised, then told of the documents recorded in open_. A watcher thread then evicts the slot
 * when the server dies. Crash counts inside crash_window lead to a back-off before the next start.
 * Edits are debounced by ChangeLoop, which uses per-key generations so an older queued text never
 * follows one sent by FlushChange. Published diagnostics are cached by canonical path and tagged
 * with the server key, so an evicted server's diagnostics are cleared. Shutdown stops the change
 * worker, closes the hook gate, waits out in-flight starts, then stops each server and joins its
 * watcher.
 */
#include "editor/lsp/manager.h"

#include <filesystem>

#include "editor/document.h"
#include "editor/lsp/uri.h"
#include "procutil/process_group.h"

namespace kolu::editor::lsp {
namespace {

using Clock = std::chrono::steady_clock;

// An empty path gives an empty key. If the path cannot be made canonical, its lexically normalised
// form is used, so "a/./b" and "a/b" share a key.
std::string CacheKey(const std::string& path) {
  if (path.empty()) return {};
  auto canon = editor::CanonicalPath(path);
  if (canon && !canon->empty()) return *canon;
  return std::filesystem::path(path).lexically_normal().string();
}

Error ShutDown() { return Error("editor: lsp manager is shut down", base::kUnavailable); }

// The NUL separator lets TellState and RunningClients split the key at the first '\0'. Root "/w"
// and command "srv" give "/w\0srv".
std::string ServerKey(const std::string& root, const ServerSpec& spec) {
  return root + std::string(1, '\0') + spec.Command;
}

}  // namespace

struct Manager::Slot {
  std::shared_ptr<Client> client;
  std::unique_ptr<procutil::ProcessGroup> process;
  ServerSpec spec;
  std::map<std::string, int> versions;  // (Manager::mu_)
};

// Hooks installed on clients reach the manager only while it is open.
struct Manager::HookGate {
  std::shared_mutex mu;
  Manager* manager = nullptr;
};

// gate_ points at this manager before either thread starts. A debounce or backoff of zero or less
// falls back to 120 ms and 5000 ms.
Manager::Manager(Options options) : opts_(std::move(options)), gate_(std::make_shared<HookGate>()) {
  gate_->manager = this;
  if (!opts_.starter) {
    opts_.starter = [trusted = opts_.trusted](const std::string& ext, const std::string& root) {
      return Launch(ext, root, trusted);
    };
  }
  if (opts_.debounce <= std::chrono::milliseconds::zero()) opts_.debounce = std::chrono::milliseconds(120);
  if (opts_.backoff <= std::chrono::milliseconds::zero()) opts_.backoff = std::chrono::milliseconds(5000);
  change_worker_ = std::jthread([this](std::stop_token stop) { ChangeLoop(stop); });
  spawn_thread_ = std::jthread([this](std::stop_token stop) { SpawnLoop(stop); });
}

// Shutdown joins the change worker; the spawn thread is stopped only afterwards, so starts already
// queued can finish.
Manager::~Manager() {
  Shutdown();
  spawn_thread_.request_stop();
  if (spawn_thread_.joinable()) spawn_thread_.join();
}

void Manager::SpawnLoop(std::stop_token stop) {
  std::unique_lock lock(spawn_mu_);
  // The wait returns false once stop is requested, which ends the loop. The lock is dropped while
  // fn runs, so other callers can queue meanwhile.
  while (spawn_cv_.wait(lock, stop, [&] { return !spawn_queue_.empty(); })) {
    auto fn = std::move(spawn_queue_.front());
    spawn_queue_.pop_front();
    lock.unlock();
    fn();
    lock.lock();
  }
}

// Blocks the caller until fn has run on the spawn thread. The queued lambda refers to this frame's
// locals, which stay alive because the caller waits for done.
void Manager::OnSpawnThread(const std::function<void()>& fn) {
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  {
    std::lock_guard lock(spawn_mu_);
    spawn_queue_.push_back([&] {
      fn();
      std::lock_guard l(done_mu);
      done = true;
      done_cv.notify_all();
    });
  }
  spawn_cv_.notify_all();
  std::unique_lock l(done_mu);
  done_cv.wait(l, [&] { return done; });
}

// The caller holds mu_. With a 15 s window, deaths at 0, 5 and 10 s reach count 3. A death at 30 s
// first resets the count to 0, then raises it to 1.
void Manager::RecordCrashLocked(const std::string& key) {
  const auto now = Clock::now();
  Crash& c = crashes_[key];
  if (c.count > 0 && now - c.last > opts_.crash_window) c.count = 0;
  ++c.count;
  c.last = now;
}

void Manager::StopServer(Slot& slot) {
  if (slot.client) slot.client->Close();
  if (slot.process) slot.process->ForceKillTree();
}

// A watcher calls this when its server ends. Nothing happens if the key now maps to another slot,
// because a replacement has already started. After shutdown the slot is only removed, with no
// crash recorded.
void Manager::Evict(const std::string& key, const std::shared_ptr<Slot>& slot) {
  std::vector<std::string> cleared;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end() || it->second != slot) return;
    slots_.erase(it);
    if (shutdown_) return;
    RecordCrashLocked(key);
    // What a dead server published is no longer true of anything.
    for (auto d = diags_.begin(); d != diags_.end();) {
      if (d->second.server == key) {
        cleared.push_back(d->first);
        d = diags_.erase(d);
      } else {
        ++d;
      }
    }
  }
  // The callbacks run after mu_ is released; each cleared path is sent an empty list.
  for (const auto& path : cleared)
    if (opts_.on_diagnostics) opts_.on_diagnostics(path, {});
  TellState(key, ServerState::Kind::kCrashed, "editor: language server exited");
}

void Manager::TellState(const std::string& key, ServerState::Kind kind, std::string reason) {
  if (!opts_.on_state) return;
  const size_t nul = key.find('\0');
  ServerState st;
  st.root = key.substr(0, nul);
  st.command = nul == std::string::npos ? std::string() : key.substr(nul + 1);
  st.kind = kind;
  st.reason = std::move(reason);
  opts_.on_state(st);
}

// The loop runs under mu_ until this caller owns the start. A live slot is returned at once, and a
// start already in flight is waited for on start_cv_. At three or more crashes, the start fails
// until backoff has passed since the last one; after that the crash record is erased and counting
// begins again.
Result<std::shared_ptr<Manager::Slot>> Manager::SlotFor(const std::string& path, const std::string& root) {
  const std::string ext = ExtensionOf(path);
  auto spec = ServerForExt(ext);
  if (!spec) return Fail("editor: no language server for extension", base::kNotFound);
  const std::string key = ServerKey(root, *spec);
  std::unique_lock lock(mu_);
  for (;;) {
    if (shutdown_) return std::unexpected(ShutDown());
    if (auto it = slots_.find(key); it != slots_.end()) {
      if (it->second->client && it->second->client->Alive()) return it->second;
      // Its connection ended before its process did: a new server takes its place.
      StopServer(*it->second);
      slots_.erase(it);
      RecordCrashLocked(key);
    }
    if (starting_.contains(key)) {
      start_cv_.wait(lock);
      continue;
    }
    if (auto c = crashes_.find(key); c != crashes_.end() && c->second.count >= 3) {
      if (Clock::now() - c->second.last < opts_.backoff) {
        lock.unlock();
        TellState(key, ServerState::Kind::kBackoff, "editor: lsp server in crash-loop backoff");
        return Fail("editor: lsp server in crash-loop backoff", base::kUnavailable);
      }
      crashes_.erase(c);
    }
    starting_[key] = true;
    break;
  }
  lock.unlock();

  // done_starting is always called with mu_ held; it wakes callers waiting for this key and
  // Shutdown.
  auto done_starting = [&] {
    starting_.erase(key);
    start_cv_.notify_all();
  };
  Result<Launched> launched = Fail("editor: language server not started");
  OnSpawnThread([&] { launched = opts_.starter(ext, root); });
  if (!launched) {
    lock.lock();
    RecordCrashLocked(key);
    done_starting();
    lock.unlock();
    TellState(key, ServerState::Kind::kFailed, launched.error().Message());
    return std::unexpected(launched.error());
  }
  auto slot = std::make_shared<Slot>();
  slot->client = std::move(launched->client);
  slot->process = std::move(launched->process);
  slot->spec = *spec;
  if (auto st = slot->client->Initialize(PathToURI(root), Deadline::In(opts_.init_timeout), launched->init_options);
      !st) {
    StopServer(*slot);
    lock.lock();
    RecordCrashLocked(key);
    done_starting();
    lock.unlock();
    const std::string why =
        st.error().Is(base::kTimeout) ? "editor: language server did not answer initialize" : st.error().Message();
    TellState(key, ServerState::Kind::kFailed, why);
    return std::unexpected(st.error());
  }
  slot->client->OnDiagnosticsForURI([gate = gate_, key](const std::string& uri, const std::vector<Diagnostic>& list) {
    std::shared_lock g(gate->mu);
    if (gate->manager != nullptr) gate->manager->OnPublished(key, uri, list);
  });
  std::map<std::string, OpenDocument> reopen;
  {
    std::lock_guard l(mu_);
    if (auto it = open_.find(key); it != open_.end()) reopen = it->second;
  }
  // Each document recorded for this key is reopened at version 1, before the slot becomes visible
  // to other callers.
  for (const auto& [uri, doc] : reopen) {
    (void)slot->client->DidOpen(uri, doc.language, 1, doc.text);
    slot->versions[uri] = 1;
  }
  lock.lock();
  // Shutdown may have begun during the start. Shutdown waits for starting_ to empty, so the key is
  // released before this server is stopped.
  if (shutdown_) {
    done_starting();
    lock.unlock();
    StopServer(*slot);
    return std::unexpected(ShutDown());
  }
  slots_[key] = slot;
  done_starting();
  // Watchers of servers long gone are joined here, so their list stays short.
  watchers_.remove_if([](Watcher& w) { return w.done->load(); });
  Watcher& w = watchers_.emplace_back();
  // The watcher thread holds the slot until the server ends. The process's exit is its signal;
  // without a process, the client finishing is.
  w.thread = std::jthread([this, key, slot, done = w.done]() mutable {
    if (slot->process)
      (void)slot->process->WaitExited();
    else
      slot->client->WaitDone(Clock::time_point::max());
    // What the server left running in its group goes with it.
    if (slot->process) slot->process->ForceKillTree();
    slot->client->Close();
    Evict(key, slot);
    slot.reset();
    done->store(true);
  });
  lock.unlock();
  TellState(key, ServerState::Kind::kRunning, "");
  return slot;
}

Result<std::shared_ptr<Client>> Manager::ClientFor(const std::string& path, const std::string& root) {
  auto slot = SlotFor(path, root);
  if (!slot) return std::unexpected(slot.error());
  return (*slot)->client;
}

// The document is recorded in open_ first, so even if this start fails, a later successful start
// reopens it.
Status Manager::DidOpen(const std::string& root, const std::string& path, std::string_view text) {
  auto spec = ServerForExt(ExtensionOf(path));
  if (!spec) return Fail("editor: no language server for extension", base::kNotFound);
  const std::string uri = PathToURI(path);
  // Kept before the server is asked for: one that fails to start now (it hangs, or is not
  // installed yet) is told of the document when a later start succeeds.
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return std::unexpected(ShutDown());
    open_[ServerKey(root, *spec)][uri] = {spec->LanguageID, std::string(text)};
  }
  auto slot = SlotFor(path, root);
  if (!slot) return std::unexpected(slot.error());
  {
    std::lock_guard lock(mu_);
    (*slot)->versions[uri] = 1;
  }
  return (*slot)->client->DidOpen(uri, spec->LanguageID, 1, text);
}

// The version is raised under mu_, so after DidOpen's version 1 the first change is sent as 2.
Status Manager::DidChange(const std::string& root, const std::string& path, std::string_view text) {
  auto slot = SlotFor(path, root);
  if (!slot) return std::unexpected(slot.error());
  const std::string uri = PathToURI(path);
  int version = 0;
  {
    std::lock_guard lock(mu_);
    version = ++(*slot)->versions[uri];
    auto& docs = open_[ServerKey(root, (*slot)->spec)];
    if (auto it = docs.find(uri); it != docs.end()) it->second.text = std::string(text);
  }
  return (*slot)->client->DidChange(uri, version, text);
}

// send_mu_ is held from the generation bump through the send. Bumping the generation makes a
// queued change for the same path stale, and ChangeLoop cannot send while this holds send_mu_.
Status Manager::FlushChange(const std::string& root, const std::string& path, std::string_view text) {
  auto spec = ServerForExt(ExtensionOf(path));
  if (!spec || path.empty()) return {};
  std::lock_guard send(send_mu_);
  {
    std::lock_guard lock(change_mu_);
    if (closed_) return std::unexpected(ShutDown());
    const std::string key = root + std::string(1, '\0') + CacheKey(path);
    changes_.erase(key);
    ++change_gen_[key];
  }
  {
    std::lock_guard lock(mu_);
    auto docs = open_.find(ServerKey(root, *spec));
    if (docs == open_.end()) return {};
    auto it = docs->second.find(PathToURI(path));
    // A document the server was never told of, or whose text it has: nothing to send.
    if (it == docs->second.end() || it->second.text == text) return {};
  }
  return DidChange(root, path, text);
}

// A new call replaces the pending entry and restarts its timer. With a 120 ms debounce, calls at 0
// and 100 ms send once, at 220 ms, with the second text.
void Manager::QueueDidChange(const std::string& root, const std::string& path, std::string text) {
  if (path.empty()) return;
  {
    std::lock_guard lock(change_mu_);
    if (closed_) return;
    const std::string key = root + std::string(1, '\0') + CacheKey(path);
    changes_[key] = {Clock::now() + opts_.debounce, root, path, std::move(text), ++change_gen_[key]};
  }
  change_cv_.notify_all();
}

void Manager::ChangeLoop(std::stop_token stop) {
  std::unique_lock lock(change_mu_);
  while (!stop.stop_requested()) {
    if (changes_.empty()) {
      change_cv_.wait(lock, stop, [&] { return !changes_.empty(); });
      continue;
    }
    // The entry with the earliest due time is found by a linear scan over the pending changes.
    auto first = changes_.begin();
    for (auto it = changes_.begin(); it != changes_.end(); ++it)
      if (it->second.due < first->second.due) first = it;
    if (Clock::now() < first->second.due) {
      const auto due = first->second.due;
      // The predicate is always false, so the wait ends only on timeout, stop or notify; the loop
      // then looks at the earliest entry again.
      change_cv_.wait_until(lock, stop, due, [] { return false; });
      continue;
    }
    const std::string key = first->first;
    PendingChange ch = std::move(first->second);
    changes_.erase(first);
    lock.unlock();
    {
      // A flush before a request may have sent a newer text meanwhile: this one is stale then.
      std::lock_guard send(send_mu_);
      bool current = false;
      {
        std::lock_guard l(change_mu_);
        // The generation is checked under change_mu_ while send_mu_ is held, in the same order
        // FlushChange takes them. A queued, flushed or dropped change since then means this text
        // is skipped.
        current = change_gen_[key] == ch.gen;
      }
      if (current) (void)DidChange(ch.root, ch.path, ch.text);
    }
    lock.lock();
  }
}

// Raising the generation also drops a change the worker has already taken out but not yet sent.
void Manager::DropChange(const std::string& root, const std::string& path) {
  std::lock_guard lock(change_mu_);
  const std::string key = root + std::string(1, '\0') + CacheKey(path);
  changes_.erase(key);
  ++change_gen_[key];
}

Status Manager::DidSave(const std::string& root, const std::string& path, std::string_view text) {
  DropChange(root, path);
  auto slot = SlotFor(path, root);
  if (!slot) return std::unexpected(slot.error());
  return (*slot)->client->DidSave(PathToURI(path), text);
}

// Cached diagnostics are cleared even when no server can be reached.
Status Manager::DidClose(const std::string& root, const std::string& path) {
  DropChange(root, path);
  SetDiagnosticsFor(path, {});
  auto slot = SlotFor(path, root);
  if (!slot) return std::unexpected(slot.error());
  {
    std::lock_guard lock(mu_);
    open_[ServerKey(root, (*slot)->spec)].erase(PathToURI(path));
  }
  return (*slot)->client->DidClose(PathToURI(path));
}

// The diagnostics are cached first, then tagged with the publishing server's key so Evict can
// clear them. on_diagnostics is also called when the URI gives no path.
void Manager::OnPublished(const std::string& key, const std::string& uri, const std::vector<Diagnostic>& diags) {
  const std::string path = URIToPath(uri);
  if (!path.empty()) {
    SetDiagnosticsFor(path, diags);
    std::lock_guard lock(mu_);
    if (auto it = diags_.find(CacheKey(path)); it != diags_.end()) it->second.server = key;
  }
  if (opts_.on_diagnostics) opts_.on_diagnostics(path, diags);
}

void Manager::SetDiagnosticsFor(const std::string& path, const std::vector<Diagnostic>& diags) {
  if (path.empty()) return;
  const std::string key = CacheKey(path);
  std::lock_guard lock(mu_);
  if (diags.empty()) {
    diags_.erase(key);
    return;
  }
  diags_[key].list = diags;
  // Past 512 files, the entry with the smallest key is evicted, skipping the key just set.
  while (diags_.size() > kMaxCachedDiagnosticFiles) {
    auto victim = diags_.begin();
    if (victim->first == key) ++victim;
    diags_.erase(victim);
  }
}

std::vector<Diagnostic> Manager::DiagnosticsFor(const std::string& path) const {
  if (path.empty()) return {};
  const std::string key = CacheKey(path);
  std::lock_guard lock(mu_);
  auto it = diags_.find(key);
  return it == diags_.end() ? std::vector<Diagnostic>{} : it->second.list;
}

std::map<std::string, std::vector<Diagnostic>> Manager::AllDiagnostics() const {
  std::map<std::string, std::vector<Diagnostic>> out;
  std::lock_guard lock(mu_);
  for (const auto& [path, d] : diags_) out[path] = d.list;
  return out;
}

std::vector<std::shared_ptr<Client>> Manager::RunningClients(const std::string& root) const {
  std::vector<std::shared_ptr<Client>> out;
  // The NUL-ended prefix keeps root "/a" from matching the servers of root "/ab".
  const std::string prefix = root + std::string(1, '\0');
  std::lock_guard lock(mu_);
  for (const auto& [key, slot] : slots_) {
    if (key.starts_with(prefix) && slot->client && slot->client->Alive()) out.push_back(slot->client);
  }
  return out;
}

std::vector<int> Manager::ServerPids() const {
  std::vector<int> out;
  std::lock_guard lock(mu_);
  for (const auto& [key, slot] : slots_) {
    if (slot->process) out.push_back(slot->process->Pid());
  }
  return out;
}

// Order matters here. The change worker is stopped first, so no send runs during teardown. Then
// the gate is closed, so server hooks no longer reach the manager. Then in-flight starts are
// waited out. Slots are swapped out before the servers are stopped, so each watcher's Evict finds
// its key gone and records no crash.
void Manager::Shutdown() {
  {
    std::lock_guard lock(change_mu_);
    closed_ = true;
    changes_.clear();
  }
  change_worker_.request_stop();
  if (change_worker_.joinable()) change_worker_.join();
  {
    std::unique_lock g(gate_->mu);
    gate_->manager = nullptr;
  }
  std::map<std::string, std::shared_ptr<Slot>> slots;
  std::list<Watcher> watchers;
  {
    std::unique_lock lock(mu_);
    shutdown_ = true;
    start_cv_.notify_all();
    // A start in flight files nothing once shut down; wait for it to let go.
    start_cv_.wait(lock, [&] { return starting_.empty(); });
    slots.swap(slots_);
    diags_.clear();
  }
  // Each server is asked to shut down within shutdown_timeout, then told to exit, and then its
  // process group is killed.
  for (auto& [key, slot] : slots) {
    if (!slot->client) continue;
    (void)slot->client->Shutdown(Deadline::In(opts_.shutdown_timeout));
    (void)slot->client->Exit();
    StopServer(*slot);
  }
  {
    std::lock_guard lock(mu_);
    watchers.swap(watchers_);
  }
  // Watchers are joined outside mu_, because each one's Evict takes mu_.
  for (auto& w : watchers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

}  // namespace kolu::editor::lsp
