#pragma once
// Model-combo routing: up to four models per turn (light map, plan, main,
// review), whether the plan hop runs, the planned hops the chat shows, a
// symbol map of the workspace built locally from source files, and the
// session options of an external agent.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kolu::agentchat::context {

struct ComboRouterConfig {
  bool Disabled = false;
  std::string MainModel;
  std::string LightModel;
  std::string PlanModel;
  std::string ReviewModel;
  std::vector<std::string> FallbackChain;
};

// A combo runs only when it is on and names at least one model.
bool ComboConfigured(const ComboRouterConfig& c);

inline constexpr std::string_view kSlotLight = "light";
inline constexpr std::string_view kSlotPlan = "plan";
inline constexpr std::string_view kSlotMain = "main";
inline constexpr std::string_view kSlotReview = "review";

struct ComboHopStep {
  std::string Slot;
  std::string Model;
  std::string Status;
  std::string Detail;
};

std::string ACPConfigID(std::string_view slot);  // "combo_" + slot
std::map<std::string, std::string> ACPConfigOptions(const ComboRouterConfig& config, std::string_view model,
                                                    std::string_view effort);

struct PlanHopDecision {
  bool run = false;
  std::string reason;
};
PlanHopDecision ShouldRunPlanHop(std::string_view turn_model, std::string_view mode, bool first_turn,
                                 const ComboRouterConfig& config);

// Symbol lines of the source files of a root, cached per root for 30 seconds.
class SymbolMapCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit SymbolMapCache(Clock now = {}) : now_(std::move(now)) {}

  struct File {
    std::string rel;
    std::vector<std::string> syms;
    std::string low_rel;
  };
  std::vector<File> Load(const std::string& root, const std::string& key);

 private:
  struct Entry {
    std::vector<File> files;
    std::chrono::steady_clock::time_point expires_at;
  };
  std::chrono::steady_clock::time_point Now() const { return now_ ? now_() : std::chrono::steady_clock::now(); }

  Clock now_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// Budget of 0 or less: 12000 bytes.
std::string BuildSymbolMapContext(SymbolMapCache& cache, std::string_view root, std::string_view query, int budget);

struct ComboPlan {
  std::string symbol_map;
  std::vector<ComboHopStep> steps;
};

class ComboExecutionEngine {
 public:
  ComboPlan Plan(const ComboRouterConfig& config, std::string_view turn_model, std::string_view root,
                 std::string_view prompt);

 private:
  SymbolMapCache cache_;
};

}  // namespace kolu::agentchat::context
