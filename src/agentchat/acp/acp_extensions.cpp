/*
 * Decodes the brisel extensions of the Agent Client Protocol: capabilities announced in the
 * initialize result, per-turn summaries, progress notifications, and run receipts read from a
 * project's .brisel/runs folder. Member, MemberOr and Object read JSON members strictly, treating
 * absent or null members as defaults and throwing on a member of the wrong type; each decoder
 * catches that throw and gives up on the whole document. Receipts reuse the turn-summary decoder,
 * so a receipt file and a prompt reply's summary yield the same structure.
 */
#include "agentchat/acp/acp_extensions.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "agentchat/acp/line_rpc.h"
#include "base/file_read.h"
#include "base/text.h"

namespace kolu::agentchat::acp {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// The member at key: absent or null gives nullopt, a member of another type
// throws (failing that one document).
template <class T>
std::optional<T> Member(const Json& obj, const char* key) {
  // For integral T a floating value such as 3.5 throws rather than being truncated, and a
  // non-object container yields nullopt.
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) throw std::invalid_argument(key);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) throw std::invalid_argument(key);
  } else if constexpr (std::is_integral_v<T>) {
    if (!it->is_number_integer()) throw std::invalid_argument(key);
  }
  return it->get<T>();
}

template <class T>
T MemberOr(const Json& obj, const char* key) {
  return Member<T>(obj, key).value_or(T{});
}

const Json& Object(const Json& obj, const char* key) {
  // A missing or null member yields a shared static empty object, so callers can chain lookups
  // without checking; the returned reference stays valid after the call.
  static const Json kEmpty = Json::object();
  if (!obj.is_object()) return kEmpty;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return kEmpty;
  if (!it->is_object()) throw std::invalid_argument(key);
  return *it;
}

std::string Trimmed(const Json& obj, const char* key) {
  return std::string(base::TrimSpace(MemberOr<std::string>(obj, key)));
}

}  // namespace

bool BriselACPCapabilities::IsBriselACP2() const {
  // Any one of the four extension signals is enough to treat the agent as speaking this extension
  // version.
  return !ProgressNotificationMethod.empty() || SupportsSteer || SupportsRewind || SupportsTurnSummary;
}

BriselACPCapabilities DecodeBriselACPCapabilities(std::string_view initialize_result) {
  auto doc = ParseJSONBounded(initialize_result);
  // A result that does not decode yields all-default capabilities, the same as one that announces
  // none.
  if (!doc || !doc->is_object()) return {};
  BriselACPCapabilities caps;
  try {
    const Json& agent = Object(*doc, "agentCapabilities");
    const Json& meta = Object(agent, "_meta");
    caps.ProgressNotificationMethod = Trimmed(meta, "briselProgressNotification");
    caps.SupportsTurnSummary = MemberOr<bool>(meta, "briselTurnSummary");
    caps.SupportsLivenessWatchdog = MemberOr<bool>(meta, "briselLivenessWatchdog");
    caps.SupportsSteer = MemberOr<bool>(meta, "briselSteer");
    caps.SupportsRewind = MemberOr<bool>(meta, "briselRewind");
    caps.SupportsLoadSession = MemberOr<bool>(agent, "loadSession");
    // A missing promptCapabilities reads as an empty object, so image support defaults to false.
    caps.SupportsImagePrompt = MemberOr<bool>(Object(agent, "promptCapabilities"), "image");
    caps.MaxConcurrentPrompts = MemberOr<int64_t>(meta, "maxConcurrentPrompts");
    caps.ForbidGitCommit = MemberOr<bool>(meta, "forbidGitCommit");
    caps.WriteScopeEnforcement = MemberOr<bool>(meta, "writeScopeEnforcement");
    caps.SessionStatusMethod = Trimmed(meta, "sessionStatusMethod");
    caps.HealthMethod = Trimmed(meta, "healthMethod");
    caps.SessionIsolation = Trimmed(meta, "sessionIsolation");
    // A bool, or an object with its session limit; anything else announces nothing.
    if (auto it = meta.find("briselWarmPool"); it != meta.end()) {
      if (it->is_boolean()) {
        caps.SupportsWarmPool = it->get<bool>();
      } else if (it->is_object()) {
        // A bad maxSessions is caught here, so only warm-pool support is lost: the throw comes
        // before SupportsWarmPool is set, leaving it false and the limit zero while the rest of
        // the capabilities survive.
        try {
          caps.WarmPoolMaxSessions = MemberOr<int64_t>(*it, "maxSessions");
          caps.SupportsWarmPool = true;
        } catch (const std::exception&) {
          caps.WarmPoolMaxSessions = 0;
        }
      }
    }
  } catch (const std::exception&) {
    // Any other wrongly typed member discards every capability decoded so far.
    return {};
  }
  return caps;
}

std::optional<BriselTurnSummary> DecodeBriselTurnSummary(std::string_view raw) {
  auto doc = ParseJSONBounded(raw);
  if (!doc || !doc->is_object()) return std::nullopt;
  BriselTurnSummary s;
  try {
    const Json& d = *doc;
    s.Verdict = Trimmed(d, "verdict");
    // A blank or missing verdict reads as "ready".
    if (s.Verdict.empty()) s.Verdict = "ready";
    s.TTFBMs = Member<int64_t>(d, "ttfbMs");
    s.StalledCount = MemberOr<int64_t>(d, "stalledCount");
    // An explicit count wins; otherwise the count is the length of a filesChanged array, so
    // ["a","b"] gives 2, and a filesChanged that is present but not an array rejects the summary.
    if (auto count = Member<int64_t>(d, "filesChangedCount")) {
      s.FilesChangedCount = *count;
    } else if (auto it = d.find("filesChanged"); it != d.end() && !it->is_null()) {
      if (!it->is_array()) return std::nullopt;
      s.FilesChangedCount = static_cast<int64_t>(it->size());
    }
    s.TestsPassed = Member<bool>(d, "testsPassed");
    // A top-level testsPassed wins; otherwise lastTest.passed is used, and if neither is present
    // the result stays unknown.
    if (!s.TestsPassed) s.TestsPassed = Member<bool>(Object(d, "lastTest"), "passed");
    s.RunID = Trimmed(d, "runId");
    if (s.RunID.empty()) s.RunID = Trimmed(d, "id");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return s;
}

std::optional<BriselProgress> ParseBriselProgress(std::string_view params) {
  auto doc = ParseJSONBounded(params);
  if (!doc || !doc->is_object()) return std::nullopt;
  BriselProgress p;
  try {
    const Json& d = *doc;
    p.SessionID = MemberOr<std::string>(d, "sessionId");
    p.Seq = MemberOr<int64_t>(d, "seq");
    p.EventType = MemberOr<std::string>(Object(d, "event"), "type");
    const Json& snap = Object(d, "snapshot");
    p.Phase = MemberOr<std::string>(snap, "phase");
    p.Stage = MemberOr<std::string>(snap, "stage");
    p.Liveness = MemberOr<std::string>(snap, "liveness");
    p.Stalled = MemberOr<bool>(snap, "stalled");
    p.Turn = MemberOr<int64_t>(snap, "turn");
    p.ElapsedMs = MemberOr<int64_t>(snap, "elapsedMs");
    p.Model = MemberOr<std::string>(snap, "model");
    p.WaitingPermission = MemberOr<bool>(snap, "waitingPermission");
    const Json& usage = Object(snap, "usage");
    // A non-zero snapshot count wins; otherwise the usage object's count is used, clamped at zero,
    // so snapshot 0 with usage -5 gives 0 and snapshot 7 gives 7.
    auto tokens = [&](const char* key) {
      int64_t own = MemberOr<int64_t>(snap, key);
      if (own != 0) return own;
      return std::max<int64_t>(MemberOr<int64_t>(usage, key), 0);
    };
    p.InputTokens = tokens("inputTokens");
    p.OutputTokens = tokens("outputTokens");
    p.CacheReadTokens = tokens("cacheReadTokens");
    if (auto it = snap.find("activeTools"); it != snap.end() && it->is_array()) {
      for (const auto& tool : *it) {
        std::string name;
        // A tool is named by its title, else its name, or by the element itself when it is a
        // string; elements of other types and ones with no usable name are skipped, and wrong
        // types here never throw.
        if (tool.is_object()) {
          if (auto t = tool.find("title"); t != tool.end() && t->is_string()) name = t->get<std::string>();
          if (name.empty()) {
            if (auto n = tool.find("name"); n != tool.end() && n->is_string()) name = n->get<std::string>();
          }
        } else if (tool.is_string()) {
          name = tool.get<std::string>();
        }
        if (!name.empty()) p.ActiveTools.push_back(std::move(name));
      }
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return p;
}

std::optional<BriselTurnSummary> ReadBriselReceiptFile(const std::string& path) {
  if (base::TrimSpace(path).empty()) return std::nullopt;
  // The file is read through ReadRegularFile with kReceiptMaxBytes as the limit; any read failure
  // gives nullopt.
  auto text = base::ReadRegularFile(path, kReceiptMaxBytes);
  if (!text) return std::nullopt;
  return DecodeBriselTurnSummary(*text);
}

std::optional<BriselTurnSummary> ReadLatestBriselReceipt(const std::string& root) {
  const std::string_view trimmed = base::TrimSpace(root);
  if (trimmed.empty()) return std::nullopt;
  const fs::path runs = fs::path(std::string(trimmed)) / ".brisel" / "runs";
  std::error_code ec;
  if (!fs::is_directory(runs, ec)) return std::nullopt;

  // latest.json is tried first; if it is missing, does not decode, names an unusable id, or points
  // at a folder without a valid receipt, the folder scan below runs instead.
  if (auto latest = base::ReadRegularFile((runs / "latest.json").string(), kReceiptMaxBytes)) {
    if (auto doc = ParseJSONBounded(*latest); doc && doc->is_object()) {
      std::string id;
      try {
        id = Trimmed(*doc, "runId");
        if (id.empty()) id = Trimmed(*doc, "id");
      } catch (const std::exception&) {
        id.clear();
      }
      // The id names a folder inside the runs folder, never a way out of it.
      const bool plain =
          !id.empty() && id != ".." && id.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
      if (plain) {
        if (auto receipt = ReadBriselReceiptFile((runs / id / "receipt.json").string())) return receipt;
      }
    }
  }

  struct DirMod {
    std::string name;
    int64_t mod = 0;
  };
  std::vector<DirMod> dirs;
  for (fs::directory_iterator it(runs, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Hidden folders are skipped, and lstat means a symbolic link to a folder is not counted as
    // one.
    if (name.empty() || name[0] == '.') continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Modification times are kept in nanoseconds so folders made within the same second still
    // sort; 5 s and 10 ns give 5000000010.
    dirs.push_back({name, static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec});
  }
  std::sort(dirs.begin(), dirs.end(), [](const DirMod& a, const DirMod& b) { return a.mod > b.mod; });
  // Only the newest kReceiptFoldersTried folders are tried, newest first, and the first readable
  // receipt wins.
  if (dirs.size() > kReceiptFoldersTried) dirs.resize(kReceiptFoldersTried);
  for (const auto& d : dirs) {
    if (auto receipt = ReadBriselReceiptFile((runs / d.name / "receipt.json").string())) return receipt;
  }
  return std::nullopt;
}

}  // namespace kolu::agentchat::acp
