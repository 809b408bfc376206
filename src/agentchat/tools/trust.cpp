/*
 * Keeps the set of workspace roots the user trusts, loaded once from trusted-workspaces.json in
 * the data folder and rewritten after each Trust or Revoke. Every public method first turns the
 * given root into a key with Key, so different spellings of one folder share a single entry. Allow
 * is the gate: a trusted key passes, while an untrusted one causes Prompt to be called at most
 * once and OnUntrusted at most once, until Revoke clears that memory. The three sets are guarded
 * by mu_, and Trust and Revoke call Save with mu_ held.
 */
#include "agentchat/tools/trust.h"

#include <nlohmann/json.hpp>

#include "agentchat/store/containment.h"
#include "atomicfile/atomicfile.h"
#include "base/file_read.h"
#include "base/json_write.h"

namespace kolu::agentchat {
namespace {
// The record read at construction is capped at 1 << 20 bytes (1 MiB).
constexpr size_t kTrustFileMaxBytes = 1 << 20;
}

WorkspaceTrust::WorkspaceTrust(std::string data_dir) : path_(std::move(data_dir) + "/trusted-workspaces.json") {
  auto data = base::ReadRegularFile(path_, kTrustFileMaxBytes);
  // A failed read, malformed JSON, a non-object document or a missing or non-array "roots" all
  // leave the set empty; non-string entries are skipped.
  if (!data) return;
  auto doc = nlohmann::json::parse(*data, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  auto it = doc.find("roots");
  if (it == doc.end() || !it->is_array()) return;
  for (const auto& r : *it)
    if (r.is_string()) roots_.insert(r.get<std::string>());
}

// The key is the absolute path with links resolved, or the plain absolute path when resolving
// fails; it is empty only when no absolute path can be formed, which callers treat as invalid.
std::string WorkspaceTrust::Key(std::string_view root) const {
  auto abs = AbsolutePath(root);
  if (!abs) return {};
  auto resolved = ResolveLinks(*abs);
  return resolved ? *resolved : *abs;
}

bool WorkspaceTrust::IsTrusted(std::string_view root) {
  const std::string key = Key(root);
  if (key.empty()) return false;
  std::lock_guard lock(mu_);
  return roots_.contains(key);
}

Status WorkspaceTrust::Save() {
  nlohmann::ordered_json doc;
  doc["roots"] = nlohmann::json::array();
  for (const auto& r : roots_) doc["roots"].push_back(r);
  return atomicfile::WriteFile(path_, base::EncodeJSON(doc, {.indent = 2, .trailing_newline = true}), 0600);
}

Status WorkspaceTrust::Trust(std::string_view root) {
  const std::string key = Key(root);
  if (key.empty()) return Fail("agentchat: workspace root required", base::kInvalidArgument);
  std::lock_guard lock(mu_);
  roots_.insert(key);
  return Save();
}

// An empty key erases nothing, but the record is still rewritten. Clearing asked_ and told_ lets
// Allow prompt and notify again for this root.
Status WorkspaceTrust::Revoke(std::string_view root) {
  const std::string key = Key(root);
  std::lock_guard lock(mu_);
  roots_.erase(key);
  asked_.erase(key);
  told_.erase(key);
  return Save();
}

bool WorkspaceTrust::Allow(std::string_view root) {
  const std::string key = Key(root);
  if (key.empty()) return false;
  bool ask = false;
  {
    std::lock_guard lock(mu_);
    if (roots_.contains(key)) return true;
    // asked_ is marked even when Prompt is unset, so a Prompt assigned later is not called for
    // roots already seen.
    ask = !asked_.contains(key) && Prompt;
    asked_.insert(key);
  }
  // Prompt runs outside the lock so it may block while waiting for the user. A yes is stored
  // through Trust, whose save status is dropped, so the root stays trusted in memory even when the
  // write fails.
  if (ask && Prompt(key)) {
    (void)Trust(key);
    return true;
  }
  bool tell = false;
  {
    std::lock_guard lock(mu_);
    tell = told_.insert(key).second;
  }
  if (tell && OnUntrusted) OnUntrusted(key);
  return false;
}

}  // namespace kolu::agentchat
