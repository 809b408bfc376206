#pragma once
// The language servers of the whole program: one server per workspace root
// and server program, started the first time a document needs it,
// initialised, told of the documents' openings, changes, saves and
// closings, restarted after it died (after three deaths within 15 s each it
// waits out a back-off), and stopped with its whole process group at
// shutdown. Diagnostics the servers publish are cached by file path.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "editor/lsp/client.h"
#include "editor/lsp/servers.h"

namespace kolu::editor::lsp {

inline constexpr size_t kMaxCachedDiagnosticFiles = 512;

using Starter = std::function<Result<Launched>(const std::string& ext, const std::string& root)>;
using DiagnosticsSink = std::function<void(const std::string& path, const std::vector<Diagnostic>&)>;

// What became of a server: told on every start, failure and death, so the user can see why
// a file gets no language features.
struct ServerState {
  enum class Kind { kRunning, kFailed, kCrashed, kBackoff, kStopped };
  std::string root;
  std::string command;
  Kind kind = Kind::kRunning;
  std::string reason;  // the error's text; empty while running
};
using StateSink = std::function<void(const ServerState&)>;

class Manager {
 public:
  struct Options {
    // Unset: Launch with the trust check below.
    Starter starter{};
    TrustCheck trusted{};
    DiagnosticsSink on_diagnostics{};
    // Called without any lock held, from the task that saw the change.
    StateSink on_state{};
    std::chrono::milliseconds debounce{120};
    std::chrono::milliseconds backoff{5000};
    std::chrono::milliseconds crash_window{15000};
    std::chrono::milliseconds init_timeout{8000};
    std::chrono::milliseconds shutdown_timeout{2000};
  };
  explicit Manager(Options options);
  // Shuts down.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The running server's client for a document, started on demand.
  Result<std::shared_ptr<Client>> ClientFor(const std::string& path, const std::string& root);

  Status DidOpen(const std::string& root, const std::string& path, std::string_view text);
  Status DidChange(const std::string& root, const std::string& path, std::string_view text);
  // Sends the change once the document has been quiet for the debounce time.
  void QueueDidChange(const std::string& root, const std::string& path, std::string text);
  // Before a request that reads the document: its debounced change is sent now when text is
  // not what the server last got, so the answer is about the text the user sees.
  Status FlushChange(const std::string& root, const std::string& path, std::string_view text);
  Status DidSave(const std::string& root, const std::string& path, std::string_view text);
  Status DidClose(const std::string& root, const std::string& path);

  std::vector<Diagnostic> DiagnosticsFor(const std::string& path) const;
  void SetDiagnosticsFor(const std::string& path, const std::vector<Diagnostic>& diags);
  // Every cached list by canonical path.
  std::map<std::string, std::vector<Diagnostic>> AllDiagnostics() const;
  // Clients of the running servers (workspace symbols ask each of them).
  std::vector<std::shared_ptr<Client>> RunningClients(const std::string& root) const;
  // Process ids of the running servers (tests, diagnostics of the program).
  std::vector<int> ServerPids() const;

  void Shutdown();

 private:
  struct Slot;
  struct Crash {
    int count = 0;
    std::chrono::steady_clock::time_point last;
  };
  struct PendingChange {
    std::chrono::steady_clock::time_point due;
    std::string root;
    std::string path;
    std::string text;
    uint64_t gen = 0;
  };
  struct HookGate;

  Result<std::shared_ptr<Slot>> SlotFor(const std::string& path, const std::string& root);
  void RecordCrashLocked(const std::string& key);
  void Evict(const std::string& key, const std::shared_ptr<Slot>& slot);
  void StopServer(Slot& slot);
  void ChangeLoop(std::stop_token stop);
  void DropChange(const std::string& root, const std::string& path);
  void OnPublished(const std::string& key, const std::string& uri, const std::vector<Diagnostic>& diags);
  void TellState(const std::string& key, ServerState::Kind kind, std::string reason);

  // Runs fn on the thread every server is started from: a server dies with the thread that
  // started it, so that thread lives as long as the manager.
  void OnSpawnThread(const std::function<void()>& fn);
  void SpawnLoop(std::stop_token stop);

  Options opts_;
  std::shared_ptr<HookGate> gate_;

  std::mutex spawn_mu_;
  std::condition_variable_any spawn_cv_;
  std::list<std::function<void()>> spawn_queue_;
  std::jthread spawn_thread_;

  mutable std::mutex mu_;
  std::condition_variable start_cv_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;
  std::map<std::string, bool> starting_;
  std::map<std::string, Crash> crashes_;
  struct CachedDiagnostics {
    std::string server;  // the key of the server that published them
    std::vector<Diagnostic> list;
  };
  std::map<std::string, CachedDiagnostics> diags_;
  // The documents each server key has open, with their last text: a server
  // started again after a crash is told of them before anyone uses it.
  struct OpenDocument {
    std::string language;
    std::string text;
  };
  std::map<std::string, std::map<std::string, OpenDocument>> open_;
  bool shutdown_ = false;
  struct Watcher {
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;
  };
  std::list<Watcher> watchers_;

  std::mutex change_mu_;
  std::condition_variable_any change_cv_;
  std::map<std::string, PendingChange> changes_;
  // Per change key: raised by every queued, flushed or dropped change, so the worker never
  // sends a text older than one already sent. send_mu_ orders the two senders (before
  // change_mu_ and mu_).
  std::map<std::string, uint64_t> change_gen_;
  std::mutex send_mu_;
  bool closed_ = false;
  std::jthread change_worker_;
};

}  // namespace kolu::editor::lsp
