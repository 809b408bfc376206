// The short language-server report that follows a write: errors and warnings
// of the changed file, at most 8 items, asked for with a 2 s limit.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <future>
#include <thread>

#include "agentchat/tools/json_text.h"
#include "agentchat/tools/runner.h"
#include "base/text.h"

namespace kolu::agentchat {
namespace {

constexpr size_t kMaxDiagnosticItems = 8;
constexpr std::chrono::seconds kDiagnosticsLimit{2};

// Tries the exact key first, then a case-insensitive scan, so "Severity" or "SEVERITY" is found
// for "severity"; returns null when no key matches.
const nlohmann::json* ValueCI(const nlohmann::json& obj, std::string_view name) {
  if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
  const std::string lower = base::ToLowerASCII(name);
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::ToLowerASCII(it.key()) == lower) return &*it;
  return nullptr;
}

// Reads an integer from an integer, a float (truncated toward zero) or a string that is entirely a
// number after trimming, so " 12 " gives 12 while "12a" and "" give nothing.
std::optional<long> IntOf(const nlohmann::json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer()) return v->get<long>();
  if (v->is_number_float()) return static_cast<long>(v->get<double>());
  if (v->is_string()) {
    const std::string_view s = base::TrimSpace(v->get_ref<const std::string&>());
    long out = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return out;
  }
  return std::nullopt;
}

// Maps LSP numeric codes 1 to 4, or their names, to one spelling, so " Warn " and 2 both become
// "warning"; non-integral numbers such as 1.5 and unknown values give nothing.
std::optional<std::string> SeverityOf(const nlohmann::json* v) {
  if (v == nullptr) return std::nullopt;
  std::string s;
  if (v->is_string()) {
    s = base::ToLowerASCII(base::TrimSpace(v->get_ref<const std::string&>()));
  } else if (v->is_number()) {
    const double d = v->get<double>();
    if (d != static_cast<int>(d)) return std::nullopt;
    s = std::to_string(static_cast<int>(d));
  } else {
    return std::nullopt;
  }
  if (s == "1" || s == "error") return "error";
  if (s == "2" || s == "warn" || s == "warning") return "warning";
  if (s == "3" || s == "info") return "info";
  if (s == "4" || s == "hint") return "hint";
  return std::nullopt;
}

// Sort key for severities: errors first, then warnings and info, with any other value last.
int Rank(const std::string& sev) {
  if (sev == "error") return 0;
  if (sev == "warning") return 1;
  if (sev == "info") return 2;
  return 3;
}

}  // namespace

// Accepts an array of objects, a single object, or a string holding either as JSON; a string that
// fails to parse contributes nothing, because parsing here does not throw.
std::optional<PostWriteDiagnostics> SummarizeLSPDiagnostics(const nlohmann::json& value) {
  std::vector<nlohmann::json> raw;
  if (value.is_array()) {
    for (const auto& v : value)
      if (v.is_object()) raw.push_back(v);
  } else if (value.is_object()) {
    raw.push_back(value);
  } else if (value.is_string()) {
    auto parsed = nlohmann::json::parse(value.get<std::string>(), nullptr, false);
    if (parsed.is_array()) {
      for (const auto& v : parsed)
        if (v.is_object()) raw.push_back(v);
    } else if (parsed.is_object()) {
      raw.push_back(parsed);
    }
  }
  PostWriteDiagnostics d;
  std::vector<PostWriteDiagnosticItem> items;
  for (const auto& obj : raw) {
    auto sev = SeverityOf(ValueCI(obj, "severity"));
    // Entries without a recognizable severity are dropped and counted nowhere.
    if (!sev) continue;
    PostWriteDiagnosticItem item;
    item.Severity = *sev;
    if (auto* m = ValueCI(obj, "message"); m && m->is_string()) item.Message = m->get<std::string>();
    if (auto* s = ValueCI(obj, "source"); s && s->is_string()) item.Source = s->get<std::string>();
    // Positions are 1-based in the output; an explicit line and column are used only when both are
    // positive, otherwise 0-based fallbacks are converted.
    long line = IntOf(ValueCI(obj, "line")).value_or(0), column = IntOf(ValueCI(obj, "column")).value_or(0);
    if (!(line > 0 && column > 0)) {
      if (line <= 0) {
        if (auto sl = IntOf(ValueCI(obj, "startLine")); sl && *sl >= 0) {
          line = *sl + 1;
        } else if (auto* range = ValueCI(obj, "range"); range && range->is_object()) {
          auto start = range->find("start");
          if (start != range->end() && start->is_object()) {
            auto l = IntOf(start->contains("line") ? &(*start)["line"] : nullptr);
            auto c = IntOf(start->contains("character") ? &(*start)["character"] : nullptr);
            if (l && c && *l >= 0 && *c >= 0) {
              line = *l + 1;
              column = *c + 1;
            }
          }
        }
      }
      if (column <= 0)
        if (auto sc = IntOf(ValueCI(obj, "startChar")); sc && *sc >= 0) column = *sc + 1;
    }
    item.Line = line > 0 ? static_cast<int>(line) : 1;
    item.Column = column > 0 ? static_cast<int>(column) : 1;
    if (item.Severity == "error") ++d.ErrorCount;
    if (item.Severity == "warning") ++d.WarningCount;
    items.push_back(std::move(item));
  }
  // A report holding only info and hint entries yields no summary at all.
  if (d.ErrorCount == 0 && d.WarningCount == 0) return std::nullopt;
  // The stable sort orders by severity, line and column, and keeps the server's order for ties.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    if (Rank(a.Severity) != Rank(b.Severity)) return Rank(a.Severity) < Rank(b.Severity);
    if (a.Line != b.Line) return a.Line < b.Line;
    return a.Column < b.Column;
  });
  // The cut comes after sorting, so errors fill the first of the 8 places.
  if (items.size() > kMaxDiagnosticItems) items.resize(kMaxDiagnosticItems);
  d.Items = std::move(items);
  return d;
}

nlohmann::json PostWriteDiagnosticsJSON(const PostWriteDiagnostics& d) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& i : d.Items) {
    nlohmann::json o = {{"severity", i.Severity}, {"line", i.Line}, {"column", i.Column}, {"message", i.Message}};
    // Source is omitted when empty, while every other field is always present.
    if (!i.Source.empty()) o["source"] = i.Source;
    items.push_back(std::move(o));
  }
  return {{"errorCount", d.ErrorCount}, {"warningCount", d.WarningCount}, {"items", items}};
}

// Adds a diagnostics summary under key only when a language server is attached, answers in time
// and reports at least one error or warning.
void Runner::AttachDiagnostics(nlohmann::json& out, const std::string& abs, const char* key) const {
  // The local copy of the shared pointer is captured by the task, so the bridge outlives a worker
  // that is detached.
  std::shared_ptr<LSPBridge> lsp = LSP;
  if (!lsp || abs.empty()) return;
  // The query runs on its own thread so that a slow server delays the write
  // by at most the limit; a late answer is dropped.
  auto task = std::make_shared<std::packaged_task<Result<nlohmann::json>(std::stop_token)>>(
      [lsp, abs](std::stop_token stop) -> Result<nlohmann::json> {
        // The change notification is sent first, and only when the bridge also implements
        // LSPFileNotifier.
        if (auto* n = dynamic_cast<LSPFileNotifier*>(lsp.get())) n->NotifyFileChanged(stop, abs);
        return lsp->Query(stop, "diagnostics", abs, 0, 0, "");
      });
  // The task is shared with the worker so that it stays valid if the worker is detached and
  // outlives this call.
  auto answer = task->get_future();
  std::jthread worker([task](std::stop_token stop) { (*task)(stop); });
  // A std::jthread would join on destruction and block past the limit, so on timeout a stop is
  // requested and the thread is detached.
  if (answer.wait_for(kDiagnosticsLimit) != std::future_status::ready) {
    worker.request_stop();
    worker.detach();
    return;
  }
  auto value = answer.get();
  // A failed query or a null answer leaves out untouched.
  if (!value || value->is_null()) return;
  if (auto summary = SummarizeLSPDiagnostics(*value)) out[key] = PostWriteDiagnosticsJSON(*summary);
}

}  // namespace kolu::agentchat
