// The control API's server: started once for the workspace selected at the
// end of New, its file root kept on the selected workspace, closed once.

#include "app/control/control_area.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "app/control/handlers.h"
#include "app/shell/shell_area.h"
#include "base/text.h"
#include "eventbus/eventbus.h"
#include "sdk/server/server.h"
#include "workspace/manager.h"

namespace kolu::app {

ControlArea::ControlArea(Deps deps) : deps_(deps), core_(deps.core), socket_path_(deps.core.options.SDKSocketPath) {}

ControlArea::~ControlArea() {
  UnsubscribeBus();
  Close();
}

// Without a platform socket the server falls back to loopback by itself; when
// neither listens the program runs without a control API and says nothing.
void ControlArea::Start(const std::string& root, const std::vector<Registrar>& registrars,
                        const std::vector<OptionsRegistrar>& option_registrars) {
  if (core_.options.DisableSDK) return;
  sdk::server::ServerOptions o;
  o.DataDir = core_.data_dir;
  o.SocketPath = SocketPath();
  o.FSRoot = root;
  // A successful focus method raises the main window; never waits for the UI thread.
  o.OnFocus = [shell = deps_.shell](const std::string&, const nlohmann::json&) {
    if (shell) shell->BringWindowToFront();
  };
  o.Publish = [bus = &core_.bus](std::string_view topic, const nlohmann::json& payload) {
    bus->Publish(topic, payload);
  };
  // The live workbench answers the catalogue; the chat methods act on the live chat.
  handlers_ = std::make_shared<ControlHandlers>(ControlHandlers::Deps{core_, *this, deps_.shell, deps_.language});
  handlers_->Bind(o);
  if (o.handlers)
    for (const auto& registrar : registrars)
      if (registrar) registrar(*o.handlers);
  for (const auto& registrar : option_registrars)
    if (registrar) registrar(o);
  // The server's built-in model answers what no handler takes: it works in
  // the selected workspace's root, never a stale one.
  unsub_ = core_.bus.Subscribe(eventbus::kWorkspacesChanged, [this](const eventbus::Event&) {
    auto sel = core_.workspaces.Selected();
    if (!sel || base::TrimSpace(sel->RootPath).empty()) return;
    SetFSRoot(sel->RootPath);
  });
  auto server = sdk::server::StartSDKServer(std::move(o));
  if (!server) return;
  std::lock_guard lock(mu_);
  server_ = std::move(*server);
  socket_path_ = server_->SocketPath();
}

void ControlArea::UnsubscribeBus() {
  if (auto unsub = std::exchange(unsub_, nullptr)) unsub();
}

void ControlArea::Close() {
  std::unique_ptr<sdk::server::Server> server;
  {
    std::lock_guard lock(mu_);
    server = std::move(server_);
  }
  if (server) server->Close();
}

void ControlArea::SetFSRoot(const std::string& root) {
  std::lock_guard lock(mu_);
  if (server_) server_->SetFSRoot(root);
}

void ControlArea::ForgetNotes() {
  if (handlers_) handlers_->ForgetNotes();
}

std::string ControlArea::SocketPath() const {
  std::lock_guard lock(mu_);
  return socket_path_;
}

std::string ControlArea::ServerSocketPath() const {
  std::lock_guard lock(mu_);
  return server_ ? server_->SocketPath() : std::string();
}

}  // namespace kolu::app
