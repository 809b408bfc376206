// A panel whose tabs get pages of a real browser, for tests.
#pragma once

#include <memory>
#include <string>

#include "browser/panel.h"
#include "platform/webview/chromium.h"
#include "platform/webview/webview.h"

namespace kolu::browser::testing {

// Pages of 640×400; the browser outlives the panel.
inline std::shared_ptr<PanelState> NewLivePanel(webview::Chromium& browser) {
  auto panel = std::make_shared<PanelState>();
  panel->WebViewFactory = [&browser](const std::string& url) -> Result<WebViewRef> {
    auto v = browser.NewView(url, 640, 400);
    if (!v) return std::unexpected(v.error());
    return WebViewRef(std::move(*v));
  };
  panel->Ensure();
  return panel;
}

}  // namespace kolu::browser::testing
