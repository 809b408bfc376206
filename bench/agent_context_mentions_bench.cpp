// Cost of the "@" mentions of one prompt in a workspace of 50,000 files (250
// folders of 200): a deep file, a folder of 200 entries, the "@workspace"
// summary, and the bounded walk that fills the composer's suggestions.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agentchat/context/mentions.h"
#include "app/agent/turn_context.h"
#include "app/shell/quick_files.h"
#include "base/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Builds the tree on the first call only: 250 folders of 200 files, each file holding one short
// line. Each benchmark calls this before its loop, so building the tree is never timed.
const std::string& Workspace() {
  // Static, so the tree lives until the process exits and every benchmark shares it.
  static kolu::testutil::TempDir dir("kolu-mention-bench");
  static const std::string root = [] {
    const std::string r = dir.Join("mono");
    for (int f = 0; f < 250; ++f) {
      const std::string folder = r + "/src/pkg" + std::to_string(f);
      fs::create_directories(folder);
      for (int i = 0; i < 200; ++i)
        std::ofstream(folder + "/file" + std::to_string(i) + ".txt") << "package " << f << " file " << i << "\n";
    }
    // Names vendor/, a folder that is never created here.
    std::ofstream(r + "/.koluignore") << "vendor/\n";
    return r;
  }();
  return root;
}

void BM_FileAndFolderMentions(benchmark::State& state) {
  const std::string& root = Workspace();
  // Three mentions: the last file written (pkg249/file199), a folder of 200 entries, and a path
  // that does not exist. The lookup that misses is therefore timed along with the two that
  // resolve.
  const std::string prompt = "fix @src/pkg249/file199.txt using @folder:src/pkg17 and @src/pkg3/missing.txt";
  for (auto _ : state) {
    auto found = kolu::agentchat::context::ResolveMentions(root, prompt);
    benchmark::DoNotOptimize(found.data());
  }
}
BENCHMARK(BM_FileAndFolderMentions)->Unit(benchmark::kMicrosecond);

void BM_WorkspaceMention(benchmark::State& state) {
  kolu::app::MentionSources sources;
  sources.Root = Workspace();
  for (auto _ : state) {
    // The callback receives each dynamic mention's kind and resolves it against sources rooted at
    // the shared workspace.
    auto text = kolu::agentchat::context::ResolveDynamicMentions("what is in @workspace?", [&](std::string_view kind) {
      return kolu::app::ResolveDynamicMention({}, kind, sources);
    });
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_WorkspaceMention)->Unit(benchmark::kMicrosecond);

void BM_MentionSuggestions(benchmark::State& state) {
  const std::string& root = Workspace();
  for (auto _ : state) {
    // Walks the same 50,000-file tree on every iteration.
    auto files = kolu::app::BuildQuickFiles({}, root);
    benchmark::DoNotOptimize(files.data());
  }
}
BENCHMARK(BM_MentionSuggestions)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
