/*
 * Checks the extension decoders against tables of raw inputs, the receipt lookup under
 * .brisel/runs against folders whose times are set by hand, and, when the npm peers are installed,
 * a live SDK agent started with "--brisel". The table tests pin down the fallbacks between members
 * and what damaged input decodes to. The live tests follow capabilities, progress, turn summaries,
 * checkpoints, rewind, health and steering from the agent through ACPClient and ACPProvider. A
 * last test starts the agent without the extensions to show that their methods then fail as ACP
 * errors.
 */
#include "agentchat/acp/acp_extensions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentchat/acp/acp_json.h"
#include "agentchat/acp/acp_provider.h"
#include "agentchat/acp/test_peers.h"
#include "base/testing/temp_dir.h"

namespace kolu::agentchat::acp {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testpeers::Within;

// Wraps a "_meta" object as a serialized "initialize" result, so each case states only the
// extension members; the decoder is given text, as it would get from the wire.
std::string Initialize(const Json& meta) { return Json{{"agentCapabilities", {{"_meta", meta}}}}.dump(); }

TEST(BriselCapabilities, DecodeTheCapabilityBlock) {
  struct Case {
    std::string raw;
    bool warm_pool;
    int64_t max_sessions;
    bool acp2;
  };
  // A warm pool given as an object carries its maxSessions, a bare true means a pool with no
  // count, and a string or a non-integer count is rejected; a progress method of only spaces does
  // not make the agent ACP2, while a padded one is trimmed and does; empty or unparsable input
  // gives the default struct.
  const std::vector<Case> cases = {
      {Initialize({{"briselWarmPool", {{"maxSessions", 4}}}}), true, 4, false},
      {Initialize({{"briselWarmPool", true}}), true, 0, false},
      {Initialize({{"briselWarmPool", "yes"}}), false, 0, false},
      {Initialize({{"briselWarmPool", {{"maxSessions", "four"}}}}), false, 0, false},
      {Initialize({{"briselTurnSummary", true}}), false, 0, true},
      {Initialize({{"briselProgressNotification", "  "}}), false, 0, false},
      {Initialize({{"briselProgressNotification", " _brisel/progress "}}), false, 0, true},
      {Initialize(Json::object()), false, 0, false},
      {"", false, 0, false},
      {"not json", false, 0, false},
      // A member of the wrong type fails the whole block.
      {Initialize({{"briselSteer", "true"}, {"briselRewind", true}}), false, 0, false},
  };
  // Each expectation prints the raw input, so a failing case shows which block caused it.
  for (const auto& c : cases) {
    auto caps = DecodeBriselACPCapabilities(c.raw);
    EXPECT_EQ(caps.SupportsWarmPool, c.warm_pool) << c.raw;
    EXPECT_EQ(caps.WarmPoolMaxSessions, c.max_sessions) << c.raw;
    EXPECT_EQ(caps.IsBriselACP2(), c.acp2) << c.raw;
  }

  // Mixes standard ACP members (loadSession and promptCapabilities.image) with "_meta" ones, to
  // show that both sources land in one struct.
  const std::string full = Json{{"agentCapabilities",
                                 {{"loadSession", true},
                                  {"promptCapabilities", {{"image", true}}},
                                  {"_meta",
                                   {{"healthMethod", " _brisel/health "},
                                    {"sessionIsolation", "process"},
                                    {"maxConcurrentPrompts", 3},
                                    {"forbidGitCommit", true}}}}}}
                               .dump();
  auto caps = DecodeBriselACPCapabilities(full);
  EXPECT_TRUE(caps.SupportsLoadSession);
  EXPECT_TRUE(caps.SupportsImagePrompt);
  EXPECT_EQ(caps.HealthMethod, "_brisel/health");
  EXPECT_EQ(caps.MaxConcurrentPrompts, 3);
  // The expected text shows the JSON form in a fixed order, holding only the members that are set:
  // false, zero and empty ones are left out.
  EXPECT_EQ(nlohmann::ordered_json(caps).dump(),
            R"({"loadSession":true,"imagePrompt":true,"maxConcurrentPrompts":3,"forbidGitCommit":true,)"
            R"("healthMethod":"_brisel/health","sessionIsolation":"process"})");
}

TEST(BriselTurnSummary, DecodesWithItsFallbacks) {
  struct Case {
    std::string raw;
    std::optional<BriselTurnSummary> want;
  };
  // Verdict falls back to "ready"; a missing count is taken from the length of filesChanged, but
  // an explicit count wins even at 0; testsPassed wins over lastTest.passed and runId over id;
  // strings are trimmed and a ttfbMs of 0 stays present. Empty input, a non-object or a verdict of
  // the wrong type give nullopt.
  const std::vector<Case> cases = {
      {"{}", BriselTurnSummary{"ready", std::nullopt, 0, 0, std::nullopt, ""}},
      {R"({"filesChanged":["a","b"]})", BriselTurnSummary{"ready", std::nullopt, 0, 2, std::nullopt, ""}},
      {R"({"filesChangedCount":0,"filesChanged":["a"]})",
       BriselTurnSummary{"ready", std::nullopt, 0, 0, std::nullopt, ""}},
      {R"({"lastTest":{"passed":false}})", BriselTurnSummary{"ready", std::nullopt, 0, 0, false, ""}},
      {R"({"testsPassed":true,"lastTest":{"passed":false}})", BriselTurnSummary{"ready", std::nullopt, 0, 0, true, ""}},
      {R"({"verdict":" needs_review ","ttfbMs":0,"stalledCount":2,"id":"  r7 "})",
       BriselTurnSummary{"needs_review", 0, 2, 0, std::nullopt, "r7"}},
      {R"({"runId":"r1","id":"r2"})", BriselTurnSummary{"ready", std::nullopt, 0, 0, std::nullopt, "r1"}},
      {"", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"verdict":3})", std::nullopt},
  };
  // Comparing whole optionals checks both "decoded or not" and every field in one expectation.
  for (const auto& c : cases) EXPECT_EQ(DecodeBriselTurnSummary(c.raw), c.want) << c.raw;

  // The JSON form drops an absent ttfbMs or testsPassed and an empty run id, but keeps a
  // stalledCount of 0.
  EXPECT_EQ(nlohmann::ordered_json(BriselTurnSummary{"ready", 12, 0, 2, std::nullopt, ""}).dump(),
            R"({"verdict":"ready","ttfbMs":12,"stalledCount":0,"filesChangedCount":2})");
}

TEST(BriselProgress, ReadsTheSnapshot) {
  // The snapshot's own token counts are used when non-zero (outputTokens 3 beats usage's 9), while
  // a zero one gives way to the "usage" object.
  auto p = ParseBriselProgress(R"({"sessionId":"s1","seq":4,"event":{"type":"tool"},
      "snapshot":{"phase":"edit","liveness":"active","stalled":true,"inputTokens":0,"outputTokens":3,
      "usage":{"inputTokens":12,"outputTokens":9,"cacheReadTokens":-4},
      "activeTools":[{"title":"Read"},{"name":"Bash"},"grep",3,"",{"title":""}]}})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->SessionID, "s1");
  EXPECT_EQ(p->Seq, 4);
  EXPECT_EQ(p->EventType, "tool");
  EXPECT_EQ(p->Phase, "edit");
  EXPECT_TRUE(p->Stalled);
  EXPECT_EQ(p->InputTokens, 12);  // its own 0 gives way to the usage object
  EXPECT_EQ(p->OutputTokens, 3);
  // A negative count in usage comes out as 0.
  EXPECT_EQ(p->CacheReadTokens, 0);
  // Objects give their title or name and bare strings stand as they are; the number and the empty
  // entries are dropped.
  EXPECT_EQ(p->ActiveTools, (std::vector<std::string>{"Read", "Bash", "grep"}));
  // Empty or truncated params give no progress at all.
  EXPECT_FALSE(ParseBriselProgress(""));
  EXPECT_FALSE(ParseBriselProgress("{"));
}

class Receipts : public ::testing::Test {
 protected:
  // Writes a receipt for run id and sets both times of its folder to a fixed base minus age_s, so
  // a larger age means an older folder. The receipt's path is returned so a test can damage it.
  std::string Run(const std::string& id, const std::string& verdict, int age_s) {
    const std::string path = dir_.Write(".brisel/runs/" + id + "/receipt.json", Json{{"verdict", verdict}}.dump());
    // Older runs have older folders.
    const auto folder = std::filesystem::path(path).parent_path();
    const timespec times[2] = {{static_cast<time_t>(1'800'000'000 - age_s), 0},
                               {static_cast<time_t>(1'800'000'000 - age_s), 0}};
    // If the times could not be set, the age order the tests rely on would not hold, so the call
    // is checked.
    EXPECT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
    return path;
  }
  std::optional<std::string> LatestVerdict() {
    // The root is padded with spaces to show that it is trimmed before use.
    auto r = ReadLatestBriselReceipt("  " + dir_.Path() + " ");
    if (!r) return std::nullopt;
    return r->Verdict;
  }
  testutil::TempDir dir_;
};

TEST_F(Receipts, LatestJsonNamesTheRunUnlessItLeadsOutOfTheRunsFolder) {
  EXPECT_EQ(LatestVerdict(), std::nullopt) << "no runs folder";
  Run("r1", "newest-by-time", 10);
  Run("r2", "named", 100);
  // A receipt one level above runs, the one an escaping run name would reach.
  dir_.Write(".brisel/receipt.json", Json{{"verdict", "outside"}}.dump());
  struct Case {
    std::string latest;
    std::string want;
  };
  // A padded runId is trimmed and "id" is accepted; "..", a name with a separator, one with a
  // backslash, an unknown run and unparsable JSON all fall back to the newest folder by time, r1.
  const std::vector<Case> cases = {
      {R"({"runId":" r2 "})", "named"},
      {R"({"id":"r2"})", "named"},
      {R"({"runId":".."})", "newest-by-time"},
      {R"({"runId":"../runs/r2"})", "newest-by-time"},
      {R"({"runId":"r2\\x"})", "newest-by-time"},
      {R"({"runId":"missing"})", "newest-by-time"},
      {"not json", "newest-by-time"},
  };
  for (const auto& c : cases) {
    // Only latest.json changes between cases; the two runs stay as written.
    dir_.Write(".brisel/runs/latest.json", c.latest);
    EXPECT_EQ(LatestVerdict(), c.want) << c.latest;
  }
}

TEST_F(Receipts, OnlyTheEightNewestRunFoldersAreTried) {
  // Twelve runs: the newest eight have no usable receipt, the four older ones do.
  for (int i = 0; i < 12; ++i) {
    const std::string path = Run("run-" + std::to_string(i), "old-" + std::to_string(i), 100 + i);
    if (i < 8) {
      // A receipt truncated to zero bytes does not decode, so these eight newest folders hold no
      // usable receipt.
      ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    }
  }
  // The four older receipts are good but lie beyond the kReceiptFoldersTried newest folders, so
  // nothing is found.
  EXPECT_EQ(LatestVerdict(), std::nullopt);
  // A hidden folder is never tried, however new.
  Run(".tmp", "hidden", 0);
  EXPECT_EQ(LatestVerdict(), std::nullopt);
  // As the newest visible folder, run-new is tried first and its good receipt is returned.
  Run("run-new", "fresh", 1);
  EXPECT_EQ(LatestVerdict(), "fresh");
}

TEST_F(Receipts, AReceiptOfExactlyOneMebibyteIsReadAndOneByteMoreIsNot) {
  const std::string head = R"({"verdict":"big","pad":")";
  const std::string tail = "\"}";
  // head, padding and tail add up to exactly kReceiptMaxBytes.
  std::string doc = head + std::string(kReceiptMaxBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(doc.size(), kReceiptMaxBytes);
  const std::string path = dir_.Write("receipt.json", doc);
  ASSERT_TRUE(ReadBriselReceiptFile(path));
  EXPECT_EQ(ReadBriselReceiptFile(path)->Verdict, "big");
  // One trailing space keeps the JSON valid, so the refusal comes from the size alone.
  dir_.Write("receipt.json", doc + " ");
  EXPECT_FALSE(ReadBriselReceiptFile(path));
  // A blank path and a folder both give no receipt.
  EXPECT_FALSE(ReadBriselReceiptFile("  "));
  EXPECT_FALSE(ReadBriselReceiptFile(dir_.Path()));
}

// The maker's extensions against the SDK agent that serves them.
class BriselAgent : public ::testing::Test {
 protected:
  // Skips when the npm peers are missing; otherwise starts the SDK agent in the temp folder, runs
  // the handshake and opens one session that every test here uses.
  void SetUp() override {
    if (!testpeers::Installed()) GTEST_SKIP() << "npm peers not installed";
    auto target = testpeers::SDKAgent({"--brisel"});
    auto proc = ACPProcess::StartACP(Within(), target.Path, target.Args, dir_.Path());
    ASSERT_TRUE(proc) << proc.error().Message();
    proc_ = std::move(*proc);
    ASSERT_TRUE(proc_->EnsureInitialized(Within()));
    auto session = proc_->Client()->NewSession(Within(), dir_.Path());
    ASSERT_TRUE(session) << session.error().Message();
    session_ = *session;
  }
  testutil::TempDir dir_;
  std::shared_ptr<ACPProcess> proc_;
  std::string session_;
};

TEST_F(BriselAgent, CapabilitiesProgressAndTurnSummaryReachTheProvider) {
  const auto caps = proc_->Client()->LastAgentInfo().Capabilities;
  EXPECT_EQ(caps.ProgressNotificationMethod, "_brisel/progress");
  EXPECT_TRUE(caps.SupportsSteer);
  EXPECT_TRUE(caps.SupportsWarmPool);
  EXPECT_EQ(caps.WarmPoolMaxSessions, 4);
  EXPECT_TRUE(caps.SupportsImagePrompt);
  EXPECT_TRUE(caps.IsBriselACP2());
  // No prompt has run yet, so the client holds no summary.
  EXPECT_FALSE(proc_->Client()->LastTurnSummary());

  ACPProvider provider;
  provider.Process = proc_;
  provider.SessionID = session_;
  // The turn still succeeds with the unparsable "{" entry alongside; the "run-7" expected below
  // comes from the task id 7.
  provider.PromptMeta = {{"task", R"({"id":7})"}, {"broken", "{"}};  // the agent names its run after the task
  std::vector<BriselProgress> progress;
  std::vector<BriselTurnSummary> summaries;
  std::vector<providers::TokenUsage> usage;
  provider.OnBriselProgress = [&](const BriselProgress& p) { progress.push_back(p); };
  provider.OnTurnSummary = [&](const BriselTurnSummary& s) { summaries.push_back(s); };
  providers::ChatRequest req;
  req.Messages.push_back({"user", "hi", false, {}, {}, ""});
  // The delta callback records only usage; progress and summaries arrive through the provider's
  // hooks.
  auto st = provider.Stream({}, req, [&](providers::StreamDelta d) {
    if (d.Usage) usage.push_back(*d.Usage);
  });
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].Phase, "working");
  EXPECT_EQ(progress[0].ActiveTools, (std::vector<std::string>{"Read", "grep"}));
  ASSERT_EQ(usage.size(), 1u);
  // 12 input and 5 output tokens, with a total of 17.
  EXPECT_EQ(usage[0], (providers::TokenUsage{12, 5, 0, 0, 17}));
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0], (BriselTurnSummary{"ready", 42, 0, 2, std::nullopt, "run-7"}));
  // The client keeps the latest summary, and it matches what the hook received.
  EXPECT_EQ(proc_->Client()->LastTurnSummary(), summaries[0]);
}

TEST_F(BriselAgent, CheckpointsRewindHealthAndTheirLocalChecks) {
  ACPClient* client = proc_->Client();
  auto list = client->ListCheckpoints(Within(), session_);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);  // the entry without an id is left out
  EXPECT_EQ((*list)[0], (BriselCheckpointSummary{"c1", 1, "edit notes", {"notes.txt"}, "2026-12-16T04:00:00Z"}));
  // An entry without a label takes its id as the label; with no files and no time, those stay
  // empty.
  EXPECT_EQ((*list)[1], (BriselCheckpointSummary{"c2", 2, "c2", {}, ""}));

  // A reply with only "restored" reports the requested id and dry-run flag.
  auto rewound = client->Rewind(Within(), session_, "c1", true);
  ASSERT_TRUE(rewound) << rewound.error().Message();
  EXPECT_EQ(rewound->CheckpointID, "c1");
  EXPECT_TRUE(rewound->DryRun);
  EXPECT_EQ(rewound->RestoredFiles, std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(rewound->DeletedFiles, std::vector<std::string>{"new.txt"});
  EXPECT_EQ(rewound->TruncatedMessages, 3);
  // The agent's own answer wins over what was asked.
  auto other = client->Rewind(Within(), session_, "c2", true);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->DryRun);

  auto health = client->Health(Within());
  ASSERT_TRUE(health) << health.error().Message();
  EXPECT_EQ(Json::parse(*health)["status"], "ok");

  // Refused before anything is sent.
  auto error_of = [](const auto& result) { return result ? std::string() : result.error().Message(); };
  // Blank and whitespace-only ids are refused locally with these messages, before any request goes
  // out.
  EXPECT_EQ(error_of(client->ListCheckpoints(Within(), " ")), "agentchat: empty sessionId");
  EXPECT_EQ(error_of(client->Rewind(Within(), "", "c1", false)), "agentchat: sessionId and checkpointId required");
  EXPECT_EQ(error_of(client->Rewind(Within(), session_, " \t", false)),
            "agentchat: sessionId and checkpointId required");
}

TEST_F(BriselAgent, SteeringReachesTheRunningTurn) {
  ACPClient* client = proc_->Client();
  // The promise is set once, when the agent streams "waiting"; call_once keeps a second "waiting"
  // chunk from setting it again, which would throw.
  std::promise<void> waiting;
  std::once_flag once;
  std::string text;
  auto turn = std::async(std::launch::async, [&] {
    return client->Prompt(Within(), session_, {ACPBlock{"text", "steer-me", "", "", "", ""}},
                          [&](const std::string& method, const std::string& params) {
                            // Notifications of other methods and unparsable updates are ignored.
                            auto u = ParseSessionUpdate(params);
                            if (method != "session/update" || !u) return;
                            text += u->Text;
                            if (u->Text == "waiting") std::call_once(once, [&] { waiting.set_value(); });
                          });
  });
  // The 20 s bound makes an agent that never reaches "waiting" fail the test instead of hanging
  // it.
  ASSERT_EQ(waiting.get_future().wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(client->Steer(Within(), session_, "use the other file"));
  auto stop = turn.get();
  ASSERT_TRUE(stop) << stop.error().Message();
  // The steered text is added to the same turn, which still ends normally.
  EXPECT_EQ(*stop, "end_turn");
  EXPECT_EQ(text, "waiting steered: use the other file");
}

TEST(ACPExtensions, AnAgentWithoutTheMethodsAnswersWithAnError) {
  REQUIRE_PEERS();
  auto target = testpeers::SDKAgent();
  auto proc = ACPProcess::StartACP(Within(), target.Path, target.Args, testpeers::kPeers.string());
  ASSERT_TRUE(proc);
  ASSERT_TRUE((*proc)->EnsureInitialized(Within()));
  // Without "--brisel" the agent announces none of the extensions.
  EXPECT_FALSE((*proc)->Client()->LastAgentInfo().Capabilities.IsBriselACP2());
  auto st = (*proc)->Client()->Steer(Within(), "session-1", "hello");
  ASSERT_FALSE(st);
  // The refusal comes back from the agent as an ACP error, not from a local check.
  EXPECT_TRUE(st.error().Is(kACPError)) << st.error().Message();
}

}  // namespace
}  // namespace kolu::agentchat::acp
