#include "agentchat/computer/computer_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agentchat/computer/testing/recording_backend.h"

namespace kolu::agentchat::computer {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using testing::RecordingBackend;
using testing::RecordingFastBackend;

json Call(ComputerBackend& b, std::string_view tool, const char* args) {
  return RunComputerTool(b, tool, json::parse(args));
}

TEST(ComputerTools, ScreenshotOptionsFromArguments) {
  struct Case {
    const char* args;
    std::vector<std::string> calls;
    uint64_t handle;
    std::string format;
    int max_width;
    bool skip;
  } cases[] = {
      {"{}", {"capture 0"}, 0, "", 0, false},
      {R"({"format":"png"})", {"capture 0"}, 0, "png", 0, false},
      {R"({"mime":"image/png","maxWidth":800.9})", {"capture 0"}, 0, "image/png", 800, false},
      {R"({"handle":5,"focus_window":0})", {"capture 5"}, 5, "", 0, false},
      {R"({"focus_window":true})", {"capture 0"}, 0, "", 0, false},  // nothing to focus
      {R"({"focus_window":1234})", {"focus 1234", "capture 1234"}, 1234, "", 0, false},
      {R"({"handle":7,"focusWindow":true,"skipIfUnchanged":true})", {"focus 7", "capture 7"}, 7, "", 0, true},
      {R"({"handle":7,"focus_window":false,"focusWindow":true})", {"capture 7"}, 7, "", 0, false},
      {R"({"handle":"7","max_width":640,"skip_if_unchanged":"yes"})", {"capture 0"}, 0, "", 640, false},
  };
  for (const auto& c : cases) {
    RecordingFastBackend b;
    b.shot.PNGBytes = "img";
    const json r = Call(b, "kolu_computer_screenshot", c.args);
    EXPECT_EQ(r["ok"], true) << c.args;
    EXPECT_EQ(b.calls, c.calls) << c.args;
    ASSERT_EQ(b.captures.size(), 1u);
    EXPECT_EQ(b.captures[0].Handle, c.handle) << c.args;
    EXPECT_EQ(b.captures[0].Format, c.format) << c.args;
    EXPECT_EQ(b.captures[0].MaxWidth, c.max_width) << c.args;
    EXPECT_EQ(b.captures[0].SkipIfUnchanged, c.skip) << c.args;
    EXPECT_EQ(r["dataBase64"], "aW1n");
    EXPECT_EQ(r["captureBackend"], "fast");
    EXPECT_EQ(r["mime"], "image/png");  // the backend named none
  }
}

TEST(ComputerTools, BackendWithoutTheFastInterface) {
  RecordingBackend b;
  b.shot.PNGBytes = "img";
  json r = Call(b, "kolu_computer_screenshot", R"({"handle":3,"focus_window":true})");
  EXPECT_EQ(r["error"], "computer_use_failed");
  EXPECT_EQ(r["message"], "focus_window requires FastComputerBackend");
  r = Call(b, "kolu_computer_screenshot", R"({"handle":3})");
  EXPECT_EQ(r["captureBackend"], "legacy");
  EXPECT_EQ(r["changed"], true);
  EXPECT_EQ(r["diffRatio"], 1);
  EXPECT_EQ(r["scaleX"], 1);
  EXPECT_THAT(b.calls, ElementsAre("screenshot 3"));
  r = Call(b, "kolu_computer_click", R"({"x":1,"y":2,"x2":3,"y2":4})");
  EXPECT_EQ(r["message"], "drag requires FastComputerBackend");
  r = Call(b, "kolu_computer_windows", R"({"focus_window":9})");
  EXPECT_EQ(r["message"], "focus_window requires FastComputerBackend");
  r = Call(b, "kolu_computer_windows", "{}");
  EXPECT_TRUE(r["windows"].is_null());
  EXPECT_EQ(r["count"], 0);
  EXPECT_FALSE(r.contains("monitors"));
}

TEST(ComputerTools, ClickDragScrollAndMove) {
  struct Case {
    const char* tool;
    const char* args;
    const char* call;
  } cases[] = {
      {"kolu_computer_click", R"({"x":10.7,"y":-3.2})", "click 10 -3 left 0"},
      {"kolu_computer_click", R"({"x":1,"y":2,"button":"  ","double":true})", "click 1 2 left 1"},
      {"kolu_computer_click", R"({"x":1,"y":2,"button":" Right","double":"yes"})", "click 1 2  Right 0"},
      {"kolu_computer_click", R"({"x":1,"y":2,"x2":30,"y2":40})", "drag 1 2 30 40 left"},
      {"kolu_computer_click", R"({"x":1,"y":2,"to_x":5,"to_y":6,"button":"middle"})", "drag 1 2 5 6 middle"},
      {"kolu_computer_click", R"({"x":1,"y":2,"action":"drag","x2":30})", "drag 1 2 30 0 left"},
      {"kolu_computer_click", R"({"x":1,"y":2,"drag":true,"to_x":8})", "drag 1 2 8 0 left"},
      {"kolu_computer_click", R"({"x":1,"y":2,"action":"Drag","x2":30})", "click 1 2 left 0"},
      {"kolu_computer_scroll", R"({"x":4,"y":5,"delta_y":-3})", "scroll 4 5 0 -3"},
      {"kolu_computer_move", R"({"x":"4","y":9})", "move 0 9"},
  };
  for (const auto& c : cases) {
    RecordingFastBackend b;
    const json r = Call(b, c.tool, c.args);
    EXPECT_EQ(r["ok"], true) << c.args;
    EXPECT_THAT(b.calls, ElementsAre(c.call)) << c.args;
  }
  RecordingFastBackend b;
  json r = Call(b, "kolu_computer_click", R"({"x":1,"y":2,"x2":30,"y2":40})");
  EXPECT_EQ(r, json::parse(R"({"ok":true,"drag":true,"x":1,"y":2,"x2":30,"y2":40,"button":"left"})"));
  r = Call(b, "kolu_computer_scroll", R"({"x":4,"y":5,"delta_x":2})");
  EXPECT_EQ(r, json::parse(R"({"ok":true,"deltaX":2,"deltaY":0})"));
}

TEST(ComputerTools, TypeAndKeyArguments) {
  RecordingFastBackend b;
  json r = Call(b, "kolu_computer_type", R"({"text":""})");
  EXPECT_EQ(r["error"], "bad_args");
  EXPECT_EQ(r["message"], "text is required");
  r = Call(b, "kolu_computer_type", R"({"text":42})");
  EXPECT_EQ(r["error"], "bad_args");
  r = RunComputerTool(b, "kolu_computer_type", json{{"text", "日本 a\xff"}});
  EXPECT_EQ(r["typedRunes"], 5);  // the invalid byte counts as one
  r = Call(b, "kolu_computer_type", R"({"text":"   "})");
  EXPECT_EQ(r["typedRunes"], 3);

  r = Call(b, "kolu_computer_key", R"({"key":" "})");
  EXPECT_EQ(r["message"], "key is required");
  r = Call(b, "kolu_computer_key", R"({"key":"t","modifiers":"ctrl"})");
  EXPECT_EQ(r, json::parse(R"({"ok":true,"key":"t","modifiers":["ctrl"]})"));
  r = Call(b, "kolu_computer_key", R"({"key":" Enter","modifiers":["ctrl",5,"","hyper"]})");
  EXPECT_EQ(r["modifiers"], json::parse(R"(["ctrl","hyper"])"));
  EXPECT_EQ(r["key"], " Enter");
  r = Call(b, "kolu_computer_key", R"({"key":"x"})");
  EXPECT_TRUE(r["modifiers"].is_null());
  EXPECT_THAT(b.calls, ElementsAre("type 日本 a\xff", "type    ", "key t +ctrl", "key  Enter +ctrl +hyper", "key x"));

  b.fail = "computer use: unsupported key x";
  r = Call(b, "kolu_computer_key", R"({"key":"x"})");
  EXPECT_EQ(r,
            json::parse(R"({"ok":false,"error":"computer_use_failed","message":"computer use: unsupported key x"})"));
}

TEST(ComputerTools, WindowsFocusFirstAndListMonitors) {
  RecordingFastBackend b;
  b.windows = {{42, 7, "editor", {1, 2, 300, 200}}};
  b.monitors = {{0, {0, 0, 1280, 800}, {}, 96, 1, true}};
  json r = Call(b, "kolu_computer_windows", R"({"focus":42.0})");
  EXPECT_THAT(b.calls, ElementsAre("focus 42", "list"));
  EXPECT_EQ(r["count"], 1);
  EXPECT_EQ(r["windows"][0], json::parse(R"({"handle":42,"pid":7,"title":"editor",
                                           "bounds":{"x":1,"y":2,"width":300,"height":200}})"));
  EXPECT_EQ(r["monitors"][0]["work"], json::parse(R"({"x":0,"y":0,"width":0,"height":0})"));
  EXPECT_EQ(r["monitors"][0]["primary"], true);

  b.fail = "computer use: window handle is not valid";
  r = Call(b, "kolu_computer_windows", R"({"focus_window":43})");
  EXPECT_EQ(r["error"], "computer_use_failed");
  EXPECT_EQ(b.calls.back(), "focus 43");  // focus failed: nothing listed
}

TEST(ComputerTools, LargeScreenshotIsMadeToFitATextResult) {
  RecordingFastBackend b;
  b.bytes_per_column = 200;  // 1600 columns: 320,000 bytes, far past a tool result
  b.shot.MIME = "image/jpeg";
  const json r = Call(b, "kolu_computer_screenshot", R"({"format":"png","skip_if_unchanged":true})");
  ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 200);
  EXPECT_LE(r["dataBase64"].get<std::string>().size(), kMaxImageBase64);
  EXPECT_EQ(r["changed"], true);  // the first capture's report, not the refit's
  ASSERT_GE(b.captures.size(), 2u);
  EXPECT_EQ(b.captures.back().Format, "jpeg");
  EXPECT_FALSE(b.captures.back().SkipIfUnchanged);
  EXPECT_EQ(r["width"], b.captures.back().MaxWidth);
}

}  // namespace
}  // namespace kolu::agentchat::computer
