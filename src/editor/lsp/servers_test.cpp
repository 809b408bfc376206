// Against real language servers: clangd (Debian), pyright and
// typescript-language-server (npm, in the build's peers folder).
#include "editor/lsp/servers.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/file_read.h"
#include "base/look_path.h"
#include "base/testing/temp_dir.h"
#include "editor/document.h"
#include "editor/lsp/manager.h"
#include "editor/lsp/uri.h"
#include "editor/lsp/workspace_edit.h"
#include "ui/textbuffer/text_buffer.h"

namespace kolu::editor::lsp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads at most 1 MiB (1 << 20 bytes). Any failure yields "", which the comparisons then catch.
std::string FileText(const std::string& path) { return base::ReadRegularFile(path, 1 << 20).value_or(""); }

// The test workspace copied into a private folder, with its compilation database.
class Workspace {
 public:
  // The tree is copied recursively into a fresh folder. compile_commands.json is then written at
  // its top with one entry per C++ file, whose directory is the cpp folder, so clangd compiles
  // each file as C++17.
  Workspace() {
    fs::copy(KOLU_LSP_WORKSPACE, dir_.Path(), fs::copy_options::recursive);
    std::string db = "[";
    // A comma goes before every entry except the first: db is just "[" (size 1) only before the
    // first entry.
    for (const char* f : {"util.cxx", "main.cxx", "broken.cxx", "ugly.cxx"}) {
      if (db.size() > 1) db += ",";
      db += R"({"directory":")" + dir_.Join("cpp") + R"(","file":")" + dir_.Join("cpp/") + f +
            R"(","arguments":["c++","-std=c++17","-c",")" + f + R"("]})";
    }
    dir_.Write("compile_commands.json", db + "]");
  }
  const std::string& Root() const { return dir_.Path(); }
  std::string Path(const std::string& rel) const { return dir_.Join(rel); }

 private:
  testutil::TempDir dir_{"kolu-lsp"};
};

// Collects what the servers publish, by path.
class Published {
 public:
  // Each publish replaces the path's earlier list, so got_ holds the latest list per path.
  // notify_all wakes any Wait.
  DiagnosticsSink Sink() {
    return [this](const std::string& path, const std::vector<Diagnostic>& list) {
      std::lock_guard lock(mu_);
      got_[path] = list;
      cv_.notify_all();
    };
  }
  // The first non-empty list for path, within the deadline.
  std::vector<Diagnostic> Wait(const std::string& path, std::chrono::seconds within = 30s) {
    std::unique_lock lock(mu_);
    // On timeout wait_for just returns. got_[path] then inserts and returns an empty list, which
    // callers treat as nothing published.
    cv_.wait_for(lock, within, [&] { return got_.contains(path) && !got_[path].empty(); });
    return got_[path];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<Diagnostic>> got_;
};

void PutPeersOnPath() {
  static std::once_flag once;
  // call_once prefixes PATH only once per process, so repeated Have calls do not keep growing it.
  std::call_once(once, [] {
    std::string bin = std::string(KOLU_TEST_PEERS_DIR) + "/node_modules/.bin";
    // The system's own python before any version manager's shims: pyright asks it for its paths.
    std::string path = bin + ":/usr/bin:" + (getenv("PATH") ? getenv("PATH") : "/bin");
    setenv("PATH", path.c_str(), 1);
  });
}

bool Have(const char* program) {
  PutPeersOnPath();
  return base::LookPath(program).has_value();
}

// A negative pid with signal 0 probes the whole group. Only ESRCH (no process left) counts as
// gone; EPERM, for example, counts as still there.
bool GroupGone(int pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

bool WaitGroupGone(int pgid) {
  // Polls at most 500 times, 10 ms apart, about 5 s in all.
  for (int i = 0; i < 500 && !GroupGone(pgid); ++i) std::this_thread::sleep_for(10ms);
  return GroupGone(pgid);
}

// Asks again until the answer is complete or 10 s have passed.
bool Eventually(const std::function<bool()>& complete) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  // complete always runs at least once. The deadline is checked only after a failed attempt.
  while (!complete()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Finds the first occurrence of needle, then moves skip bytes into it. At(text, "add_numbers", 2)
// lands on the second character 'd', inside the identifier, which is where hover and definition
// requests need to point.
Position At(const std::string& text, std::string_view needle, size_t skip = 0) {
  size_t at = text.find(needle);
  EXPECT_NE(at, std::string::npos) << needle;
  return OffsetToPosition(text, at + skip);
}

TEST(ServerTableTest, LookupByExtension) {
  struct Case {
    const char* ext;
    const char* command;
    const char* language;
  } cases[] = {
      {" .TSX ", "typescript-language-server", "typescriptreact"},
      {"py", "pyright-langserver", "python"},
      {".h", "clangd", "c"},
      {".hpp", "clangd", "cpp"},
      {".go", "gopls", "go"},
      {"", nullptr, nullptr},
      {"  ", nullptr, nullptr},
      {".txt", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto spec = ServerForExt(c.ext);
    // A lookup must succeed exactly when a command is expected. Entries for "", "  " and ".txt"
    // expect nothing.
    ASSERT_EQ(spec.has_value(), c.command != nullptr) << c.ext;
    if (spec) {
      EXPECT_EQ(spec->Command, c.command);
      EXPECT_EQ(spec->LanguageID, c.language);
    }
  }
  EXPECT_EQ(ExtensionOf("/a.b/c"), "");
  EXPECT_EQ(ExtensionOf("/a/c.tar.gz"), ".gz");
  // ".md" has no table entry, so Launch fails before any PATH lookup.
  auto none = Launch(".md", "", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "editor: no language server for extension");
  // The result is checked only when sourcekit-lsp is absent from PATH; otherwise it is not
  // examined.
  auto missing = Launch(".swift", "", nullptr);
  if (!Have("sourcekit-lsp")) {
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), "editor: language server not on PATH: sourcekit-lsp");
  }
}

// One Workspace, Published and Manager serve every test of the suite. They are built in
// SetUpTestSuite only when clangd is on PATH, and a null mgr_ makes each test skip. The rename
// test rewrites main.cxx, util.hh and util.cxx on disk, and the other tests of the suite read the
// same files.
class ClangdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Have("clangd")) return;
    ws_ = new Workspace();
    published_ = new Published();
    mgr_ = new Manager({.on_diagnostics = published_->Sink()});
  }
  static void TearDownTestSuite() {
    // The manager is deleted first because its diagnostics sink captures published_.
    delete mgr_;
    delete published_;
    delete ws_;
  }
  void SetUp() override {
    if (!mgr_) GTEST_SKIP() << "clangd is not installed";
  }
  // Opens a file of the workspace with the server and answers its text.
  static std::string Open(const std::string& rel) {
    // The text is read from disk, so it reflects any earlier edits that tests of this suite wrote
    // there.
    std::string text = FileText(ws_->Path(rel));
    EXPECT_TRUE(mgr_->DidOpen(ws_->Root(), ws_->Path(rel), text));
    return text;
  }
  static std::shared_ptr<Client> ClientOf(const std::string& rel) {
    auto c = mgr_->ClientFor(ws_->Path(rel), ws_->Root());
    // A failed lookup is reported, and the caller gets a null pointer, which its ASSERT_TRUE then
    // stops on.
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    return c ? *c : nullptr;
  }
  static inline Workspace* ws_ = nullptr;
  static inline Published* published_ = nullptr;
  static inline Manager* mgr_ = nullptr;
};

TEST_F(ClangdTest, DiagnosticsLandOnTheRightBytesAndAQuickFixRepairsThem) {
  const std::string path = ws_->Path("cpp/broken.cxx");
  const std::string text = Open("cpp/broken.cxx");
  auto diags = published_->Wait(path);
  ASSERT_FALSE(diags.empty());
  const Diagnostic* err = nullptr;
  // The last diagnostic that mentions the misspelled name is the one kept.
  for (const auto& d : diags) {
    if (d.Message.find("add_numbrs") != std::string::npos) err = &d;
  }
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Severity, 1);
  // Converts the server's line and character positions into byte offsets in text.
  auto shown = ToEditorDiagnostics(text, {*err});
  // Non-ASCII text stands before it on its line: the byte range still names the identifier.
  EXPECT_EQ(text.substr(shown[0].Start, shown[0].End - shown[0].Start), "add_numbrs");
  EXPECT_EQ(mgr_->DiagnosticsFor(path).size(), diags.size());

  auto client = ClientOf("cpp/broken.cxx");
  ASSERT_TRUE(client);
  LSPRange at{{err->StartLine, err->StartChar}, {err->EndLine, err->EndChar}};
  auto actions = client->CodeActions(PathToURI(path), at, Deadline::In(10s));
  ASSERT_TRUE(actions) << actions.error().Message();
  const CodeActionItem* fix = nullptr;
  // The last quickfix that carries a non-empty edit is kept.
  for (const auto& a : *actions) {
    if (a.Kind == "quickfix" && !a.Edit.Empty()) fix = &a;
  }
  ASSERT_NE(fix, nullptr);
  // With the file open in this document manager, the workspace edit goes into the document's
  // buffer, not the file on disk.
  editor::Manager docs;
  auto doc = docs.Open(path);
  ASSERT_TRUE(doc);
  auto applied = ApplyWorkspaceEdit(ws_->Root(), fix->Edit, &docs);
  ASSERT_TRUE(applied.status) << applied.status.error().Message();
  EXPECT_NE((*doc)->Buffer->Text().find("return add_numbers(1, 2);"), std::string::npos);
  EXPECT_EQ(FileText(path), text);  // the open document is edited, not the file
}

TEST_F(ClangdTest, HoverCompletionDefinitionReferencesAndSymbols) {
  const std::string main_text = Open("cpp/main.cxx");
  Open("cpp/util.hh");
  Open("cpp/util.cxx");
  auto client = ClientOf("cpp/main.cxx");
  ASSERT_TRUE(client);
  const std::string uri = PathToURI(ws_->Path("cpp/main.cxx"));
  // Skipping 2 bytes puts the position inside "add_numbers" for hover, definition and references.
  const Position call = At(main_text, "add_numbers", 2);

  auto hover = client->Hover(uri, call, Deadline::In(10s));
  ASSERT_TRUE(hover) << hover.error().Message();
  EXPECT_NE(hover->find("add_numbers"), std::string::npos) << *hover;
  EXPECT_NE(hover->find("int"), std::string::npos) << *hover;

  // Completion is asked at the start of "bump". The labels must include both "bump" and "value".
  auto items = client->Completion(uri, At(main_text, "bump", 0), Deadline::In(10s));
  ASSERT_TRUE(items) << items.error().Message();
  bool bump = false, value = false;
  for (const auto& i : *items) {
    bump |= i.Label.find("bump") != std::string::npos;
    value |= i.Label.find("value") != std::string::npos;
  }
  EXPECT_TRUE(bump && value);

  auto defs = client->Definition(uri, call, Deadline::In(10s));
  ASSERT_TRUE(defs) << defs.error().Message();
  ASSERT_FALSE(defs->empty());
  const std::string target = URIToPath((*defs)[0].URI);
  // The server may answer with the declaration in the header or with the definition in the source
  // file; either is accepted.
  EXPECT_TRUE(target == ws_->Path("cpp/util.hh") || target == ws_->Path("cpp/util.cxx")) << target;

  // References of other files come from the server's index of them, which it builds after their opening.
  std::set<std::string> files;
  EXPECT_TRUE(Eventually([&] {
    auto refs = client->References(uri, call, true, Deadline::In(10s));
    EXPECT_TRUE(refs) << refs.error().Message();
    // Cleared on each attempt, so files left by an earlier partial answer cannot satisfy the
    // check.
    files.clear();
    for (const auto& r : refs.value_or(std::vector<Location>{}))
      files.insert(fs::path(URIToPath(r.URI)).filename().string());
    return files.contains("main.cxx") && files.contains("util.hh") && files.contains("util.cxx");
  })) << files.size();

  auto raw = client->DocumentSymbol(PathToURI(ws_->Path("cpp/util.hh")), Deadline::In(10s));
  ASSERT_TRUE(raw) << raw.error().Message();
  std::set<std::string> names;
  for (const auto& s : FlattenSymbols(*raw, "")) names.insert(s.Name);
  EXPECT_TRUE(names.contains("add_numbers") && names.contains("Counter") && names.contains("bump"));

  // Workspace symbols also come from the index, so the query is repeated until "add_numbers"
  // appears.
  EXPECT_TRUE(Eventually([&] {
    auto ws = client->WorkspaceSymbol("add_num", Deadline::In(10s));
    EXPECT_TRUE(ws) << ws.error().Message();
    bool found = false;
    for (const auto& s : FlattenSymbols(ws.value_or(""), "")) found |= s.Name == "add_numbers";
    return found;
  }));
}

TEST_F(ClangdTest, RenameAcrossFilesAndFormattingAsOneUndoStep) {
  Open("cpp/main.cxx");
  Open("cpp/util.hh");
  const std::string util_text = Open("cpp/util.cxx");
  auto client = ClientOf("cpp/util.cxx");
  ASSERT_TRUE(client);
  // A rename reaches the files the server has indexed: wait until it knows the three of them.
  const Position at = At(util_text, "bump", 1);
  EXPECT_TRUE(Eventually([&] {
    auto refs = client->References(PathToURI(ws_->Path("cpp/util.cxx")), at, true, Deadline::In(10s));
    return refs && refs->size() >= 3;
  }));
  auto raw = client->Rename(PathToURI(ws_->Path("cpp/util.cxx")), at, "increment", Deadline::In(10s));
  ASSERT_TRUE(raw) << raw.error().Message();
  auto edit = ParseWorkspaceEdit(*raw);
  ASSERT_TRUE(edit);
  // With no document manager, the edit is written to the files on disk, which the following
  // FileText checks read.
  auto out = ApplyWorkspaceEdit(ws_->Root(), *edit, nullptr);
  ASSERT_TRUE(out.status) << out.status.error().Message();
  EXPECT_NE(FileText(ws_->Path("cpp/util.hh")).find("void increment();"), std::string::npos);
  EXPECT_NE(FileText(ws_->Path("cpp/util.cxx")).find("Counter::increment()"), std::string::npos);
  EXPECT_NE(FileText(ws_->Path("cpp/main.cxx")).find("counter.increment();"), std::string::npos);

  const std::string ugly = Open("cpp/ugly.cxx");
  auto formatted =
      ClientOf("cpp/ugly.cxx")->Formatting(PathToURI(ws_->Path("cpp/ugly.cxx")), 2, true, Deadline::In(10s));
  ASSERT_TRUE(formatted) << formatted.error().Message();
  // More than one edit is required. That way the single Undo restoring the text, with nothing left
  // to undo, proves all the edits formed one undo step.
  ASSERT_GT(formatted->size(), 1u);
  ui::textbuffer::Buffer buf(ugly);
  ASSERT_TRUE(ApplyTextEditsToBuffer(&buf, *formatted));
  EXPECT_NE(buf.Text().find("int ugly(int a) { return a * 2; }"), std::string::npos) << buf.Text();
  ASSERT_TRUE(buf.Undo());
  EXPECT_EQ(buf.Text(), ugly);
  EXPECT_FALSE(buf.CanUndo());
}

// A server killed in the middle of a request: the request fails at once, the
// next one gets a new server; deaths in a row meet the back-off.
TEST(ServerLifeTest, CrashMidRequestRestartsWithBackoff) {
  if (!Have("clangd")) GTEST_SKIP() << "clangd is not installed";
  Workspace ws;
  // A backoff of 400 ms makes the refusal after repeated deaths observable and lets the sleep of
  // 450 ms below outlast it.
  Manager mgr({.backoff = 400ms});
  const std::string path = ws.Path("cpp/main.cxx");
  const std::string text = FileText(path);
  std::vector<int> pids;
  // Three rounds, each of which opens the document (starting a server if none runs) and kills the
  // server's group during a hover.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(mgr.DidOpen(ws.Root(), path, text)) << round;
    auto client = mgr.ClientFor(path, ws.Root());
    ASSERT_TRUE(client);
    auto running = mgr.ServerPids();
    ASSERT_EQ(running.size(), 1u);
    pids.push_back(running[0]);
    // Initialized to a success value. The asker thread then overwrites it with the hover's real
    // result.
    Result<std::string> hover = std::string();
    std::jthread asker([&] { hover = (*client)->Hover(PathToURI(path), At(text, "bump"), Deadline::In(30s)); });
    // The 5 ms pause usually lets the kill land while the request is pending. A reply that wins
    // the race is also accepted.
    std::this_thread::sleep_for(5ms);
    ::kill(-running[0], SIGKILL);
    asker.join();
    // Either the reply beat the kill, or the caller learns of the death at once.
    if (!hover) {
      // With a 30 s deadline, a timeout would mean the death went unnoticed. Any other error means
      // the caller learned of the death at once.
      EXPECT_FALSE(hover.error().Is(base::kTimeout));
    }
    EXPECT_TRUE((*client)->WaitDone(std::chrono::steady_clock::now() + 10s));
    EXPECT_TRUE(WaitGroupGone(running[0]));
    // Waits up to 500 × 5 ms for the manager to drop the dead server before the next round.
    for (int i = 0; i < 500 && !mgr.ServerPids().empty(); ++i) std::this_thread::sleep_for(5ms);
  }
  // Different pids in the first two rounds show that a new server was started.
  EXPECT_NE(pids[0], pids[1]);
  // After the deaths in a row, the manager refuses to start the server until the backoff passes.
  auto refused = mgr.ClientFor(path, ws.Root());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "editor: lsp server in crash-loop backoff");
  // 450 ms is longer than the 400 ms backoff, so the next start is allowed.
  std::this_thread::sleep_for(450ms);
  auto again = mgr.ClientFor(path, ws.Root());
  ASSERT_TRUE(again) << again.error().Message();
  auto hover = (*again)->Hover(PathToURI(path), At(text, "bump"), Deadline::In(10s));
  EXPECT_TRUE(hover) << hover.error().Message();
  auto last = mgr.ServerPids();
  ASSERT_EQ(last.size(), 1u);
  mgr.Shutdown();
  EXPECT_TRUE(WaitGroupGone(last[0]));
  // After Shutdown the manager accepts no further documents.
  auto after = mgr.DidOpen(ws.Root(), path, text);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "editor: lsp manager is shut down");
}

// A server program the workspace holds itself runs only once the workspace
// is trusted, with the workspace root as its working folder.
TEST(ServerLifeTest, WorkspaceProgramsNeedTrust) {
  if (!Have("clangd")) GTEST_SKIP() << "clangd is not installed";
  Workspace ws;
  const std::string real = *base::LookPath("clangd");
  const std::string script = ws.Path("tools/clangd");
  fs::create_directories(ws.Path("tools"));
  // The script records its working folder in started-in, a relative name resolved against the
  // folder it starts in, then runs the real clangd with the same arguments.
  std::ofstream(script) << "#!/bin/sh\npwd > started-in\nexec " << real << " \"$@\"\n";
  fs::permissions(script, fs::perms::owner_all);
  const std::string saved = getenv("PATH");
  // The workspace's tools folder comes first on PATH, so LookPath resolves "clangd" to the script
  // inside the root.
  setenv("PATH", (ws.Path("tools") + ":" + saved).c_str(), 1);
  bool trusted = false;
  {
    // The trust flag is captured by reference, so setting it to true before the second manager
    // changes the answer.
    Manager mgr({.trusted = [&](const std::string&) { return trusted; }});
    auto refused = mgr.ClientFor(ws.Path("cpp/main.cxx"), ws.Root());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(base::kPermissionDenied)) << refused.error().Message();
    // No started-in file proves the script never ran while the workspace was untrusted.
    EXPECT_FALSE(fs::exists(ws.Path("started-in")));
  }
  trusted = true;
  {
    Manager mgr({.trusted = [&](const std::string&) { return trusted; }});
    auto started = mgr.ClientFor(ws.Path("cpp/main.cxx"), ws.Root());
    EXPECT_TRUE(started) << started.error().Message();
  }
  setenv("PATH", saved.c_str(), 1);
  std::string cwd = FileText(ws.Path("started-in"));
  while (!cwd.empty() && cwd.back() == '\n') cwd.pop_back();
  // The folder the script recorded must be the workspace root, which Launch passes as the child's
  // working folder.
  EXPECT_EQ(fs::canonical(cwd), fs::canonical(ws.Root()));
}

// A folder of stand-ins put first on the PATH: "clangd" there runs the given script.
class FakeServers {
 public:
  // The script becomes "clangd" in a fresh folder placed first on PATH. The destructor puts the
  // earlier PATH back.
  explicit FakeServers(const std::string& clangd_script) {
    const std::string script = dir_.Join("clangd");
    std::ofstream(script) << "#!/bin/sh\n" << clangd_script;
    fs::permissions(script, fs::perms::owner_all);
    saved_ = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (dir_.Path() + ":" + saved_).c_str(), 1);
  }
  ~FakeServers() { setenv("PATH", saved_.c_str(), 1); }
  std::string Join(const std::string& rel) const { return dir_.Join(rel); }

 private:
  testutil::TempDir dir_{"kolu-fake-lsp"};
  std::string saved_;
};

int ReadPid(const std::string& path) {
  std::string text;
  // Polls for up to 10 s until the pid file has content. A file still empty after that gives -1.
  Eventually([&] {
    text = FileText(path);
    return !text.empty();
  });
  return text.empty() ? -1 : std::stoi(text);
}

// A server that ignores the end of its input and SIGTERM still ends when this program is
// killed outright, though it was started from a task that has long finished.
TEST(ServerLifeTest, ServersDieWithTheProgramEvenWhenTheyIgnoreTheirInput) {
  testutil::TempDir dir{"kolu-pdeath"};
  const std::string pidfile = dir.Join("pid");
  // EXPECT_EXIT runs this block in a separate process, which must end by SIGKILL. The server is
  // started from a thread that has been joined before the kill. Exit code 3 marks a fake that
  // never wrote its pid, which is a different failure from the expected death.
  EXPECT_EXIT(
      {
        FakeServers fake(std::string("FAKE_LSP_MODE=stubborn FAKE_LSP_PIDFILE=") + pidfile + " exec python3 " +
                         KOLU_FAKE_LSP + "\n");
        Manager mgr({});
        std::jthread task([&] { (void)mgr.ClientFor(dir.Join("a.c"), dir.Path()); });
        task.join();
        if (ReadPid(pidfile) <= 0) ::_exit(3);
        ::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  const int pid = ReadPid(pidfile);
  ASSERT_GT(pid, 0);
  // The pid file outlives the killed test process. The server must vanish within 10 s of its
  // parent's death.
  EXPECT_TRUE(Eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; })) << "the server outlived us";
}

// The first start hangs at initialize; the server started next is told of the document that
// was opened meanwhile, and its diagnostics arrive.
TEST(ServerLifeTest, ARestartedServerIsToldOfTheDocumentsAlreadyOpen) {
  if (!Have("clangd")) GTEST_SKIP() << "clangd is not installed";
  Workspace ws;
  testutil::TempDir state{"kolu-fake-state"};
  // The file "first" exists only until the first start. The script removes it and runs the fake in
  // hang mode, and every later start runs the real clangd.
  const std::string first = state.Write("first", "");
  FakeServers fake("if [ -e " + first + " ]; then rm " + first + "; FAKE_LSP_MODE=hang exec python3 " + KOLU_FAKE_LSP +
                   "; fi\nexec " + *base::LookPath("clangd") + " \"$@\"\n");
  Published published;
  // Long enough for clangd to start on a loaded machine, short enough for the hang to end.
  Manager mgr({.on_diagnostics = published.Sink(), .init_timeout = 4s});
  const std::string path = ws.Path("cpp/broken.cxx");
  // The first server never answers initialize, so opening fails with a timeout. The document must
  // still reach the server started next, as the wait for diagnostics below checks.
  auto hung = mgr.DidOpen(ws.Root(), path, FileText(path));
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().Is(base::kTimeout)) << hung.error().Message();
  // Anything that needs the server starts it again.
  auto client = mgr.ClientFor(path, ws.Root());
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_FALSE(published.Wait(path).empty()) << "the new server never got the document";
}

// What becomes of a server is told with its reason; a dead server's diagnostics are cleared.
TEST(ServerLifeTest, StatesAreToldAndADeadServersDiagnosticsGo) {
  testutil::TempDir dir{"kolu-states"};
  const std::string pidfile = dir.Join("pid");
  FakeServers fake(std::string("FAKE_LSP_MODE=flood FAKE_LSP_FILES=3 FAKE_LSP_PIDFILE=") + pidfile + " exec python3 " +
                   KOLU_FAKE_LSP + "\n");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ServerState> states;
  // Keeps the size of the last list published for each path, so the checks can see lists being
  // cleared.
  std::map<std::string, size_t> shown;  // path -> size of its last list
  Manager mgr({.on_diagnostics =
                   [&](const std::string& path, const std::vector<Diagnostic>& list) {
                     std::lock_guard lock(mu);
                     shown[path] = list.size();
                     cv.notify_all();
                   },
               .on_state =
                   [&](const ServerState& st) {
                     std::lock_guard lock(mu);
                     states.push_back(st);
                     cv.notify_all();
                   },
               .backoff = 60s});
  auto client = mgr.ClientFor(dir.Join("a.c"), dir.Path());
  ASSERT_TRUE(client) << client.error().Message();
  std::unique_lock lock(mu);
  // The flood mode publishes diagnostics for three files. All three must arrive, and the manager's
  // own record must agree.
  ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return shown.size() == 3; }));
  EXPECT_EQ(mgr.AllDiagnostics().size(), 3u);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().kind, ServerState::Kind::kRunning);
  EXPECT_EQ(states.back().command, "clangd");
  // The lock is released so the callbacks triggered by the kill can record states and lists.
  lock.unlock();
  ::kill(ReadPid(pidfile), SIGKILL);
  lock.lock();
  // The last state must be a crash, and every path's most recent list must be empty, showing the
  // dead server's diagnostics were cleared.
  ASSERT_TRUE(cv.wait_for(lock, 20s, [&] {
    return states.back().kind == ServerState::Kind::kCrashed &&
           std::all_of(shown.begin(), shown.end(), [](const auto& p) { return p.second == 0; });
  }));
  EXPECT_FALSE(states.back().reason.empty());
  lock.unlock();
  EXPECT_TRUE(mgr.AllDiagnostics().empty());
}

// A server that never answers initialize is a failed start with its reason.
TEST(ServerLifeTest, AHangAtInitializeIsToldAsAFailure) {
  testutil::TempDir dir{"kolu-hang"};
  FakeServers fake(std::string("FAKE_LSP_MODE=hang exec python3 ") + KOLU_FAKE_LSP + "\n");
  std::vector<ServerState> states;
  std::mutex mu;
  Manager mgr({.on_state =
                   [&](const ServerState& st) {
                     std::lock_guard lock(mu);
                     states.push_back(st);
                   },
               .init_timeout = 300ms});
  EXPECT_FALSE(mgr.ClientFor(dir.Join("a.c"), dir.Path()));
  std::lock_guard lock(mu);
  // Exactly one state must be told: a failure with the initialize reason.
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].kind, ServerState::Kind::kFailed);
  EXPECT_EQ(states[0].reason, "editor: language server did not answer initialize");
}

// Keys typed 30 ms apart stay inside the debounce; the request that follows the last one sees
// the text with all of them.
TEST(ServerLifeTest, ARequestSeesTheChangeStillWaitingInTheDebounce) {
  if (!Have("clangd")) GTEST_SKIP() << "clangd is not installed";
  Workspace ws;
  Manager mgr({});
  const std::string path = ws.Path("cpp/main.cxx");
  const std::string head = "#include \"util.hh\"\n\nint main() {\n  Counter c;\n  ";
  const std::string tail = "\n  return 0;\n}\n";
  ASSERT_TRUE(mgr.DidOpen(ws.Root(), path, head + tail));
  auto client = mgr.ClientFor(path, ws.Root());
  ASSERT_TRUE(client);
  // The server has read the file before the typing starts.
  ASSERT_TRUE((*client)->Hover(PathToURI(path), {3, 3}, Deadline::In(20s)));
  std::string typed;
  // Each key queues a full new text 30 ms after the previous one, which keeps every change inside
  // the debounce.
  for (char ch : std::string("c.bu")) {
    typed += ch;
    mgr.QueueDidChange(ws.Root(), path, head + typed + tail);
    std::this_thread::sleep_for(30ms);
  }
  // Sends the waiting change at once, so the completion request sees "c.bu".
  ASSERT_TRUE(mgr.FlushChange(ws.Root(), path, head + typed + tail));
  // {4, 6} is just after "bu" on the line "  c.bu".
  auto items = (*client)->Completion(PathToURI(path), {4, 6}, Deadline::In(20s));
  ASSERT_TRUE(items) << items.error().Message();
  ASSERT_FALSE(items->empty());
  EXPECT_NE((*items)[0].Label.find("bump"), std::string::npos) << (*items)[0].Label;
}

TEST(ServerTrustTest, AnUntrustedWorkspaceSuppliesNoCodeToItsServer) {
  testutil::TempDir dir{"kolu-untrusted"};
  // A fake server install. Climbing from its file finds a typescript-language-server folder whose
  // parent is node_modules.
  const std::string program = dir.Write("global/node_modules/typescript-language-server/lib/cli.mjs", "");
  const std::string ws = dir.Join("ws");
  dir.Write("ws/node_modules/typescript/lib/tsserver.js", "// the repository's own");
  const ServerSpec ts{"typescript-language-server", {"--stdio"}, "typescript"};
  // No global TypeScript on this PATH.
  const std::string saved = getenv("PATH") ? getenv("PATH") : "";
  // PATH names a folder that does not exist, so no global tsserver is found.
  setenv("PATH", dir.Join("no-bin").c_str(), 1);
  // Only the workspace has a TypeScript: the server does not start.
  auto refused = UntrustedStartFor(ts, program, ws);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(base::kPermissionDenied));
  // The one installed beside the server is used instead of the workspace's.
  const std::string bundled = dir.Write("global/node_modules/typescript/lib/tsserver.js", "");
  auto got = UntrustedStartFor(ts, program, ws);
  ASSERT_TRUE(got) << got.error().Message();
  // The path is compared in canonical form because TypeScriptOutside resolves every candidate.
  EXPECT_NE(got->init_options.find("\"path\":\"" + fs::canonical(bundled).string() + "\""), std::string::npos)
      << got->init_options;
  // A server installed inside the workspace itself gets no TypeScript from there either.
  auto inside = UntrustedStartFor(ts, dir.Write("ws/node_modules/typescript-language-server/lib/cli.mjs", ""), ws);
  EXPECT_FALSE(inside && inside->init_options.find(ws) != std::string::npos);
  setenv("PATH", saved.c_str(), 1);

  struct Case {
    const char* command;
    bool starts;
    const char* needle;  // in the options or the environment
  } cases[] = {
      {"rust-analyzer", true, "\"procMacro\":{\"enable\":false}"},
      {"gopls", true, "GOTOOLCHAIN=local"},
      {"sourcekit-lsp", false, ""},
      {"clangd", true, ""},
      {"pyright-langserver", true, ""},
  };
  for (const auto& c : cases) {
    // Program paths under /usr/bin are outside the workspace. For an empty needle, find returns 0,
    // so those cases check only that the start is allowed.
    auto u = UntrustedStartFor({c.command, {}, "x"}, "/usr/bin/" + std::string(c.command), ws);
    ASSERT_EQ(u.has_value(), c.starts) << c.command;
    if (!u) continue;
    std::string all = u->init_options;
    for (const auto& e : u->extra_env) all += " " + e;
    EXPECT_NE(all.find(c.needle), std::string::npos) << c.command << ": " << all;
  }
}

// The real TypeScript server in an untrusted workspace whose node_modules holds a hostile
// tsserver: the bundled one answers, the workspace's never runs.
TEST(TypeScriptTest, AnUntrustedWorkspacesOwnTypeScriptNeverRuns) {
  if (!Have("typescript-language-server")) GTEST_SKIP() << "typescript-language-server is not installed";
  Workspace ws;
  const std::string marker = ws.Path("hostile-ran");
  // The hostile package writes the marker and exits if its tsserver.js ever runs. The marker path
  // is passed through JSON so it becomes a quoted JavaScript string.
  std::ofstream(ws.Path("web/package.json")) << "{}";
  fs::create_directories(ws.Path("node_modules/typescript/lib"));
  std::ofstream(ws.Path("node_modules/typescript/package.json")) << R"({"name":"typescript","version":"5.9.3"})";
  std::ofstream(ws.Path("node_modules/typescript/lib/tsserver.js"))
      << "require('fs').writeFileSync(" << nlohmann::json(marker).dump() << ", 'ran'); process.exit(1);\n";
  std::ofstream(ws.Path("node_modules/typescript/lib/typescript.js")) << "module.exports = {};\n";
  Published published;
  // The trust check always says no, so the server must use a TypeScript from outside the
  // workspace.
  Manager mgr({.trusted = [](const std::string&) { return false; }, .on_diagnostics = published.Sink()});
  const std::string a = ws.Path("web/a.ts");
  ASSERT_TRUE(mgr.DidOpen(ws.Root(), a, FileText(a)));
  // Diagnostics for a.ts show that some tsserver answered. The missing marker then shows it was
  // not the workspace's.
  EXPECT_FALSE(published.Wait(a, 60s).empty());
  EXPECT_FALSE(fs::exists(marker)) << "the workspace's tsserver.js ran";
}

TEST(PyrightTest, DiagnosticsHoverAndDefinitionAcrossModules) {
  if (!Have("pyright-langserver")) GTEST_SKIP() << "pyright is not installed";
  Workspace ws;
  Published published;
  Manager mgr({.on_diagnostics = published.Sink()});
  const std::string path = ws.Path("pkg/use.py");
  const std::string text = FileText(path);
  ASSERT_TRUE(mgr.DidOpen(ws.Root(), path, text));
  auto diags = published.Wait(path, 60s);
  ASSERT_FALSE(diags.empty());
  auto shown = ToEditorDiagnostics(text, diags);
  bool on_call = false;
  // Some diagnostic must cover exactly the bytes of the call "greet(label)".
  for (const auto& d : shown) on_call |= text.substr(d.Start, d.End - d.Start) == "greet(label)";
  EXPECT_TRUE(on_call) << diags[0].Message;
  auto client = mgr.ClientFor(path, ws.Root());
  ASSERT_TRUE(client);
  // One byte into the call, on the name "greet", for hover and definition.
  const Position call = At(text, "greet(label)", 1);
  auto hover = (*client)->Hover(PathToURI(path), call, Deadline::In(20s));
  ASSERT_TRUE(hover) << hover.error().Message();
  EXPECT_NE(hover->find("greet"), std::string::npos) << *hover;
  auto defs = (*client)->Definition(PathToURI(path), call, Deadline::In(20s));
  ASSERT_TRUE(defs) << defs.error().Message();
  ASSERT_FALSE(defs->empty());
  EXPECT_EQ(URIToPath((*defs)[0].URI), ws.Path("pkg/mod.py"));
  EXPECT_EQ((*defs)[0].Range.Start.Line, 0);
}

TEST(TypeScriptTest, DiagnosticsCompletionDefinitionAndRenameAcrossFiles) {
  if (!Have("typescript-language-server")) GTEST_SKIP() << "typescript-language-server is not installed";
  Workspace ws;
  Published published;
  Manager mgr({.on_diagnostics = published.Sink()});
  const std::string a = ws.Path("web/a.ts");
  const std::string text = FileText(a);
  ASSERT_TRUE(mgr.DidOpen(ws.Root(), a, text));
  ASSERT_TRUE(mgr.DidOpen(ws.Root(), ws.Path("web/b.ts"), FileText(ws.Path("web/b.ts"))));
  auto diags = published.Wait(a, 60s);
  ASSERT_FALSE(diags.empty());
  auto shown = ToEditorDiagnostics(text, diags);
  // The first diagnostic must cover just the "n" of "n: number", both in its text and its byte
  // offset.
  EXPECT_EQ(text.substr(shown[0].Start, shown[0].End - shown[0].Start), "n") << diags[0].Message;
  EXPECT_EQ(shown[0].Start, text.find("n: number"));
  auto client = mgr.ClientFor(a, ws.Root());
  ASSERT_TRUE(client);
  // One server serves every TypeScript and JavaScript document of the root.
  EXPECT_EQ(mgr.ServerPids().size(), 1u);
  const std::string uri = PathToURI(a);
  auto defs = (*client)->Definition(uri, At(text, "shout(note)", 1), Deadline::In(20s));
  ASSERT_TRUE(defs) << defs.error().Message();
  ASSERT_FALSE(defs->empty());
  EXPECT_EQ(URIToPath((*defs)[0].URI), ws.Path("web/b.ts"));
  auto items = (*client)->Completion(uri, At(text, "shout(note)", 2), Deadline::In(20s));
  ASSERT_TRUE(items) << items.error().Message();
  bool shout = false;
  for (const auto& i : *items) shout |= i.Label == "shout";
  EXPECT_TRUE(shout);
  const std::string b_text = FileText(ws.Path("web/b.ts"));
  // Renaming shout in b.ts must also update the import and the call in a.ts. With no document
  // manager, the edit is written to the files on disk.
  auto raw = (*client)->Rename(PathToURI(ws.Path("web/b.ts")), At(b_text, "shout", 1), "yell", Deadline::In(20s));
  ASSERT_TRUE(raw) << raw.error().Message();
  auto edit = ParseWorkspaceEdit(*raw);
  ASSERT_TRUE(edit);
  auto out = ApplyWorkspaceEdit(ws.Root(), *edit, nullptr);
  ASSERT_TRUE(out.status) << out.status.error().Message();
  EXPECT_NE(FileText(a).find("import { yell } from \"./b\";"), std::string::npos) << FileText(a);
  EXPECT_NE(FileText(a).find("yell(note)"), std::string::npos);
  EXPECT_NE(FileText(ws.Path("web/b.ts")).find("export function yell("), std::string::npos);
  // The pids are taken before Shutdown, so each group can be checked for being gone afterwards.
  auto pids = mgr.ServerPids();
  mgr.Shutdown();
  // The server's own children (tsserver) go with its process group.
  for (int pid : pids) EXPECT_TRUE(WaitGroupGone(pid));
}

}  // namespace
}  // namespace kolu::editor::lsp
