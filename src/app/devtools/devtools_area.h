#pragma once
// The small links between the developer tools: each terminal tab keeps the folder its shell is
// in, selected code goes to the agent chat's composer, the explorer's outline follows the active
// document, and the git panel's draft commit message is improved by the agent's model.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/services.h"
#include "base/error.h"

namespace kolu::agentchat::providers {
class StreamProvider;
}
namespace kolu::editor {
class Document;
}
namespace kolu::explorer {
class State;
}
namespace kolu::git {
class SourceControl;
struct Context;
}  // namespace kolu::git
namespace kolu::ui::agentchat {
struct PaneState;
}

namespace kolu::app {

// A model's answer as a commit message: fences, surrounding quotes and backquotes taken off.
std::string CleanCommitMessage(std::string_view text);
// The composer after text was sent to it: the draft's trailing blanks dropped, a blank line
// between it and the text, one final newline.
std::string ComposerWithAppended(std::string_view draft, std::string_view text);
// Code as a fenced block tagged with the file's extension, headed by its shown path.
std::string CodeBlock(std::string_view shown_path, std::string_view code);

class DevToolsArea {
 public:
  struct Deps {
    Services& core;
    // UI thread: the chat pane's state; null before it exists.
    std::function<ui::agentchat::PaneState*()> chat_pane;
    // UI thread: shows the agent chat.
    std::function<void()> show_chat;
    // The agent chat's current provider; null when none is set up.
    std::function<std::shared_ptr<agentchat::providers::StreamProvider>()> provider;
    // The folder sent code is shown relative to.
    std::function<std::string()> root;
    // UI thread: the explorer's state; null before the panel exists.
    std::function<explorer::State*()> explorer;
    // UI thread: the document of the selected workspace's focused file tab; null when none.
    std::function<std::shared_ptr<editor::Document>()> active_document;
  };
  explicit DevToolsArea(Deps deps);
  ~DevToolsArea();
  DevToolsArea(const DevToolsArea&) = delete;
  DevToolsArea& operator=(const DevToolsArea&) = delete;

  // Once at start-up: the terminal folder subscription and the git panel's commit enhancer.
  void Wire(git::SourceControl* scm);
  // Ends the subscription; later calls do nothing.
  void Close();

  // Any thread. The tab's folder in the workspace model (saved with the session); an empty
  // workspace ID is looked up from the surface.
  void SyncTerminalSurfaceDir(std::string workspace_id, std::string pane_id, const std::string& surface_id,
                              const std::string& folder);
  // UI thread.
  void AppendToAgentComposer(const std::string& text);
  void AppendCodeToAgentComposer(const std::string& path, const std::string& code);
  // UI thread, every frame for the active editor tab; outlines again only when the document
  // changed (force: always, after a save).
  void SyncExplorerOutline(const editor::Document& doc, bool force = false);
  // UI thread, when another workspace is selected: the outline shows that workspace's active
  // document, or nothing when it has none (never the last workspace's file).
  void FollowSelectedWorkspace();
  // The git panel's background job. Never fails: without a model, or when the model fails, the
  // draft comes back.
  Result<std::string> GitCommitEnhancer(const git::Context& ctx, const std::string& repo, const std::string& draft,
                                        const std::string& diff);

 private:
  struct ModelChoice {
    std::shared_ptr<agentchat::providers::StreamProvider> provider;
    bool has_pane = false;
    std::string model, provider_name;
  };
  // The chat's provider and the pane's model choice, read on the UI thread.
  ModelChoice ReadModelChoice();

  Deps deps_;
  Services& core_;
  std::function<void()> unsub_;
  std::function<void()> unsub_workspaces_;
  std::mutex mu_;  // guards the outline stamp
  std::string outline_path_;
  uint64_t outline_version_ = 0;
  std::string selected_workspace_;  // UI thread: the workspace the outline last followed
};

}  // namespace kolu::app
