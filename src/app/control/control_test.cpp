// The control API of a real App (headless), called over its loopback socket
// with the real client.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <cstdlib>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "agentchat/store/store.h"
#include "app/app.h"
#include "app/control/control_area.h"
#include "app/control/handlers.h"
#include "app/core/window_host.h"
#include "app/shell/shell_area.h"
#include "app/testing/start_app.h"
#include "app/testing/window_attachment.h"
#include "base/testing/temp_dir.h"
#include "base/text.h"
#include "sdk/client/client.h"
#include "workspace/manager.h"
#include "workspace/split.h"

namespace kolu::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Fixed bytes that the test window's capture returns. The tests compare against sizeof minus one,
// which leaves out the terminating NUL.
constexpr char kPNG[] = "\x89PNG\r\n\x1a\nfake";

// A window whose UI thread is a worker of its own; its capture hands back a
// fixed image.
class ThreadWindow : public WindowHost {
 public:
  // worker_ is the last member, so it starts only after the mutex, condition variable and queue
  // exist. On destruction it is also the first member torn down, joining before they go.
  ThreadWindow() : worker_([this](std::stop_token st) { Loop(st); }) {}
  // The stop request and the notify wake a waiting Loop. The jthread destructor then joins the
  // worker.
  ~ThreadWindow() override {
    worker_.request_stop();
    cv_.notify_all();
  }
  // Always accepts the task. It is queued under the lock, and the worker is woken after the lock
  // is released.
  bool Post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
    return true;
  }
  void Invalidate() override {}
  void SetEvents(WindowEvents) override {}
  void SetBackground(std::string_view) override {}
  void BringToFront() override {}
  // The answer is posted to the worker thread, so done runs on this window's own UI thread and not
  // on the caller's.
  void CapturePNG(std::function<void(Result<std::string>)> done) override {
    Post([done = std::move(done)] { done(std::string(kPNG, sizeof kPNG - 1)); });
  }

 private:
  // The lock is released while each task runs, so a task may call Post without deadlocking. The
  // whole queue is drained before stop is checked again. The wait also returns on a stop request.
  void Loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      cv_.wait(lock, [&] { return st.stop_requested() || !queue_.empty(); });
      while (!queue_.empty()) {
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        fn();
        lock.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::jthread worker_;
};

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME and the XDG folders point into the temporary folder, so the App's config, cache and
    // runtime files never reach the real user's.
    setenv("HOME", tmp_.Join("home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", tmp_.Join("home/.config").c_str(), 1);
    setenv("XDG_CACHE_HOME", tmp_.Join("cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", tmp_.Join("run").c_str(), 1);
    fs::create_directories(tmp_.Join("run"));
    ::chmod(tmp_.Join("run").c_str(), 0700);
    // Cleared so that values from the surrounding environment cannot change the App under test.
    unsetenv("KOLU_TAG");
    unsetenv("KVT_TAG");
    // Fixture layout: a five-line a.txt inside the root, a secret file outside it, a symlink from
    // inside the root to the outside folder, and a FIFO as a file that is not regular.
    proj_ = tmp_.Join("proj");
    tmp_.Write("proj/a.txt", "one\ntwo\nthree\nfour\nfive");
    tmp_.Write("outside/secret.txt", "secret");
    fs::create_symlink(tmp_.Join("outside"), proj_ + "/link-out");
    ASSERT_EQ(::mkfifo((proj_ + "/fifo").c_str(), 0600), 0);
    Options o;
    o.DataDir = tmp_.Join("data");
    o.Headless = true;
    o.InitialWorkspace = proj_;
    // A headless App whose selected workspace is proj. The client dials the loopback socket found
    // through the same data folder.
    auto app = testing::StartApp(std::move(o));
    ASSERT_TRUE(app) << app.error().Message();
    app_ = std::move(*app);
    sdk::client::DialOptions d;
    d.data_dir = tmp_.Join("data");
    auto c = sdk::client::Client::DialLoopback(d);
    ASSERT_TRUE(c) << c.error().Text();
    client_ = std::move(*c);
  }
  void TearDown() override {
    // The client goes first, then the window is detached before the App closes.
    client_.reset();
    if (app_) {
      app_->AttachWindow(nullptr);
      app_->Close();
    }
  }
  // The result, or {"error": {"code", "message"}}.
  json Call(const std::string& method, const json& params = json::object()) {
    // An RPC error becomes an {"error": ...} object that tests can compare. A transport failure
    // fails the test and returns a null value.
    auto r = client_->Call(method, &params);
    if (r) return *r;
    if (r.error().rpc) return json{{"error", {{"code", r.error().rpc->code}, {"message", r.error().rpc->message}}}};
    ADD_FAILURE() << method << ": " << r.error().Text();
    return json{};
  }
  // The terminal's screen once it shows needle, or as it is after 20 s.
  std::string WaitForScreen(const std::string& surface_id, const std::string& needle) {
    // Polls every 20 ms until the deadline. The last screen comes back even when the needle never
    // appears, so the failing assertion can print it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string screen;
    while (std::chrono::steady_clock::now() < deadline) {
      screen = Call("terminal.read_screen", {{"surface_id", surface_id}})["screen"];
      if (screen.find(needle) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return screen;
  }
  static std::string ErrorOf(const json& r) {
    // The form is "code message", for example "-32602 invalid params". The result is empty when
    // the reply has no error object.
    if (!r.contains("error") || !r["error"].is_object()) return "";
    return std::to_string(r["error"]["code"].get<int>()) + " " + r["error"]["message"].get<std::string>();
  }

  testutil::TempDir tmp_{"kolu-control"};
  std::string proj_;
  std::unique_ptr<App> app_;
  std::unique_ptr<sdk::client::Client> client_;
};

TEST_F(ControlTest, WorkspaceListAndPaneSplitShowTheLiveWorkbench) {
  json list = Call("workspace.list");
  ASSERT_EQ(list["workspaces"].size(), 1u) << list.dump();
  json ws = list["workspaces"][0];
  EXPECT_EQ(ws["path"], proj_);
  EXPECT_EQ(ws["id"], list["selected"]);
  size_t before = ws["panes"].size();
  ASSERT_GE(before, 1u);

  // The direction is sent upper-case and comes back lower-case, together with the pane counts
  // before and after the split.
  json split = Call("pane.split", {{"direction", "DOWN"}});
  EXPECT_EQ(split["direction"], "down");
  EXPECT_EQ(split["before"], before);
  EXPECT_EQ(split["panes"], before + 1);
  json after = Call("workspace.list")["workspaces"][0];
  ASSERT_EQ(after["panes"].size(), before + 1);
  EXPECT_EQ(split["pane_id"], after["panes"].back()) << "the new pane is second and focused";

  EXPECT_EQ(ErrorOf(Call("pane.split", {{"direction", "sideways"}})),
            "-32602 direction must be left, right, up, or down");
  EXPECT_EQ(ErrorOf(Call("workspace.set_progress", {{"value", 1.5}})), "-32602 value must be between 0 and 1");
  // The leading space is not trimmed, so the ID matches no workspace.
  EXPECT_EQ(ErrorOf(Call("workspace.select", {{"workspace_id", " " + ws["id"].get<std::string>()}})),
            "-32004 workspace not found");
  // The value 1 is inside the accepted range, unlike 1.5 above, and the list reports it.
  EXPECT_EQ(Call("workspace.set_progress", {{"value", 1}})["progress"], 1);
  EXPECT_EQ(Call("workspace.list")["workspaces"][0]["progress"], 1);
}

TEST_F(ControlTest, FileMethodsActOnlyBeneathTheRoot) {
  // Lines count from 1: start 3 with at most 2 lines gives "three" and "four".
  EXPECT_EQ(Call("fs.read", {{"path", "a.txt"}, {"start_line", 3}, {"max_lines", 2}})["content"], "three\nfour");
  // "é" is two bytes in UTF-8, and the missing parent folders are created.
  json w = Call("fs.write", {{"path", "new/deep/b.txt"}, {"content", "é"}});
  EXPECT_EQ(w["bytes"], 2);
  EXPECT_EQ(w["path"], proj_ + "/new/deep/b.txt");
  json l = Call("fs.list", {{"path", ""}});
  // The root listing is sorted and includes the FIFO and the symlink by name.
  EXPECT_EQ(l["entries"], json::array({"a.txt", "fifo", "link-out", "new"}));

  const std::string escape = "-32003 path escapes workspace root";
  // The routes out of the root are a relative "..", an absolute path, a read through the symlink,
  // a write through it, a listing of it, and a tree of "..". The error cases cover the FIFO,
  // missing entries and an empty path.
  struct Case {
    const char* method;
    std::string path;
    std::string want;
  } cases[] = {
      {"fs.read", "../outside/secret.txt", escape},
      {"fs.read", tmp_.Join("outside/secret.txt"), escape},
      {"fs.read", "link-out/secret.txt", escape},
      {"fs.write", "link-out/planted.txt", escape},
      {"fs.list", "link-out", escape},
      {"fs.tree", "..", escape},
      {"fs.read", "fifo", "-32603 not a regular file"},
      {"fs.write", "fifo", "-32603 not a regular file"},
      {"fs.read", "missing.txt", "-32004 file not found"},
      {"fs.list", "missing", "-32004 directory not found"},
      {"fs.read", "", "-32602 path is required"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ErrorOf(Call(c.method, {{"path", c.path}, {"content", "x"}})), c.want) << c.method << " " << c.path;
  // The refused write through the symlink left nothing outside the root.
  EXPECT_FALSE(fs::exists(tmp_.Join("outside/planted.txt")));

  // The tree never enters the link; depth 1 lists the root's own entries.
  json tree = Call("system.tree", {{"path", ""}, {"depth", 1}});
  for (const auto& n : tree["entries"]) EXPECT_FALSE(n.contains("children")) << n.dump();
  // The default tree depth reaches new/deep, and link-out is reported as not a directory.
  json deep = Call("fs.tree");
  for (const auto& n : deep["entries"]) {
    if (n["name"] == "link-out") {
      EXPECT_EQ(n["dir"], false);
    }
    if (n["name"] == "new") {
      EXPECT_EQ(n["children"][0]["path"], "new/deep");
    }
  }

  // fs.open adds a file tab, which the active editor then names.
  json opened = Call("fs.open", {{"path", "a.txt"}});
  EXPECT_EQ(opened["opened"], true);
  EXPECT_EQ(opened["content"], "one\ntwo\nthree\nfour\nfive");
  EXPECT_EQ(Call("fs.active_editor")["path"], proj_ + "/a.txt");
  // Opening it again, by another name of the same file, brings that tab back: no second one.
  std::ofstream(proj_ + "/b.txt") << "b";
  ASSERT_EQ(Call("fs.open", {{"path", "b.txt"}})["opened"], true);
  EXPECT_EQ(Call("fs.active_editor")["path"], proj_ + "/b.txt");
  EXPECT_EQ(Call("fs.open", {{"path", "./a.txt"}})["opened"], true);
  EXPECT_EQ(Call("fs.active_editor")["path"], proj_ + "/a.txt");
  EXPECT_EQ(Call("fs.open", {{"path", proj_ + "/a.txt"}})["opened"], true);
  int a_tabs = 0;
  for (const auto& t : workspace::AllSurfaces(app_->Workspaces().Selected()->RootSplit.get()))
    a_tabs += t.FilePath.ends_with("/a.txt") ? 1 : 0;
  EXPECT_EQ(a_tabs, 1);
}

// Names are bytes on Linux: every name fs.list gives back can be read and written again, a
// name that is no valid text or holds a control character as {"base64": ...}; names that
// other systems reserve are ordinary.
TEST_F(ControlTest, EveryListedNameCanBeReadAndWrittenBack) {
  // The invalid-byte name is built with an explicit length of 5 so the string keeps both high
  // bytes.
  const std::string names[] = {"CON",       "a:b",      "back\\slash", "line\nfeed", std::string("bad\xff\xfe", 5),
                               "tab\there", "trailing."};
  fs::create_directories(proj_ + "/odd");
  // Each file holds its name's encoding: a text fs.read can hand back as it is.
  for (const auto& n : names) std::ofstream(proj_ + "/odd/" + n) << base::Base64(n);
  json l = Call("fs.list", {{"path", "odd"}});
  ASSERT_EQ(l["entries"].size(), std::size(names)) << l.dump();
  size_t encoded = 0;
  for (const json& e : l["entries"]) {
    std::string name;
    if (e.is_object()) {
      ++encoded;
      auto bytes = base::DecodeBase64(e["base64"].get<std::string>());
      ASSERT_TRUE(bytes) << e.dump();
      name = *bytes;
    } else {
      name = e.get<std::string>();
    }
    // An encoded name goes back as {"base64": ...} of the whole relative path, and a plain name
    // goes back as a string.
    json path = e.is_object() ? json{{"base64", base::Base64("odd/" + name)}} : json("odd/" + name);
    json r = Call("fs.read", {{"path", path}});
    EXPECT_EQ(r["content"], base::Base64(name)) << e.dump() << " " << r.dump();
    EXPECT_EQ(r["path"], NameValue(proj_ + "/odd/" + name));
    json w = Call("fs.write", {{"path", path}, {"content", "out"}});
    EXPECT_EQ(w["bytes"], 3) << w.dump();
    std::ifstream in(proj_ + "/odd/" + name);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "out") << e.dump();
  }
  // The other four names (CON, a:b, back\slash and trailing.) come back as plain strings.
  EXPECT_EQ(encoded, 3u) << "the line feed, the invalid bytes and the tab travel encoded";
  json tree = Call("fs.tree", {{"path", "odd"}});
  EXPECT_EQ(tree["entries"].size(), std::size(names)) << tree.dump();
  // A bad encoding or a value of another kind is refused; NUL never names a file.
  for (const json& bad : {json{{"base64", "Zg="}}, json{{"base64", 1}}, json{{"text", "a"}}, json::array()})
    EXPECT_EQ(ErrorOf(Call("fs.read", {{"path", bad}})), "-32602 invalid params") << bad.dump();
  // A path that decodes to bytes holding NUL gets its own "invalid path" message.
  EXPECT_EQ(ErrorOf(Call("fs.read", {{"path", {{"base64", base::Base64(std::string("a\0b", 3))}}}})),
            "-32602 invalid path");
}

TEST_F(ControlTest, TheDataFolderIsNeverActedInAndNoSelectionMeansNoRoot) {
  // A workspace whose root holds kolu's data folder.
  json created = Call("workspace.create", {{"path", tmp_.Path()}});
  ASSERT_FALSE(created.contains("error")) << created.dump();
  for (const char* m : {"fs.read", "fs.write", "fs.list"})
    EXPECT_EQ(ErrorOf(Call(m, {{"path", "data/kolu-sdk.endpoint.json"}, {"content", "x"}})),
              "-32003 path escapes workspace root")
        << m;
  EXPECT_EQ(ErrorOf(Call("fs.list", {{"path", "data"}})), "-32003 path escapes workspace root");
  json hits = Call("search.query", {{"query", "token"}});
  // Search results must not include anything under the data folder either.
  for (const auto& m : hits["matches"]) EXPECT_FALSE(m["path"].get<std::string>().starts_with("data/")) << m.dump();

  json all = Call("workspace.list");
  // Closing every workspace leaves no selection. The file methods then report that the root is
  // unavailable instead of acting anywhere.
  for (const auto& ws : all["workspaces"]) Call("workspace.close", {{"workspace_id", ws["id"]}});
  ASSERT_EQ(Call("workspace.list")["selected"], "");
  for (const char* m : {"fs.read", "fs.write", "fs.list"})
    EXPECT_EQ(ErrorOf(Call(m, {{"path", "a.txt"}, {"content", "x"}})), "-32603 workspace root unavailable") << m;
}

// From a workspace rooted at $HOME (the default one) every folder of kolu's
// own is out of reach: the key that protects saved secrets, the cache and its
// logs, also where they do not exist yet.
TEST_F(ControlTest, KolusOwnFoldersAreRefusedFromAHomeWorkspace) {
  // With both unset, the data home falls back under HOME/.local/share. The cache is moved under
  // HOME as well, so both of the App's folders lie inside the home workspace.
  unsetenv("XDG_DATA_HOME");
  unsetenv("LOCALAPPDATA");
  setenv("XDG_CACHE_HOME", tmp_.Join("home/.cache").c_str(), 1);
  tmp_.Write("home/.local/share/kolu/keys/key", "0123456789abcdef0123456789abcdef");
  tmp_.Write("home/.cache/kolu/logs/startup.log", "log line");
  tmp_.Write("home/notes.txt", "mine");
  json created = Call("workspace.create", {{"name", "home"}, {"path", tmp_.Join("home")}});
  ASSERT_FALSE(created.contains("error")) << created.dump();
  ASSERT_FALSE(Call("workspace.select", {{"workspace_id", created["id"]}}).contains("error"));
  // An ordinary file in the same root still reads, so the refusals below come from the App's own
  // folders.
  EXPECT_EQ(Call("fs.read", {{"path", "notes.txt"}})["content"], "mine");
  const std::string escape = "-32003 path escapes workspace root";
  for (const char* path : {".local/share/kolu/keys/key", ".cache/kolu/logs/startup.log"}) {
    EXPECT_EQ(ErrorOf(Call("fs.read", {{"path", path}})), escape) << path;
    EXPECT_EQ(ErrorOf(Call("fs.write", {{"path", path}, {"content", "x"}})), escape) << path;
  }
  EXPECT_EQ(ErrorOf(Call("fs.list", {{"path", ".local/share/kolu"}})), escape);
  // The refused write left the key file's content unchanged.
  std::ifstream key(tmp_.Join("home/.local/share/kolu/keys/key"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(key), {}), "0123456789abcdef0123456789abcdef");
  // A key planted before kolu makes its own would be used by it.
  fs::remove_all(tmp_.Join("home/.local/share/kolu"));
  EXPECT_EQ(ErrorOf(Call("fs.write", {{"path", ".local/share/kolu/keys/key"}, {"content", "x"}})), escape);
  EXPECT_FALSE(fs::exists(tmp_.Join("home/.local/share/kolu")));
}

// The runtime folder (every instance's sockets and the session's other
// private ones) is out of reach as a whole, and so are this process's own
// /proc entries, however a workspace is rooted.
TEST_F(ControlTest, TheRuntimeFolderAndOwnProcEntriesAreRefused) {
  tmp_.Write("run/other.txt", "private");
  const std::string escape = "-32003 path escapes workspace root";
  // The temporary root holds "run", which XDG_RUNTIME_DIR points to.
  json at_run = Call("workspace.create", {{"name", "outer"}, {"path", tmp_.Path()}});
  ASSERT_FALSE(at_run.contains("error")) << at_run.dump();
  ASSERT_FALSE(Call("workspace.select", {{"workspace_id", at_run["id"]}}).contains("error"));
  EXPECT_EQ(ErrorOf(Call("fs.list", {{"path", "run"}})), escape);
  EXPECT_EQ(ErrorOf(Call("fs.read", {{"path", "run/other.txt"}})), escape);
  EXPECT_EQ(ErrorOf(Call("fs.write", {{"path", "run/planted"}, {"content", "x"}})), escape);
  EXPECT_FALSE(fs::exists(tmp_.Join("run/planted")));

  int rooted = 0;
  for (const char* root : {"/proc/self", "/"}) {
    json ws = Call("workspace.create", {{"name", "p"}, {"path", root}});
    if (ws.contains("error")) continue;  // a system folder may be refused as a root already
    ++rooted;
    ASSERT_FALSE(Call("workspace.select", {{"workspace_id", ws["id"]}}).contains("error"));
    // From the "/" root, environ is reached through proc/self; from the /proc/self root it is
    // reached directly.
    const std::string environ = std::string(root) == "/" ? "proc/self/environ" : "environ";
    json got = Call("fs.read", {{"path", environ}});
    EXPECT_EQ(got.dump().find("HOME="), std::string::npos) << root << " " << got.dump().substr(0, 200);
    // The read must fail, and the reply must not carry any of the environment's text.
    EXPECT_TRUE(got.contains("error")) << root;
  }
  // At least one of the two roots must have been accepted, so the check actually ran.
  EXPECT_GT(rooted, 0);
}

TEST_F(ControlTest, WorkspaceNamesAndRootsAreChecked) {
  struct Case {
    json params;
    std::string error;
  };
  // The cases are a newline in the name, a newline in the path, 257 characters against the 256
  // limit, two bidirectional marks, and the C1 control U+0085.
  const Case cases[] = {
      {{{"name", "a\nb"}, {"path", proj_}}, "-32602 name must not contain control characters"},
      {{{"name", "ok"}, {"path", proj_ + "\n/etc"}}, "-32602 path must not contain control characters"},
      {{{"name", std::string(257, 'n')}, {"path", proj_}}, "-32602 name is too long (at most 256 characters)"},
      // An override would show "gpj.exe" as "exe.jpg" in the sidebar.
      {{{"name", "invoice\u202Egpj.exe"}, {"path", proj_}},
       "-32602 name must not contain bidirectional control characters"},
      {{{"name", "a\u2067b"}, {"path", proj_}}, "-32602 name must not contain bidirectional control characters"},
      {{{"name", "a\u0085b"}, {"path", proj_}}, "-32602 name must not contain control characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(Call("workspace.create", c.params)), c.error) << c.params.dump();
  // 256 characters of three bytes each are still a name.
  std::string wide;
  // 256 characters of three bytes each make 768 bytes and are still accepted, so the limit counts
  // characters, not bytes.
  for (int i = 0; i < 256; ++i) wide += "名";
  EXPECT_FALSE(Call("workspace.create", {{"name", wide}, {"path", proj_}}).contains("error"));
  // Renaming applies the same name checks as creating.
  EXPECT_EQ(ErrorOf(Call("workspace.rename", {{"name", "x\ty"}})), "-32602 name must not contain control characters");
  EXPECT_EQ(ErrorOf(Call("workspace.rename", {{"name", "x\u202Dy"}})),
            "-32602 name must not contain bidirectional control characters");
}

TEST_F(ControlTest, LongRepliesAreCutAndMarked) {
  // 3200 entries with names of about 244 characters each.
  for (int i = 0; i < 3200; ++i) tmp_.Write("proj/many/" + std::to_string(i) + std::string(240, 'n'), "");
  json l = Call("fs.list", {{"path", "many"}});
  EXPECT_EQ(l["truncated"], true);
  EXPECT_LT(l["entries"].size(), 3200u);
  // The cut listing stays under 1 MiB and is marked truncated.
  EXPECT_LT(l.dump().size(), size_t{1} << 20);
  // A 3 MiB file comes back cut under 1 MiB. A small file's reply has no "truncated" key at all.
  tmp_.Write("proj/big.txt", std::string(3u << 20, 'b'));
  json r = Call("fs.read", {{"path", "big.txt"}});
  EXPECT_EQ(r["truncated"], true);
  EXPECT_LT(r["content"].get<std::string>().size(), size_t{1} << 20);
  EXPECT_FALSE(Call("fs.read", {{"path", "a.txt"}}).contains("truncated"));
}

TEST_F(ControlTest, ScreenshotPathIsConfined) {
  // With no window attached, the screenshot fails with "window unavailable".
  json none = Call("ui.screenshot");
  EXPECT_EQ(none["ok"], false);
  EXPECT_EQ(none["error"], "window unavailable");

  ThreadWindow win;
  testing::WindowAttachment attached(*app_, win);
  const std::string cache_shot = tmp_.Join("cache/kolu/screenshots/s.png");
  struct Case {
    std::string path;
    bool ok;
    std::string file;  // where the image lands ("" none)
  } cases[] = {
      {"shots/one.png", true, proj_ + "/shots/one.png"},
      {cache_shot, true, cache_shot},
      {tmp_.Join("outside/evil.png"), false, ""},
      {"../outside/evil2.png", false, ""},
      {"link-out/evil3.png", false, ""},
      {tmp_.Join("data/settings.json"), false, ""},
      {"   ", true, ""},
  };
  for (const auto& c : cases) {
    json r = Call("ui.screenshot", {{"path", c.path}});
    EXPECT_EQ(r["ok"], c.ok) << c.path << " " << r.dump().substr(0, 300);
    // Every reply, refused ones included, reports the captured size.
    EXPECT_EQ(r["bytes"], sizeof kPNG - 1) << c.path;
    if (!c.ok) {
      EXPECT_EQ(r["error"], "path escapes workspace root") << c.path;
      // A refused reply names no saved path.
      EXPECT_FALSE(r.contains("path"));
    }
    if (!c.file.empty()) {
      std::ifstream in(c.file, std::ios::binary);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), std::string(kPNG, sizeof kPNG - 1)) << c.file;
    }
  }
  EXPECT_FALSE(fs::exists(tmp_.Join("outside/evil.png")));
  EXPECT_FALSE(fs::exists(tmp_.Join("outside/evil2.png")));
  EXPECT_FALSE(fs::exists(tmp_.Join("outside/evil3.png")));
  EXPECT_FALSE(fs::exists(tmp_.Join("data/settings.json")));
}

TEST_F(ControlTest, ScreenshotStateDiffFollowsTheSelection) {
  ThreadWindow win;
  testing::WindowAttachment attached(*app_, win);
  // The first screenshot has no earlier state to compare, so it reports at least one item added.
  json first = Call("ui.screenshot");
  EXPECT_EQ(first["ok"], true);
  EXPECT_GE(first["stateDiff"]["added"].get<int>(), 1);
  json other = Call("workspace.create", {{"path", tmp_.Join("outside")}});
  json second = Call("ui.screenshot");
  // One workspace added; the selection moved from the first to the new one.
  EXPECT_EQ(second["stateDiff"]["added"], 1) << second["stateDiff"].dump();
  EXPECT_EQ(second["stateDiff"]["changed"], 1) << second["stateDiff"].dump();
  // Nothing changed since the last screenshot, so the diff's items are empty.
  EXPECT_EQ(Call("ui.screenshot")["stateDiff"]["items"], json::array());
}

// A transcript of about 10 MB is listed in a reply that fits the wire, its
// texts cut and marked, and pages back through with "before".
TEST_F(ControlTest, ConversationsListALongTranscriptInBoundedPages) {
  agentchat::Store* store = app_->AgentStore();
  ASSERT_NE(store, nullptr);
  const std::string ws = Call("workspace.list")["selected"];
  auto conv = store->Create(ws, "agent");
  ASSERT_TRUE(conv) << conv.error().Message();
  constexpr int kMessages = 10;
  for (int i = 0; i < kMessages; ++i) {
    // Each text is "mN " plus a million characters, 1,000,003 bytes in all. Even messages use
    // quote marks, which JSON escaping doubles in size.
    const std::string text = "m" + std::to_string(i) + " " + std::string(1'000'000, i % 2 ? 'a' : '"');
    ASSERT_TRUE(store->AppendMessage(conv->ID, i % 2 ? "assistant" : "user", text, "complete"));
  }
  json list = Call("chat.conversations");
  ASSERT_FALSE(list.contains("error")) << ErrorOf(list);
  ASSERT_EQ(list["conversations"].size(), 1u);
  const json& c = list["conversations"][0];
  EXPECT_EQ(c["total_messages"], kMessages);
  ASSERT_FALSE(c["messages"].empty());
  // Ten messages of about 1 MB each, some doubled by escaping, must still fit a reply under 4 MiB.
  EXPECT_LT(list.dump().size(), size_t{4} << 20);
  const json& last = c["messages"].back();
  EXPECT_TRUE(last["text"].get<std::string>().starts_with("m9 "));
  EXPECT_EQ(last["truncated"], true);
  // A cut message keeps its full original size in "bytes".
  EXPECT_EQ(last["bytes"], 1'000'003);

  // With before 3 and limit 2 the page holds messages 1 and 2, so first_message is 1 and the first
  // text starts "m1 ".
  json page = Call("chat.conversations", {{"id", conv->ID}, {"before", 3}, {"limit", 2}});
  ASSERT_FALSE(page.contains("error")) << ErrorOf(page);
  const json& older = page["conversations"][0];
  EXPECT_EQ(older["first_message"], 1);
  ASSERT_EQ(older["messages"].size(), 2u);
  EXPECT_TRUE(older["messages"][0]["text"].get<std::string>().starts_with("m1 "));
}

TEST_F(ControlTest, NotificationsReachTheInboxAndClear) {
  // A title of only spaces counts as missing.
  EXPECT_EQ(ErrorOf(Call("notify.send", {{"title", "  "}})), "-32602 title is required");
  json sent = Call("notify.send", {{"title", "Build"}, {"body", "done"}});
  EXPECT_TRUE(sent["id"].get<std::string>().starts_with("ntf-"));
  EXPECT_EQ(Call("notify.list")["notifications"].size(), 1u);
  // The sent note also reaches the shell's inbox, and notify.clear empties both the list and the
  // inbox.
  auto pending = app_->ShellWire().PendingNotes();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].Title, "Build");
  EXPECT_EQ(Call("notify.clear")["cleared"], true);
  EXPECT_EQ(Call("notify.list")["notifications"], json::array());
  EXPECT_TRUE(app_->ShellWire().PendingNotes().empty());
  // In a fresh data folder, every array these listing methods return is empty.
  for (const char* m : {"extensions.list", "skills.list", "mcp.list", "mcp.status", "extensions.status"}) {
    json r = Call(m);
    for (const auto& [k, v] : r.items()) {
      if (v.is_array()) {
        EXPECT_TRUE(v.empty()) << m;
      }
    }
  }
}

TEST_F(ControlTest, TerminalsSpawnSendReadAndKill) {
  json spawned = Call("terminal.spawn");
  ASSERT_FALSE(spawned.contains("error")) << spawned.dump();
  std::string id = spawned["surface_id"];
  // The new terminal starts in the selected workspace's root.
  EXPECT_EQ(spawned["cwd"], proj_);
  json listed = Call("terminal.list");
  ASSERT_EQ(listed["terminals"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["terminals"][0]["surface_id"], id);
  EXPECT_EQ(listed["terminals"][0]["cli_tool"], "shell");

  // The marker is split in the typed line, so only the shell's output matches.
  EXPECT_EQ(Call("terminal.send", {{"surface_id", id}, {"text", "echo mark''er-42"}})["sent"], 16);
  EXPECT_EQ(Call("surface.send_key", {{"surface_id", id}, {"key", "enter"}})["key"], "enter");
  std::string screen = WaitForScreen(id, "marker-42");
  EXPECT_NE(screen.find("marker-42"), std::string::npos) << screen;

  // The tab is in the selected workspace's layout until the kill.
  auto has_tab = [&] { return Call("surface.focus", {{"surface_id", id}}).contains("pane_id"); };
  EXPECT_TRUE(has_tab());
  EXPECT_EQ(Call("terminal.kill", {{"surface_id", id}})["killed"], true);
  EXPECT_FALSE(has_tab());
  EXPECT_EQ(Call("terminal.list")["terminals"], json::array());
  // After the kill, the surface is unknown to kill and send alike. A blank surface ID counts as
  // missing.
  EXPECT_EQ(ErrorOf(Call("terminal.kill", {{"surface_id", id}})), "-32004 surface not found");
  EXPECT_EQ(ErrorOf(Call("terminal.send", {{"surface_id", id}, {"text", "x"}})), "-32004 surface not found");
  EXPECT_EQ(ErrorOf(Call("terminal.read_screen", {{"surface_id", "  "}})), "-32602 surface_id is required");
}

// The options name no socket: the terminals are told the one the server
// listens on, which the manifest names too.
TEST_F(ControlTest, TerminalsAreToldTheServersSocket) {
  // No socket was set in the options, so the manifest's path is the one the server picked.
  std::string socket = Call("sdk.manifest")["socket_path"];
  ASSERT_FALSE(socket.empty());
  EXPECT_EQ(app_->ControlWire().SocketPath(), socket);
  json spawned = Call("terminal.spawn");
  ASSERT_FALSE(spawned.contains("error")) << spawned.dump();
  std::string id = spawned["surface_id"];
  // The "\r" at the end presses enter. The split quotes again keep the typed line from matching.
  Call("terminal.send", {{"surface_id", id}, {"text", "echo sock''et=$KOLU_SDK_SOCKET\r"}});
  std::string screen = WaitForScreen(id, "socket=" + socket);
  EXPECT_NE(screen.find("socket=" + socket), std::string::npos) << screen;
}

// The git methods on the selected workspace's repository: unavailable
// outside one, a file's diff as git shows it, paths out of it refused.
TEST_F(ControlTest, GitMethodsActOnTheWorkspaceRepository) {
  // proj is not a repository yet, so git is unavailable but the directory is still reported.
  json outside = Call("git.status");
  EXPECT_EQ(outside["available"], false);
  EXPECT_EQ(outside["is_repo"], false);
  EXPECT_EQ(outside["directory"], proj_);
  EXPECT_EQ(ErrorOf(Call("git.commit", {{"message", "  "}})), "-32602 message is required");
  // Runs a command inside proj with its output discarded, and returns its exit status.
  auto sh = [&](const std::string& line) {
    std::string cmd = "cd '" + proj_ + "' && " + line + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  };
  // The identity and signing are passed with -c because HOME points to an empty temporary folder.
  ASSERT_EQ(sh("git init -q -b main . && git -c user.name=T -c user.email=t@e add a.txt && "
               "git -c user.name=T -c user.email=t@e -c commit.gpgsign=false commit -q -m one"),
            0);
  tmp_.Write("proj/a.txt", "one\nTWO\n");
  json st = Call("git.status");
  EXPECT_EQ(st["available"], true);
  EXPECT_EQ(st["branch"], "main");
  EXPECT_EQ(st["unstaged"], 1);
  json diff = Call("git.diff", {{"path", "a.txt"}});
  ASSERT_EQ(diff["available"], true) << diff.dump();
  EXPECT_NE(diff["diff"].get<std::string>().find("+TWO"), std::string::npos);
  // The cases are an empty path, ".." out of the root, the symlink, and an absolute path outside.
  // Each one gives an unavailable reply with an empty diff instead of an error.
  for (const char* bad : {"", "../outside/secret.txt", "link-out/secret.txt", "/etc/passwd"}) {
    json refused = Call("git.diff", {{"path", bad}});
    EXPECT_EQ(refused["available"], false) << bad;
    EXPECT_EQ(refused["diff"], "") << bad;
  }
  // The first eight characters are skipped, and the rest must be the commit's subject line.
  EXPECT_EQ(Call("git.log")["text"].get<std::string>().substr(8), "one\n");
  EXPECT_EQ(Call("git.branches")["branches"][0]["current"], true);
}

TEST(KeyBytesTest, NamesAndOtherText) {
  struct Case {
    const char* key;
    const char* bytes;
  } cases[] = {{"Escape", "\x1b"}, {"ESC", "\x1b"},       {"ENTER", "\r"}, {"return", "\r"},
               {"Tab", "\t"},      {"backspace", "\x7f"}, {"ls", "ls"},    {"F5", "F5"}};
  for (const auto& c : cases) EXPECT_EQ(KeyBytes(c.key), c.bytes) << c.key;
}

}  // namespace
}  // namespace kolu::app
