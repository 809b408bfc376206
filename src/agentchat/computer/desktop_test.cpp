// The X11 backend under a private Xvfb with real X programs (xlogo, xterm),
// with and without a window manager (openbox), driven through the tools.
#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "agentchat/computer/computer_tools.h"
#include "agentchat/computer/x11_backend.h"
#include "base/testing/temp_dir.h"
#include "base/testing/xvfb.h"
#include "base/text.h"

namespace kolu::agentchat::computer {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// A program on the test display, ended with the object.
class Program {
 public:
  Program(const std::string& display, std::vector<std::string> argv) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("DISPLAY", display.c_str(), 1);
      ::setenv("LC_ALL", "C.UTF-8", 1);
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
  std::array<uint8_t, 3> At(int x, int y) const {
    const uint8_t* p = rgba.data() + (static_cast<size_t>(y) * width + x) * 4;
    return {p[0], p[1], p[2]};
  }
};

// Kept in the build folder's artifacts for a look (the tests run from the build folder).
void SaveArtifact(const json& shot, const std::string& name) {
  const auto bytes = base::DecodeBase64(shot.value("dataBase64", ""));
  if (!bytes) return;
  std::filesystem::create_directories("artifacts");
  std::ofstream("artifacts/" + name, std::ios::binary) << *bytes;
}

Decoded DecodePNG(const json& shot) {
  const auto bytes = base::DecodeBase64(shot.value("dataBase64", ""));
  Decoded out;
  if (!bytes) return out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes->data(), bytes->size())) return out;
  image.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return {};
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  return out;
}

using RGB = std::array<uint8_t, 3>;
constexpr RGB kGreen = {0, 255, 0};
constexpr RGB kBlue = {0, 0, 255};

// A plain xcb window that records the pointer buttons it is given, as a real client does.
class ButtonWindow {
 public:
  ButtonWindow(const std::string& display, int x, int y, int w, int h) {
    c_ = xcb_connect(display.c_str(), nullptr);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    win_ = xcb_generate_id(c_);
    const uint32_t values[] = {s->white_pixel, 1,
                               XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                   XCB_EVENT_MASK_BUTTON_MOTION | XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win_, s->root, static_cast<int16_t>(x), static_cast<int16_t>(y),
                      static_cast<uint16_t>(w), static_cast<uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c_, win_);
    xcb_flush(c_);
    // Mapped once the first Expose arrives.
    while (xcb_generic_event_t* e = xcb_wait_for_event(c_)) {
      const bool exposed = (e->response_type & 0x7f) == XCB_EXPOSE;
      std::free(e);
      if (exposed) break;
    }
  }
  ~ButtonWindow() { xcb_disconnect(c_); }

  // Reads events until n button releases arrived (or the deadline).
  std::vector<std::string> Events(size_t releases) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (released_ < releases && Clock::now() < until) {
      xcb_generic_event_t* e = xcb_poll_for_event(c_);
      if (e == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      const uint8_t type = e->response_type & 0x7f;
      if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
        events_.push_back(std::string(type == XCB_BUTTON_PRESS ? "down " : "up ") + std::to_string(b->detail) + " " +
                          std::to_string(b->event_x) + "," + std::to_string(b->event_y));
        if (type == XCB_BUTTON_RELEASE) ++released_;
      } else if (type == XCB_MOTION_NOTIFY) {
        ++motions_;
      }
      std::free(e);
    }
    return events_;
  }
  int Motions() const { return motions_; }
  void Clear() {
    events_.clear();
    released_ = 0;
    motions_ = 0;
  }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_window_t win_ = 0;
  std::vector<std::string> events_;
  size_t released_ = 0;
  int motions_ = 0;
};

class Desktop : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (xvfb_.Display().empty()) GTEST_SKIP() << "no Xvfb";
    if (GetParam()) {
      wm_ = std::make_unique<Program>(xvfb_.Display(), std::vector<std::string>{"openbox", "--sm-disable"});
      ASSERT_TRUE(WaitUntil([&] { return RootHas("_NET_SUPPORTING_WM_CHECK"); })) << "openbox did not start";
      // Ready once it manages a new window: it announces itself a little before, and a window
      // mapped in between is never managed, so each try maps a new one.
      bool managed = false;
      for (int attempt = 0; attempt < 10 && !managed; ++attempt) {
        Program probe(xvfb_.Display(), {"xlogo", "-title", "probe"});
        managed = WaitUntil([&] { return ClientListLength() > 0; }, std::chrono::seconds(2));
      }
      ASSERT_TRUE(managed) << "openbox manages no window";
    }
    DesktopBackendOptions o;
    o.display = xvfb_.Display();
    backend_ = NewDesktopBackend(o);
  }

  json Tool(std::string_view name, const json& args) { return RunComputerTool(*backend_, name, args); }

  // The listed window whose title is this, or null.
  json WindowTitled(const std::string& title) {
    const json r = Tool("kolu_computer_windows", json::object());
    if (r.value("ok", false) && r["windows"].is_array())
      for (const auto& w : r["windows"])
        if (w["title"] == title) return w;
    return nullptr;
  }
  json WaitWindow(const std::string& title) {
    json w;
    EXPECT_TRUE(WaitUntil([&] {
      w = WindowTitled(title);
      return !w.is_null();
    })) << "no window "
        << title << " in " << Tool("kolu_computer_windows", json::object()).dump();
    return w;
  }

  size_t ClientListLength() {
    xcb_connection_t* c = xcb_connect(xvfb_.Display().c_str(), nullptr);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 16, "_NET_CLIENT_LIST"), nullptr);
    size_t n = 0;
    if (a != nullptr) {
      auto* p = xcb_get_property_reply(c, xcb_get_property(c, 0, s->root, a->atom, XCB_ATOM_WINDOW, 0, 1024), nullptr);
      if (p != nullptr) n = static_cast<size_t>(xcb_get_property_value_length(p)) / 4;
      std::free(p);
      std::free(a);
    }
    xcb_disconnect(c);
    return n;
  }
  bool RootHas(const char* atom) {
    xcb_connection_t* c = xcb_connect(xvfb_.Display().c_str(), nullptr);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(atom)), atom), nullptr);
    bool found = false;
    if (a != nullptr) {
      auto* p = xcb_get_property_reply(c, xcb_get_property(c, 0, s->root, a->atom, XCB_ATOM_ANY, 0, 1), nullptr);
      found = p != nullptr && p->type != XCB_ATOM_NONE;
      std::free(p);
      std::free(a);
    }
    xcb_disconnect(c);
    return found;
  }

  // The window holding the keyboard focus, walked up to the root's child, and that of w.
  std::pair<uint32_t, uint32_t> FocusAndTop(uint32_t w) {
    xcb_connection_t* c = xcb_connect(xvfb_.Display().c_str(), nullptr);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto top = [&](xcb_window_t x) {
      for (int i = 0; i < 32 && x > 1; ++i) {
        auto* t = xcb_query_tree_reply(c, xcb_query_tree(c, x), nullptr);
        if (t == nullptr) return 0u;
        const xcb_window_t parent = t->parent;
        std::free(t);
        if (parent == root) return x;
        x = parent;
      }
      return 0u;
    };
    auto* f = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    const uint32_t focus = f != nullptr ? top(f->focus) : 0;
    std::free(f);
    const uint32_t mine = top(w);
    xcb_disconnect(c);
    return {focus, mine};
  }

  testutil::PrivateXvfb xvfb_{"1280x800x24"};
  std::unique_ptr<Program> wm_;
  std::shared_ptr<ComputerBackend> backend_;
};

INSTANTIATE_TEST_SUITE_P(WindowManager, Desktop, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Openbox" : "Bare"; });

TEST_P(Desktop, ListsAndFocusesWindows) {
  Program logo(xvfb_.Display(), {"xlogo", "-title", "logo-a", "-geometry", "200x150+40+50"});
  Program term(xvfb_.Display(), {"xterm", "-T", "term-b", "-geometry", "40x8+400+300"});
  const json a = WaitWindow("logo-a");
  const json b = WaitWindow("term-b");
  ASSERT_FALSE(a.is_null());
  ASSERT_FALSE(b.is_null());
  EXPECT_EQ(b["pid"], term.Pid());
  EXPECT_EQ(a["bounds"]["width"].get<int>() >= 200, true) << a.dump();
  if (!GetParam()) {  // no frame: where the program asked to be (inside its 1-pixel border)
    EXPECT_NEAR(a["bounds"]["x"].get<int>(), 40, 1);
    EXPECT_NEAR(a["bounds"]["y"].get<int>(), 50, 1);
  }
  const json listed = Tool("kolu_computer_windows", json::object());
  EXPECT_EQ(listed["count"], listed["windows"].size());
  ASSERT_EQ(listed["monitors"].size(), 1u);
  EXPECT_EQ(listed["monitors"][0]["bounds"], json::parse(R"({"x":0,"y":0,"width":1280,"height":800})"));
  EXPECT_EQ(listed["monitors"][0]["primary"], true);
  EXPECT_EQ(listed["monitors"][0]["dpi"], 96);

  for (const json* w : {&a, &b}) {
    const uint32_t id = (*w)["handle"].get<uint32_t>();
    const json r = Tool("kolu_computer_windows", {{"focus_window", id}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    // The window manager takes the focus request in its own time.
    auto [focus, top] = FocusAndTop(id);
    for (int i = 0; i < 100 && focus != top; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::tie(focus, top) = FocusAndTop(id);
    }
    EXPECT_EQ(focus, top) << (*w)["title"];
  }
  const json bad = Tool("kolu_computer_windows", {{"focus_window", 0x7ffffff0}});
  EXPECT_EQ(bad["error"], "computer_use_failed");
  EXPECT_EQ(bad["message"], "computer use: window handle is not valid");
}

TEST_P(Desktop, TypesIntoXtermThroughClickAndKeys) {
  testutil::TempDir dir("kolu-desktop");
  const std::string out = dir.Path() + "/line.txt";
  // The shell writes the line it reads and a second one after it, so both keys and typing show.
  Program term(xvfb_.Display(), {"xterm", "-u8", "-T", "typing", "-geometry", "60x10+100+100", "-e", "sh", "-c",
                                 "IFS= read -r a; IFS= read -r b; printf '%s|%s' \"$a\" \"$b\" > " + out +
                                     ".tmp && mv " + out + ".tmp " + out + "; sleep 30"});
  const json w = WaitWindow("typing");
  ASSERT_FALSE(w.is_null());
  const int cx = w["bounds"]["x"].get<int>() + w["bounds"]["width"].get<int>() / 2;
  const int cy = w["bounds"]["y"].get<int>() + w["bounds"]["height"].get<int>() / 2;
  ASSERT_EQ(Tool("kolu_computer_click", {{"x", cx}, {"y", cy}})["ok"], true);
  if (GetParam()) {
    ASSERT_TRUE(WaitUntil([&] {
      const auto [focus, top] = FocusAndTop(w["handle"].get<uint32_t>());
      return focus == top;
    }));
  }

  const std::string first = "Hello, wörld ~!@#$%^&*()_+{}|:\"<>? 日本語";
  json r = Tool("kolu_computer_type", {{"text", first}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["typedRunes"], base::RuneCount(first));
  ASSERT_EQ(Tool("kolu_computer_key", {{"key", "Enter"}})["ok"], true);
  // Ctrl+U erases what was typed on the line so far: only "kept" reaches the shell.
  ASSERT_EQ(Tool("kolu_computer_type", {{"text", "dropped"}})["ok"], true);
  ASSERT_EQ(Tool("kolu_computer_key", {{"key", "u"}, {"modifiers", {"ctrl"}}})["ok"], true);
  ASSERT_EQ(Tool("kolu_computer_type", {{"text", "kept\n"}})["ok"], true);

  std::string got;
  EXPECT_TRUE(WaitUntil([&] {
    std::ifstream f(out);
    std::stringstream ss;
    ss << f.rdbuf();
    got = ss.str();
    return !got.empty();
  })) << "the shell in xterm wrote nothing";
  EXPECT_EQ(got, first + "|kept");

  r = Tool("kolu_computer_key", {{"key", "insert"}});
  EXPECT_EQ(r["message"], "computer use: unsupported key insert");
}

TEST_P(Desktop, PointerButtonsWheelAndDrag) {
  ButtonWindow target(xvfb_.Display(), 300, 200, 400, 300);
  ASSERT_EQ(Tool("kolu_computer_click", {{"x", 310}, {"y", 215}})["ok"], true);
  ASSERT_EQ(Tool("kolu_computer_click", {{"x", 320}, {"y", 225}, {"button", " MIDDLE "}})["ok"], true);
  ASSERT_EQ(Tool("kolu_computer_click", {{"x", 330}, {"y", 235}, {"button", "right"}, {"double", true}})["ok"], true);
  EXPECT_EQ(target.Events(4), (std::vector<std::string>{"down 1 10,15", "up 1 10,15", "down 2 20,25", "up 2 20,25",
                                                        "down 3 30,35", "up 3 30,35", "down 3 30,35", "up 3 30,35"}));
  target.Clear();
  ASSERT_EQ(Tool("kolu_computer_scroll", {{"x", 340}, {"y", 245}, {"delta_y", 2}, {"delta_x", -1}})["ok"], true);
  EXPECT_EQ(target.Events(3), (std::vector<std::string>{"down 4 40,45", "up 4 40,45", "down 4 40,45", "up 4 40,45",
                                                        "down 6 40,45", "up 6 40,45"}));
  target.Clear();
  json r = Tool("kolu_computer_click", {{"x", 350}, {"y", 250}, {"x2", 650}, {"y2", 450}});
  EXPECT_EQ(r["drag"], true);
  EXPECT_EQ(target.Events(1), (std::vector<std::string>{"down 1 50,50", "up 1 350,250"}));
  EXPECT_GE(target.Motions(), 20);  // the pointer travelled the path with the button held
}

TEST_P(Desktop, CapturesScreenAndWindowPixels) {
  Program logo(xvfb_.Display(),
               {"xlogo", "-title", "logo", "-geometry", "200x150+40+50", "-bg", "#00ff00", "-fg", "#0000ff"});
  const json w = WaitWindow("logo");
  ASSERT_FALSE(w.is_null());
  const uint32_t id = w["handle"].get<uint32_t>();
  // An xterm over the logo's lower right corner: the window capture still shows the logo there.
  Program cover(xvfb_.Display(), {"xterm", "-T", "cover", "-geometry", "20x5+180+150"});
  ASSERT_FALSE(WaitWindow("cover").is_null());

  json shot;
  Decoded window;
  ASSERT_TRUE(WaitUntil([&] {  // xlogo paints after it maps
    shot = Tool("kolu_computer_screenshot", {{"handle", id}, {"format", "png"}});
    window = DecodePNG(shot);
    return window.width > 0 && window.At(3, 3) == kGreen;
  })) << shot.dump().substr(0, 300);
  EXPECT_EQ(shot["mime"], "image/png");
  EXPECT_EQ(shot["captureBackend"], "composite");
  EXPECT_EQ(window.width, 200);
  EXPECT_EQ(window.height, 150);
  size_t blue = 0, green = 0;
  for (int y = 0; y < window.height; ++y)
    for (int x = 0; x < window.width; ++x) {
      blue += window.At(x, y) == kBlue;
      green += window.At(x, y) == kGreen;
    }
  EXPECT_GT(blue, 2000u);                                                      // the X
  EXPECT_EQ(blue + green, static_cast<size_t>(window.width) * window.height);  // nothing of the xterm over it
  const int ox = shot["originX"].get<int>(), oy = shot["originY"].get<int>();

  const json full = Tool("kolu_computer_screenshot", {{"format", "PNG"}});
  const Decoded screen = DecodePNG(full);
  const std::string wm = GetParam() ? "openbox" : "bare";
  SaveArtifact(full, "computer-screen-" + wm + ".png");
  SaveArtifact(shot, "computer-window-" + wm + ".png");
  ASSERT_EQ(screen.width, 1280);
  ASSERT_EQ(screen.height, 800);
  EXPECT_EQ(full["captureBackend"], "xshm");
  EXPECT_EQ(full["originX"], 0);
  EXPECT_EQ(screen.At(ox + 3, oy + 3), kGreen);
  EXPECT_EQ(screen.At(ox + 80, oy + 140), window.At(80, 140));  // uncovered: the same pixel on screen

  const json jpeg = Tool("kolu_computer_screenshot", {{"max_width", 640}});
  EXPECT_EQ(jpeg["mime"], "image/jpeg");
  EXPECT_EQ(jpeg["width"], 640);
  EXPECT_EQ(jpeg["height"], 400);
  EXPECT_EQ(jpeg["scaleX"], 2.0);

  for (const json& args : {json{{"handle", -1}}, json{{"handle", 0x7ffffff0}}}) {
    const json bad = Tool("kolu_computer_screenshot", args);
    EXPECT_EQ(bad["error"], "computer_use_unavailable") << args.dump();
    EXPECT_EQ(bad["message"], "computer use: invalid target window bounds") << args.dump();
  }
}

TEST_P(Desktop, ChangeDetectionFollowsTheScreen) {
  Program term(xvfb_.Display(), {"xterm", "-T", "changes", "-geometry", "40x8+100+100", "-e", "cat"});
  const json w = WaitWindow("changes");
  ASSERT_FALSE(w.is_null());
  const json args = {{"skip_if_unchanged", true}, {"format", "png"}};
  json shot;
  ASSERT_TRUE(WaitUntil([&] {  // settled once two captures in a row agree
    shot = Tool("kolu_computer_screenshot", args);
    return shot["changed"] == false;
  }));
  for (int i = 0; i < 3; ++i) {
    const json again = Tool("kolu_computer_screenshot", args);
    EXPECT_EQ(again["changed"], false);
    EXPECT_EQ(again["diffRatio"], 0);
    EXPECT_EQ(again["dataBase64"], shot["dataBase64"]);
  }
  const int cx = w["bounds"]["x"].get<int>() + 20, cy = w["bounds"]["y"].get<int>() + 20;
  ASSERT_EQ(Tool("kolu_computer_click", {{"x", cx}, {"y", cy}})["ok"], true);
  ASSERT_EQ(Tool("kolu_computer_type", {{"text", "hello"}})["ok"], true);
  json after;
  ASSERT_TRUE(WaitUntil([&] {
    after = Tool("kolu_computer_screenshot", args);
    return after["changed"] == true;
  }));
  EXPECT_GT(after["diffRatio"].get<double>(), 0);
  EXPECT_LT(after["diffRatio"].get<double>(), 0.05);  // a few tiles of one line
  EXPECT_NE(after["dataBase64"], shot["dataBase64"]);
}

TEST_P(Desktop, NeverDrivesItsOwnWindows) {
  Program term(xvfb_.Display(), {"xterm", "-T", "own", "-geometry", "40x8+100+100"});
  const json w = WaitWindow("own");
  ASSERT_FALSE(w.is_null());
  Program logo(xvfb_.Display(), {"xlogo", "-title", "other", "-geometry", "100x100+600+100"});
  const json other = WaitWindow("other");
  ASSERT_FALSE(other.is_null());
  DesktopBackendOptions o;
  o.display = xvfb_.Display();
  o.own_pids = {static_cast<uint32_t>(term.Pid())};  // as if the xterm were this program
  auto own = NewDesktopBackend(o);
  const int x = w["bounds"]["x"].get<int>() + 30, y = w["bounds"]["y"].get<int>() + 30;

  ASSERT_EQ(RunComputerTool(*own, "kolu_computer_click", {{"x", 650}, {"y", 150}})["ok"], true);
  const json refused[] = {
      RunComputerTool(*own, "kolu_computer_windows", {{"focus_window", w["handle"]}}),
      RunComputerTool(*own, "kolu_computer_click", {{"x", x}, {"y", y}}),
      RunComputerTool(*own, "kolu_computer_click", {{"x", 650}, {"y", 150}, {"x2", x}, {"y2", y}}),
      RunComputerTool(*own, "kolu_computer_scroll", {{"x", x}, {"y", y}, {"delta_y", 1}}),
  };
  for (const json& r : refused) {
    EXPECT_EQ(r["error"], "computer_use_failed");
    EXPECT_EQ(r["message"], kOwnWindowRefusal);
  }
  // Once its window has the keyboard (the user clicked it, or without a window manager the
  // pointer rests on it), typing and keys are refused too.
  ASSERT_EQ(Tool("kolu_computer_click", {{"x", x}, {"y", y}})["ok"], true);
  if (GetParam()) {
    ASSERT_TRUE(WaitUntil([&] {
      const auto [focus, top] = FocusAndTop(w["handle"].get<uint32_t>());
      return focus == top;
    }));
  }
  // A backend that has seen no other window has none to give the focus back to.
  auto fresh = NewDesktopBackend(o);
  EXPECT_EQ(RunComputerTool(*fresh, "kolu_computer_type", {{"text", "x"}})["message"], kOwnFocusRefusal);
  EXPECT_EQ(RunComputerTool(*fresh, "kolu_computer_key", {{"key", "enter"}})["message"], kOwnFocusRefusal);
  // Looking is not acting.
  EXPECT_EQ(RunComputerTool(*own, "kolu_computer_screenshot", {{"handle", w["handle"]}})["ok"], true);
}

// What a shell in an xterm read as its first line, once it has written it.
std::string ReadLineFile(const std::string& path) {
  std::string got;
  WaitUntil([&] {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    got = ss.str();
    return !got.empty();
  });
  return got;
}

std::vector<std::string> LineReader(const std::string& title, const std::string& out) {
  return {
      "xterm",     "-u8",
      "-T",        title,
      "-geometry", "70x10+100+100",
      "-e",        "sh",
      "-c",        "IFS= read -r a; printf '%s' \"$a\" > " + out + ".tmp && mv " + out + ".tmp " + out + "; sleep 30"};
}

// The agent focused the xterm, then the user approved its typing by clicking kolu's card (here
// a second xterm standing for kolu's window, which names its process as kolu's does): the focus
// goes back to the target and the command arrives.
TEST_P(Desktop, TypingAfterTheApprovalClickGoesBackToTheTarget) {
  testutil::TempDir dir("kolu-desktop");
  const std::string out = dir.Path() + "/line.txt";
  Program term(xvfb_.Display(), LineReader("target", out));
  Program card(xvfb_.Display(), {"xterm", "-T", "card", "-geometry", "30x8+800+100"});
  const json t = WaitWindow("target");
  const json k = WaitWindow("card");
  ASSERT_FALSE(t.is_null());
  ASSERT_FALSE(k.is_null());
  DesktopBackendOptions o;
  o.display = xvfb_.Display();
  o.own_pids = {static_cast<uint32_t>(card.Pid())};
  auto agent = NewDesktopBackend(o);
  ASSERT_EQ(RunComputerTool(*agent, "kolu_computer_windows", {{"focus_window", t["handle"]}})["ok"], true);
  // The user's click on the card.
  const int card_x = k["bounds"]["x"].get<int>() + k["bounds"]["width"].get<int>() / 2;
  const int card_y = k["bounds"]["y"].get<int>() + k["bounds"]["height"].get<int>() / 2;
  ASSERT_EQ(Tool("kolu_computer_click", {{"x", card_x}, {"y", card_y}})["ok"], true);
  if (GetParam()) {
    ASSERT_TRUE(WaitUntil([&] {
      const auto [focus, top] = FocusAndTop(k["handle"].get<uint32_t>());
      return focus == top;
    }));
  }
  const json r = RunComputerTool(*agent, "kolu_computer_type", {{"text", "approved"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  ASSERT_EQ(RunComputerTool(*agent, "kolu_computer_key", {{"key", "enter"}})["ok"], true);
  EXPECT_EQ(ReadLineFile(out), "approved");
  const auto [focus, top] = FocusAndTop(t["handle"].get<uint32_t>());
  EXPECT_EQ(focus, top);
}

// 60 Chinese characters go through the selections and arrive whole; the selections are let go after.
TEST_P(Desktop, LongChineseTextIsPastedAndArrives) {
  testutil::TempDir dir("kolu-desktop");
  const std::string out = dir.Path() + "/line.txt";
  Program term(xvfb_.Display(), LineReader("paste", out));
  const json w = WaitWindow("paste");
  ASSERT_FALSE(w.is_null());
  ASSERT_EQ(Tool("kolu_computer_windows", {{"focus_window", w["handle"]}})["ok"], true);
  std::string text;
  for (int i = 0; i < 6; ++i) text += "中文输入测试一二三四";
  ASSERT_EQ(base::RuneCount(text), 60u);
  const json r = Tool("kolu_computer_type", {{"text", text}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["typedRunes"], 60);
  ASSERT_EQ(Tool("kolu_computer_key", {{"key", "enter"}})["ok"], true);
  EXPECT_EQ(ReadLineFile(out), text);

  xcb_connection_t* c = xcb_connect(xvfb_.Display().c_str(), nullptr);
  auto* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
  ASSERT_NE(a, nullptr);
  auto owner = [&](xcb_atom_t sel) {
    auto* o = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, sel), nullptr);
    const xcb_window_t win = o != nullptr ? o->owner : XCB_NONE;
    std::free(o);
    return win;
  };
  EXPECT_EQ(owner(a->atom), static_cast<xcb_window_t>(XCB_NONE));
  EXPECT_EQ(owner(XCB_ATOM_PRIMARY), static_cast<xcb_window_t>(XCB_NONE));
  std::free(a);
  xcb_disconnect(c);
}

// A work area above a panel and a desktop DPI of 144, set the way a desktop session sets them
// (_NET_WORKAREA, Xft.dpi in the resources).
TEST(DesktopMonitors, WorkAreaAndScale) {
  testutil::PrivateXvfb xvfb("1280x800x24");
  if (xvfb.Display().empty()) GTEST_SKIP() << "no Xvfb";
  xcb_connection_t* c = xcb_connect(xvfb.Display().c_str(), nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto* workarea = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 13, "_NET_WORKAREA"), nullptr);
  ASSERT_NE(workarea, nullptr);
  const uint32_t work[] = {0, 30, 1280, 770};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, workarea->atom, XCB_ATOM_CARDINAL, 32, 4, work);
  std::free(workarea);
  const std::string resources = "Xft.antialias:\t1\nXft.dpi:\t144\n";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(resources.size()), resources.data());
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  xcb_disconnect(c);

  DesktopBackendOptions o;
  o.display = xvfb.Display();
  const json r = RunComputerTool(*NewDesktopBackend(o), "kolu_computer_windows", json::object());
  ASSERT_EQ(r["monitors"].size(), 1u) << r.dump();
  const json& m = r["monitors"][0];
  EXPECT_EQ(m["bounds"], json::parse(R"({"x":0,"y":0,"width":1280,"height":800})"));
  EXPECT_EQ(m["work"], json::parse(R"({"x":0,"y":30,"width":1280,"height":770})"));
  EXPECT_EQ(m["dpi"], 144);
  EXPECT_EQ(m["scale"], 1.5);
  EXPECT_EQ(m["primary"], true);
}

TEST(DesktopUnavailable, WithoutAnXDisplayEveryToolSaysSo) {
  const char* saved = std::getenv("DISPLAY");
  const std::string keep = saved != nullptr ? saved : "";
  ::unsetenv("DISPLAY");
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  auto b = NewDesktopBackend();
  const json windows = RunComputerTool(*b, "kolu_computer_windows", json::object());
  const json shot = RunComputerTool(*b, "kolu_computer_screenshot", json::object());
  const json type = RunComputerTool(*b, "kolu_computer_type", {{"text", "x"}});
  ::unsetenv("WAYLAND_DISPLAY");
  if (!keep.empty()) ::setenv("DISPLAY", keep.c_str(), 1);
  EXPECT_EQ(windows["error"], "computer_use_unavailable");
  EXPECT_EQ(shot["error"], "computer_use_unavailable");
  EXPECT_EQ(type["error"], "computer_use_failed");
  for (const json* r : {&windows, &shot, &type})
    EXPECT_EQ((*r)["message"],
              "computer use: x11: unavailable: this Wayland session has no X display (XWayland is not running)");

  DesktopBackendOptions o;
  o.display = ":4093";  // nobody serves it
  EXPECT_EQ(RunComputerTool(*NewDesktopBackend(o), "kolu_computer_move", {{"x", 1}, {"y", 1}})["message"],
            "computer use: x11: unavailable: cannot connect to the X display :4093");
}

}  // namespace
}  // namespace kolu::agentchat::computer
