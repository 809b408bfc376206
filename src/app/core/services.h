#pragma once
// What every wiring area may use: the program's parts the App opened before
// any area, in the order it opened them. The App owns all of it and outlives
// every area; a part that did not open is null.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "app/core/live_settings.h"
#include "app/core/ui_thread.h"
#include "app/core/workspace_roots.h"
#include "app/options.h"

namespace kolu::eventbus {
class Bus;
}
namespace kolu::workspace {
class Manager;
}
namespace kolu::terminal {
class Manager;
}
namespace kolu::perf {
class LaunchPerformance;
class MemoryPressureGovernor;
class TaskGroup;
}  // namespace kolu::perf
namespace kolu::agentchat {
class Store;
class TaskJournal;
class WorkspaceTrust;
namespace providers {
class CredentialsVault;
}
}  // namespace kolu::agentchat
namespace kolu::ui::shell {
struct State;
}

namespace kolu::app {

// Messages in the shell, for any area; any thread. Set by the App once the
// shell exists; an unset one drops the message.
struct Notices {
  std::function<void(std::string_view kind, std::string_view title, std::string_view body)> toast;
  std::function<void(std::string_view kind, std::string_view title, std::string_view body,
                     std::string_view action_label, std::chrono::nanoseconds duration, std::function<void()> action)>
      action_toast;
  void Toast(std::string_view kind, std::string_view title, std::string_view body) const {
    if (toast) toast(kind, title, body);
  }
  void Action(std::string_view kind, std::string_view title, std::string_view body, std::string_view label,
              std::chrono::nanoseconds duration, std::function<void()> action) const {
    if (action_toast) action_toast(kind, title, body, label, duration, std::move(action));
  }
};

// Keep-running holds by reason ("agent:" + conversation ID, ...), for any
// area; any thread. Set by the App once the resident area exists.
struct KeepRunningHooks {
  std::function<void(std::string_view reason)> acquire;
  std::function<void(std::string_view reason)> release;
  void Acquire(std::string_view reason) const {
    if (acquire) acquire(reason);
  }
  void Release(std::string_view reason) const {
    if (release) release(reason);
  }
};

struct Services {
  const Options& options;
  std::string data_dir;
  bool headless = false;
  // What goes wrong after start (failed saves); never null.
  std::function<void(std::string_view)> log;

  config::Store& config;
  LiveSettings& settings;
  eventbus::Bus& bus;
  workspace::Manager& workspaces;
  terminal::Manager& terminals;
  perf::LaunchPerformance& launch;
  perf::MemoryPressureGovernor& memory;
  perf::TaskGroup& tasks;
  UiThread& ui;
  WorkspaceRoots& roots;
  // The shell's view state: UI thread, apart from its toast list.
  ui::shell::State& shell;

  agentchat::Store* agent_store = nullptr;
  agentchat::TaskJournal* task_journal = nullptr;
  agentchat::providers::CredentialsVault* vault = nullptr;
  // The one record of the workspaces the user trusts to run what their
  // repository supplies (permission allow lists, hooks, linters, setup
  // commands); asked once per workspace through an actionable notice.
  agentchat::WorkspaceTrust* trust = nullptr;

  Notices notices;
  KeepRunningHooks keep_running;
  // The control API's socket once its server listens (terminals are told it); empty before.
  std::function<std::string()> control_socket;
  // True while New builds the program: no transcript is read before the first frame.
  std::atomic<bool> cold_boot{false};
};

}  // namespace kolu::app
