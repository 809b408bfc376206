/*
 * Reads the conversation catalogue JSON in the data directory, keeps only each entry's metadata
 * fields, and returns the entries of one workspace sorted for display; a second function checks
 * whether a conversation's transcript file holds any bytes. Decoding is all or nothing: an entry
 * that is not an object, a field of the wrong type or an unparseable timestamp empties the whole
 * result. Null entries and absent or null fields are passed over.
 */
#include "app/boot_catalog.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/file_read.h"
#include "base/json_read.h"

namespace kolu::app {
namespace {

namespace fs = std::filesystem;

// The catalogue holds only metadata; anything larger is not a catalogue.
constexpr size_t kMaxCatalogBytes = 64u << 20;

// A field of the wrong type fails the whole decode, as a typed decoder would.
bool ReadString(const nlohmann::json& obj, const char* key, std::string& out) {
  // An absent or null key counts as success and leaves out untouched, so the defaults of
  // BootConvMeta stand.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool ReadBool(const nlohmann::json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

}  // namespace

std::vector<BootConvMeta> CatalogConversations(std::string_view data_dir, std::string_view ws) {
  if (data_dir.empty() || ws.empty()) return {};
  auto text = base::ReadRegularFile((fs::path(data_dir) / "agent-chat-v1.json").string(), kMaxCatalogBytes);
  if (!text || text->empty()) return {};
  nlohmann::json doc;
  if (!base::ParseJSONBounded(*text, doc) || !doc.is_object()) return {};
  auto list = doc.find("conversations");
  if (list == doc.end() || list->is_null()) return {};
  if (!list->is_array()) return {};
  std::vector<BootConvMeta> out;
  for (const auto& entry : *list) {
    if (entry.is_null()) continue;
    // Null entries are skipped, but any other non-object entry rejects the whole catalogue.
    if (!entry.is_object()) return {};
    BootConvMeta m;
    std::string updated;
    // Every entry is fully decoded before the workspace filter, so a malformed entry of another
    // workspace still empties the result.
    if (!ReadString(entry, "id", m.ID) || !ReadString(entry, "workspaceId", m.WorkspaceID) ||
        !ReadString(entry, "title", m.Title) || !ReadBool(entry, "pinned", m.Pinned) ||
        !ReadString(entry, "updatedAt", updated) || !ReadBool(entry, "inFlight", m.InFlight)) {
      return {};
    }
    if (!updated.empty()) {
      auto t = base::ParseRFC3339(updated);
      if (!t) return {};
      m.UpdatedAt = *t;
    }
    // Exact byte comparison: "WS-1" does not match "ws-1". An empty ID is dropped even in the
    // right workspace.
    if (m.ID.empty() || m.WorkspaceID != ws) continue;
    out.push_back(std::move(m));
  }
  // Pinned entries sort before unpinned ones, and the newest comes first within each group;
  // std::sort is not stable, so entries with equal UpdatedAt have no fixed order.
  std::sort(out.begin(), out.end(), [](const BootConvMeta& a, const BootConvMeta& b) {
    if (a.Pinned != b.Pinned) return a.Pinned;
    return a.UpdatedAt > b.UpdatedAt;
  });
  return out;
}

bool TranscriptHasBody(std::string_view data_dir, std::string_view id) {
  if (data_dir.empty() || id.empty()) return false;
  // The ID names a file: keep it inside the transcripts folder.
  if (id.find('/') != std::string_view::npos || id == "." || id == "..") return false;
  std::error_code ec;
  fs::path p = fs::path(data_dir) / "agent-chat-transcripts" / (std::string(id) + ".jsonl");
  // The error_code overload does not throw: a missing path or one that is not a regular file sets
  // ec, which gives false.
  auto size = fs::file_size(p, ec);
  return !ec && size > 0;
}

}  // namespace kolu::app
