#include "app/browser/browser_area.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/core/window_host.h"
#include "base/text.h"
#include "browser/downloads.h"
#include "browser/external.h"
#include "browser/panel.h"
#include "browser/scrub.h"
#include "config/settings.h"
#include "i18n/i18n.h"
#include "netutil/url.h"
#include "perf/gosafe.h"
#include "platform/webview/chromium.h"
#include "platform/webview/webview.h"
#include "platform/window/window.h"
#include "ui/browser/view.h"
#include "ui/kit/ui.h"
#include "ui/shell/callbacks.h"
#include "workspace/manager.h"
#include "workspace/split.h"

namespace kolu::app {

namespace {

constexpr int kDefaultWidth = 1280, kDefaultHeight = 800;
constexpr auto kRecoverySpacing = std::chrono::seconds(10);

// A DOM key for the keys a page needs beyond typed text.
struct PageKey {
  const char* key;
  int code;
  const char* text;
};
std::optional<PageKey> KeyFor(ui::kit::Key k) {
  using K = ui::kit::Key;
  switch (k) {
    case K::kEnter:
      return PageKey{"Enter", 13, "\r"};
    case K::kBackspace:
      return PageKey{"Backspace", 8, ""};
    case K::kTab:
      return PageKey{"Tab", 9, ""};
    case K::kEscape:
      return PageKey{"Escape", 27, ""};
    case K::kDelete:
      return PageKey{"Delete", 46, ""};
    case K::kLeft:
      return PageKey{"ArrowLeft", 37, ""};
    case K::kRight:
      return PageKey{"ArrowRight", 39, ""};
    case K::kUp:
      return PageKey{"ArrowUp", 38, ""};
    case K::kDown:
      return PageKey{"ArrowDown", 40, ""};
    case K::kHome:
      return PageKey{"Home", 36, ""};
    case K::kEnd:
      return PageKey{"End", 35, ""};
    case K::kPageUp:
      return PageKey{"PageUp", 33, ""};
    case K::kPageDown:
      return PageKey{"PageDown", 34, ""};
    default:
      return std::nullopt;
  }
}

int PageMods(unsigned m) {
  int out = 0;
  if (m & ui::kit::kShift) out |= webview::kModShift;
  if (m & ui::kit::kCtrl) out |= webview::kModCtrl;
  if (m & ui::kit::kAlt) out |= webview::kModAlt;
  if (m & ui::kit::kMeta) out |= webview::kModMeta;
  return out;
}

// The selected text of the page: inside the focused field, else the document's selection.
constexpr const char* kSelectionScript =
    "(() => { const a = document.activeElement;"
    " if (a && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA') && typeof a.selectionStart === 'number')"
    " return a.value.substring(a.selectionStart, a.selectionEnd);"
    " return String(window.getSelection ? getSelection() : ''); })()";

// The editing chords a page takes from the keyboard; its clipboard is the desktop's.
enum class Edit { kNone, kSelectAll, kCopy, kCut, kPaste, kUndo, kRedo };
Edit EditChord(ui::kit::Key k, unsigned mods) {
  using K = ui::kit::Key;
  if ((mods & ui::kit::kCtrl) == 0 || (mods & (ui::kit::kAlt | ui::kit::kMeta)) != 0) return Edit::kNone;
  const bool shift = (mods & ui::kit::kShift) != 0;
  switch (k) {
    case K::kA:
      return shift ? Edit::kNone : Edit::kSelectAll;
    case K::kC:
      return shift ? Edit::kNone : Edit::kCopy;
    case K::kX:
      return shift ? Edit::kNone : Edit::kCut;
    case K::kV:
      return shift ? Edit::kNone : Edit::kPaste;
    case K::kZ:
      return shift ? Edit::kRedo : Edit::kUndo;
    case K::kY:
      return shift ? Edit::kNone : Edit::kRedo;
    case K::kInsert:
      return shift ? Edit::kNone : Edit::kCopy;
    default:
      return Edit::kNone;
  }
}

webview::MouseButton PageButton(ui::kit::MouseButton b) {
  switch (b) {
    case ui::kit::MouseButton::kRight:
      return webview::MouseButton::kRight;
    case ui::kit::MouseButton::kMiddle:
      return webview::MouseButton::kMiddle;
    default:
      return webview::MouseButton::kLeft;
  }
}

}  // namespace

// The page textures of the tabs, UI thread only.
struct BrowserArea::Frames {
  struct Page {
    void* texture = nullptr;
    int w = 0, h = 0;
    double scale = 1.0;
    uint64_t seq = 0;
    // The view whose frames this page shows (a weak link: a new view may take a freed one's
    // address), and the ended one a recovery was started for.
    std::weak_ptr<webview::WebView> streaming, recovering;
    std::chrono::steady_clock::time_point recovered_at{};
  };
  std::unordered_map<std::string, Page> pages;
  bool page_focused = false;
  ~Frames() {
    for (auto& [id, p] : pages)
      if (p.texture) window::DestroyTexture(p.texture);
  }
};

BrowserArea::BrowserArea(Deps deps)
    : core_(deps.core), panel_(std::make_shared<browser::PanelState>()), frames_(std::make_unique<Frames>()) {
  ui::browser::RegisterBrowserTexts();
  panel_->Ensure();
  // Hand-offs go to the browser chosen in the settings (the desktop's default when none is).
  panel_->OnOpenExternal = [panel = std::weak_ptr<browser::PanelState>(panel_)](const std::string& url) {
    std::string chosen;
    if (auto p = panel.lock()) {
      std::lock_guard lk(p->mu);
      chosen = p->ExternalBrowser;
    }
    (void)browser::OpenInExternalBrowser(chosen, url);
  };
  ApplySettings(core_.settings.Get().Browser);
  // Views go on the UI thread, which also holds their textures.
  panel_->DestroyWebViewHook = [ui = &core_.ui](browser::WebViewRef view) {
    ui->Post([v = std::move(view)]() mutable { v.reset(); });
  };
  panel_->ChangedHook = [ui = &core_.ui] { ui->Invalidate(); };
  panel_->WebViewFactory = [this](const std::string& url) -> Result<browser::WebViewRef> {
    std::string why;
    webview::Chromium* c = Browser(&why);
    if (c == nullptr) return Fail("browser: " + why, base::kUnavailable);
    // Made blank: the navigation that asked for it loads the URL right after, so it loads once.
    (void)url;
    auto v = c->NewView("", kDefaultWidth, kDefaultHeight);
    if (!v) return std::unexpected(v.error());
    browser::WebViewRef ref(std::move(*v));
    ref->SetFrameHandler([ui = &core_.ui] { ui->Invalidate(); });
    return ref;
  };
}

BrowserArea::~BrowserArea() { Close(); }

void BrowserArea::ApplySettings(const config::BrowserSettings& s) {
  {
    std::lock_guard lk(panel_->mu);
    panel_->SearchEngine = s.SearchEngine;
    panel_->LinkOpenMode = s.LinkOpenMode;
    panel_->ExtraRules = s.SystemBrowserRules;
    panel_->HTTPAllowlist = s.HTTPAllowlist;
    panel_->ExternalBrowser = s.ExternalBrowser;
  }
  // Empty settings take the defaults back.
  panel_->Ensure();
}

void BrowserArea::Close() {
  panel_->CloseAll();
  std::unique_ptr<webview::Chromium> c;
  {
    std::lock_guard lk(browser_mu_);
    closed_ = true;
    c = std::move(chromium_);
  }
  c.reset();
}

webview::Chromium* BrowserArea::Browser(std::string* why) {
  std::lock_guard lk(browser_mu_);
  if (closed_) {
    if (why) *why = "the program is closing";
    return nullptr;
  }
  if (chromium_ && chromium_->Alive()) return chromium_.get();
  // A browser that exited is started again; its pages' views already know they ended.
  chromium_.reset();
  webview::LaunchOptions o;
  o.profile_dir = (std::filesystem::path(core_.data_dir) / "browser-profile").string();
  o.log = core_.log;
  auto c = webview::Chromium::Launch(o);
  if (!c) {
    not_installed_ = c.error().Is(base::kNotFound);
    unavailable_ = c.error().Is(base::kNotFound)
                       ? "Chromium is not installed; install the chromium package, or open pages externally"
                       : c.error().Message();
    if (why) *why = unavailable_;
    return nullptr;
  }
  // Downloads go to the desktop's download folder, and a toast says where each one went.
  // It stays up long enough to read the path.
  auto watch = std::make_shared<browser::DownloadWatch>(
      browser::DefaultDownloadFolder(), [notices = &core_.notices](const browser::DownloadEnd& e) {
        constexpr auto kShown = std::chrono::seconds(10);
        if (e.Saved)
          notices->Action("success", i18n::Tf("browser.downloaded", e.FileName), e.Path, "", kShown, nullptr);
        else
          notices->Action("error", i18n::Tf("browser.downloadFailed", e.FileName), "", "", kShown, nullptr);
      });
  if (Status st = browser::EnableDownloads(**c, watch); !st && core_.log)
    core_.log("browser: downloads stay off: " + st.error().Message());
  chromium_ = std::move(*c);
  unavailable_.clear();
  not_installed_ = false;
  return chromium_.get();
}

void BrowserArea::RenderSurface(ui::kit::Ui& ui, model::Workspace&, model::Surface&, const theme::Resolved& r) {
  ui::browser::BrowserCallbacks cb;
  cb.OnOpenExternal = [panel = panel_](const std::string& url) {
    std::function<void(const std::string&)> open;
    {
      std::lock_guard lk(panel->mu);
      open = panel->OnOpenExternal;
    }
    if (open) open(url);
  };
  cb.InBackground = [this](std::function<void()> step) {
    perf::GoSafe(core_.tasks, "browser.reload", nullptr, std::move(step));
  };
  cb.OnDevTools = [this](const std::string&, const Error* err) {
    if (err) core_.notices.Toast("error", i18n::T("browser.devToolsError"), err->Message());
  };
  {
    std::lock_guard lk(browser_mu_);
    // Told in the window's language; the error callers get stays the component's English.
    cb.Unavailable = not_installed_ ? i18n::T("browser.notInstalled") : unavailable_;
  }
  // Textures of tabs that closed.
  std::vector<std::string> live;
  for (const auto& t : panel_->ListTabs()) live.push_back(t.ID);
  std::erase_if(frames_->pages, [&](auto& kv) {
    if (std::find(live.begin(), live.end(), kv.first) != live.end()) return false;
    if (kv.second.texture) window::DestroyTexture(kv.second.texture);
    return true;
  });
  cb.RenderPage = [this](ui::kit::Ui& ui, const std::shared_ptr<browser::Tab>& tab, const std::string& key) {
    browser::WebViewRef v;
    {
      std::lock_guard lk(panel_->mu);
      v = tab->WebView;
    }
    Frames::Page& page = frames_->pages[tab->ID];
    const auto prev = ui.PrevRect(key);
    // A page whose target or browser went away comes back at its address (a crashed one waits
    // for the reload its notice offers); the last frame stays up meanwhile.
    if (v && !v->Alive() && v->Ended() != webview::PageEnd::kCrashed && page.recovering.lock() != v) {
      page.recovering = v;
      const auto now = std::chrono::steady_clock::now();
      // A browser that keeps dying is not started over and over: the second end in a row waits
      // for the user's retry.
      if (page.recovered_at != std::chrono::steady_clock::time_point{} && now - page.recovered_at < kRecoverySpacing) {
        std::lock_guard lk(panel_->mu);
        tab->LastError = "browser: the page ended again right after it was restored";
      } else {
        page.recovered_at = now;
        perf::GoSafe(core_.tasks, "browser.recover", nullptr, [panel = panel_, tab] { (void)panel->Recover(tab); });
      }
    }
    if (v && prev && prev->w >= 1 && prev->h >= 1) v->Resize(int(prev->w), int(prev->h));
    // A stream stopped while the page was hidden starts again now that it shows.
    if (v && (page.streaming.lock() != v || !v->Streaming())) {
      v->StartFrames();
      page.streaming = v;
      page.seq = 0;
    }
    if (v) v->FramesShown();
    webview::Frame f;
    if (v && v->LatestFrame(page.seq, f)) {
      if (!page.texture || page.w != f.width || page.h != f.height) {
        if (page.texture) window::DestroyTexture(page.texture);
        page.texture = window::CreateTexture(f.width, f.height, window::TextureFormat::kOpaque);
        page.w = f.width;
        page.h = f.height;
      }
      if (page.texture)
        window::UpdateTexture(page.texture, window::TextureFormat::kOpaque, 0, 0, f.width, f.height, f.rgba.data(),
                              f.width * 4);
      page.seq = f.seq;
      page.scale = f.scale;
    }
    ui::kit::Style s = ui::kit::Style{}.Key(key).Grow().FullWidth().MinH(0).MinW(0).Clip();
    s.role = "browser-page";
    s.interactive = true;
    s.background = ui::kit::Color::RGB(0xffffff);
    // A frame is drawn at its own size from the top left: one made before a resize reached the
    // page shows uncovered or cut off until the next frame, never stretched out of shape.
    ui.Box(s, [&] {
      if (page.texture)
        ui.Image(ui::kit::TextureRef{page.texture},
                 ui::kit::Style{}.W(float(page.w * page.scale)).H(float(page.h * page.scale)).NoShrink());
    });
    if (!v || !prev) return;
    // Mouse and keys go to the page while it holds the focus (clicked last).
    const auto& events = ui.Events();
    for (size_t i = 0; i < events.size(); ++i) {
      const auto& e = events[i];
      using T = ui::kit::InputEvent::Type;
      const bool inside =
          e.pos.x >= prev->x && e.pos.y >= prev->y && e.pos.x < prev->x + prev->w && e.pos.y < prev->y + prev->h;
      const int x = int(e.pos.x - prev->x), y = int(e.pos.y - prev->y);
      if (e.type == T::kMouseDown) frames_->page_focused = inside;
      if (ui.EventConsumed(i)) continue;
      switch (e.type) {
        case T::kMouseMove:
          if (inside) v->Mouse(webview::MouseAction::kMove, webview::MouseButton::kNone, x, y, PageMods(e.mods));
          break;
        case T::kMouseDown:
          if (inside) v->Mouse(webview::MouseAction::kPress, PageButton(e.button), x, y, PageMods(e.mods), e.clicks);
          break;
        case T::kMouseUp:
          if (inside || frames_->page_focused)
            v->Mouse(webview::MouseAction::kRelease, PageButton(e.button), x, y, PageMods(e.mods), e.clicks);
          break;
        case T::kWheel:
          if (inside) v->Wheel(x, y, -e.wheel.x * 40, -e.wheel.y * 40, PageMods(e.mods));
          break;
        case T::kText:
          if (frames_->page_focused && !ui.KeysTaken()) {
            v->InsertText(e.text);
            ui.ConsumeEvent(i);
          }
          break;
        case T::kKeyDown:
        case T::kKeyUp:
          if (frames_->page_focused && !ui.KeysTaken())
            if (Edit edit = EditChord(e.key, e.mods); edit != Edit::kNone) {
              if (e.type == T::kKeyDown) PageEdit(v, int(edit));
              ui.ConsumeEvent(i);
              break;
            }
          if (frames_->page_focused && !ui.KeysTaken())
            if (auto k = KeyFor(e.key)) {
              v->Key(e.type == T::kKeyDown, k->key, k->key, k->code, k->text, PageMods(e.mods));
              ui.ConsumeEvent(i);
            }
          break;
        default:
          break;
      }
    }
  };
  ui::browser::RenderBrowserPanel(&ui, panel_.get(), cb, r);
}

void BrowserArea::PageEdit(const browser::WebViewRef& v, int which) {
  const Edit edit = Edit(which);
  switch (edit) {
    case Edit::kSelectAll:
      return v->EditCommand("selectAll");
    case Edit::kUndo:
      return v->EditCommand("undo");
    case Edit::kRedo:
      return v->EditCommand("redo");
    case Edit::kPaste: {
      WindowHost* w = core_.ui.Window();
      const std::string text = w != nullptr ? w->ClipboardText() : std::string();
      if (!text.empty()) v->InsertText(text);
      return;
    }
    case Edit::kCopy:
    case Edit::kCut:
      // The selection is the page's to say: asked off the window's thread.
      perf::GoSafe(core_.tasks, "browser.copy", nullptr,
                   [ui = &core_.ui, weak = std::weak_ptr<webview::WebView>(v), cut = edit == Edit::kCut] {
                     auto page = weak.lock();
                     if (!page) return;
                     auto sel = page->Eval(kSelectionScript, browser::kInternalDeadline);
                     if (!sel || !sel->is_string() || sel->get_ref<const std::string&>().empty()) return;
                     ui->QueueClipboard(sel->get<std::string>());
                     if (cut) page->EditCommand("cut");
                   });
      return;
    default:
      return;
  }
}

void BrowserArea::WireBrowser(ui::shell::Callbacks& cb) {
  cb.OnNewBrowserTab = [this](const std::string& ws, const std::string& pane) { OpenBrowserTab(ws, pane); };
}

void BrowserArea::OpenBrowserTab(const std::string& ws_id, const std::string& pane_id) {
  core_.ui.Post([this, ws_id, pane_id] {
    auto ws = ws_id.empty() ? core_.workspaces.Selected() : core_.workspaces.Get(ws_id);
    if (!ws) return;
    std::string pane = pane_id.empty() ? ws->FocusedPaneID : pane_id;
    if (pane.empty())
      if (const auto panes = workspace::AllPanes(ws->RootSplit.get()); !panes.empty()) pane = panes.front()->ID;
    model::Surface tab;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    last_surface_nanos_ = std::max(now, last_surface_nanos_ + 1);
    tab.ID = "browser-" + std::to_string(last_surface_nanos_);
    tab.Kind = std::string(model::kSurfaceBrowser);
    tab.Title = "Browser";
    if (!core_.workspaces.AddSurface(ws->ID, pane, tab)) return;
    (void)core_.workspaces.SelectSurface(ws->ID, pane, tab.ID);
    // The panel's new blank page; made off the window's thread, since it may start the browser.
    perf::GoSafe(core_.tasks, "browser.new", nullptr, [panel = panel_] { (void)panel->NewTab(""); });
    core_.ui.MarkDirty();
    core_.ui.Invalidate();
  });
}

void BrowserArea::ShowBrowserTab() {
  core_.ui.Post([this] {
    auto ws = core_.workspaces.Selected();
    if (!ws) return;
    const auto panes = workspace::AllPanes(ws->RootSplit.get());
    for (const auto* pane : panes)
      for (const auto& s : pane->Surfaces)
        if (s.Kind == model::kSurfaceBrowser) {
          (void)core_.workspaces.SelectSurface(ws->ID, pane->ID, s.ID);
          core_.ui.Invalidate();
          return;
        }
    model::Surface tab;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    last_surface_nanos_ = std::max(now, last_surface_nanos_ + 1);
    tab.ID = "browser-" + std::to_string(last_surface_nanos_);
    tab.Kind = std::string(model::kSurfaceBrowser);
    tab.Title = "Browser";
    std::string pane = ws->FocusedPaneID;
    if (pane.empty() && !panes.empty()) pane = panes.front()->ID;
    (void)core_.workspaces.SplitPane(ws->ID, pane, "horizontal", tab);
    core_.ui.MarkDirty();
    core_.ui.Invalidate();
  });
}

Result<std::string> BrowserArea::OpenURL(const std::string& url) {
  auto panel = panel_;
  // Routed now, so a hand-off is the caller's answer; loaded in the background, since the first
  // page also starts the browser, which takes longer than a caller should wait.
  auto d = panel->ExternalDecision(url, browser::kLinkClick);
  if (d.url.empty()) return std::string();
  if (d.handoff) return std::unexpected(panel->NoteHandoff(d.url, d.decision));
  auto active = panel->Active();
  bool blank;
  {
    std::lock_guard lk(panel->mu);
    blank = active && !active->WebView && active->URL.empty();
  }
  const std::string id = blank ? active->ID : panel->AddTab();
  perf::GoSafe(core_.tasks, "browser.open", nullptr, [panel, id, target = d.url] {
    panel->Select(id);
    (void)panel->Navigate(target);
  });
  ShowBrowserTab();
  if (auto u = netutil::ParseURL(d.url); u && !u->host.empty()) {
    auto e = traffic_.Open("CONNECT", u->host, u->scheme == "http" ? 80 : 443);
    (void)traffic_.Complete(e.ID, 200, "");
  }
  return id;
}

}  // namespace kolu::app
