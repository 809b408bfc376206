#pragma once
// The built-in browser area: the one browser panel of the program, its Chromium (started on the
// first page and ended with the program), the drawing of "browser" tabs with the page's live
// frames and the forwarding of mouse and keys to it, and the control API's browser methods
// acting on the live panel.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "app/core/services.h"
#include "base/error.h"
#include "browser/traffic.h"
#include "model/model.h"
#include "theme/palette.h"

namespace kolu::browser {
class PanelState;
}
namespace kolu::config {
struct BrowserSettings;
}
namespace kolu::webview {
class Chromium;
class WebView;
}  // namespace kolu::webview
namespace kolu::agentchat {
class BrowserBridge;
}
namespace kolu::sdk::server {
struct ServerOptions;
}
namespace kolu::ui::kit {
class Ui;
}
namespace kolu::ui::shell {
struct Callbacks;
}

namespace kolu::app {

class BrowserArea {
 public:
  struct Deps {
    Services& core;
  };
  explicit BrowserArea(Deps deps);
  ~BrowserArea();
  BrowserArea(const BrowserArea&) = delete;
  BrowserArea& operator=(const BrowserArea&) = delete;

  // UI thread: a "browser" tab of the stage.
  void RenderSurface(ui::kit::Ui& ui, model::Workspace& ws, model::Surface& surf, const theme::Resolved& r);
  // The control API's browser methods: slots and the extra names without one.
  void RegisterControl(sdk::server::ServerOptions& options);
  // A page in a browser tab beside the selected workspace's focused pane (the blank current tab,
  // else a new one), or the hand-off the link routing chose, as an error; the tab's ID, empty
  // when the link has nothing to open. Any thread.
  Result<std::string> OpenURL(const std::string& url);
  // The "browser" settings: how addresses route and which browser takes hand-offs. At start and
  // whenever settings are applied; any thread.
  void ApplySettings(const config::BrowserSettings& s);
  // The stage's "New Browser" of a pane: a browser tab in that pane (beside the focused pane of the
  // selected workspace when none is named) showing a new blank page.
  void WireBrowser(ui::shell::Callbacks& cb);
  void OpenBrowserTab(const std::string& ws, const std::string& pane);
  // The agent's browser tools over the panel (the page's document too); any thread.
  std::shared_ptr<agentchat::BrowserBridge> AgentBridge();
  // Closes every tab and ends the browser process.
  void Close();

  browser::PanelState& Panel() { return *panel_; }
  // The connections of the tabs the workbench opened, for the proxy traffic list.
  browser::ProxyTrafficRecorder& Traffic() { return traffic_; }

  struct Frames;

 private:
  // The program's browser, started on first use; null (with the reason) where none is installed.
  webview::Chromium* Browser(std::string* why);
  // The selected workspace shows a browser tab: one is added beside the focused pane if none is.
  void ShowBrowserTab();
  // Runs an editing chord of the page (an Edit of browser_area.cpp); UI thread.
  void PageEdit(const std::shared_ptr<webview::WebView>& v, int edit);

  Services& core_;
  std::shared_ptr<browser::PanelState> panel_;
  std::mutex browser_mu_;
  std::unique_ptr<webview::Chromium> chromium_;
  std::string unavailable_;         // under browser_mu_
  bool not_installed_ = false;      // under browser_mu_
  bool closed_ = false;             // under browser_mu_: no browser starts after Close
  std::unique_ptr<Frames> frames_;  // UI thread
  int64_t last_surface_nanos_ = 0;
  browser::ProxyTrafficRecorder traffic_{200};
};

}  // namespace kolu::app
