/*
 * Turns a combo configuration into per-slot model choices, the agent session option map, the
 * plan-hop verdict and a four-hop plan, and builds the workspace symbol map that the plan carries.
 * Load walks the tree depth-first in name order and keeps up to twelve declaration-like lines per
 * source file. It stores the list under a caller-chosen key behind a mutex. BuildSymbolMapContext
 * ranks those files against the words of the query and packs whole file blocks into a byte budget.
 * ComboExecutionEngine owns one cache, so repeated plans for the same root within the expiry reuse
 * one walk.
 */
#include "agentchat/context/combo.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>

#include "agentchat/context/text_util.h"
#include "base/file_read.h"
#include "base/text.h"

namespace kolu::agentchat::context {
namespace {

namespace fs = std::filesystem;

using text::Trimmed;

// Both sides are trimmed; the result is empty only when both are blank, which the callers treat as
// no model.
std::string FirstNonEmpty(std::string_view a, std::string_view b) {
  std::string t = Trimmed(a);
  return t.empty() ? Trimmed(b) : t;
}

// Matched by exact folder name at any depth; Load also applies it to the root itself, so a root
// named build yields no files.
bool SkippedFolder(const std::string& name) {
  for (std::string_view s : {".git", "node_modules", "DerivedData", ".build", "dist", "build", "Pods", ".swiftpm",
                             "vendor", ".next", "xcuserdata", ".kolu", ".brisel"})
    if (name == s) return true;
  return false;
}

// The extension is everything from the last dot, lowercased, so util.PY counts and a name with no
// dot never does.
bool SourceExtension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = base::ToLowerASCII(std::string_view(name).substr(dot));
  for (std::string_view e :
       {".go", ".swift", ".ts", ".tsx", ".js", ".jsx", ".py", ".rs", ".java", ".kt", ".c", ".cpp", ".h"})
    if (ext == e) return true;
  return false;
}

// kMaxFiles counts only files that produced symbols; kMaxSymbols and kSymbolBytes cap the lines
// kept per file and the bytes kept per line; kMaxFileBytes is the read limit handed to
// ReadRegularFile.
constexpr size_t kMaxFiles = 600;
constexpr size_t kMaxSymbols = 12;
constexpr size_t kSymbolBytes = 96;
constexpr size_t kMaxFileBytes = 262144;

}  // namespace

std::string ACPConfigID(std::string_view slot) { return "combo_" + std::string(slot); }

// The turn's own model wins over MainModel and fills both model and combo_main; with neither set,
// both keys are absent.
std::map<std::string, std::string> ACPConfigOptions(const ComboRouterConfig& c, std::string_view model,
                                                    std::string_view effort) {
  std::map<std::string, std::string> out;
  const std::string chosen = FirstNonEmpty(model, c.MainModel);
  if (!chosen.empty()) {
    out["model"] = chosen;
    out[ACPConfigID(kSlotMain)] = chosen;
  }
  if (std::string e = Trimmed(effort); !e.empty()) out["effort"] = e;
  // Disabled forces each side slot to off even when its model is empty; otherwise a blank slot
  // gets no key at all.
  const std::pair<std::string_view, const std::string*> slots[] = {
      {kSlotLight, &c.LightModel}, {kSlotPlan, &c.PlanModel}, {kSlotReview, &c.ReviewModel}};
  for (const auto& [slot, value] : slots) {
    if (c.Disabled) {
      out[ACPConfigID(slot)] = "off";
    } else if (std::string v = Trimmed(*value); !v.empty()) {
      out[ACPConfigID(slot)] = v;
    }
  }
  return out;
}

PlanHopDecision ShouldRunPlanHop(std::string_view turn_model, std::string_view mode, bool first_turn,
                                 const ComboRouterConfig& c) {
  // Checks run in this order, so a disabled combo or a missing plan model outranks mode; mode
  // strings are compared exactly, so Plan is not plan and falls through to the first-turn rule.
  if (c.Disabled) return {false, "combo disabled"};
  const std::string plan = Trimmed(c.PlanModel);
  if (plan.empty()) return {false, "no plan model"};
  // Trimmed and case-folded on both sides: a plan model of ' GPT-5 ' matches turn model gpt-5 and
  // the hop is skipped.
  if (base::ToLowerASCII(plan) == base::ToLowerASCII(base::TrimSpace(turn_model)))
    return {false, "plan model matches main"};
  if (mode == "plan") return {true, "explicit plan mode"};
  if (mode == "ask") return {false, "ask mode needs no plan"};
  if (first_turn) return {true, "first agent turn"};
  return {false, "continuation turn"};
}

std::vector<SymbolMapCache::File> SymbolMapCache::Load(const std::string& root, const std::string& key) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    // A live entry is returned as a copy; on a miss the walk runs without the lock, so two callers
    // missing together both walk and the later store wins.
    if (it != entries_.end() && Now() < it->second.expires_at) return it->second.files;
  }
  // Anchored at the start of the already trimmed line, so indented declarations count but a
  // keyword later in the line does not.
  static const RE2 kSymbol(R"(^(func |type |class |struct |enum |protocol |interface |def |export |pub ))");
  std::vector<File> files;
  // Shared by every level of the walk: a listing error ends that folder's loop, and the clear
  // afterwards lets the enclosing folder continue.
  std::error_code ec;
  // Entries in name order, each folder walked where it stands (the walker's lexical order).
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    std::vector<std::pair<std::string, bool>> entries;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      // A symlink to a folder is not descended into, which also keeps a link loop from recursing.
      const bool is_dir = it->is_directory(type_ec) && !it->is_symlink(type_ec);
      entries.emplace_back(it->path().filename().string(), is_dir);
    }
    ec.clear();
    // Sorting the pairs orders by name first, so files and folders interleave alphabetically and
    // the walk order is fixed.
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, is_dir] : entries) {
      // Checked before each entry, including inside deeper recursion, so the walk stops everywhere
      // once 600 files have symbols.
      if (files.size() >= kMaxFiles) return;
      const std::string path = dir + "/" + name;
      if (is_dir) {
        if (!SkippedFolder(name)) walk(path);
        continue;
      }
      if (!SourceExtension(name)) continue;
      // Any failed read, including a file over the byte limit, just drops that file.
      auto data = base::ReadRegularFile(path, kMaxFileBytes, base::LastLink::kRefuse);
      if (!data) continue;
      File f;
      std::string_view text = *data;
      size_t start = 0;
      // The <= bound lets a last line with no newline be read; setting start past the end is what
      // stops the loop.
      while (start <= text.size() && f.syms.size() < kMaxSymbols) {
        size_t nl = text.find('\n', start);
        std::string_view line =
            base::TrimSpace(text.substr(start, nl == std::string_view::npos ? text.npos : nl - start));
        start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        // Only the first 96 bytes of a matching line are kept.
        if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), kSymbol))
          f.syms.emplace_back(line.substr(0, kSymbolBytes));
      }
      if (f.syms.empty()) continue;
      // Root has no trailing slash here, so dropping root plus one byte removes the separator;
      // e.g. root /w and path /w/a/util.PY give a/util.PY.
      f.rel = path.substr(root.size() + 1);
      f.low_rel = base::ToLowerASCII(f.rel);
      files.push_back(std::move(f));
    }
  };
  if (!SkippedFolder(fs::path(root).filename().string())) walk(root);
  std::lock_guard lock(mu_);
  // The copy made here expires 30 seconds later on the injectable clock.
  entries_[key] = {files, Now() + std::chrono::seconds(30)};
  return files;
}

std::string BuildSymbolMapContext(SymbolMapCache& cache, std::string_view root_text, std::string_view query,
                                  int budget_arg) {
  const size_t budget = budget_arg <= 0 ? 12000 : static_cast<size_t>(budget_arg);
  std::string root = Trimmed(root_text);
  std::error_code ec;
  // A blank or missing root yields an empty map without touching the cache.
  if (root.empty() || !fs::is_directory(root, ec)) return {};
  auto abs = fs::absolute(root, ec);
  // The key is the absolute, normalized path, or the raw text if absolute fails; trailing slashes
  // are stripped only afterwards, for building relative paths.
  const std::string key = ec ? root : abs.lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  auto files = cache.Load(root, key);

  std::vector<std::string> terms;
  const std::string lower = base::ToLowerASCII(query);
  // Splits the lowercased query on whitespace into terms.
  for (size_t i = 0; i < lower.size();) {
    while (i < lower.size() && std::isspace(static_cast<unsigned char>(lower[i]))) ++i;
    size_t j = i;
    while (j < lower.size() && !std::isspace(static_cast<unsigned char>(lower[j]))) ++j;
    if (j > i) terms.push_back(lower.substr(i, j - i));
    i = j;
  }
  std::vector<std::pair<int, const SymbolMapCache::File*>> scored;
  for (const auto& f : files) {
    // Every file starts at 1 and gains 10 for each term of three or more bytes found in its
    // lowercased path; a query of 'ab' leaves all at 1, while 'many' lifts b/many.go to 11.
    int score = 1;
    for (const auto& t : terms)
      if (t.size() > 2 && f.low_rel.find(t) != std::string::npos) score += 10;
    scored.emplace_back(score, &f);
  }
  // Higher score first and ties by relative path, so the order does not depend on the cache order.
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second->rel < b.second->rel;
  });
  std::string out;
  for (const auto& [score, f] : scored) {
    std::string piece = "## " + f->rel + "\n";
    for (size_t i = 0; i < f->syms.size(); ++i) piece += (i ? "\n" : "") + f->syms[i];
    piece += "\n";
    // Stops at the first block that does not fit rather than trying smaller ones; with a budget of
    // 10 the first block is already too big and the result is empty.
    if (out.size() + piece.size() > budget) break;
    out += piece;
    if (out.size() >= budget) break;
  }
  // Trimming drops the final newline.
  return Trimmed(out);
}

// FallbackChain plays no part in this check.
bool ComboConfigured(const ComboRouterConfig& c) {
  if (c.Disabled) return false;
  for (const std::string* m : {&c.MainModel, &c.LightModel, &c.PlanModel, &c.ReviewModel})
    if (!base::TrimSpace(*m).empty()) return true;
  return false;
}

ComboPlan ComboExecutionEngine::Plan(const ComboRouterConfig& c, std::string_view turn_model, std::string_view root,
                                     std::string_view prompt) {
  // A disabled combo gives no steps and no symbol map.
  if (c.Disabled) return {};
  // Here MainModel wins over the turn model, the reverse of ACPConfigOptions; each side slot falls
  // back to this main model.
  const std::string main = FirstNonEmpty(c.MainModel, turn_model);
  ComboPlan plan;
  plan.symbol_map = BuildSymbolMapContext(cache_, root, prompt, 12000);
  // The light step is reported done, matching the symbol map already built above; the rest start
  // pending in hop order.
  plan.steps = {{std::string(kSlotLight), FirstNonEmpty(c.LightModel, main), "done", "MapHop"},
                {std::string(kSlotPlan), FirstNonEmpty(c.PlanModel, main), "pending", "PlanHop"},
                {std::string(kSlotMain), main, "pending", "Execute"},
                {std::string(kSlotReview), FirstNonEmpty(c.ReviewModel, main), "pending", "ReviewHop"}};
  return plan;
}

}  // namespace kolu::agentchat::context
