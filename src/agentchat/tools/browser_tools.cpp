// The agent's browser tools: thin adapters over the application's browser bridge.

#include <nlohmann/json.hpp>

#include "agentchat/tools/browser_bridge.h"
#include "agentchat/tools/json_text.h"
#include "agentchat/tools/runner.h"
#include "agentchat/tools/tool_args.h"
#include "base/text.h"

namespace kolu::agentchat {

namespace {

using nlohmann::json;

// Every failing bridge call is reported under one code, browser_failed, together with the bridge's
// message.
std::string Failed(const Error& e) { return ToolError("browser_failed", e.Message()); }

}  // namespace

// Dispatches on the tool name. Click and fill need a non-blank selector, which is checked before
// any bridge is consulted. A name that matches no branch ends as unknown_tool.
std::string Runner::BrowserTool(std::string_view name, const json& a) {
  const std::string selector = ArgText(a, "selector");
  const bool dom = name == "kolu_browser_click" || name == "kolu_browser_fill" || name == "kolu_browser_snapshot";
  if ((name == "kolu_browser_click" || name == "kolu_browser_fill") && base::IsBlank(selector))
    return ToolError("bad_args", "selector required");
  // The local copy of the shared pointer keeps the bridge alive for the whole call, even if the
  // runner's member is replaced.
  std::shared_ptr<BrowserBridge> browser = Browser;
  if (!browser) {
    // The three document tools skip this check. With no bridge, the cast below yields null and
    // each of them answers not_attached on its own.
    if (!dom) return ToolError("not_attached", "no browser bridge");
  }
  // The document face is optional. A bridge that does not also implement BrowserDOMBridge leaves
  // this null, and snapshot, click and fill then report not_attached.
  auto* doms = dynamic_cast<BrowserDOMBridge*>(browser.get());
  if (name == "kolu_browser_navigate") {
    const std::string url = ArgText(a, "url");
    if (Status st = browser->Navigate(url); !st) return Failed(st.error());
    return MustJSON({{"ok", true}, {"url", url}});
  }
  if (name == "kolu_browser_eval") {
    auto v = browser->Eval(ArgText(a, "script"));
    if (!v) return Failed(v.error());
    return MustJSON({{"ok", true}, {"result", *v}});
  }
  if (name == "kolu_browser_tabs") {
    auto t = browser->Tabs();
    if (!t) return Failed(t.error());
    return MustJSON({{"ok", true}, {"tabs", *t}});
  }
  if (name == "kolu_browser_screenshot") {
    auto s = browser->Screenshot();
    if (!s) return Failed(s.error());
    return MustJSON({{"ok", true}, {"image", *s}});
  }
  if (name == "kolu_browser_snapshot") {
    if (doms == nullptr) return ToolError("not_attached", "browser DOM snapshot unavailable");
    auto html = doms->SnapshotDOM();
    if (!html) return Failed(html.error());
    return MustJSON({{"ok", true}, {"snapshot", *html}});
  }
  if (name == "kolu_browser_click") {
    if (doms == nullptr) return ToolError("not_attached", "browser DOM click unavailable");
    if (Status st = doms->Click(selector); !st) return Failed(st.error());
    return MustJSON({{"ok", true}, {"selector", selector}});
  }
  if (name == "kolu_browser_fill") {
    if (doms == nullptr) return ToolError("not_attached", "browser DOM fill unavailable");
    if (Status st = doms->Fill(selector, ArgText(a, "value")); !st) return Failed(st.error());
    return MustJSON({{"ok", true}, {"selector", selector}});
  }
  return ToolError("unknown_tool", "unknown tool");
}

}  // namespace kolu::agentchat
