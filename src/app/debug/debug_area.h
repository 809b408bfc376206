#pragma once
// The run-and-debug managers of the workspace folders: made when a folder first asks for it and
// kept while another workspace is in front; dropped when the last workspace of the folder closes
// (its session stopped on a background task, so a running adapter never holds the frame).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kolu::debug {
class Manager;
struct LaunchConfig;
}  // namespace kolu::debug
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
    // Adds a terminal tab in a folder to the selected workspace's focused pane and types the
    // line into it once its shell starts; returns the tab's ID (UI thread).
    std::function<std::string(const std::string& dir, const std::string& line)> run_in_terminal{};
    // Opens a link in a built-in browser tab of the selected workspace (UI thread).
    std::function<void(const std::string& url)> open_url{};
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
  // The selected workspace's manager, told the editor's active file; null without a selected
  // local folder.
  std::shared_ptr<debug::Manager> Selected();
  // After the first frame: the selected workspace's configurations, so the first control call
  // and the first look at the sidebar find them.
  void LoadAtStart();

  // The debug methods of the control API, on the selected workspace's manager.
  void RegisterControl(sdk::server::ServerOptions& o);
  // The side panel draws the Run & Debug sidebar for its selection.
  void WireRunDebug(ui::shell::Callbacks& cb);

  // A program of a launch configuration run in a new terminal tab: false (the manager runs it
  // itself) when headless or without a selected workspace folder; any thread.
  bool RunInTerminal(const debug::LaunchConfig& config, const std::string& root, const std::string& program,
                     const std::vector<std::string>& args);

 private:
  void RenderSidebar(ui::shell::Frame& f);
  void HookManager(debug::Manager& m, const std::string& root);
  // Drops the managers of folders no open workspace has any more.
  void DropClosed();

  Services& core_;
  Deps deps_;
  std::unique_ptr<ui::debug::SidebarState> sidebar_;  // UI thread
  std::mutex mu_;
  // One manager per workspace folder: a session goes on while another workspace is in front.
  std::map<std::string, std::shared_ptr<debug::Manager>> managers_;
  std::string active_file_;  // the last file the editor showed in front
  std::function<void()> unsubscribe_;
  std::function<void()> unsubscribe_closed_;
};

}  // namespace kolu::app
