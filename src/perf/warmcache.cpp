/*
 * Encodes, decodes, loads and saves the warm-boot snapshot document. Encoding builds an ordered
 * JSON object member by member, so the saved text has a fixed layout; empty optional strings and
 * lists are left out, and absent maps and lists are written as null. Decoding walks each object
 * through ForEachMember, which lower-cases member names before the per-type readers match them, so
 * case is ignored and unknown members are skipped; any type mismatch fails the whole decode with a
 * kCorrupt error. Load reads the size-capped file, decodes it and then requires schema 1. Save
 * stamps schema 1 on its own copy and writes the file through atomicfile with mode 0600.
 */
#include "perf/warmcache.h"

#include <fmt/format.h>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/file_read.h"
#include "base/json_write.h"
#include "base/text.h"

namespace kolu::perf {
namespace {

using Json = nlohmann::ordered_json;

Json StringList(const std::vector<std::string>& list) { return Json(list); }

// nullopt becomes JSON null while a present empty vector becomes [], which keeps the two cases
// apart in the file.
template <class T>
Json ListOrNull(const std::optional<std::vector<T>>& list) {
  return list ? Json(*list) : Json(nullptr);
}

Json EncodePreview(const WorkspacePreview& p) {
  Json j = Json::object();
  j["root"] = p.Root;
  // When entries is left out, decoding leaves an empty vector, so the round trip still compares
  // equal.
  if (!p.Entries.empty()) j["entries"] = StringList(p.Entries);
  return j;
}

Json EncodeGit(const GitSummary& g) {
  Json j = Json::object();
  j["branch"] = g.Branch;
  j["dirty"] = g.Dirty;
  if (!g.Summary.empty()) j["summary"] = g.Summary;
  return j;
}

Json EncodeModels(const ModelsSummary& m) {
  Json j = Json::object();
  j["count"] = m.Count;
  if (!m.Selected.empty()) j["selected"] = m.Selected;
  if (!m.Names.empty()) j["names"] = StringList(m.Names);
  return j;
}

// Decoding follows the document's reading rules: member names match without
// regard to case, unknown members are ignored, null leaves the zero value and
// a value of the wrong JSON type fails the whole document.
Error TypeError(std::string_view field, std::string_view want) {
  // The error names the field and the expected type, and its kCorrupt tag lets callers treat every
  // decode mismatch as one kind of failure.
  return Error(fmt::format("perf: warm boot decode: {} is not {}", field, want), std::string(base::kCorrupt));
}

// A null leaves out unchanged, so the field keeps its default.
Status ReadString(const Json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(TypeError(field, "a string"));
  out = v.get<std::string>();
  return {};
}

// Unsigned values are checked first so that one above INT64_MAX is refused instead of wrapping to
// a negative number. A fractional number such as 1.5 is neither unsigned nor integer, so it fails.
Status ReadInt(const Json& v, std::string_view field, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return Fail(TypeError(field, "an int64"));
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  if (!v.is_number_integer()) return Fail(TypeError(field, "an integer"));
  out = v.get<int64_t>();
  return {};
}

Status ReadBool(const Json& v, std::string_view field, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return Fail(TypeError(field, "a boolean"));
  out = v.get<bool>();
  return {};
}

// out is cleared only once the value is known to be an array. A null element becomes an empty
// string in its slot, because ReadString skips null and s starts empty.
Status ReadStrings(const Json& v, std::string_view field, std::vector<std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return Fail(TypeError(field, "a list"));
  out.clear();
  for (const auto& item : v) {
    std::string s;
    if (auto ok = ReadString(item, field, s); !ok) return ok;
    out.push_back(std::move(s));
  }
  return {};
}

// null leaves the optional absent while [] makes it present and empty; this is how Browsers and
// Shells round-trip nullopt versus an empty list.
Status ReadStrings(const Json& v, std::string_view field, std::optional<std::vector<std::string>>& out) {
  if (v.is_null()) return {};
  std::vector<std::string> list;
  if (auto ok = ReadStrings(v, field, list); !ok) return ok;
  out = std::move(list);
  return {};
}

// Calls read(lower-case name, value) for each member of an object.
template <class F>
Status ForEachMember(const Json& v, std::string_view field, F&& read) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(TypeError(field, "an object"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (auto ok = read(base::ToLowerASCII(it.key()), it.value()); !ok) return ok;
  }
  return {};
}

// Each reader matches lower-cased names and returns success for any other name, which is what
// skips unknown members.
Status ReadPreview(const Json& v, WorkspacePreview& p) {
  return ForEachMember(v, "workspace preview", [&](const std::string& name, const Json& m) -> Status {
    if (name == "root") return ReadString(m, "root", p.Root);
    if (name == "entries") return ReadStrings(m, "entries", p.Entries);
    return {};
  });
}

Status ReadGit(const Json& v, GitSummary& g) {
  return ForEachMember(v, "git", [&](const std::string& name, const Json& m) -> Status {
    if (name == "branch") return ReadString(m, "branch", g.Branch);
    if (name == "dirty") return ReadBool(m, "dirty", g.Dirty);
    if (name == "summary") return ReadString(m, "summary", g.Summary);
    return {};
  });
}

Status ReadModels(const Json& v, ModelsSummary& s) {
  return ForEachMember(v, "models", [&](const std::string& name, const Json& m) -> Status {
    if (name == "count") return ReadInt(m, "count", s.Count);
    if (name == "selected") return ReadString(m, "selected", s.Selected);
    if (name == "names") return ReadStrings(m, "names", s.Names);
    return {};
  });
}

// Workspace keys keep their case as written; only the members inside each preview match without
// case. The map is built locally and assigned to out only once every preview has decoded.
Status ReadWorkspaces(const Json& v, std::optional<std::map<std::string, WorkspacePreview>>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(TypeError("workspaces", "an object"));
  std::map<std::string, WorkspacePreview> map;
  for (auto it = v.begin(); it != v.end(); ++it) {
    WorkspacePreview preview;
    if (auto ok = ReadPreview(it.value(), preview); !ok) return ok;
    map[it.key()] = std::move(preview);
  }
  out = std::move(map);
  return {};
}

// Read errors are sorted into three kinds. A missing file keeps kNotFound along with the original
// error, an oversized file becomes kTooLarge naming the path, and anything else is wrapped with
// the perf prefix.
Result<std::string> ReadWarmBootFile(const std::string& path, size_t max_bytes) {
  auto data = base::ReadRegularFile(path, max_bytes);
  if (data) return data;
  const Error& err = data.error();
  if (base::IsNotExist(err)) return Fail(err.WrapAs("perf: " + err.Message(), std::string(base::kNotFound)));
  if (err.Is(base::kTooLarge))
    return Fail(err.WrapAs("perf: warm boot snapshot too large: " + path, std::string(base::kTooLarge)));
  return Fail(err.Wrap("perf"));
}

// A folder name made only of whitespace counts as blank, so "  " is refused instead of being used
// as a relative path.
bool BlankDir(std::string_view data_dir) { return base::TrimSpace(data_dir).empty(); }

}  // namespace

std::string WarmBootPath(std::string_view data_dir) {
  return (std::filesystem::path(data_dir) / "cache" / "boot-v1.json").string();
}

std::string EncodeWarmBootSnapshot(const WarmBootSnapshot& s) {
  Json doc = Json::object();
  doc["schema"] = s.Schema;
  if (s.Workspaces) {
    Json map = Json::object();
    // For example, /home/u/zeta inserted before /home/u/alpha is still written after it.
    for (const auto& [root, preview] : *s.Workspaces) map[root] = EncodePreview(preview);  // byte order
    doc["workspaces"] = std::move(map);
  } else {
    doc["workspaces"] = nullptr;
  }
  doc["git"] = EncodeGit(s.Git);
  doc["browsers"] = ListOrNull(s.Browsers);
  doc["shells"] = ListOrNull(s.Shells);
  doc["plugin_count"] = s.PluginCount;
  doc["models"] = EncodeModels(s.Models);
  return base::EncodeJSON(doc, base::JsonStyle{.indent = 2, .escape_html = true, .trailing_newline = true});
}

Result<WarmBootSnapshot> DecodeWarmBootSnapshot(std::string_view text) {
  // Parsing without exceptions returns a discarded value on bad input, which is turned into a
  // kCorrupt error.
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    return Fail("perf: warm boot decode: not valid JSON", std::string(base::kCorrupt));
  }
  WarmBootSnapshot s;
  // A top level that is not an object fails as "snapshot". The schema value is not checked here;
  // only Load checks it.
  auto read = ForEachMember(doc, "snapshot", [&](const std::string& name, const Json& m) -> Status {
    if (name == "schema") return ReadInt(m, "schema", s.Schema);
    if (name == "workspaces") return ReadWorkspaces(m, s.Workspaces);
    if (name == "git") return ReadGit(m, s.Git);
    if (name == "browsers") return ReadStrings(m, "browsers", s.Browsers);
    if (name == "shells") return ReadStrings(m, "shells", s.Shells);
    if (name == "plugin_count") return ReadInt(m, "plugin_count", s.PluginCount);
    if (name == "models") return ReadModels(m, s.Models);
    return {};
  });
  if (!read) return Fail(std::move(read.error()));
  return s;
}

Result<WarmBootSnapshot> LoadWarmBootSnapshot(std::string_view data_dir) {
  if (BlankDir(data_dir)) return Fail("perf: empty warm-boot data dir", std::string(base::kInvalidArgument));
  auto text = ReadWarmBootFile(WarmBootPath(data_dir), kMaxWarmBootBytes);
  if (!text) return Fail(std::move(text.error()));
  auto snapshot = DecodeWarmBootSnapshot(*text);
  if (!snapshot) return snapshot;
  // A document with no schema member decodes with Schema 0 and is refused here as "warm boot
  // schema 0".
  if (snapshot->Schema != 1) {
    return Fail(fmt::format("perf: warm boot schema {}", snapshot->Schema), std::string(base::kCorrupt));
  }
  return snapshot;
}

Status SaveWarmBootSnapshot(std::string_view data_dir, WarmBootSnapshot snapshot) {
  if (BlankDir(data_dir)) return Fail("perf: empty warm-boot data dir", std::string(base::kInvalidArgument));
  // snapshot is a by-value copy, so stamping the schema here leaves the caller's value unchanged.
  snapshot.Schema = 1;
  return atomicfile::WriteFile(WarmBootPath(data_dir), EncodeWarmBootSnapshot(snapshot), 0600);
}

}  // namespace kolu::perf
