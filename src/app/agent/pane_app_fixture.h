// Tests of the chat wiring with a pane: an App on a test window whose posted
// work runs when the test says, a project folder that is a real git
// repository, and the chat on the in-process scripted model server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentchat/providers/openai.h"
#include "app/agent/agent_area.h"
#include "app/testing/app_fixture.h"
#include "app/testing/held_post_window.h"
#include "fakemodel/fake_server.h"
#include "procutil/run.h"
#include "ui/agentchat/state.h"
#include "ui/shell/state.h"

namespace kolu::app::testing {

// Each test gets a fresh git repository under root_ and a scripted model server. Start must run
// before Pane, Agent or Toasts, since they dereference app_.
class PaneAppTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    proj_ = root_ / "proj";
    // Branch and identity are set inside the repository, so Commit works without any global git
    // setup.
    Git({"init", "-q", "-b", "main"});
    Git({"config", "user.email", "test@example.com"});
    Git({"config", "user.name", "Test"});
    // The default reply streams one text chunk and then the end marker, so each turn finishes; a
    // test can set its own responder.
    server_.SetResponder([](const fakemodel::RecordedRequest&) {
      return fakemodel::Reply::Stream().Data(fakemodel::OpenAITextChunk("ok")).Data("[DONE]");
    });
  }
  void TearDown() override {
    // Stalled replies are released first, so the app isn't left blocked on the server while it
    // closes.
    server_.ReleaseStalls();
    if (app_) {
      app_->AttachWindow(nullptr);
      app_->Close();
    }
    AppFixture::TearDown();
  }

  // The App on the project, the chat on the scripted server, the pane shown.
  void Start() {
    std::filesystem::create_directories(root_ / "data");
    // Written before StartApp, so the app reads this locale and these three agent switches, all
    // turned off.
    std::ofstream(root_ / "data" / "settings.json") << nlohmann::json{
        {"locale", "en"},
        {"agent",
         {{"confirmDangerousTool", false},
          {"autoVerifyEnabled", false},
          {"preKeepLintEnabled", false}}}}.dump();
    auto client = std::make_shared<agentchat::providers::OpenAIClient>();
    client->BaseURL = server_.BaseURL() + "/v1";
    client->APIKey = "k";
    client->ProviderName = "custom";
    client->MaxRetries = -1;
    Options o;
    o.DataDir = (root_ / "data").string();
    o.DisableSDK = true;
    o.InitialWorkspace = proj_.string();
    o.AgentProvider = client;
    auto made = StartApp(std::move(o));
    ASSERT_TRUE(made) << made.error().Message();
    app_ = std::move(*made);
    app_->AttachWindow(&window_);
    ASSERT_NE(Pane(), nullptr);
    app_->Shell()->AgentChatVisible = true;
    View();
    // Runs the work the held window kept back, which is what gives the pane an active tab to read
    // below.
    window_.RunPosted();
    tab_ = Pane()->ActiveTabID;
    ASSERT_FALSE(tab_.empty());
  }

  AgentArea& Agent() { return app_->AgentWire(); }
  ui::agentchat::PaneState* Pane() { return app_->AgentWire().AgentUI(); }

  std::string Git(const std::vector<std::string>& args) {
    procutil::Options o;
    o.Path = "git";
    o.Args = args;
    o.Dir = proj_.string();
    procutil::Outcome run = procutil::Run({}, o);
    // A failed command fails the test but still returns whatever stdout it produced.
    EXPECT_TRUE(run.status && run.result.ExitCode == 0) << "git " << args.front() << ": " << run.result.Stderr;
    return run.result.Stdout;
  }
  void Commit(const std::string& message) {
    Git({"add", "-A"});
    Git({"commit", "-q", "-m", message});
  }

  static void Write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    // Binary mode writes the text byte for byte, with no newline translation.
    std::ofstream(p, std::ios::binary) << text;
  }
  // Reads the whole file; a file that can't be opened yields an empty string.
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Only toasts still visible at the current wall-clock time.
  std::vector<ui::shell::ToastItem> Toasts() {
    return ui::shell::VisibleToasts(*app_->Shell(), ui::shell::WallClock::now());
  }

  std::filesystem::path proj_;
  HeldPostWindow window_;
  fakemodel::Server server_;
  std::string tab_;
};

}  // namespace kolu::app::testing
