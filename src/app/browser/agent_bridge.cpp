// The agent's browser tools over the one browser panel: what the page says leaves without the
// credentials of its URLs, and a page that waits on a dialog answers with that, not a value.

#include <nlohmann/json.hpp>

#include "agentchat/tools/browser_bridge.h"
#include "app/browser/browser_area.h"
#include "browser/panel.h"
#include "browser/scrub.h"

namespace kolu::app {

namespace {

// Runs the message through ScrubURLsInText and keeps the code, so every failure below leaves
// without URL credentials.
Error Scrubbed(const Error& e) { return Error(browser::ScrubURLsInText(e.Message()), e.Code()); }

// One object serves both bridge interfaces. Each call goes to the shared panel, and each error is
// scrubbed before it returns.
class AgentBrowser : public agentchat::BrowserBridge, public agentchat::BrowserDOMBridge {
 public:
  AgentBrowser(std::shared_ptr<browser::PanelState> panel, std::function<void()> show)
      : panel_(std::move(panel)), show_(std::move(show)) {}

  Result<std::string> Eval(const std::string& script) override {
    auto v = panel_->EvalJS(script);
    if (!v) return std::unexpected(Scrubbed(v.error()));
    // A string result is returned bare and null becomes empty. Anything else becomes JSON text, so
    // the number 3 gives "3".
    if (v->is_string()) return v->get<std::string>();
    if (v->is_null()) return std::string();
    return v->dump();
  }
  Status Navigate(const std::string& url) override {
    if (Status st = panel_->Navigate(url); !st) return std::unexpected(Scrubbed(st.error()));
    // The browser tab is shown only after a successful navigation, and only when a show function
    // was given.
    if (show_) show_();
    return {};
  }
  Result<std::string> Screenshot() override {
    auto png = panel_->CaptureScreenshot();
    if (!png) return std::unexpected(Scrubbed(png.error()));
    // Returns the PNG's byte count as decimal text, not the image itself.
    return std::to_string(png->size());
  }
  Result<std::vector<std::string>> Tabs() override {
    std::vector<std::string> out;
    // A tab with no URL is listed by its ID.
    for (const auto& t : panel_->ListTabs()) out.push_back(t.URL.empty() ? t.ID : browser::ScrubBrowserURL(t.URL));
    return out;
  }
  Status Click(const std::string& selector) override {
    if (Status st = panel_->Click(selector); !st) return std::unexpected(Scrubbed(st.error()));
    return {};
  }
  Status Fill(const std::string& selector, const std::string& value) override {
    if (Status st = panel_->Fill(selector, value); !st) return std::unexpected(Scrubbed(st.error()));
    return {};
  }
  Result<std::string> SnapshotDOM() override {
    auto html = panel_->SnapshotDOM();
    if (!html) return std::unexpected(Scrubbed(html.error()));
    return *html;
  }

 private:
  std::shared_ptr<browser::PanelState> panel_;
  std::function<void()> show_;
};

}  // namespace

std::shared_ptr<agentchat::BrowserBridge> BrowserArea::AgentBridge() {
  // The callback captures this, so the bridge must not outlive this BrowserArea; the panel itself
  // is shared.
  return std::make_shared<AgentBrowser>(panel_, [this] { ShowBrowserTab(); });
}

}  // namespace kolu::app
