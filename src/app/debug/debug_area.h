#pragma once
// The run-and-debug manager of the active workspace: made when a workspace
// folder first asks for it, replaced when another folder does (the old one is
// stopped on a background task, so a running adapter never holds the frame).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kolu::debug {
class Manager;
}
namespace kolu::sdk::server {
struct ServerOptions;
}
namespace kolu::ui::shell {
struct Callbacks;
struct Frame;
}  // namespace kolu::ui::shell
namespace kolu::ui::debug {
struct SidebarState;
}

namespace kolu::app {

struct Services;

class DebugArea {
 public:
  struct Deps {
    Services& core;
    // Opens a file of the selected workspace at a 1-based line (UI thread).
    std::function<void(const std::string& path, int64_t line)> open_location{};
    // Puts a text into the agent chat's composer and shows the chat (UI thread).
    std::function<void(const std::string& text)> send_to_chat{};
  };
  explicit DebugArea(Deps deps);
  ~DebugArea();
  DebugArea(const DebugArea&) = delete;
  DebugArea& operator=(const DebugArea&) = delete;

  // The manager of a workspace folder; null for an empty folder. The pointer
  // stays good until another folder is asked for.
  debug::Manager* ForWorkspace(const std::string& root);
  // The same, kept alive for as long as the caller holds it (control calls
  // run on their own threads while the UI may switch folders).
  std::shared_ptr<debug::Manager> SharedFor(const std::string& root);
  // The selected workspace's manager; null without a selected folder.
  std::shared_ptr<debug::Manager> Selected();

  // The debug methods of the control API, on the selected workspace's manager.
  void RegisterControl(sdk::server::ServerOptions& o);
  // The side panel draws the Run & Debug sidebar for its selection.
  void WireRunDebug(ui::shell::Callbacks& cb);

 private:
  void RenderSidebar(ui::shell::Frame& f);
  void HookManager(debug::Manager& m);

  Services& core_;
  Deps deps_;
  std::unique_ptr<ui::debug::SidebarState> sidebar_;  // UI thread
  std::mutex mu_;
  std::string root_;
  std::shared_ptr<debug::Manager> manager_;
};

}  // namespace kolu::app
