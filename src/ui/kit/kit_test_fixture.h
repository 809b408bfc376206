// Headless frames for toolkit tests: a real ImGui context and font atlas, no renderer. Each
// frame feeds scripted input, runs the view, and leaves the automation registry to inspect.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <memory>

#include "ui/kit/fonts.h"
#include "ui/kit/ui.h"

namespace kolu::ui::kit::testing {

// Each helper fills only the fields its event type reads and leaves the rest at the InputEvent
// defaults; positions are in display coordinates, the same space as the rects read back through
// RectOf.
inline InputEvent MoveTo(float x, float y) {
  InputEvent e;
  e.type = InputEvent::Type::kMouseMove;
  e.pos = {x, y};
  return e;
}
// Passing clicks = 2 scripts a double click at one point in a single event.
inline InputEvent Down(float x, float y, int clicks = 1, MouseButton b = MouseButton::kLeft) {
  InputEvent e;
  e.type = InputEvent::Type::kMouseDown;
  e.pos = {x, y};
  e.clicks = clicks;
  e.button = b;
  return e;
}
inline InputEvent Up(float x, float y, MouseButton b = MouseButton::kLeft) {
  InputEvent e;
  e.type = InputEvent::Type::kMouseUp;
  e.pos = {x, y};
  e.button = b;
  return e;
}
inline InputEvent KeyDown(Key k, unsigned mods = kModNone) {
  InputEvent e;
  e.type = InputEvent::Type::kKeyDown;
  e.key = k;
  e.mods = mods;
  return e;
}
inline InputEvent KeyUp(Key k, unsigned mods = kModNone) {
  // Built from KeyDown so the key and modifiers match the press it releases.
  InputEvent e = KeyDown(k, mods);
  e.type = InputEvent::Type::kKeyUp;
  return e;
}
inline InputEvent TextIn(std::string s) {
  InputEvent e;
  e.type = InputEvent::Type::kText;
  e.text = std::move(s);
  return e;
}
inline InputEvent Wheel(float dy) {
  InputEvent e;
  e.type = InputEvent::Type::kWheel;
  e.wheel = {0, dy};
  return e;
}

class KitTest : public ::testing::Test {
 protected:
  // The ImGui context and font system are static and built once per process; the early return
  // stops a later suite from creating a second context. A null IniFilename keeps ImGui from
  // reading or writing a settings file.
  static void SetUpTestSuite() {
    if (context_ != nullptr) return;
    context_ = ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    auto fonts = FontSystem::New(ImGui::GetIO().Fonts);
    ASSERT_TRUE(fonts.has_value()) << fonts.error().Message();
    // The fixture keeps only the raw pointer and never deletes it, so the font system lives as
    // long as the static context.
    fonts_ = fonts->release();
    fonts_->SetBakeBudget(std::chrono::hours(1));  // no stand-ins, however loaded the machine
  }

  // Each test gets a fresh Ui, and the UI font size is reset to 13 because the shared font system
  // would otherwise carry one test's size into the next.
  void SetUp() override {
    ASSERT_NE(fonts_, nullptr);
    fonts_->SetUIFontSize(13);
    ui_ = std::make_unique<Ui>(fonts_);
  }

  // Runs one whole frame in order: fonts prepared, ImGui frame begun at size_, scripted events
  // handed to the Ui, the view builds its tree, EndFrame, then Render. The clock then moves on 16
  // ms, so time-based behaviour advances in fixed steps, and the automation registry describes
  // this frame.
  FrameOutput Frame(const std::function<void()>& view, std::vector<InputEvent> events = {}) {
    fonts_->PrepareFrame();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(size_.x, size_.y);
    io.DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    FrameInput in;
    in.display_size = size_;
    in.now = now_;
    in.events = std::move(events);
    ui_->BeginFrame(in);
    view();
    FrameOutput out = ui_->EndFrame();
    ImGui::Render();
    now_ += std::chrono::milliseconds(16);
    return out;
  }

  // A missing key is a non-fatal failure; the empty Rect it returns lets the test run on.
  Rect RectOf(std::string_view key) {
    const AutomationEntry* e = ui_->FindAutomation(key);
    EXPECT_NE(e, nullptr) << "no element " << key;
    return e != nullptr ? e->rect : Rect{};
  }
  bool Has(std::string_view key) { return ui_->FindAutomation(key) != nullptr; }
  // For a rect {10, 20, 100, 40} this gives {60, 40}, a point that MoveTo or Down can target.
  Vec2 CenterOf(std::string_view key) {
    Rect r = RectOf(key);
    return {r.x + r.w / 2, r.y + r.h / 2};
  }

  static inline ImGuiContext* context_ = nullptr;
  static inline FontSystem* fonts_ = nullptr;
  std::unique_ptr<Ui> ui_;
  Vec2 size_{800, 600};
  Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
};

}  // namespace kolu::ui::kit::testing
