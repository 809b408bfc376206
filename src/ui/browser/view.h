// The browser panel: tab strip, toolbar with the address bar, the find bar and the page, drawn
// each frame from the panel's state on the UI thread. The page itself (the live frames of the
// active tab's web view) is drawn by the host through RenderPage; everything else is here.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "browser/panel.h"
#include "theme/palette.h"
#include "ui/kit/ui.h"

namespace kolu::ui::browser {

struct BrowserCallbacks {
  std::function<void(const std::string& url)> OnOpenExternal;
  std::function<void(const std::string& tab_id, const Error* error)> OnDevTools;
  std::function<void(const std::string& tab_id, const std::string& url)> OnNavigated;
  // Draws the active tab's live page into an element of the given key that grows to fill.
  std::function<void(kit::Ui&, const std::shared_ptr<kolu::browser::Tab>&, const std::string& key)> RenderPage;
  // The page's developer tools can be opened here; without them the button is not drawn.
  bool DevToolsAvailable = false;
  // Shown in the placeholder when no web view can be had (no browser installed).
  std::string Unavailable;
  // Runs a step that waits on the browser (a reload may start it, or make the page anew) off the
  // UI thread; absent, the step runs at once.
  std::function<void(std::function<void()> step)> InBackground;
};

void RegisterBrowserTexts();

void RenderBrowserPanel(kit::Ui* ui, kolu::browser::PanelState* panel, const BrowserCallbacks& cb,
                        const theme::Resolved& r);

// Navigates to the address-bar text; a hand-off nobody opened goes to the callbacks' opener.
void CommitAddress(kolu::browser::PanelState& panel, const BrowserCallbacks& cb);
void CloseFind(kolu::browser::PanelState& panel);

}  // namespace kolu::ui::browser
