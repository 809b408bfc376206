// A headless App on a temporary home of its own, with its data folder and one project
// (home/proj) open, and no control server.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/app.h"
#include "app/testing/start_app.h"
#include "i18n/i18n.h"

namespace kolu::app::testing {

class HeadlessAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    root_ = fs::temp_directory_path() / ("kolu-headless-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home" / "proj");
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "home" / ".config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ / "home" / ".cache").c_str(), 1);
    Options o;
    o.DataDir = (root_ / "data").string();
    o.DisableSDK = true;
    o.Headless = true;
    o.InitialWorkspace = (root_ / "home" / "proj").string();
    auto made = StartApp(std::move(o));
    ASSERT_TRUE(made) << made.error().Message();
    app_ = std::move(*made);
    i18n::SetLocale("en");  // after the App, which applies the configured language
  }
  void TearDown() override {
    if (app_) app_->Close();
    app_.reset();
    std::filesystem::remove_all(root_);
  }

  std::filesystem::path root_;
  std::unique_ptr<App> app_;
};

}  // namespace kolu::app::testing
