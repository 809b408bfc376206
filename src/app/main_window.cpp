/*
 * Hosts the App's view in a platform window. MainWindow hands its window events and close handlers
 * to the window as one listener set. ViewHost turns SDL events into logical-pixel input, runs one
 * UI frame per Draw through the App, and scales the finished draw list back to device pixels. Each
 * Draw takes one frame's worth of queued events, then asks for another frame at once when work
 * remains, or arms a timer for the next requested redraw. HitTest reports resize borders and drag
 * lanes from the rects the UI last recorded.
 */
#include "app/main_window.h"

#include <imgui.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/app.h"
#include "ui/kit/fonts.h"
#include "ui/kit/sdl_input.h"
#include "ui/kit/theme_icons.h"
#include "ui/kit/ui.h"
#include "ui/shell/workbench.h"

namespace kolu::app {
namespace {

// Width of the resize band in logical pixels.
constexpr int kResizeBorder = 6;

// Icons are white masks: their alpha goes into a one-channel power-of-two page like
// the glyph pages and ImGui's atlas, so the renderer draws icons and text with one
// shader (see the window's atlas).
ui::kit::TextureRef UploadIcon(int w, int h, const uint8_t* rgba) {
  if (w <= 0 || h <= 0 || rgba == nullptr) return {};
  // Pages are rounded up to powers of two, e.g. a 20x12 icon goes on a 32x16 page and uv1 becomes
  // (0.625, 0.75), so only the icon's corner is sampled.
  const int pw = static_cast<int>(std::bit_ceil(static_cast<unsigned>(w)));
  const int ph = static_cast<int>(std::bit_ceil(static_cast<unsigned>(h)));
  void* tex = window::CreateTexture(pw, ph, window::TextureFormat::kAlpha);
  if (tex == nullptr) return {};
  std::vector<uint8_t> alpha(static_cast<size_t>(w) * static_cast<size_t>(h));
  // Expects tightly packed RGBA rows of width w and keeps byte 3, the alpha, of each pixel.
  for (size_t i = 0; i < alpha.size(); ++i) alpha[i] = rgba[i * 4 + 3];
  window::UpdateTexture(tex, window::TextureFormat::kAlpha, 0, 0, w, h, alpha.data(), w);
  ui::kit::TextureRef ref;
  ref.id = tex;
  ref.uv1 = {static_cast<float>(w) / static_cast<float>(pw), static_cast<float>(h) / static_cast<float>(ph)};
  return ref;
}

void ReleaseIcon(ui::kit::TextureRef t) { window::DestroyTexture(t.id); }

// The view draws in logical pixels; the display has scale device pixels for each.
void ScaleDrawList(ImDrawList* dl, float scale) {
  // Scale 1 leaves the list as it is. Clip rects are scaled along with the vertices so clipping
  // still lines up.
  if (dl == nullptr || scale == 1) return;
  for (ImDrawVert& v : dl->VtxBuffer) {
    v.pos.x *= scale;
    v.pos.y *= scale;
  }
  for (ImDrawCmd& cmd : dl->CmdBuffer) {
    cmd.ClipRect.x *= scale;
    cmd.ClipRect.y *= scale;
    cmd.ClipRect.z *= scale;
    cmd.ClipRect.w *= scale;
  }
}

}  // namespace

void MainWindow::SetEvents(WindowEvents events) {
  events_ = std::move(events);
  Apply();
}

void MainWindow::SetCloseHandlers(std::function<bool()> close_requested, std::function<void()> closed) {
  close_requested_ = std::move(close_requested);
  closed_ = std::move(closed);
  Apply();
}

void MainWindow::BringToFront() {
  if (window_.IsMinimized()) window_.Restore();
  window_.Show();
  window_.Raise();
}

void MainWindow::CapturePNG(std::function<void(Result<std::string> png)> done) {
  // done lives in a shared_ptr so it can still be called here when Post refuses the task; in that
  // case it receives the failure at once.
  auto shared = std::make_shared<std::function<void(Result<std::string>)>>(std::move(done));
  if (!window_.Post([this, shared] { window_.CaptureNextFrame(std::move(*shared)); }))
    (*shared)(Fail("window: main loop has ended"));
}

bool MainWindow::ToggleMaximize() {
  if (window_.IsMaximized()) {
    window_.Restore();
    return false;
  }
  window_.Maximize();
  return true;
}

// Rebuilds the whole listener set from both sources, so either setter keeps the handlers the other
// one set.
void MainWindow::Apply() {
  window::Listeners l;
  l.focused = events_.focused;
  l.blurred = events_.blurred;
  l.maximized = events_.maximized;
  l.restored = events_.restored;
  l.frame_drawn = events_.presented;
  l.close_requested = close_requested_;
  l.closed = closed_;
  window_.SetListeners(std::move(l));
}

ViewHost::ViewHost(window::Window& window, ui::kit::FontSystem& fonts, float scale)
    : window_(window), scale_(scale > 0 ? scale : 1) {
  icons_ = std::make_unique<ui::kit::ThemeIcons>(UploadIcon, ReleaseIcon);
  ui_ = std::make_unique<ui::kit::Ui>(&fonts, icons_.get());
  output_ = std::make_unique<ui::kit::SDLOutputApplier>();
}

ViewHost::~ViewHost() = default;

void ViewHost::OnEvent(const SDL_Event& event) {
  auto translated = ui::kit::TranslateSDLEvent(event);
  if (!translated) return;
  // Device positions become logical ones, e.g. at scale 2 the point (200, 100) becomes (100, 50).
  translated->pos.x /= scale_;
  translated->pos.y /= scale_;
  events_.push_back(std::move(*translated));
}

void ViewHost::Draw(window::Frame& frame, App& app) {
  width_ = static_cast<float>(frame.Width()) / scale_;
  height_ = static_cast<float>(frame.Height()) / scale_;
  ui::kit::FrameInput in;
  in.display_size = {width_, height_};
  in.now = ui::kit::Clock::now();
  // Only the first take events go to this frame; the rest stay queued, which makes the redraw
  // check below ask for another frame.
  const size_t take = ui::kit::EventsForOneFrame(events_);
  in.events.assign(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.begin() + take));
  events_.erase(events_.begin(), events_.begin() + take);
  app.SetFrameInput(in.events);
  ui_->BeginFrame(in);
  PlatformFrame ctx(frame, ui_.get(), width_);
  app.View(&ctx);
  ImDrawList* target = ImGui::GetBackgroundDrawList();
  ui::kit::FrameOutput out = ui_->EndFrame(target);
  app.AfterFrame(*ui_);  // sidebar: the finished frame's automation registry for tests
  // Scaled only after EndFrame and AfterFrame, so both work in logical pixels.
  ScaleDrawList(target, scale_);
  out.ime_rect.x *= scale_;
  out.ime_rect.y *= scale_;
  out.ime_rect.w *= scale_;
  out.ime_rect.h *= scale_;
  // Text input stays on while a terminal wants text even when no UI field does.
  out.text_input_active = out.text_input_active || app.TerminalWantsText();
  output_->Apply(out);
  if (out.redraw_now || out.fonts_pending || !events_.empty()) {
    window_.Invalidate();
  } else if (out.next_redraw) {
    auto delay = *out.next_redraw - in.now;
    // A deadline already past is clamped to zero, so the window wakes at once.
    wake_.Arm(delay > decltype(delay)::zero() ? delay : decltype(delay)::zero(), [w = &window_] { w->Invalidate(); });
  }
}

window::HitArea ViewHost::HitTest(int x, int y) const {
  float lx = static_cast<float>(x) / scale_, ly = static_cast<float>(y) / scale_;
  if (!window_.IsMaximized()) {
    float b = kResizeBorder;
    // Corners are tested before edges, so a point in two bands resizes diagonally. A maximized
    // window has no resize band.
    bool left = lx < b, right = lx >= width_ - b, top = ly < b, bottom = ly >= height_ - b;
    if (top && left) return window::HitArea::kResizeTopLeft;
    if (top && right) return window::HitArea::kResizeTopRight;
    if (bottom && left) return window::HitArea::kResizeBottomLeft;
    if (bottom && right) return window::HitArea::kResizeBottomRight;
    if (top) return window::HitArea::kResizeTop;
    if (bottom) return window::HitArea::kResizeBottom;
    if (left) return window::HitArea::kResizeLeft;
    if (right) return window::HitArea::kResizeRight;
  }
  // A point inside either drag lane, as last recorded by the UI, moves the window.
  for (std::string_view lane : {ui::shell::kKeyDragLeft, ui::shell::kKeyDragRight}) {
    if (auto r = ui_->PrevRect(lane); r && r->Contains({lx, ly})) return window::HitArea::kDrag;
  }
  return window::HitArea::kNormal;
}

}  // namespace kolu::app
