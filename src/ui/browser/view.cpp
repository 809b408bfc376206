/*
 * Draws the built-in browser panel each frame: the tab strip, the toolbar, the optional zoom list
 * and find bar, the page's dialog, and then the live page, a crash notice or a placeholder card.
 * Each drawing step copies the PanelState fields it needs into locals under panel.mu, draws
 * without the lock, and applies clicks only after its row is drawn. Actions that wait on the page
 * go through InBackground, which hands a step to cb.InBackground or runs it inline.
 * RenderBrowserPanel pulls every tab's state first and registers the panel's hotkeys last, only
 * while the pointer is over it.
 */
#include "ui/browser/view.h"

#include <array>
#include <functional>
#include <nlohmann/json.hpp>

#include "browser/scrub.h"
#include "i18n/i18n.h"
#include "platform/webview/webview.h"
#include "ui/kit/theme_palette.h"
#include "ui/kit/widgets.h"

namespace kolu::ui::browser {

namespace {

using kit::C;
using kolu::browser::PanelState;
using kolu::browser::Tab;

// The labels double as values: the current one is found by string comparison with panel.Zoom, and
// a chosen one is passed to SetZoom as it is.
constexpr std::array<const char*, 5> kZoomChoices = {"75%", "100%", "125%", "150%", "200%"};

// Shorthand for i18n::T that returns a std::string for the calls below.
std::string T(const char* key) { return i18n::T(key); }

// A 22×22 icon button that reports a click only while enabled. A disabled button gets no hover
// background, and its icon colour has alpha 90. State is read for the same key the Box uses, so
// hover and click belong to this button.
bool IconBtn(kit::Ui& ui, const std::string& key, const std::string& label, const char* icon, bool disabled,
             const theme::Resolved& r) {
  kit::Style s = kit::Style{}.Key(key).Size(22, 22);
  s.radius = 6;
  s.align = kit::Align::kCenter;
  s.justify = kit::Justify::kCenter;
  s.cursor = kit::Cursor::kPointer;
  s.tooltip = label;
  s.role = "button";
  s.label = label;
  s.enabled = !disabled;
  s.shrink = 0;
  const auto st = ui.State(key);
  if (!disabled && st.hovered) s.background = C(r.SidebarHover);
  ui.Box(s, [&] {
    kit::Color c = C(r.TextSecondary);
    if (disabled) c.a = 90;
    ui.Icon(icon, 14, c);
  });
  return !disabled && st.clicked;
}

// The step holds the panel for as long as it runs.
void InBackground(const BrowserCallbacks& cb, PanelState& panel, std::function<void(PanelState&)> step) {
  // The lambda holds a shared_ptr obtained from weak_from_this().lock() next to the raw pointer,
  // so a queued step keeps the panel alive until it finishes. Without cb.InBackground the step
  // runs at once on the calling thread.
  auto run = [p = &panel, keep = panel.weak_from_this().lock(), step = std::move(step)] { step(*p); };
  if (cb.InBackground)
    cb.InBackground(std::move(run));
  else
    run();
}

// A 22-pixel-high text button with 12-point primary text, used for every labelled action in this
// panel.
bool TextBtn(kit::Ui& ui, const std::string& key, const std::string& label, const theme::Resolved& r) {
  kit::ButtonOptions b;
  b.key = key;
  b.label = label;
  b.style = kit::Style{}.H(22);
  b.style.padding = kit::Edges{0, 8, 0, 8};
  b.style.radius = 6;
  b.style.shrink = 0;
  b.style.cursor = kit::Cursor::kPointer;
  b.text.size = 12;
  b.text.color = C(r.TextPrimary);
  return kit::Button(ui, b).clicked;
}

// The tabs are copied under mu into items, so drawing never holds the lock. The active tab
// defaults to the first one when no ID equals ActiveID, and none is active when there are no tabs.
void RenderTabStrip(kit::Ui& ui, PanelState& panel, const BrowserCallbacks& cb, const theme::Resolved& r) {
  struct Item {
    std::string id, title;
    bool active;
  };
  std::vector<Item> items;
  {
    std::lock_guard lk(panel.mu);
    auto active = panel.Tabs.empty() ? nullptr : panel.Tabs.front();
    for (auto& t : panel.Tabs)
      if (t->ID == panel.ActiveID) active = t;
    for (auto& t : panel.Tabs) items.push_back({t->ID, t->Title, t == active});
  }
  kit::Style row = kit::Style{}.Row().FullWidth().H(28).Gap(2);
  row.padding = kit::Edges{2, 4, 2, 4};
  row.align = kit::Align::kCenter;
  std::string select, close;
  bool new_tab = false;
  ui.Box(row, [&] {
    for (const auto& it : items) {
      // An untitled tab shows the "New Tab" text and uses it as its tooltip and accessible label.
      const std::string label = it.title.empty() ? T("browser.newTab") : it.title;
      kit::Style tab = kit::Style{}.Key(it.id).Row().H(22).Gap(4);
      tab.padding = kit::Edges{0, 4, 0, 6};
      tab.radius = 6;
      tab.align = kit::Align::kCenter;
      tab.cursor = kit::Cursor::kPointer;
      tab.tooltip = label;
      tab.role = "tab";
      tab.label = label;
      tab.max_width = 200;
      tab.min_width = 0;
      if (it.active) tab.background = C(r.SidebarSelected);
      if (ui.State(it.id).clicked) select = it.id;
      ui.Box(tab, [&] {
        kit::TextStyle ts;
        ts.size = 12;
        ts.color = C(it.active ? r.TextPrimary : r.TextSecondary);
        ui.Text(label, ts, kit::Style{}.MinW(0));
        // The close button's key is prefixed with "btab:" so its hover and click state stay
        // separate from the tab's own key, which is the bare ID.
        const std::string ck = "btab:" + it.id;
        kit::Style cs = kit::Style{}.Key(ck).Size(18, 18);
        cs.radius = 6;
        cs.shrink = 0;
        cs.align = kit::Align::kCenter;
        cs.justify = kit::Justify::kCenter;
        cs.cursor = kit::Cursor::kPointer;
        cs.tooltip = T("browser.closeTab");
        cs.role = "button";
        cs.label = T("browser.closeTab");
        // When not hovered, the close button takes the tab's own background (selected or plain
        // sidebar), so it only stands out on hover.
        cs.background = C(ui.State(ck).hovered ? r.SidebarHover : (it.active ? r.SidebarSelected : r.Sidebar));
        if (ui.State(ck).clicked) close = it.id;
        ui.Box(cs, [&] { ui.Icon("close", 12, C(r.TextSecondary)); });
      });
    }
    new_tab = TextBtn(ui, "browser-newtab", T("browser.newTab"), r);
    ui.Spacer();
  });
  // Changes run after the whole row is drawn. When a close and a select are both set in one frame,
  // only the close is applied.
  if (!close.empty())
    (void)panel.CloseTab(close);
  else if (!select.empty())
    panel.Select(select);
  // A new page is the browser's to make, which may start it: never on the window's thread.
  if (new_tab) InBackground(cb, panel, [](PanelState& p) { (void)p.NewTab(""); });
}

// Navigation flags and the zoom label are copied under mu. With no tab, back and forward stay
// false, so both buttons are disabled.
void RenderToolbar(kit::Ui& ui, PanelState& panel, const BrowserCallbacks& cb, const theme::Resolved& r,
                   const std::shared_ptr<Tab>& tab) {
  bool back = false, fwd = false, loading = false;
  std::string zoom;
  {
    std::lock_guard lk(panel.mu);
    if (tab) {
      back = tab->CanGoBack;
      fwd = tab->CanGoForward;
      loading = tab->Loading;
    }
    zoom = panel.Zoom;
  }
  kit::Style row = kit::Style{}.Row().FullWidth().H(32).Gap(4);
  row.padding = kit::Edges{0, 4, 0, 4};
  row.align = kit::Align::kCenter;
  row.background = C(r.PanelElevated);
  ui.Box(row, [&] {
    // Every step that waits on the page runs off the window's thread; its end is drawn later.
    if (IconBtn(ui, "browser-back", T("browser.back"), "arrowLeft", !tab || !back, r))
      InBackground(cb, panel, [](PanelState& p) { (void)p.Back(); });
    if (IconBtn(ui, "browser-forward", T("browser.forward"), "arrowRight", !tab || !fwd, r))
      InBackground(cb, panel, [](PanelState& p) { (void)p.Forward(); });
    // One slot switches between Stop while the tab is loading and Reload otherwise.
    if (loading) {
      if (IconBtn(ui, "browser-stop", T("browser.stop"), "close", false, r))
        InBackground(cb, panel, [](PanelState& p) { (void)p.StopLoading(); });
    } else if (IconBtn(ui, "browser-reload", T("browser.reload"), "refresh", false, r)) {
      InBackground(cb, panel, [](PanelState& p) { (void)p.Reload(); });
    }
    // Find only flips FindOpen. The bar itself appears from RenderBrowserPanel's next read of the
    // flag.
    if (IconBtn(ui, "browser-find", T("browser.find"), "search", false, r)) {
      std::lock_guard lk(panel.mu);
      panel.FindOpen = !panel.FindOpen;
    }
    // The address is edited on a local copy and written back under mu on each change or submit, so
    // the lock is not held during TextInput.
    std::string address;
    {
      std::lock_guard lk(panel.mu);
      address = panel.Address;
    }
    kit::InputOptions in;
    in.key = "browser-address";
    in.style = kit::Style{}.Grow().MinW(0).H(24);
    in.style.padding = kit::Edges{0, 8, 0, 8};
    in.style.radius = 6;
    in.text.size = 12;
    in.placeholder = T("browser.addressPh");
    auto res = ui.TextInput(in, &address);
    if (res.changed || res.submitted) {
      std::lock_guard lk(panel.mu);
      panel.Address = address;
    }
    if (res.submitted) {
      // CommitAddress uses only OnOpenExternal and OnNavigated, so the queued step copies just
      // those two into its own BrowserCallbacks.
      BrowserCallbacks later;
      later.OnOpenExternal = cb.OnOpenExternal;
      later.OnNavigated = cb.OnNavigated;
      InBackground(cb, panel, [later](PanelState& p) { CommitAddress(p, later); });
    }
    // Zoom: the button steps through the choices.
    kit::ButtonOptions z;
    z.key = "browser-zoom";
    // The button shows the current zoom string and only toggles ZoomOpen. RenderZoomList makes the
    // actual choice.
    z.label = zoom;
    z.tooltip = T("browser.zoom");
    // Wide enough for "200%" at larger type; the address takes the rest of a narrow pane.
    z.style = kit::Style{}.MinW(48).H(22);
    z.style.padding = kit::Edges::VH(0, 6);
    z.style.radius = 6;
    z.style.shrink = 0;
    z.text.size = 12;
    z.text.color = C(r.TextPrimary);
    if (kit::Button(ui, z).clicked) {
      std::lock_guard lk(panel.mu);
      panel.ZoomOpen = !panel.ZoomOpen;
    }
    // This runs on the drawing thread with the URL CurrentURL returns at the moment of the click.
    if (IconBtn(ui, "browser-external", T("browser.openExternal"), "externalLink", false, r) && cb.OnOpenExternal)
      cb.OnOpenExternal(panel.CurrentURL());
    // The status starts as a failure when there is no tab. Otherwise it takes ActivePage's error,
    // or the result of ToggleDevTools. OnDevTools receives the tab ID (empty without a tab) and a
    // pointer to the error, or null on success.
    if (cb.DevToolsAvailable && IconBtn(ui, "browser-devtools", T("browser.devTools"), "code", false, r)) {
      Status st = !tab ? Fail("browser: webview unavailable") : Status{};
      if (st) {
        auto page = panel.ActivePage();
        st = page ? (*page)->ToggleDevTools() : Status(std::unexpected(page.error()));
      }
      if (cb.OnDevTools) cb.OnDevTools(tab ? tab->ID : "", st ? nullptr : &st.error());
    }
  });
}

// The zoom choices under the toolbar, the current one marked; a choice applies and closes it.
void RenderZoomList(kit::Ui& ui, PanelState& panel, const theme::Resolved& r) {
  // The zoom is copied under mu for marking. A choice is collected while drawing and applied once
  // the row is done.
  std::string zoom;
  {
    std::lock_guard lk(panel.mu);
    zoom = panel.Zoom;
  }
  kit::Style row = kit::Style{}.Key("browser-zoom-list").Row().FullWidth().H(30).Gap(4);
  row.padding = kit::Edges{0, 4, 0, 4};
  row.align = kit::Align::kCenter;
  row.justify = kit::Justify::kEnd;
  row.background = C(r.PanelElevated);
  row.role = "listbox";
  row.label = T("browser.zoom");
  std::string chosen;
  ui.Box(row, [&] {
    for (const char* choice : kZoomChoices) {
      kit::ButtonOptions b;
      b.key = std::string("browser-zoom-") + choice;
      b.label = choice;
      b.style = kit::Style{}.H(22).MinW(48);
      b.style.padding = kit::Edges::VH(0, 6);
      b.style.radius = 6;
      b.style.shrink = 0;
      // Marks the choice whose label equals the panel's current zoom string.
      if (zoom == choice) b.style.background = C(r.SidebarSelected);
      b.text.size = 12;
      b.text.color = C(r.TextPrimary);
      if (kit::Button(ui, b).clicked) chosen = choice;
    }
  });
  if (chosen.empty()) return;
  // SetZoom is called before mu is taken here. ZoomOpen is cleared afterwards under the lock.
  panel.SetZoom(chosen);
  std::lock_guard lk(panel.mu);
  panel.ZoomOpen = false;
}

// The search text is a local copy written back under mu. Each find step captures that copy by
// value, because the step may run on another thread after this frame is over. Enter and Next call
// FindInPage with true or false as the second argument; Previous calls FindPrevious.
void RenderFindBar(kit::Ui& ui, PanelState& panel, const BrowserCallbacks& cb, const theme::Resolved& r) {
  kit::Style row = kit::Style{}.Row().FullWidth().H(32).Gap(4);
  row.padding = kit::Edges{0, 4, 0, 4};
  row.align = kit::Align::kCenter;
  row.background = C(r.PanelElevated);
  ui.Box(row, [&] {
    std::string text;
    {
      std::lock_guard lk(panel.mu);
      text = panel.FindText;
    }
    kit::InputOptions in;
    in.key = "browser-find-text";
    in.style = kit::Style{}.Grow().MinW(0).H(24);
    in.style.padding = kit::Edges{0, 8, 0, 8};
    in.style.radius = 6;
    in.text.size = 12;
    in.placeholder = T("browser.findPh");
    auto res = ui.TextInput(in, &text);
    if (res.changed || res.submitted) {
      std::lock_guard lk(panel.mu);
      panel.FindText = text;
    }
    if (res.submitted) InBackground(cb, panel, [text](PanelState& p) { (void)p.FindInPage(text, false); });
    if (TextBtn(ui, "browser-find-next", T("browser.findNext"), r))
      InBackground(cb, panel, [text](PanelState& p) { (void)p.FindInPage(text, true); });
    if (TextBtn(ui, "browser-find-prev", T("browser.findPrev"), r))
      InBackground(cb, panel, [text](PanelState& p) { (void)p.FindPrevious(text); });
    // Closing goes through CloseFind in the background, because it calls into the page before
    // clearing FindOpen.
    if (TextBtn(ui, "browser-find-close", T("browser.closeFind"), r))
      InBackground(cb, panel, [](PanelState& p) { CloseFind(p); });
  });
}

// A card centred on the page area: a bold title and a line of text, then what `rest` adds in the
// body's text style.
void PageNotice(kit::Ui& ui, const theme::Resolved& r, kit::Style outer, float gap, const std::string& title_text,
                const std::string& body_text, const std::function<void(const kit::TextStyle& body)>& rest) {
  // outer arrives by value with the caller's key, role and label. Only layout and background are
  // added here, so callers keep their own identity on the box.
  outer.Grow().FullWidth();
  outer.padding = kit::Edges::All(24);
  outer.align = kit::Align::kCenter;
  outer.justify = kit::Justify::kCenter;
  outer.background = C(r.PanelElevated);
  ui.Box(outer, [&] {
    kit::Style card;
    card.padding = kit::Edges::All(16);
    card.gap = gap;
    card.radius = 8;
    card.background = C(r.Sidebar);
    card.border_color = C(r.Separator);
    card.border_width = 1;
    card.align = kit::Align::kCenter;
    card.max_width = 520;
    ui.Box(card, [&] {
      kit::TextStyle title;
      title.size = 14;
      title.weight = kit::Weight::kBold;
      title.color = C(r.TextPrimary);
      ui.Text(title_text, title);
      kit::TextStyle body;
      body.size = 12;
      body.color = C(r.TextSecondary);
      body.max_lines = 0;
      ui.Text(body_text, body);
      rest(body);
    });
  });
}

// tab may be null here. The error and URL then stay empty and only the address bar's text can
// serve as the retry target. LastError is preferred over ProvisionalError, and URL over
// LastAttemptedURL.
void RenderPlaceholder(kit::Ui& ui, PanelState& panel, const BrowserCallbacks& cb, const theme::Resolved& r,
                       const std::shared_ptr<Tab>& tab) {
  std::string error, url, retry, address;
  {
    std::lock_guard lk(panel.mu);
    address = panel.Address;
    if (tab) {
      error = !tab->LastError.empty() ? tab->LastError : tab->ProvisionalError;
      url = !tab->URL.empty() ? tab->URL : tab->LastAttemptedURL;
    }
  }
  // Retry and the external open use the unscrubbed URL, or the typed address when the tab has no
  // URL. The scrubbed form is only displayed.
  retry = !url.empty() ? url : address;
  // What the card prints is what any screenshot of it carries: no credentials.
  const std::string shown_url = kolu::browser::ScrubBrowserURL(url);
  // The error text is scrubbed too, since it may quote URLs.
  error = kolu::browser::ScrubURLsInText(error);
  kit::Style outer;
  outer.role = "browser-placeholder";
  // "Unavailable" only when no page can be had here; a failed load says its own reason below.
  bool no_factory;
  {
    std::lock_guard lk(panel.mu);
    no_factory = !panel.WebViewFactory;
  }
  // The first rule that applies picks the body: a non-empty cb.Unavailable, then no WebViewFactory
  // ("unavailable"), then no error (the blank-page hint). Otherwise the body is empty, because the
  // danger lines below carry the reason.
  std::string body_text = !cb.Unavailable.empty() ? cb.Unavailable
                          : no_factory            ? T("browser.placeholderBody")
                          : error.empty()         ? T("browser.blankBody")
                                                  : std::string();
  PageNotice(ui, r, outer, 4, T("browser.placeholderTitle"), body_text, [&](const kit::TextStyle& body) {
    if (!error.empty()) {
      kit::TextStyle danger = body;
      danger.color = C(r.Danger);
      ui.Text(T("browser.loadError"), danger);
      ui.Text(error, danger);
    }
    // Buttons appear only for an error or a cb.Unavailable message. Retry also needs a non-empty
    // target and an actual error.
    if (!error.empty() || !cb.Unavailable.empty()) {
      kit::Style btns = kit::Style{}.Row().Gap(4);
      btns.align = kit::Align::kCenter;
      ui.Box(btns, [&] {
        if (!retry.empty() && !error.empty() && TextBtn(ui, "browser-retry", T("browser.retry"), r))
          InBackground(cb, panel,
                       [retry](PanelState& p) { (void)p.NavigateWithSource(retry, kolu::browser::kAddressBar); });
        if (TextBtn(ui, "browser-open-external", T("browser.openExternal"), r)) {
          if (cb.OnOpenExternal) {
            cb.OnOpenExternal(retry);
          } else {
            // When cb has no opener, the panel's own OnOpenExternal is copied under mu and called
            // after the lock is released.
            std::function<void(const std::string&)> open;
            {
              std::lock_guard lk(panel.mu);
              open = panel.OnOpenExternal;
            }
            if (open) open(retry);
          }
        }
      });
    }
    // Shows the scrubbed URL under the notice, so the card never prints credentials.
    if (!url.empty()) {
      kit::TextStyle u = body;
      u.color = C(r.TextPrimary);
      ui.Text(shown_url, u);
    }
  });
}

// In place of a page whose renderer died: what happened and the way back.
void RenderCrashNotice(kit::Ui& ui, PanelState& panel, const BrowserCallbacks& cb, const theme::Resolved& r,
                       const std::shared_ptr<Tab>& tab) {
  // Requires a non-null tab. RenderBrowserPanel calls this only when tab->Crashed is set, which
  // needs a tab.
  std::string url;
  {
    std::lock_guard lk(panel.mu);
    url = !tab->URL.empty() ? tab->URL : tab->LastAttemptedURL;
  }
  kit::Style outer = kit::Style{}.Key("browser-crashed");
  outer.role = "alert";
  outer.label = T("browser.crashedTitle");
  PageNotice(ui, r, outer, 6, T("browser.crashedTitle"), T("browser.crashedBody"), [&](const kit::TextStyle& body) {
    if (!url.empty()) {
      kit::TextStyle u = body;
      u.color = C(r.TextPrimary);
      ui.Text(kolu::browser::ScrubBrowserURL(url), u);
    }
    // Reload runs in the background, like the toolbar's Reload.
    if (TextBtn(ui, "browser-crash-reload", T("browser.reload"), r))
      InBackground(cb, panel, [](PanelState& p) { (void)p.Reload(); });
  });
}

// The page's dialog, above the page it holds: its words and the user's answer.
void RenderDialog(kit::Ui& ui, PanelState& panel, const theme::Resolved& r, const std::shared_ptr<Tab>& tab) {
  // The dialog and the prompt text are copied under mu. The function returns before drawing
  // anything when the tab has no pending dialog.
  kolu::browser::PageDialog d;
  std::string text;
  {
    std::lock_guard lk(panel.mu);
    if (!tab->Dialog) return;
    d = *tab->Dialog;
    text = panel.DialogText;
  }
  // A "beforeunload" dialog replaces the page's message and the button words with the panel's own
  // leave and stay texts.
  const bool leave = d.Type == "beforeunload";
  kit::Style bar = kit::Style{}.Key("browser-dialog").FullWidth().Gap(6);
  bar.padding = kit::Edges::All(12);
  bar.background = C(r.PanelElevated);
  bar.border_color = C(r.Separator);
  bar.border_width = 1;
  bar.role = "dialog";
  bar.label = T(leave ? "browser.leaveTitle" : "browser.dialogTitle");
  bool accept = false, decline = false;
  ui.Box(bar, [&] {
    kit::TextStyle title;
    title.size = 13;
    title.weight = kit::Weight::kBold;
    title.color = C(r.TextPrimary);
    // The title reuses the bar's accessible label, so what is shown and what is announced agree.
    ui.Text(bar.label, title);
    kit::TextStyle body;
    body.size = 12;
    body.color = C(r.TextPrimary);
    body.max_lines = 0;
    const std::string message = leave ? T("browser.leaveBody") : d.Message;
    if (!message.empty()) ui.Text(message, body, kit::Style{}.FullWidth().MinW(0));
    if (d.Type == "prompt") {
      kit::InputOptions in;
      in.key = "browser-dialog-text";
      in.style = kit::Style{}.FullWidth().MinW(0).H(24);
      in.style.padding = kit::Edges{0, 8, 0, 8};
      in.style.radius = 6;
      in.text.size = 12;
      auto res = ui.TextInput(in, &text);
      if (res.changed || res.submitted) {
        std::lock_guard lk(panel.mu);
        panel.DialogText = text;
      }
      // For a prompt, pressing Enter in the field accepts just like OK.
      accept = res.submitted;
    }
    kit::Style btns = kit::Style{}.Row().Gap(6);
    ui.Box(btns, [&] {
      const char* yes = leave ? "browser.leave" : "browser.ok";
      if (TextBtn(ui, "browser-dialog-ok", T(yes), r)) accept = true;
      // An "alert" dialog offers only OK. Every other type also gets a Cancel, or Stay for a leave
      // dialog.
      if (d.Type != "alert") {
        const char* no = leave ? "browser.stay" : "common.cancel";
        if (TextBtn(ui, "browser-dialog-cancel", T(no), r)) decline = true;
      }
    });
  });
  // The answer is sent after the bar is drawn. Accepting passes the typed text, while declining
  // passes none.
  if (accept)
    panel.AnswerDialog(tab->ID, true, text);
  else if (decline)
    panel.AnswerDialog(tab->ID, false);
}

}  // namespace

// Each key maps to four strings in a fixed order: English, Simplified Chinese, Traditional
// Chinese, Japanese.
void RegisterBrowserTexts() {
  i18n::Register({
      {"browser.back", {"Back", "后退", "返回", "戻る"}},
      {"browser.forward", {"Forward", "前进", "前進", "進む"}},
      {"browser.reload", {"Reload", "重新加载", "重新載入", "再読み込み"}},
      {"browser.stop", {"Stop", "停止", "停止", "停止"}},
      {"browser.find", {"Find", "页内查找", "頁內尋找", "ページ内検索"}},
      {"browser.addressPh",
       {"Search or enter address", "搜索或输入网址", "搜尋或輸入網址", "検索またはアドレスを入力"}},
      {"browser.zoom", {"Zoom", "缩放", "縮放", "ズーム"}},
      {"browser.openExternal", {"Open External", "在系统浏览器打开", "在系統瀏覽器開啟", "外部ブラウザで開く"}},
      {"browser.devTools", {"DevTools", "开发者工具", "開發者工具", "開発者ツール"}},
      {"browser.devToolsError",
       {"Could not open DevTools", "无法打开开发者工具", "無法開啟開發者工具", "開発者ツールを開けませんでした"}},
      {"browser.newTab", {"New Tab", "新建标签页", "新增分頁", "新しいタブ"}},
      {"browser.closeTab", {"Close Tab", "关闭标签页", "關閉分頁", "タブを閉じる"}},
      {"browser.findPh", {"Find in page", "在页面中查找", "在頁面中尋找", "ページ内を検索"}},
      {"browser.findNext", {"Next", "下一个", "下一個", "次へ"}},
      {"browser.findPrev", {"Previous", "上一个", "上一個", "前へ"}},
      {"browser.closeFind", {"Close Find", "关闭查找", "關閉尋找", "検索を閉じる"}},
      {"browser.placeholderTitle", {"Built-in Browser", "内置浏览器", "內建瀏覽器", "内蔵ブラウザ"}},
      {"browser.placeholderBody",
       {"WebView is unavailable in this session", "当前会话没有可用的 WebView", "目前工作階段沒有可用的 WebView",
        "このセッションでは WebView を使えません"}},
      {"browser.blankBody",
       {"Type an address or a search above", "在上方输入网址或搜索内容", "在上方輸入網址或搜尋內容",
        "上の欄にアドレスまたは検索語を入力してください"}},
      {"browser.downloaded", {"Downloaded %s", "已下载 %s", "已下載 %s", "%s をダウンロードしました"}},
      {"browser.downloadFailed",
       {"Download failed: %s", "下载失败：%s", "下載失敗：%s", "ダウンロードに失敗しました: %s"}},
      {"browser.notInstalled",
       {"Chromium is not installed: install the chromium package, or open pages in an external browser",
        "未安装 Chromium：请安装 chromium 软件包，或在外部浏览器中打开页面",
        "未安裝 Chromium：請安裝 chromium 套件，或在外部瀏覽器中開啟頁面",
        "Chromium がインストールされていません。chromium "
        "パッケージをインストールするか、外部ブラウザで開いてください"}},
      {"browser.loadError", {"Page failed to load", "页面加载失败", "頁面載入失敗", "ページの読み込みに失敗しました"}},
      {"browser.retry", {"Retry", "重试", "重試", "再試行"}},
      {"browser.dialogTitle", {"This page says", "此网页显示", "此網頁顯示", "このページの内容"}},
      {"browser.leaveTitle",
       {"Leave this page?", "要离开此网页吗？", "要離開此網頁嗎？", "このページから移動しますか？"}},
      {"browser.leaveBody",
       {"Changes you made may not be saved.", "系统可能不会保存您所做的更改。", "系統可能不會儲存你所做的變更。",
        "行った変更が保存されない可能性があります。"}},
      {"browser.ok", {"OK", "确定", "確定", "OK"}},
      {"browser.leave", {"Leave", "离开", "離開", "移動"}},
      {"browser.stay", {"Stay", "留下", "留下", "このページに留まる"}},
      {"browser.crashedTitle", {"This page crashed", "此页面已崩溃", "此頁面已當機", "このページはクラッシュしました"}},
      {"browser.crashedBody",
       {"The page's process ended unexpectedly. Reload to open it again.", "页面进程意外结束。重新加载即可再次打开。",
        "頁面程序意外結束。重新載入即可再次開啟。",
        "ページのプロセスが予期せず終了しました。再読み込みで開き直せます。"}},
  });
}

// Reads the typed address under mu and navigates outside the lock. A failure that is a handoff is
// opened through cb.OnOpenExternal only when the panel has neither its own OnOpenExternal nor an
// ExternalBrowser. Any other failure returns without a report. On success OnNavigated receives the
// active ID and the current URL.
void CommitAddress(PanelState& panel, const BrowserCallbacks& cb) {
  std::string address;
  {
    std::lock_guard lk(panel.mu);
    address = panel.Address;
  }
  Status st = panel.NavigateWithSource(address, kolu::browser::kAddressBar);
  if (!st) {
    if (kolu::browser::IsHandoff(st.error())) {
      bool panel_opens;
      {
        std::lock_guard lk(panel.mu);
        panel_opens = panel.OnOpenExternal || !panel.ExternalBrowser.empty();
      }
      if (!panel_opens && cb.OnOpenExternal) cb.OnOpenExternal(kolu::browser::HandoffURL(st.error()));
    }
    return;
  }
  if (cb.OnNavigated) {
    std::string id;
    {
      std::lock_guard lk(panel.mu);
      id = panel.ActiveID;
    }
    cb.OnNavigated(id, panel.CurrentURL());
  }
}

// Does nothing when find is not open. Otherwise it stops the search and runs the clear script with
// the internal deadline, ignoring that result, with mu released during the page calls. FindOpen is
// cleared last.
void CloseFind(PanelState& panel) {
  {
    std::lock_guard lk(panel.mu);
    if (!panel.FindOpen) return;
  }
  if (auto page = panel.ActivePage()) {
    (*page)->StopFind();
    (void)(*page)->Eval(kolu::browser::kClearFindScript, kolu::browser::kInternalDeadline);
  }
  std::lock_guard lk(panel.mu);
  panel.FindOpen = false;
}

// Returns at once when either pointer is null. Tabs and the active ID are copied, and each tab is
// pulled. The address bar is rewritten, with user info removed, only for the active tab and only
// when its URL changed to a non-empty value. Typing in the bar therefore survives frames in which
// the page stays where it is.
void RenderBrowserPanel(kit::Ui* ui, PanelState* panel, const BrowserCallbacks& cb, const theme::Resolved& r) {
  if (ui == nullptr || panel == nullptr) return;
  panel->Ensure();
  std::vector<std::shared_ptr<Tab>> tabs;
  std::string active_id;
  {
    std::lock_guard lk(panel->mu);
    tabs = panel->Tabs;
    active_id = panel->ActiveID;
  }
  for (auto& t : tabs) {
    std::string before;
    {
      std::lock_guard lk(panel->mu);
      before = t->URL;
    }
    panel->Pull(*t);
    std::lock_guard lk(panel->mu);
    if (t->ID == active_id && !t->URL.empty() && t->URL != before)
      panel->Address = kolu::browser::WithoutUserInfo(t->URL);
  }
  // Active is read after the pulls, so this frame draws the freshest tab state.
  auto tab = panel->Active();
  kit::Style col = kit::Style{}.Key("browser-panel").Fill();
  col.background = C(r.Sidebar);
  col.role = "browser";
  col.min_height = 0;
  col.min_width = 0;
  ui->Box(col, [&] {
    RenderTabStrip(*ui, *panel, cb, r);
    RenderToolbar(*ui, *panel, cb, r, tab);
    // FindOpen and ZoomOpen are each read under their own short lock, before the bars that may
    // change them are drawn.
    bool find_open;
    {
      std::lock_guard lk(panel->mu);
      find_open = panel->FindOpen;
    }
    bool zoom_open;
    {
      std::lock_guard lk(panel->mu);
      zoom_open = panel->ZoomOpen;
    }
    if (zoom_open) RenderZoomList(*ui, *panel, r);
    if (find_open) RenderFindBar(*ui, *panel, cb, r);
    // The dialog bar is drawn above the page area, before it.
    if (tab) RenderDialog(*ui, *panel, r, tab);
    // A page counts as live only with a WebView, no crash, and neither kind of load error.
    bool live = false, crashed = false;
    {
      std::lock_guard lk(panel->mu);
      crashed = tab && tab->Crashed;
      live = tab && tab->WebView && !crashed && tab->LastError.empty() && tab->ProvisionalError.empty();
    }
    // The crash notice comes first, then the live page when cb.RenderPage is set. Every other
    // case, including a missing RenderPage, shows the placeholder.
    if (crashed)
      RenderCrashNotice(*ui, *panel, cb, r, tab);
    else if (live && cb.RenderPage)
      cb.RenderPage(*ui, tab, "wv:" + tab->ID);
    else
      RenderPlaceholder(*ui, *panel, cb, r, tab);
  });
  // The panel's keys only while the pointer is over it, so a terminal or editor beside it keeps
  // its own Ctrl+F and Escape.
  if (!ui->ContainsMouse("browser-panel")) return;
  // Ctrl+F only toggles FindOpen. The lambda captures the panel pointer, not the frame's locals.
  ui->Hotkey(kit::kCtrl, kit::Key::kF, [panel] {
    std::lock_guard lk(panel->mu);
    panel->FindOpen = !panel->FindOpen;
  });
  bool find_open;
  {
    std::lock_guard lk(panel->mu);
    find_open = panel->FindOpen;
  }
  // Escape is registered only while find is open. Its step copies just cb.InBackground, the only
  // callback that InBackground reads.
  if (find_open)
    ui->Hotkey(kit::kModNone, kit::Key::kEscape, [panel, run = cb.InBackground] {
      BrowserCallbacks later;
      later.InBackground = run;
      InBackground(later, *panel, [](PanelState& p) { CloseFind(p); });
    });
}

}  // namespace kolu::ui::browser
