// The pure parts: agent detection, profiles and environment, quoting, copy
// mode, links, image drops and the render-health and visibility trackers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "terminal/copy_mode.h"
#include "terminal/health.h"
#include "terminal/images.h"
#include "terminal/links.h"
#include "terminal/probe.h"
#include "terminal/profiles.h"

namespace kolu::terminal {
namespace {

using namespace std::chrono_literals;

// Expected kinds: a script path names the tool even with backslashes; "npx claude" and "bash -c
// claude" stay "shell" while "bash --login claude" does not; a version suffix matches
// ("CLAUDE-1.0.3", "aider-v0.8") but a bare trailing dash does not; titles match by name; on
// screen a line holding only the name counts while a mention inside a sentence does not.
TEST(Probe, KindFromCommandTitleAndScreen) {
  struct Case {
    std::string title, screen, command, kind;
  } cases[] = {
      {"", "", "node C:\\tools\\codex\\bin\\codex.js", "codex"},
      {"", "", "npx claude", "shell"},
      {"", "", "bash -c claude", "shell"},
      {"", "", "bash --login claude", "claude"},
      {"", "", "claude.exe --resume", "claude"},
      {"", "", "CLAUDE-1.0.3", "claude"},
      {"", "", "claude-", "shell"},
      {"", "", "/usr/lib/node_modules/claude-code/cli.js", "claude"},
      {"", "", "aider-v0.8", "aider"},
      {"Claude Code - repo", "", "", "claude"},
      {"opencode - repo", "", "", "opencode"},
      {"x", "hello\ncodex\n$ ", "", "codex"},
      {"x", "running codex now\n", "", "shell"},
  };
  for (const auto& c : cases) {
    // The inputs are streamed into the failure message so a failing row can be identified.
    EXPECT_EQ(Probe(c.title, c.screen, c.command).kind, c.kind) << c.title << "|" << c.command << "|" << c.screen;
  }
}

// Expected states: "esc to interrupt" means running even with no agent; a proceed question means
// needs_you; a prompt glyph or "> text" last line means waiting; a bare ">" or a PowerShell prompt
// is idle; ordinary output is running for an agent but idle for a shell; an empty screen is idle;
// colour and title escapes are ignored before the prompt is judged.
TEST(Probe, Status) {
  struct Case {
    std::string command, screen, status;
  } cases[] = {
      {"", "$ make\nbuilding... esc to interrupt", "running"},
      {"claude", "Do you want to proceed?\n", "needs_you"},
      {"claude", "output\n\u276F", "waiting"},
      {"claude", "output\n> fix the bug", "waiting"},
      {"", ">", "idle"},
      {"claude", ">", "idle"},
      {"", "PS C:\\repo>", "idle"},
      {"claude", "lots of output\nmore", "running"},
      {"", "lots of output\nmore", "idle"},
      {"codex", "", "idle"},
      {"", "\x1b[31muser@host:~ $\x1b[0m \x1b]0;title\x07", "idle"},
      {"", "Thinking\u2026", "running"},
  };
  for (const auto& c : cases) {
    auto r = Probe("", c.screen, c.command);
    EXPECT_EQ(r.status, c.status) << c.command << "|" << c.screen;
    // busy must agree with status in every row, not only in the running ones.
    EXPECT_EQ(r.busy, c.status == "running");
  }
}

TEST(Probe, EscapesAndTail) {
  // The literal is split after "\x07" because a hex escape takes every following hex digit, and
  // "\x07c" would become one byte. The string holds a CSI, an OSC ended by BEL, a DCS ended by ESC
  // \, a charset selection and a trailing lone ESC, all of which must vanish.
  EXPECT_EQ(StripEscapes("a\x1b[1;31mb\x1b]0;t\x07"
                         "c\x1bP..\x1b\\d\x1b(Be\x1b"),
            "abcde");
  std::string s = "a" + std::string("\xE4\xB8\xAD");  // "a" + one CJK character
  // s is 4 bytes; a 2-byte window holds only continuation bytes, so no boundary exists, while a
  // 3-byte window starts on the lead byte 0xE4.
  EXPECT_EQ(TailBytes(s, 2), "");                     // only continuation bytes in the window
  EXPECT_EQ(TailBytes(s, 3), "\xE4\xB8\xAD");
  EXPECT_EQ(TailBytes("abc", 10), "abc");
}

// ---------------------------------------------------------------- profiles

ProfileSources Machine(std::map<std::string, std::string> env, std::string shells, std::set<std::string> files) {
  ProfileSources s;
  // The map and the file set are captured by value, so the sources outlive the arguments.
  s.getenv = [env](std::string_view n) -> std::optional<std::string> {
    auto it = env.find(std::string(n));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  s.etc_shells = std::move(shells);
  s.file_exists = [files](const std::string& p) { return files.count(p) > 0; };
  return s;
}

TEST(Profiles, LoginShellFirstAndDefaultChoice) {
  // /bin/sh is listed before /bin/bash, and fish is listed but absent from the file set; the
  // expected order shows that kShells order wins and missing shells drop out.
  std::string shells = "# comment\n/bin/sh\n/bin/bash\n/usr/bin/zsh\n/usr/bin/fish\n/usr/bin/pwsh\n";
  std::set<std::string> files = {"/bin/sh", "/bin/bash", "/usr/bin/zsh", "/usr/bin/pwsh"};
  auto ps = DiscoverProfilesFrom(Machine({{"SHELL", "/usr/bin/zsh"}}, shells, files));
  std::vector<std::string> ids;
  for (auto& p : ps) ids.push_back(p.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"zsh", "bash", "sh", "pwsh"}));  // fish is not installed
  EXPECT_TRUE(ps[0].IsDefault);
  EXPECT_EQ(ps[3].Kind, "powershell");
  EXPECT_EQ(ps[1].Command, std::vector<std::string>{"/bin/bash"});

  struct Case {
    std::string wanted, default_id;
  } cases[] = {{"BASH", "bash"}, {"cmd", "zsh"}, {"", "zsh"}, {"git-bash", "zsh"}};
  for (const auto& c : cases) {
    auto got = DiscoverProfilesFrom(
        Machine({{"SHELL", "/usr/bin/zsh"}, {"KOLU_DEFAULT_SHELL_PROFILE", c.wanted}}, shells, files));
    int defaults = 0;
    for (auto& p : got) {
      if (p.IsDefault) {
        ++defaults;
        EXPECT_EQ(p.ID, c.default_id) << c.wanted;
      }
    }
    // Each run must mark exactly one default.
    EXPECT_EQ(defaults, 1);
  }
  // An empty ProfileSources has no lookup, no shells text and no file check, so nothing is found
  // and no default is marked.
  EXPECT_TRUE(DiscoverProfilesFrom(ProfileSources{}).empty());
}

TEST(Profiles, BuildEnvFiltersTheBaseAndAppendsOwnEntries) {
  // Trace: "TERM=dumb" and "KOLU_SURFACE_ID=spoof" lose to own names; "Path=X" and "PATH=Y" both
  // stay; "=C:=C:\", "NOEQUALS" and "BAD=a\nb" are dropped; "PATH=Z" repeats a name; "ws\n1"
  // becomes "ws1"; an empty pane still gives "KOLU_PANE_ID="; an empty socket adds nothing.
  auto env = BuildEnv(
      "ws\n1", "surface-1", "", "",
      {"TERM=dumb", "Path=X", "PATH=Y", "=C:=C:\\", "NOEQUALS", "BAD=a\nb", "PATH=Z", "KOLU_SURFACE_ID=spoof"});
  EXPECT_EQ(env, (std::vector<std::string>{"Path=X", "PATH=Y", "KOLU_WORKSPACE_ID=ws1", "KOLU_SURFACE_ID=surface-1",
                                           "KOLU_PANE_ID=", "TERM=xterm-256color", "COLORTERM=truecolor",
                                           "KOLU_TERM=ghostty-vt"}));
  auto with_socket = BuildEnv("w", "s", "p", "/run/kolu.sock", {});
  EXPECT_NE(std::find(with_socket.begin(), with_socket.end(), "KOLU_SDK_SOCKET=/run/kolu.sock"), with_socket.end());
}

TEST(Profiles, ExtraPathKeepsOrderAndSkipsRepeats) {
  auto is_dir = [](const std::string& d) { return d == "/home/u/.local/bin" || d == "/opt/kolu"; };
  // Trace: the quoted "/usr/bin" is unwrapped, "/bin" kept, the empty segment dropped, "/usr/bin/"
  // merged as a repeat; then /opt/kolu and only the home folder that is_dir accepts are appended.
  auto got = PlatformExtraEnvFrom("\"/usr/bin\":/bin::/usr/bin/", "/opt/kolu", "/home/u", is_dir);
  EXPECT_EQ(got, std::vector<std::string>{"PATH=/usr/bin:/bin:/opt/kolu:/home/u/.local/bin"});
  // With nothing to join the result is empty, not a bare "PATH=".
  EXPECT_TRUE(PlatformExtraEnvFrom("", "", "", is_dir).empty());
}

// Rows cover POSIX quote escaping, a blank path dropped, shell syntax left inert, a newline or
// carriage-return path refused while others stay, PowerShell doubling, fish backslash escaping, an
// unknown profile falling back to POSIX quoting, and an empty list.
TEST(Profiles, DroppedPathsAreQuotedAndControlCharactersRefused) {
  struct Case {
    std::vector<std::string> paths;
    std::string profile, typed;
  } cases[] = {
      {{"it's"}, "bash", "'it'\\''s'"},
      {{"/tmp/a b.png", " ", "/x"}, "zsh", "'/tmp/a b.png' '/x'"},
      {{"$(rm -rf ~)`x`*"}, "sh", "'$(rm -rf ~)`x`*'"},
      {{"/tmp/evil\nrm -rf ~", "/ok"}, "bash", "'/ok'"},
      {{"/tmp/cr\rx"}, "bash", ""},
      {{"it's"}, "pwsh", "'it''s'"},
      // fish reads \\ and \' inside single quotes.
      {{"it's"}, "fish", "'it\\'s'"},
      {{"/tmp/dir\\"}, "fish", "'/tmp/dir\\\\'"},
      {{"/tmp/a\\'b c"}, "fish", "'/tmp/a\\\\\\'b c'"},
      {{"$HOME (x)"}, "fish", "'$HOME (x)'"},
      {{"C:\\My Files\\a.txt"}, "cmd", "'C:\\My Files\\a.txt'"},
      {{}, "bash", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellQuotePaths(c.paths, c.profile), c.typed) << c.profile;
}

// ---------------------------------------------------------------- copy mode

struct CopyKey {
  std::string key;
  bool shift = false, ctrl = false;
};

std::pair<CopyModeAction, bool> Press(CopyModeInputState& s, std::vector<CopyKey> keys, bool selecting = false) {
  std::pair<CopyModeAction, bool> last;
  // Every key goes to the same state with the same selecting flag; only the last key's result is
  // returned.
  for (auto& k : keys) last = s.ResolveKey(k.key, k.shift, k.ctrl, selecting);
  return last;
}

// Expectations: digits build a count (9999 for a long run of digits), "0" with no count is
// beginning of line, "gg" and "yy" are two-key commands, a wrong second key or a control key after
// a count is unhandled, "ESC" is known but "ESCAPE" is not, and "h" is handled with an empty
// action.
TEST(CopyMode, KeySequences) {
  struct Case {
    std::vector<CopyKey> keys;
    bool selecting;
    CopyModeAction want;
    bool handled;
  } cases[] = {
      {{{"5"}, {"j"}}, false, {"scroll_lines", 1, "", 5}, true},
      {{{"1"}, {"2"}, {"0"}, {"0"}, {"0"}, {"0"}, {"k"}}, false, {"scroll_lines", -1, "", 9999}, true},
      {{{"0"}}, true, {"adjust_selection", 0, "beginning_of_line", 1}, true},
      {{{"1"}, {"0"}, {"j"}}, false, {"scroll_lines", 1, "", 10}, true},
      {{{"g"}, {"g"}}, false, {"scroll_to_top", 0, "", 1}, true},
      {{{"g"}, {"x"}}, false, {}, false},
      {{{"y"}, {"y"}}, false, {"copy_line_and_exit", 0, "", 1}, true},
      {{{"y"}}, true, {"copy_and_exit", 0, "", 1}, true},
      {{{"Y", true}}, false, {"copy_line_and_exit", 0, "", 1}, true},
      {{{"ESC"}}, false, {"exit", 0, "", 1}, true},
      {{{"ESCAPE"}}, false, {}, false},
      {{{"G", true}}, false, {"scroll_to_bottom", 0, "", 1}, true},
      {{{"n", true}}, false, {"search_previous", 0, "", 1}, true},
      {{{"3"}, {"x", false, true}}, false, {}, false},
      {{{"ArrowUp"}}, true, {"adjust_selection", 0, "up", 1}, true},
      {{{"PageDown"}}, false, {"scroll_page", 1, "", 1}, true},
      {{{"d", false, true}}, false, {"scroll_half_page", 1, "", 1}, true},
      {{{"/"}}, false, {"start_search", 0, "", 1}, true},
      {{{"}"}}, false, {"jump_to_prompt", 1, "", 1}, true},
      {{{"h"}}, false, {}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // A fresh state per row keeps a count or pending key from one row out of the next.
    CopyModeInputState s;
    auto [action, handled] = Press(s, cases[i].keys, cases[i].selecting);
    EXPECT_EQ(handled, cases[i].handled) << "case " << i;
    EXPECT_EQ(action, cases[i].want) << "case " << i << " got " << action.Kind;
  }
}

TEST(CopyMode, CtrlKeyOutsideTheTableLosesTheCount) {
  CopyModeInputState s;
  // After a count and an unbound control key, the count must be gone, so the next "j" moves one
  // line.
  Press(s, {{"4"}, {"z", false, true}});
  EXPECT_FALSE(s.HasCountPrefix);
  EXPECT_EQ(Press(s, {{"j"}}).first.Count, 1);
}

TEST(CopyMode, IndicatorText) {
  // Expectations: text is trimmed, "SET" and separator-only names fall back to "key table",
  // underscores and hyphens become spaces.
  EXPECT_EQ(KeyTableIndicatorText(" vim "), "vim");
  EXPECT_EQ(KeyTableIndicatorText("SET"), "key table");
  EXPECT_EQ(KeyTableIndicatorText("my_table-x"), "my table x");
  EXPECT_EQ(KeyTableIndicatorText("_-"), "key table");
}

// ---------------------------------------------------------------- links

TEST(Links, Parse) {
  // Expectations: a URL loses trailing punctuation; ":line:col", "(line,col)" and "#Lline[Ccol]"
  // give positions, other anchors stay in the path; relative paths join the base and resolve "."
  // and ".."; file URLs are percent-decoded, keep a host as "//server" and drop "localhost";
  // brackets are stripped; a tab, newline or punctuation-only text gives no link; 2147483648 is
  // not taken as a line.
  struct Case {
    std::string text, base;
    TerminalLink want;
  } cases[] = {
      {"HTTPS://example.com/x.", "", {"HTTPS://example.com/x", 0, 0, true}},
      {"src/app.ts:12:5", "/proj", {"/proj/src/app.ts", 12, 5, false}},
      {"src/app.ts:12", "/proj", {"/proj/src/app.ts", 12, 0, false}},
      {"src/app.ts:12:", "/proj", {"/proj/src/app.ts", 12, 0, false}},
      {"C:\\proj\\a.ts", "/proj", {"C:\\proj\\a.ts", 0, 0, false}},
      {"a.cs(10,4)", "", {"a.cs", 10, 4, false}},
      {"a.cs(10)", "", {"a.cs", 10, 0, false}},
      {"a.cs(x)", "", {"a.cs(x)", 0, 0, false}},
      {"README.md#L7", "", {"README.md", 7, 0, false}},
      {"README.md#L7C3", "", {"README.md", 7, 3, false}},
      {"README.md#section", "", {"README.md#section", 0, 0, false}},
      {"file:///C:/proj/a%20b.ts:3", "", {"C:/proj/a b.ts", 3, 0, false}},
      {"file://server/share/x.txt", "", {"//server/share/x.txt", 0, 0, false}},
      {"file://localhost/tmp/x.txt", "", {"/tmp/x.txt", 0, 0, false}},
      {"[src/x.ts:4]", "/p", {"/p/src/x.ts", 4, 0, false}},
      {"<src/x.ts:4>", "/p", {"/p/src/x.ts", 4, 0, false}},
      {"a\tb", "", {}},
      {"a\nb", "", {}},
      {"a.ts:2147483648", "/p", {"/p/a.ts:2147483648", 0, 0, false}},
      {"../x/./y.ts:1", "/p/q", {"/p/x/y.ts", 1, 0, false}},
      {"  .;, ", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTerminalLink(c.text, c.base), c.want) << c.text;
}

// ---------------------------------------------------------------- images

class ImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name holds the process ID and test name so concurrent runs and tests do not share
    // files; TearDown removes it.
    dir_ = std::filesystem::temp_directory_path() / ("kolu-images-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string File(const std::string& name, size_t size) {
    auto p = dir_ / name;
    // Creating parent folders lets "a.b/noext" put its dot in the folder, leaving the file with no
    // extension.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).flush();
    std::filesystem::resize_file(p, size);  // sparse: sizes are what matter
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(ImagesTest, WhichFilesAreAccepted) {
  // Expectations: extensions match ignoring case, .tif is refused, a zero-byte file is refused, a
  // file exactly at the limit passes and one byte over fails, and a missing path is refused.
  struct Case {
    std::string path;
    bool accepted;
  } cases[] = {
      {File("shot.PNG", 10), true},
      {File("shot.tif", 10), false},
      {File("empty.png", 0), false},
      {File("exact.jpg", kDefaultImageSizeLimit), true},
      {File("big.jpg", kDefaultImageSizeLimit + 1), false},
      {File("a.b/noext", 10), false},
      {(dir_ / "missing.png").string(), false},
  };
  // Created after the rows are built, so it only serves the separate check for a folder whose name
  // ends in ".png".
  std::filesystem::create_directories(dir_ / "folder.png");
  for (const auto& c : cases) {
    // A limit of 0 is expected to mean the default limit, as the exact and one-over rows show.
    auto plan = BuildImageTransferPlan({c.path}, "local", 0);
    EXPECT_EQ(plan.Kind, c.accepted ? "insert_text" : "reject") << c.path;
  }
  EXPECT_EQ(BuildImageTransferPlan({(dir_ / "folder.png").string()}, "local", 0).Kind, "reject");
}

TEST_F(ImagesTest, PlansForLocalAndRemoteTargets) {
  std::string img = File("it's.png", 5);
  std::string text = File("notes.txt", 5);
  // The text file is skipped, the spaces around the image path are trimmed, and the quote in
  // "it's" is escaped POSIX-style.
  auto local = BuildImageTransferPlan({text, " " + img + " "}, "local", 0);
  EXPECT_EQ(local.Kind, "insert_text");
  EXPECT_EQ(local.Files, std::vector<std::string>{img});
  std::string quoted = "'" + dir_.string() + "/it'\\''s.png'";
  EXPECT_EQ(local.InsertText, quoted);
  auto remote = BuildImageTransferPlan({img}, "remote", 0);
  EXPECT_EQ(remote.Kind, "upload_files");
  EXPECT_TRUE(remote.InsertText.empty());
  auto none = BuildImageTransferPlan({text}, "local", 0);
  EXPECT_EQ(none.Kind, "reject");
  EXPECT_EQ(none.Reason, "no valid image files");
  EXPECT_EQ(BuildImageTransferPlan({File("s.png", 20)}, "local", 10).Kind, "reject");  // own limit
}

TEST(ImageTransferOperation, FinishAndCancel) {
  int cancelled = 0;
  ImageTransferOperation op([&] { ++cancelled; });
  // Expected: Cancel runs the callback once, a later Finish leaves the state cancelled, and Cancel
  // after Finish leaves it finished.
  op.Cancel();
  EXPECT_TRUE(op.IsCancelled());
  op.Finish();  // a cancelled operation stays cancelled
  EXPECT_EQ(op.State(), "cancelled");
  EXPECT_EQ(cancelled, 1);
  ImageTransferOperation done;
  done.Finish();
  done.Cancel();
  EXPECT_EQ(done.State(), "finished");
}

// ---------------------------------------------------------------- health

HealthSample Good() { return {true, true, true, false, true, 100, 50, true}; }

TEST(Health, EvaluateReportsTheFirstFault) {
  // Faults are reported in a fixed order: with both InWindow and HasLiveSurface false, the window
  // fault wins; a blank frame is no fault when the pane should not be visible.
  HealthSample s = Good();
  EXPECT_EQ(EvaluatePortal(s), "");
  s.InWindow = false;
  s.HasLiveSurface = false;
  EXPECT_EQ(EvaluatePortal(s), "detachedFromWindow");
  s = Good();
  s.BoundsWidth = std::numeric_limits<float>::infinity();
  EXPECT_EQ(EvaluatePortal(s), "unusableBounds");
  s = Good();
  s.HasPresentedFrame = false;
  EXPECT_EQ(EvaluatePortal(s), "blankSurfaceFrame");
  s.ShouldBeVisible = false;
  EXPECT_EQ(EvaluatePortal(s), "");
}

TEST(Health, RecoveryEscalatesThenShowsTheBanner) {
  // Timeline: waits until 850 ms, then reattaches and invalidates; 750 ms later (1600) restarts
  // with banner text not yet shown; at 2350 the banner shows after 2 attempts and keeps showing;
  // one healthy sample clears attempts and banner.
  HealthTracker t;
  HealthSample blank = Good();
  blank.HasLiveSurface = false;
  auto t0 = Clock::now();
  EXPECT_TRUE(t.Step(t0, blank).Waiting);
  EXPECT_TRUE(t.Step(t0 + 849ms, blank).Waiting);
  auto d1 = t.Step(t0 + 850ms, blank);
  EXPECT_EQ(d1.Kind, "missingSurface");
  EXPECT_TRUE(d1.Reattach && d1.Invalidate && !d1.Restart);
  EXPECT_TRUE(t.Step(t0 + 1000ms, blank).Waiting);
  auto d2 = t.Step(t0 + 1600ms, blank);
  EXPECT_TRUE(d2.Restart && !d2.ShowBanner);
  EXPECT_EQ(d2.Banner, "Restoring terminal\u2026");
  EXPECT_TRUE(t.Banner.empty());
  auto d3 = t.Step(t0 + 2350ms, blank);
  EXPECT_TRUE(d3.ShowBanner);
  EXPECT_EQ(d3.Attempts, 2);
  EXPECT_TRUE(t.Step(t0 + 2400ms, blank).ShowBanner);  // repeats while unhealthy
  auto ok = t.Step(t0 + 2450ms, Good());
  EXPECT_TRUE(ok.Healthy);
  EXPECT_EQ(t.Attempts, 0);
  EXPECT_TRUE(t.Banner.empty());
}

TEST(Health, SmallPaneAndBackwardClockWait) {
  HealthTracker t;
  auto t0 = Clock::now();
  HealthSample tiny = Good();
  tiny.ShouldBeVisible = false;
  t.Step(t0, tiny);
  // A pane that should not be visible waits however long it lasts and spends no attempts.
  auto d = t.Step(t0 + 5s, tiny);
  EXPECT_TRUE(d.Waiting);
  EXPECT_EQ(t.Attempts, 0);
  HealthSample blank = Good();
  blank.HasLiveSurface = false;
  EXPECT_TRUE(t.Step(t0 + 1s, blank).Waiting);  // the clock went back: wait again
  // 1850 ms is 850 ms after the 1 s restart of the wait, so this step acts.
  EXPECT_FALSE(t.Step(t0 + 1850ms, blank).Waiting);
}

TEST(Occlusion, TransitionsAndWindowInputs) {
  // The pairs read as (visible, changed): the tracker starts hidden, an unchanged Update reports
  // no change, and Transitions counts the three changes hidden, visible, hidden, visible.
  SurfaceOcclusionTracker t;
  EXPECT_FALSE(t.Visible());
  EXPECT_EQ(t.SetWindowOcclusion(false, false, false), std::make_pair(true, true));  // layout taken as visible
  EXPECT_EQ(t.Transitions(), 1);
  EXPECT_EQ(t.Update(true, false, false, false), std::make_pair(true, false));
  EXPECT_EQ(t.Transitions(), 1);
  EXPECT_EQ(t.SetWindowOcclusion(true, true, true), std::make_pair(false, true));
  EXPECT_EQ(t.SetLayoutVisible(true), std::make_pair(false, false));
  EXPECT_EQ(t.SetWindowOcclusion(false, false, false), std::make_pair(true, true));
  EXPECT_EQ(t.Transitions(), 3);
}

TEST(Themes, ResolvePair) {
  // Empty and padded "AUTO" give a light and dark pair; "Dark" gives the same theme twice; an
  // unknown name gives BuiltinDarkTheme, whose background differs from the auto pair's dark one.
  for (std::string name : {"", " AUTO "}) {
    auto [light, dark] = ResolveThemePair(name);
    EXPECT_EQ(light.background, "#FFFFFF");
    EXPECT_EQ(dark.background, "#141416");
    EXPECT_EQ(dark.foreground, "#E4E4E7");
  }
  auto [d1, d2] = ResolveThemePair(" Dark");
  EXPECT_EQ(d1, d2);
  EXPECT_EQ(d1.background, "#141416");
  auto [l1, l2] = ResolveThemePair("LIGHT");
  EXPECT_EQ(l1, BuiltinLightTheme());
  auto [u1, u2] = ResolveThemePair("no-such-theme");
  EXPECT_EQ(u1, BuiltinDarkTheme());
  EXPECT_NE(u1.background, "#141416");
}

}  // namespace
}  // namespace kolu::terminal
