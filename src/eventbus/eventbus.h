#pragma once
// In-process publish and subscribe. Delivery is synchronous, in the
// publisher's thread, never under the bus lock, so a handler may publish,
// subscribe or unsubscribe itself. A handler that throws is caught; the
// handlers after it still run and Publish returns normally.
//
// A Bus is ready when constructed and is meant to be a plain member of its
// owner. Removers stay safe to call after the bus is gone (they do nothing).

#include <any>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kolu::eventbus {

using Topic = std::string;

struct Event {
  std::string Topic;
  std::any Payload;  // may be empty; subscribers test its type themselves
};

using Handler = std::function<void(const Event&)>;
// Removes one subscription; calling it again does nothing.
using Remover = std::function<void()>;
// Receives the topic and the caught exception of a failing handler.
using PanicHandler = std::function<void(const Topic&, std::exception_ptr)>;

// Topics of the system.
inline constexpr std::string_view kWorkspacesChanged = "workspaces.changed";
inline constexpr std::string_view kExplorerChanged = "explorer.changed";
inline constexpr std::string_view kGitStatusChanged = "git.status.changed";
inline constexpr std::string_view kTerminalActivity = "terminal.activity";
inline constexpr std::string_view kNotificationAdded = "notification.added";
inline constexpr std::string_view kAgentChatUpdated = "agentchat.updated";
inline constexpr std::string_view kQuotasUpdated = "quotas.updated";
inline constexpr std::string_view kUpdateChanged = "update.changed";
inline constexpr std::string_view kDiffReviewSynced = "diffreview.synced";
inline constexpr std::string_view kDiagnosticsChanged = "diagnostics.changed";
inline constexpr std::string_view kProposedChanged = "proposed.changed";

class Bus {
 public:
  Bus();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // An empty handler registers nothing and returns a remover that does nothing.
  Remover Subscribe(std::string_view topic, Handler handler);
  Remover SubscribeAll(Handler handler);

  // Topic handlers first (in subscription order), then all-topic handlers.
  void Publish(std::string_view topic, std::any payload = {});

  // Sets (or with an empty function clears) the crash handler.
  void OnPanic(PanicHandler handler);

  // Number of topics that currently have at least one handler.
  size_t TopicCount() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kolu::eventbus
