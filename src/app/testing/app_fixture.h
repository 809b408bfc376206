// A headless App drawn through the toolkit's test frame: its own temporary home, data folder and
// project, and helpers to draw frames and click elements.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/testing/start_app.h"
#include "i18n/i18n.h"
#include "ui/kit/kit_test_fixture.h"

namespace kolu::app::testing {

// The frame context a headless frame hands the App.
class KitFrame : public FrameContext {
 public:
  KitFrame(ui::kit::Ui* ui, float width) : ui_(ui), width_(width) {}
  void SetClipboardText(const std::string& text) override { clipboard.push_back(text); }
  ui::kit::Ui* ViewUi() override { return ui_; }
  float LogicalWidth() const override { return width_; }
  std::vector<std::string> clipboard;

 private:
  ui::kit::Ui* ui_;
  float width_;
};

class AppFixture : public ui::kit::testing::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    size_ = {1440, 900};
    root_ = std::filesystem::temp_directory_path() / ("kolu-app-" + std::to_string(getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "proj");
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "home" / ".config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ / "home" / ".cache").c_str(), 1);
    i18n::SetLocale("en");
  }
  void TearDown() override {
    app_.reset();
    std::filesystem::remove_all(root_);
  }

  // A new App on the fixture's data folder, opened on its project; nullptr (and a failure) when
  // it cannot start.
  std::unique_ptr<App> Make() {
    Options o;
    o.DataDir = (root_ / "data").string();
    o.DisableSDK = true;
    o.InitialWorkspace = (root_ / "proj").string();
    auto made = testing::StartApp(std::move(o));
    EXPECT_TRUE(made) << (made ? "" : made.error().Message());
    return made ? std::move(*made) : nullptr;
  }

  ui::kit::FrameOutput View(std::vector<ui::kit::InputEvent> events = {}) {
    return Frame(
        [&] {
          KitFrame ctx(ui_.get(), size_.x);
          app_->View(&ctx);
        },
        std::move(events));
  }

  std::filesystem::path root_;
  std::unique_ptr<App> app_;
};

}  // namespace kolu::app::testing
