#pragma once
// The control API: the SDK server on its socket, the handlers that answer it
// from the live workbench, and the server's file root kept on the selected
// workspace. Formerly the App's startSDKServer, the App's bindControlHandlers, the
// App's SDKServer_ and control_, the server's closing in the App's Close and the
// socket path the App kept in its options.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/services.h"

namespace kolu::sdk::server {
class Handlers;
class Server;
struct ServerOptions;
}  // namespace kolu::sdk::server

namespace kolu::app {

class ControlHandlers;
class LanguageArea;
class ShellArea;

class ControlArea {
 public:
  struct Deps {
    Services& core;
    // notify.clear empties the inbox through it; the focus methods raise the window.
    ShellArea* shell = nullptr;
    // search.problems and search.symbols read the language servers through it.
    LanguageArea* language = nullptr;
  };
  // Fills more slots of the handler table (the agent's chat methods).
  using Registrar = std::function<void(sdk::server::Handlers&)>;
  // Fills slots and extra names (methods that share a slot with others).
  using OptionsRegistrar = std::function<void(sdk::server::ServerOptions&)>;

  explicit ControlArea(Deps deps);
  ~ControlArea();
  ControlArea(const ControlArea&) = delete;
  ControlArea& operator=(const ControlArea&) = delete;

  // Once, from New: the handlers, then each registrar's, the bus subscription
  // that keeps the server's file root on the selected workspace, and the
  // server working in root. Nothing when the options disable the control API;
  // a server that fails to start leaves the program without one, silently.
  void Start(const std::string& root, const std::vector<Registrar>& registrars,
             const std::vector<OptionsRegistrar>& option_registrars = {});
  // Ends the bus subscription (the App's step with its other subscriptions).
  void UnsubscribeBus();
  // Stops the server; later calls do nothing.
  void Close();

  // Any thread: the server's file root (the stage's workspace retarget).
  void SetFSRoot(const std::string& root);
  // Empties the list notify.list answers (the inbox's Clear does this too).
  void ForgetNotes();
  // The endpoint terminals are told: the running server's, else the one the
  // options asked for.
  std::string SocketPath() const;
  // The running server's endpoint; empty without one.
  std::string ServerSocketPath() const;

 private:
  Deps deps_;
  Services& core_;
  // Used by the server's connection threads: declared before it, so it goes after it.
  std::shared_ptr<ControlHandlers> handlers_;
  std::function<void()> unsub_;
  mutable std::mutex mu_;  // guards the two fields below
  std::string socket_path_;
  std::unique_ptr<sdk::server::Server> server_;  // taken by Close
};

}  // namespace kolu::app
