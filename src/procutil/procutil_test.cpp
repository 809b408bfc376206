/*
 * Tests the process-running package end to end: byte decoding of console output, the output cap in
 * head and head-and-tail modes, and Run against real programs such as sh, cat, seq and sleep found
 * on PATH. The decoding and cap tests are pure checks, driven by tables or by CapAll feeding data
 * in fixed-size chunks. The process tests build Options with Program or Shell, call Run, and check
 * exit codes, captured streams, time-outs, cancellation, and that grandchildren and inherited
 * descriptors do not outlive or leak into a run. Several tests set process-wide environment
 * variables or rely on wall-clock bounds, and one calls Run from nine threads at once.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "procutil/child_env.h"
#include "procutil/decode.h"
#include "procutil/output_cap.h"
#include "procutil/run.h"

namespace kolu::procutil {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- decoding ------------------------------------------------------------

struct DecodeCase {
  const char* name;
  std::string in;
  std::string want;
};

// Each case is decoded on its own, and the case name tags a failure so one bad row does not hide
// the rest.
TEST(DecodeConsoleOutput, Table) {
  const DecodeCase cases[] = {
      {"empty", "", ""},
      {"utf16le_bom", std::string("\xFF\xFEh\0i\0", 6), "hi"},
      {"utf16be_bom", std::string("\xFE\xFF\0h\0i", 6), "hi"},
      {"utf16le_odd_byte_dropped", std::string("\xFF\xFEh\0i", 5), "h"},
      {"utf16le_surrogate_pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
      {"utf16le_unpaired_surrogate", std::string("\xFF\xFE\x3D\xD8h\0", 6), "\xEF\xBF\xBDh"},
      {"utf16le_cjk", std::string("\xFF\xFE\x2D\x4E\x87\x65", 6), "\xE4\xB8\xAD\xE6\x96\x87"},
      {"utf8_bom", "\xEF\xBB\xBFok", "ok"},
      {"valid_utf8_unchanged", "caf\xC3\xA9 \xEF\xBF\xBD", "caf\xC3\xA9 \xEF\xBF\xBD"},
      {"invalid_run_one_replacement",
       "a\xFF\xFE"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"two_separate_runs", "\x80x\x80", "\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {"code_page_bytes_replaced", "gr\xFC\xDF", "gr\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeConsoleOutput(c.in), c.want) << c.name;
  }
}

// The cases show that only a trailing, incomplete sequence is cut, and only when every byte before
// it is valid; otherwise the full length comes back.
TEST(ValidPrefixLen, TrimsOnlyACutOffCharacter) {
  struct Case {
    std::string in;
    size_t want;
  } cases[] = {
      {"abc", 3},
      {"ab\xE4\xB8", 2},      // first two bytes of a three-byte character
      {"ab\xF0\x9F\x98", 2},  // three of four
      {"ab\xC3", 2},          // lead byte only
      {"ab\xE0\x80", 4},      // invalid already: never trimmed
      {"\xFF"
       "ab\xC3",
       4},               // invalid byte earlier: full length
      {"a\xC3\xA9", 3},  // complete
  };
  // PrintToString shows a failing input's raw bytes, which would not print readably as text.
  for (const auto& c : cases) EXPECT_EQ(ValidPrefixLen(c.in), c.want) << testing::PrintToString(c.in);
}

// ---- output cap ------------------------------------------------------------

OutputCap::Kept CapAll(int64_t max, bool keep_tail, const std::string& data, size_t chunk) {
  // The last piece is shorter when chunk does not divide the size, since substr clamps; chunk must
  // be non-zero for the loop to advance.
  OutputCap cap(max, keep_tail);
  for (size_t i = 0; i < data.size(); i += chunk) cap.Add(std::string_view(data).substr(i, chunk));
  return cap.Finish();
}

// Byte i is 'a' + i % 26, so a misplaced slice shows up in a comparison; Ascii(28) is the alphabet
// followed by "ab".
std::string Ascii(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

TEST(OutputCap, HeadMode) {
  // With a cap of 10 and 3-byte chunks, the cut falls inside the fourth chunk and only the first
  // 10 bytes stay.
  auto k = CapAll(10, false, Ascii(16), 3);
  EXPECT_EQ(k.bytes, Ascii(10));
  EXPECT_TRUE(k.truncated);

  // A cap of 0 means no cap, so 5000 bytes in 700-byte chunks come back whole.
  k = CapAll(0, false, Ascii(5000), 700);
  EXPECT_EQ(k.bytes, Ascii(5000));
  EXPECT_FALSE(k.truncated);

  // Cut inside "é" (C3 A9): the partial character goes.
  k = CapAll(4, false, "abc\xC3\xA9xyz", 8);
  EXPECT_EQ(k.bytes, "abc");
  EXPECT_TRUE(k.truncated);

  // Input exactly at the cap is kept and not flagged: truncation means bytes beyond max, not
  // reaching it.
  k = CapAll(16, false, Ascii(16), 5);
  EXPECT_EQ(k.bytes, Ascii(16));
  EXPECT_FALSE(k.truncated);
}

TEST(OutputCap, HeadAndTailKeepsBothEndsAroundMarker) {
  const std::string data = Ascii(1000);
  // Chunk sizes below, at and above the cap exercise the rolling tail window.
  for (size_t chunk : {1u, 7u, 100u, 333u, 1000u}) {
    auto k = CapAll(100, true, data, chunk);
    ASSERT_TRUE(k.truncated) << chunk;
    const std::string marker = "\n... [truncated 932 bytes] ...\n";
    ASSERT_EQ(marker.size(), 31u);
    // The parts are 23 head bytes, a 31-byte marker and 45 tail bytes, 99 in all and one under the
    // cap, and the marker counts the dropped middle as 1000 - 23 - 45 = 932.
    EXPECT_EQ(k.bytes, data.substr(0, 23) + marker + data.substr(1000 - 45)) << chunk;
    EXPECT_EQ(k.bytes.size(), 99u);
  }
}

TEST(OutputCap, HeadAndTailEdges) {
  // Marker does not fit: head only, no marker.
  auto k = CapAll(20, true, Ascii(100), 9);
  EXPECT_EQ(k.bytes, Ascii(20));
  EXPECT_TRUE(k.truncated);

  // Exactly max bytes: whole, not truncated.
  k = CapAll(100, true, Ascii(100), 30);
  EXPECT_EQ(k.bytes, Ascii(100));
  EXPECT_FALSE(k.truncated);

  // Multi-byte text: head ends and tail starts on whole characters.
  std::string text;
  for (int i = 0; i < 400; ++i) text += "\xE4\xB8\xAD";  // 1200 bytes
  k = CapAll(100, true, text, 64);
  ASSERT_TRUE(k.truncated);
  EXPECT_LE(k.bytes.size(), 100u);
  // Valid UTF-8 passes DecodeConsoleOutput unchanged, as the valid_utf8_unchanged case shows, so
  // equality proves neither end was cut mid-character.
  EXPECT_EQ(DecodeConsoleOutput(k.bytes), k.bytes) << "kept bytes must be valid UTF-8";
  EXPECT_NE(k.bytes.find("[truncated "), std::string::npos);
}

// ---- running real processes -------------------------------------------------

Options Program(std::string path) {
  Options o;
  o.Path = std::move(path);
  return o;
}

Options Shell(std::string script) {
  Options o;
  // The name has no slash, so Start resolves sh through posix_spawnp's PATH search.
  o.Path = "sh";
  o.Args = {"-c", std::move(script)};
  return o;
}

// Waits for any process (not only our children) to end, through a pidfd.
bool WaitUntilGone(pid_t pid, std::chrono::milliseconds limit) {
  // A pidfd works for processes that are not our children, unlike waitpid; a failure with ESRCH
  // means the process is already gone.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(fd);
  // The pidfd turns readable when the process ends, so only a ready count of 1 means gone; a
  // time-out (0) or a poll error gives false.
  return ready == 1;
}

TEST(Run, RefusesBlankOrNulPath) {
  // The NUL case is built with an explicit length so the NUL survives into the string, and "   "
  // checks that a path blank after trimming counts as empty.
  for (std::string path : {std::string("   "), std::string(""), std::string("sh\0x", 4)}) {
    auto [res, st] = procutil::Run({}, Program(path));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "procutil: executable path required");
    // No child ran, so the Result stays default-constructed.
    EXPECT_EQ(res.ExitCode, 0);
  }
}

TEST(Run, StopRequestedBeforeStartRunsNothing) {
  const auto marker = std::filesystem::path(testing::TempDir()) / "procutil_should_not_exist";
  // Removed first so a file left by an earlier run cannot fail the check below.
  std::filesystem::remove(marker);
  std::stop_source src;
  src.request_stop();
  auto [res, st] = procutil::Run(src.get_token(), Shell("touch '" + marker.string() + "'"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::kCanceled));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Run, MissingProgramIsNotFound) {
  // A bare name goes through posix_spawnp and a slashed path through posix_spawn; StartError maps
  // ENOENT from either to kNotFound and quotes the path in the message.
  for (const char* path : {"kolu-no-such-program-xyz", "/nonexistent/dir/prog"}) {
    auto [res, st] = procutil::Run({}, Program(path));
    ASSERT_FALSE(st.has_value()) << path;
    EXPECT_TRUE(st.error().Is(base::kNotFound)) << st.error().Message();
    EXPECT_NE(st.error().Message().find(path), std::string::npos);
  }
}

TEST(Run, MissingWorkingFolderFailsToStart) {
  Options o = Shell("echo never");
  o.Dir = "/nonexistent/kolu-dir";
  auto [res, st] = procutil::Run({}, o);
  ASSERT_FALSE(st.has_value());
  // The chdir fails inside the spawn, and StartError adds the folder to the message.
  EXPECT_NE(st.error().Message().find("/nonexistent/kolu-dir"), std::string::npos) << st.error().Message();
  EXPECT_EQ(res.Stdout, "");
}

TEST(Run, LargeStdinAndStdoutAtOnceDoNotDeadlock) {
  // More than a pipe holds in each direction: input must be fed while output is drained.
  std::string data;
  // Numbered lines are appended until the data reaches at least 3 MiB (3u << 20).
  for (int i = 0; data.size() < (3u << 20); ++i) data += std::to_string(i) + "\n";
  Options o = Program("cat");
  o.Stdin = data;
  o.Timeout = std::chrono::seconds(30);
  auto [res, st] = procutil::Run({}, o);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_FALSE(res.TimedOut);
  EXPECT_EQ(res.Stdout.size(), data.size());
  // EXPECT_TRUE rather than EXPECT_EQ, so a failure does not print two multi-megabyte strings; the
  // size check above reports a mismatch briefly.
  EXPECT_TRUE(res.Stdout == data);
}

TEST(Run, CapturesBothStreamsAndExitCode) {
  auto [res, st] = procutil::Run({}, Shell("printf out; printf err >&2; exit 3"));
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(res.ExitCode, 3);
  EXPECT_EQ(res.Stdout, "out");
  EXPECT_EQ(res.Stderr, "err");
  EXPECT_FALSE(res.TimedOut);
  EXPECT_FALSE(res.Truncated);
}

TEST(Run, SignalledChildReportsSignalExitCode) {
  // WaitExited maps a child killed by signal s to 128 + s, here 137.
  auto [res, st] = procutil::Run({}, Shell("kill -9 $$"));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(res.ExitCode, 128 + SIGKILL);
}

TEST(Run, DirEnvAndStdin) {
  // canonical is needed because pwd prints the resolved folder, and the temporary folder's path
  // may go through a symlink.
  const auto dir = std::filesystem::canonical(testing::TempDir());
  Options o = Shell("pwd; printf '%s' \"$KOLU_PROCUTIL_PROBE\"; cat");
  o.Dir = dir.string();
  // A non-empty Env replaces the whole environment, so PATH is given for sh to find cat.
  o.Env = {"KOLU_PROCUTIL_PROBE=given", "PATH=/usr/bin:/bin"};
  o.Stdin = "from stdin";
  auto [res, st] = procutil::Run({}, o);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // pwd ends in a newline while printf '%s' and cat add none, so the three parts join exactly as
  // shown.
  EXPECT_EQ(res.Stdout, dir.string() + "\ngivenfrom stdin");

  // An empty list inherits this process's environment.
  ::setenv("KOLU_PROCUTIL_INHERITED", "yes", 1);
  auto [inherited, st2] = procutil::Run({}, Shell("printf '%s' \"$KOLU_PROCUTIL_INHERITED\""));
  ASSERT_TRUE(st2.has_value());
  EXPECT_EQ(inherited.Stdout, "yes");
}

TEST(Run, StdinIgnoredByChildDoesNotKillUs) {
  Options o = Shell("exit 0");
  // The child exits without reading, so the pump's write fails with EPIPE; SIGPIPE stays blocked
  // on the pump thread and is drained, so this process survives.
  o.Stdin = std::string(4 << 20, 'x');  // far more than a pipe holds
  auto [res, st] = procutil::Run({}, o);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(res.ExitCode, 0);
}

TEST(Run, TimeoutEndsTheChild) {
  Options o = Shell("echo begun; sleep 10");
  o.Timeout = 300ms;
  const auto t0 = Clock::now();
  auto [res, st] = procutil::Run({}, o);
  EXPECT_LT(Clock::now() - t0, 5s);
  ASSERT_TRUE(st.has_value()) << "a time-out is not an error";
  EXPECT_TRUE(res.TimedOut);
  EXPECT_EQ(res.Stdout, "begun\n");
  EXPECT_NE(res.ExitCode, 0);
}

TEST(Run, ChildIgnoringSigtermIsKilledAfterGrace) {
  Options o = Shell("trap '' TERM; echo ready; sleep 20; echo survived");
  o.Timeout = 200ms;
  o.GracePeriod = 300ms;
  const auto t0 = Clock::now();
  auto [res, st] = procutil::Run({}, o);
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(res.TimedOut);
  // 500 ms is the 200 ms time-out plus the 300 ms grace, after which ForceKillTree sends SIGKILL.
  EXPECT_GE(took, 500ms) << "SIGKILL must wait for the grace period";
  EXPECT_LT(took, 10s);
  EXPECT_EQ(res.Stdout, "ready\n");
  // The shell was killed before "survived", and SIGKILL gives 128 + 9.
  EXPECT_EQ(res.ExitCode, 128 + SIGKILL);
}

TEST(Run, GrandchildHoldingStdoutInGroupIsStopped) {
  // The child exits at once; its background grandchild keeps stdout open.
  Options o = Shell("sleep 20 & echo $!");
  o.Timeout = 300ms;
  o.GracePeriod = 2s;
  const auto t0 = Clock::now();
  auto [res, st] = procutil::Run({}, o);
  EXPECT_LT(Clock::now() - t0, 5s);
  ASSERT_TRUE(st.has_value());
  // Run finishes only when the child has exited and both outputs have closed, so the grandchild
  // holding stdout turns this into a time-out; the group SIGTERM then ends the sleep.
  EXPECT_TRUE(res.TimedOut);
  const pid_t grandchild = std::stoi(res.Stdout);
  EXPECT_TRUE(WaitUntilGone(grandchild, 5s));
}

TEST(Run, BackgroundGrandchildIsKilledWhenRunReturns) {
  // The sleep's output goes elsewhere, so the pipes close when sh exits and Run ends normally; the
  // sleep is still in the group and dies from Release's SIGKILL.
  auto [res, st] = procutil::Run({}, Shell("sleep 20 >/dev/null 2>&1 & echo $!"));
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(res.TimedOut);
  EXPECT_EQ(res.ExitCode, 0);
  EXPECT_TRUE(WaitUntilGone(std::stoi(res.Stdout), 5s));
}

TEST(Run, EscapedGrandchildHoldingStdoutCannotHangTheRun) {
  // setsid leaves the process group, so no group signal reaches it; the run
  // must give up on the pipe about grace + 2 s after the stop.
  Options o = Shell("setsid sh -c 'echo $$; exec sleep 30' & wait");
  o.Timeout = 200ms;
  o.GracePeriod = 200ms;
  const auto t0 = Clock::now();
  auto [res, st] = procutil::Run({}, o);
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(res.TimedOut);
  // Expected: a 200 ms time-out, a 200 ms grace, then a 2 s wait after SIGKILL before the eventfd
  // write ends the pump, about 2.4 s in all.
  EXPECT_LT(took, 8s);
  const pid_t escaped = std::atoi(res.Stdout.c_str());
  // atoi gives 0 when no digits arrived, which this check catches before the kill.
  ASSERT_GT(escaped, 0) << res.Stdout;
  ::kill(escaped, SIGKILL);
}

TEST(Run, OutputLargerThanCapKeepsHeadAndTail) {
  Options o = Shell("seq 1 20000");
  o.MaxOutputBytes = 1000;
  o.KeepTail = true;
  // Atomic because OnChunk runs on the pump's thread, not this one.
  std::atomic<size_t> seen{0};
  o.OnChunk = [&](std::string_view stream, std::string_view chunk) {
    if (stream == "stdout") seen += chunk.size();
  };
  auto [res, st] = procutil::Run({}, o);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(res.Truncated);
  EXPECT_LE(res.Stdout.size(), 1000u);
  EXPECT_TRUE(res.Stdout.starts_with("1\n2\n3\n")) << res.Stdout.substr(0, 20);
  EXPECT_TRUE(res.Stdout.ends_with("19999\n20000\n"));
  EXPECT_NE(res.Stdout.find("\n... [truncated "), std::string::npos);
  // seq 1 20000 writes 9×2 + 90×3 + 900×4 + 9000×5 + 10001×6 = 108894 bytes.
  EXPECT_EQ(seen.load(), 108894u) << "OnChunk sees every byte, before the cap";
}

TEST(Run, Utf16OutputWithBomIsDecoded) {
  // Captured bytes pass through DecodeConsoleOutput, so a byte-order mark written by a real child
  // is handled as in the table cases.
  auto [res, st] = procutil::Run({}, Shell("printf '\\377\\376h\\000i\\000'"));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(res.Stdout, "hi");
}

TEST(Run, ThrowingCallbackIsIgnored) {
  Options o = Shell("echo one; echo two >&2; echo three");
  int calls = 0;
  o.OnChunk = [&](std::string_view, std::string_view) {
    ++calls;
    // ReadOnce swallows the throw and still hands the chunk to the cap, so no output is lost.
    throw std::runtime_error("callback fault");
  };
  auto [res, st] = procutil::Run({}, o);
  ASSERT_TRUE(st.has_value());
  // Each stream yields at least one chunk, hence at least two calls.
  EXPECT_GE(calls, 2);
  EXPECT_EQ(res.Stdout, "one\nthree\n");
  EXPECT_EQ(res.Stderr, "two\n");
}

TEST(Run, CancellationStopsTheRunAndKeepsOutput) {
  std::stop_source src;
  Options o = Shell("echo ready; sleep 20");
  o.GracePeriod = 1s;
  o.OnChunk = [&](std::string_view, std::string_view chunk) {
    // This runs on the pump thread; the stop wakes Run's wait, which then takes the stop path with
    // the 1 s grace.
    if (chunk.find("ready") != std::string_view::npos) src.request_stop();
  };
  const auto t0 = Clock::now();
  auto [res, st] = procutil::Run(src.get_token(), o);
  EXPECT_LT(Clock::now() - t0, 5s);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::kCanceled));
  // Cancellation goes through the same stop path as a time-out, so TimedOut is set and the output
  // read so far is kept.
  EXPECT_TRUE(res.TimedOut);
  EXPECT_EQ(res.Stdout, "ready\n");
}

TEST(Run, ConcurrentRunsDoNotInheritEachOthersPipes) {
  // If a pipe of one run leaked into another run's long-lived child, the
  // short runs would wait for that child before seeing end of file.
  std::atomic<bool> long_done{false};
  std::stop_source end_long;
  std::thread long_run([&] {
    Options o = Shell("sleep 30");
    o.GracePeriod = 1s;
    procutil::Run(end_long.get_token(), o);
    long_done = true;
  });
  std::vector<std::thread> short_runs;
  std::atomic<int> ok{0};
  // Each short run must see end of file as soon as its own sh exits, while the long child still
  // holds its own pipes open.
  for (int i = 0; i < 8; ++i) {
    short_runs.emplace_back([&, i] {
      auto [res, st] = procutil::Run({}, Shell("echo " + std::to_string(i)));
      if (st && res.Stdout == std::to_string(i) + "\n") ++ok;
    });
  }
  for (auto& t : short_runs) t.join();
  EXPECT_EQ(ok.load(), 8);
  // The long child sleeps 30 s, so long_done still being false shows the short runs did not wait
  // for it.
  EXPECT_FALSE(long_done.load()) << "short runs finished only after the long child";
  // Canceling the long run sends SIGTERM, which ends its sleep within the 1 s grace.
  end_long.request_stop();
  long_run.join();
}

}  // namespace
}  // namespace kolu::procutil

namespace kolu::procutil {
namespace {

// A child sees neither this process's secrets nor the descriptors it holds.
TEST(Run, ChildGetsNoSecretsAndNoInheritedDescriptors) {
  struct Var {
    const char* name;
    bool kept;
  };
  // Each entry gives whether ChildEnvironment should pass the variable on; every one gets the same
  // value, so only the name decides.
  const Var vars[] = {{"OPENAI_API_KEY", false},        {"ANTHROPIC_API_KEY", false},    {"GITHUB_TOKEN", false},
                      {"AWS_SECRET_ACCESS_KEY", false}, {"MY_CLIENT_SECRET", false},     {"DB_PASSWORD", false},
                      {"KOLU_PLAIN_SETTING", true},     {"TOKENIZERS_PARALLELISM", true}};
  for (const auto& v : vars) ::setenv(v.name, "value-of-var", 1);
  // F_DUPFD returns the lowest free descriptor at or above 60 without close-on-exec, so only the
  // closefrom action keeps it out of the child.
  const int leaked = ::fcntl(STDERR_FILENO, F_DUPFD, 60);  // no close-on-exec
  ASSERT_GE(leaked, 60);
  auto [res, st] = procutil::Run({}, Shell("env; for f in /proc/$$/fd/*; do echo fd:${f##*/}; done"));
  ::close(leaked);
  for (const auto& v : vars) ::unsetenv(v.name);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  for (const auto& v : vars)
    EXPECT_EQ(res.Stdout.find(std::string(v.name) + "=") != std::string::npos, v.kept) << v.name;
  EXPECT_NE(res.Stdout.find("KOLU_PLAIN_SETTING=value-of-var"), std::string::npos);
  // The trailing newline makes the match exact, so a different descriptor sharing the same leading
  // digits cannot satisfy or spoil it.
  EXPECT_EQ(res.Stdout.find("fd:" + std::to_string(leaked) + "\n"), std::string::npos) << res.Stdout;
  // Seeing fd:2 proves the listing ran, so the absence checked above is not vacuous.
  EXPECT_NE(res.Stdout.find("fd:2\n"), std::string::npos) << res.Stdout;
}

TEST(ChildEnvironment, ExtrasWinAndAreKeptEvenWhenSecretNamed) {
  ::setenv("KOLU_TEST_TOKEN", "inherited", 1);
  ::setenv("KOLU_TEST_PLAIN", "inherited", 1);
  // The environment is built before the unsetenv calls, so the inherited values are already
  // captured in it.
  const auto env = ChildEnvironment({{"KOLU_TEST_PLAIN", "given"}, {"SERVER_API_KEY", "given"}});
  ::unsetenv("KOLU_TEST_TOKEN");
  ::unsetenv("KOLU_TEST_PLAIN");
  auto has = [&](std::string_view e) { return std::find(env.begin(), env.end(), e) != env.end(); };
  EXPECT_TRUE(has("KOLU_TEST_PLAIN=given"));
  EXPECT_FALSE(has("KOLU_TEST_PLAIN=inherited"));
  EXPECT_TRUE(has("SERVER_API_KEY=given"));
  // An inherited secret-named variable is still dropped even when extras are given.
  EXPECT_FALSE(has("KOLU_TEST_TOKEN=inherited"));
}

}  // namespace
}  // namespace kolu::procutil
