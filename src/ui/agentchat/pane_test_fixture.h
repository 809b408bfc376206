// Headless frames of the whole chat pane for the drawer tests: a state, a callbacks record (or
// none), clicks and typing on elements found by their key.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "i18n/i18n.h"
#include "ui/agentchat/pane.h"
#include "ui/kit/kit_test_fixture.h"

namespace kolu::ui::agentchat::testing {

class PaneFrameTest : public kit::testing::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    RegisterTexts();
    i18n::SetLocale("en");
    size_ = {600, 640};
    s_.ColumnWidth = 600;
  }
  kit::FrameOutput Draw(std::vector<kit::InputEvent> events = {}) {
    return Frame([&] { Pane(ui_.get(), &s_, null_callbacks_ ? nullptr : &cb_); }, std::move(events));
  }
  void Settle() {
    Draw();
    Draw();
  }
  void Click(std::string_view key) {
    ASSERT_TRUE(Has(key)) << key;
    kit::Vec2 c = CenterOf(key);
    Draw({kit::testing::MoveTo(c.x, c.y)});
    Draw({kit::testing::Down(c.x, c.y), kit::testing::Up(c.x, c.y)});
    Draw();
  }
  // Focuses the field with a click, then types the text and, when asked, Enter.
  void Type(std::string_view key, std::string text, bool enter = false) {
    Click(key);
    Draw({kit::testing::TextIn(std::move(text))});
    if (enter) Draw({kit::testing::KeyDown(kit::Key::kEnter), kit::testing::KeyUp(kit::Key::kEnter)});
    Draw();
  }
  void Enter(std::string_view key) {
    Click(key);
    Draw({kit::testing::KeyDown(kit::Key::kEnter), kit::testing::KeyUp(kit::Key::kEnter)});
    Draw();
  }
  std::string LabelOf(std::string_view key) {
    const kit::AutomationEntry* e = ui_->FindAutomation(key);
    return e != nullptr ? e->label : "<none>";
  }
  // Keys of the recorded elements that start with the prefix (and have the role, when one is
  // given), in drawing order.
  std::vector<std::string> KeysWith(std::string_view prefix, std::string_view role = {}) {
    std::vector<std::string> keys;
    for (const kit::AutomationEntry& e : ui_->Automation())
      if (e.key.starts_with(prefix) && (role.empty() || e.role == role)) keys.push_back(e.key);
    return keys;
  }
  // The last frame's rectangle of any keyed element, recorded or not.
  kit::Rect BoxOf(std::string_view key) {
    const std::optional<kit::Rect> r = ui_->PrevRect(key);
    EXPECT_TRUE(r.has_value()) << "no element " << key;
    return r.value_or(kit::Rect{});
  }

  PaneState s_;
  Callbacks cb_;
  bool null_callbacks_ = false;
  std::vector<std::string> calls_;
};

}  // namespace kolu::ui::agentchat::testing
