#include "procutil/lineage.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "procutil/process_group.h"
#include "procutil/run.h"

namespace kolu::procutil {
namespace {

using namespace std::chrono_literals;

TEST(ParseProcStat, Table) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<ProcStat> want;
  } cases[] = {
      {"plain", "42 (sh) S 7 42 3 0 -1 4194560", ProcStat{42, 'S', 7, 42, 3, -1}},
      {"terminal_foreground", "4242 (bash) S 1 4242 4242 34816 77 4194560", ProcStat{4242, 'S', 1, 4242, 4242, 77}},
      {"name_holds_paren_space", "9 (a) b) c) S 1 9 9 0 123 0", ProcStat{9, 'S', 1, 9, 9, 123}},
      {"bad_foreground", "9 (x) S 1 9 9 0 12z 0", std::nullopt},
      {"name_with_spaces_and_parens", "9 (a) (b c) R 1 9 9 0", ProcStat{9, 'R', 1, 9, 9}},
      {"name_ends_with_paren_space", "9 (x) ) S 2 3 4", ProcStat{9, 'S', 2, 3, 4}},
      {"missing_fields", "9 (x) S 2 3", std::nullopt},
      {"no_name", "9 S 2 3 4", std::nullopt},
      {"pid_not_a_number", "x9 (x) S 2 3 4", std::nullopt},
      {"negative_parent", "9 (x) S -2 3 4", std::nullopt},
      {"long_state", "9 (x) SS 2 3 4", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseProcStat(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->pid, c.want->pid) << c.name;
    EXPECT_EQ(got->state, c.want->state) << c.name;
    EXPECT_EQ(got->ppid, c.want->ppid) << c.name;
    EXPECT_EQ(got->pgid, c.want->pgid) << c.name;
    EXPECT_EQ(got->sid, c.want->sid) << c.name;
    EXPECT_EQ(got->tpgid, c.want->tpgid) << c.name;
  }
}

TEST(ProcessGroupRegistry, RegistrationsCountAndOutliveTheRegistry) {
  ProcessGroupRegistry::Registration survivor;
  {
    ProcessGroupRegistry reg;
    auto a = reg.Register(500);
    auto b = reg.Register(500);
    EXPECT_FALSE(reg.Register(1).Active());
    EXPECT_FALSE(reg.Register(0).Active());
    a.Reset();
    EXPECT_TRUE(reg.Contains(500)) << "a second registration of the group still holds it";
    ProcessGroupRegistry::Registration moved = std::move(b);
    EXPECT_FALSE(b.Active());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(reg.Contains(500));
    moved = ProcessGroupRegistry::Registration();
    EXPECT_FALSE(reg.Contains(500));
    EXPECT_EQ(reg.size(), 0u);
    survivor = reg.Register(600);
  }
  survivor.Reset();  // the registry is gone; its state is not
}

// Collects the lines a running command prints, for the test to wait on.
struct Lines {
  std::mutex mu;
  std::condition_variable cv;
  std::string text;

  void Add(std::string_view chunk) {
    std::lock_guard lock(mu);
    text.append(chunk);
    cv.notify_all();
  }
  // The first n lines, or fewer when the deadline passes.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= n; });
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; out.size() < n && std::getline(in, line);) out.push_back(line);
    return out;
  }
};

SpawnRequest Program(std::string path, std::vector<std::string> args) {
  SpawnRequest req;
  req.path = std::move(path);
  req.args = std::move(args);
  return req;
}

pid_t ToPid(const std::string& s) { return static_cast<pid_t>(std::stol(s)); }

bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);  // /proc offers no event to wait on
  }
  return true;
}

// One command whose processes take every shape a descendant can have: a
// plain grandchild, one in a session of its own (so only the parent chain
// leads back), and an orphan whose parent has ended (so only its group does).
TEST(TraceLineage, DescendantsOfARegisteredGroupUntilItEnds) {
  ProcessGroupRegistry groups;
  Lines lines;
  Options opts;
  opts.Path = "/bin/sh";
  opts.Args = {"-c",
               "sleep 60 & echo $!; "
               "setsid sleep 60 >/dev/null 2>&1 & echo $!; "
               "(sleep 60 & echo $!); "
               "echo $$; wait"};
  opts.Groups = &groups;
  opts.GracePeriod = 200ms;
  opts.OnChunk = [&](std::string_view stream, std::string_view chunk) {
    if (stream == "stdout") lines.Add(chunk);
  };
  std::stop_source stop;
  Outcome outcome;
  std::jthread run([&] { outcome = procutil::Run(stop.get_token(), opts); });

  auto got = lines.WaitFor(4);
  ASSERT_EQ(got.size(), 4u) << lines.text;
  const pid_t plain = ToPid(got[0]), own_session = ToPid(got[1]), orphan = ToPid(got[2]), shell = ToPid(got[3]);
  EXPECT_TRUE(groups.Contains(shell)) << "the shell leads the registered group";
  ASSERT_TRUE(WaitUntil([&] {
    auto st = ReadProcStat(own_session);
    return st && st->sid == own_session;
  })) << "setsid did not take effect";
  // The shell printed its pid after the subshell had ended and been reaped.
  auto orphan_stat = ReadProcStat(orphan);
  ASSERT_TRUE(orphan_stat);
  EXPECT_NE(ReadProcStat(orphan_stat->ppid).value_or(ProcStat{}).pgid, shell) << "the orphan's parent is outside";

  EXPECT_EQ(TraceLineage(shell, groups), Lineage::kInside);
  EXPECT_EQ(TraceLineage(plain, groups), Lineage::kInside);
  EXPECT_EQ(TraceLineage(own_session, groups), Lineage::kInside);
  EXPECT_EQ(TraceLineage(orphan, groups), Lineage::kInside);
  EXPECT_EQ(TraceLineage(::getpid(), groups), Lineage::kOutside) << "the program that started the group";

  // An unrelated process in a group of its own passes.
  auto other = ProcessGroup::Start(Program("sleep", {"60"}));
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(TraceLineage(other->Pid(), groups), Lineage::kOutside);

  stop.request_stop();
  run.join();
  EXPECT_EQ(groups.size(), 0u) << "the registration ends with the run";
  // The process that left the group survives it and is no longer counted.
  EXPECT_EQ(TraceLineage(own_session, groups), Lineage::kOutside);
  ::kill(own_session, SIGKILL);
}

TEST(TraceLineage, AGoneProcessIsUnknown) {
  ProcessGroupRegistry groups;
  auto child = ProcessGroup::Start(Program("true", {}));
  ASSERT_TRUE(child) << child.error().Message();
  const pid_t pid = child->Pid();
  ASSERT_TRUE(child->WaitExited());
  child->Release();  // reaped: the pid names nothing now
  EXPECT_EQ(TraceLineage(pid, groups), Lineage::kUnknown);
  EXPECT_EQ(TraceLineage(0, groups), Lineage::kUnknown);
  EXPECT_EQ(TraceLineage(-1, groups), Lineage::kUnknown);
}

}  // namespace
}  // namespace kolu::procutil
