/*
 * Saves and restores the session snapshot, a JSON document of windows, their workspaces, layouts,
 * scrollback and surface states. Saving encodes the caller's snapshot and decodes it again to get
 * an independent copy, applies the window, workspace and tab limits, prunes data of tabs no longer
 * in any layout, and writes atomically with mode 0600. Loading reads with a size cap and checks
 * nesting depth. It cuts over-deep layout trees in the parsed document, checks the version and
 * applies the limits. It then turns running states idle and repairs dangling references. Files
 * that cannot be restored are renamed aside, with the newest kQuarantineKeep copies kept.
 * SnapshotWriter runs saves one at a time under a mutex and remembers the last saved or kept
 * snapshot for the clean-shutdown guard.
 */
#include "workspace/snapshot/snapshot.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "atomicfile/atomicfile.h"
#include "base/file_read.h"
#include "base/json_fields.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/text.h"
#include "model/model_json.h"

namespace kolu::workspace {
namespace {

namespace fs = std::filesystem;
using model::DeepPtr;
using model::SplitNode;
using nlohmann::json;
using nlohmann::ordered_json;

// Compared case-sensitively by DegradeInFlightState: only the exact word "running" becomes "idle",
// so "Running" is left alone.
constexpr std::string_view kRunning = "running";
constexpr std::string_view kIdle = "idle";

// Process-wide: quarantine copies of one process never share a name.
std::atomic<uint64_t> quarantine_seq{0};

// Both errors carry a code besides the message, so callers can test Is(kSnapshotCorrupt) or
// Is(base::kTooLarge) after the message has been wrapped.
Error CorruptError() { return Error("workspace: snapshot corrupt", std::string(kSnapshotCorrupt)); }
Error SizeError() { return Error("workspace: snapshot exceeds size limit", std::string(base::kTooLarge)); }

// ---------------------------------------------------------------- JSON form

ordered_json ToJSON(const SessionSnapshot& s) {
  // ordered_json keeps insertion order, so "version" is written first and "saveReason" last. Empty
  // optional fields are left out, and FromJSON reads a missing key as empty, so the round trip
  // gives back an equal value.
  ordered_json j = ordered_json::object();
  j["version"] = s.Version;
  ordered_json windows = ordered_json::array();
  for (const auto& w : s.Windows) {
    ordered_json o = ordered_json::object();
    o["id"] = w.ID;
    if (!w.SelectedWorkspaceID.empty()) o["selectedWorkspaceId"] = w.SelectedWorkspaceID;
    ordered_json list = ordered_json::array();
    for (const auto& ws : w.Workspaces) {
      ordered_json one;
      // Each workspace, layout tree included, is encoded by the model's to_json; FromJSON decodes
      // it with the matching from_json.
      model::to_json(one, ws);
      list.push_back(std::move(one));
    }
    o["workspaces"] = std::move(list);
    if (!w.Scrollbacks.empty()) o["scrollbacks"] = w.Scrollbacks;
    if (!w.SurfaceStates.empty()) o["surfaceStates"] = w.SurfaceStates;
    windows.push_back(std::move(o));
  }
  j["windows"] = std::move(windows);
  if (!s.SaveReason.empty()) j["saveReason"] = s.SaveReason;
  return j;
}

// A missing or null key leaves out unchanged. Any other value that is not a map of strings makes
// get throw a json exception, which LoadSnapshot reports as a corrupt snapshot.
void ReadStringMap(const json& o, const char* key, std::map<std::string, std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return;
  out = it->template get<std::map<std::string, std::string>>();
}

// Declared ahead so the cutting overload below can pass its edited document on to the plain
// decoder.
SessionSnapshot FromJSON(const json& j);

// A node at the depth limit becomes its first leaf (without children), in
// the document before it is decoded: a tree deeper than the decoder accepts
// is cut like any other deep tree rather than refused. True when it cut.
bool CutTreeJSON(json& node, int depth) {
  if (!node.is_object()) return false;  // the decoder reports it
  // Above the limit, both children are visited one level deeper. The root counts as depth 1, so
  // the node at depth kMaxLayoutDepth is the one replaced. Example: with a limit of 24, a chain of
  // 300 nested splits keeps levels 1 to 23 and turns level 24 into its first leaf, giving a tree
  // of depth 24.
  if (depth < kMaxLayoutDepth) {
    bool cut = false;
    for (const char* key : {"first", "second"}) {
      if (auto it = node.find(key); it != node.end()) cut |= CutTreeJSON(*it, depth + 1);
    }
    return cut;
  }
  // Walks down first children, or the second when there is no first object, until it reaches a
  // node with a non-null pane or with no object child. That node stands in for the whole subtree.
  json* leaf = &node;
  for (;;) {
    if (auto pane = leaf->find("pane"); pane != leaf->end() && !pane->is_null()) break;
    auto first = leaf->find("first");
    if (first != leaf->end() && first->is_object()) {
      leaf = &*first;
      continue;
    }
    auto second = leaf->find("second");
    if (second != leaf->end() && second->is_object()) {
      leaf = &*second;
      continue;
    }
    break;
  }
  // A node that is already a childless leaf is left as it is and does not count as a cut.
  if (leaf == &node && !node.contains("first") && !node.contains("second")) return false;
  // The leaf is moved into a separate value first because leaf points inside node, which is
  // overwritten next. Its own children are erased so that what replaces node is a leaf.
  json kept = std::move(*leaf);
  kept.erase("first");
  kept.erase("second");
  node = std::move(kept);
  return true;
}

// Cuts deep layout trees in j (setting cut when it did), then decodes.
// Throws nlohmann::json::exception on a member of the wrong type.
SessionSnapshot FromJSON(json& j, bool& cut) {
  // Only windows and workspaces of the expected shapes are walked here; anything else is left for
  // the decoder below to judge.
  if (auto windows = j.find("windows"); j.is_object() && windows != j.end() && windows->is_array()) {
    for (auto& o : *windows) {
      auto list = o.is_object() ? o.find("workspaces") : o.end();
      if (!o.is_object() || list == o.end() || !list->is_array()) continue;
      for (auto& one : *list) {
        if (!one.is_object()) continue;
        // Trees start at depth 1 at rootSplit, the same numbering that TreeDepth and
        // CapLayoutDepth use in ApplyLimits.
        if (auto tree = one.find("rootSplit"); tree != one.end()) cut |= CutTreeJSON(*tree, 1);
      }
    }
  }
  return FromJSON(std::as_const(j));
}

// Throws nlohmann::json::exception on a member of the wrong type.
SessionSnapshot FromJSON(const json& j) {
  // A top-level value that is not an object raises a type error, so LoadSnapshot sets it aside as
  // corrupt like any undecodable file.
  if (!j.is_object()) throw json::type_error::create(302, "snapshot is not an object", &j);
  SessionSnapshot s;
  // A missing or null version stays 0. Since 0 differs from kSnapshotVersion, LoadSnapshot refuses
  // it as an unsupported version.
  s.Version = 0;
  if (auto it = j.find("version"); it != j.end() && !it->is_null()) {
    // NumberAs gives a value only for a number that fits in int64_t. A number that does not fit,
    // such as 1e300 or -9.3e18, is raised here as out_of_range. A value that is not a number falls
    // through to get<int64_t>, which throws the type error.
    auto version = base::NumberAs<int64_t>(*it);
    if (!version && it->is_number()) throw json::out_of_range::create(406, "snapshot version out of range", &*it);
    s.Version = version ? *version : it->get<int64_t>();  // not a number: the type error
  }
  if (auto it = j.find("saveReason"); it != j.end() && !it->is_null()) s.SaveReason = it->get<std::string>();
  // Each window must be an object. Every field of a window is optional: a missing or null key
  // leaves the default empty value.
  if (auto it = j.find("windows"); it != j.end() && !it->is_null()) {
    for (const auto& o : *it) {
      if (!o.is_object()) throw json::type_error::create(302, "window is not an object", &o);
      WindowSnapshot w;
      if (auto f = o.find("id"); f != o.end() && !f->is_null()) w.ID = f->get<std::string>();
      if (auto f = o.find("selectedWorkspaceId"); f != o.end() && !f->is_null()) {
        w.SelectedWorkspaceID = f->get<std::string>();
      }
      if (auto f = o.find("workspaces"); f != o.end() && !f->is_null()) {
        for (const auto& one : *f) {
          model::Workspace ws;
          // Any type error inside a workspace or its tree surfaces here as a json exception.
          // Example: a "workspaces" object such as {"a":1} is iterated by value, so 1 reaches
          // from_json.
          model::from_json(one, ws);
          w.Workspaces.push_back(std::move(ws));
        }
      }
      ReadStringMap(o, "scrollbacks", w.Scrollbacks);
      ReadStringMap(o, "surfaceStates", w.SurfaceStates);
      s.Windows.push_back(std::move(w));
    }
  }
  return s;
}

std::string Encode(const SessionSnapshot& s) {
  // Indent 0 gives one line of text. HTML characters such as < and & stay unescaped, and a single
  // trailing newline ends the file. Newlines inside scrollback text are escaped by JSON.
  return base::EncodeJSON(ToJSON(s), base::JsonStyle{0, /*escape_html=*/false, /*trailing_newline=*/true});
}

// ---------------------------------------------------------------- scrollback

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
// Continuation matches UTF-8 bytes of the form 10xxxxxx. CsiFinal matches the range 0x40 to 0x7E,
// whose bytes end a CSI sequence, such as the "m" of ESC[31m.
bool CsiFinal(unsigned char c) { return c >= 0x40 && c <= 0x7E; }

// Moves i back to the first byte of the character it falls in. An i at 0 or at the end is returned
// unchanged.
size_t Utf8Boundary(std::string_view s, size_t i) {
  while (i > 0 && i < s.size() && Continuation(static_cast<unsigned char>(s[i]))) --i;
  return i;
}

// Every run of bytes that is not valid UTF-8 becomes one U+FFFD.
std::string ValidUTF8Runs(std::string_view s) {
  // Valid input is copied as it is, with no decoding.
  if (base::IsValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  bool in_bad = false;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t cp = base::DecodeUTF8(s, i, len);
    // DecodeUTF8 yields U+FFFD for a bad sequence. A literal U+FFFD already in the text (EF BF BD)
    // counts as good and is kept. Example: "ok\xff\xfe\xfdok" gives "ok", one U+FFFD, then "ok",
    // because in_bad holds back a second replacement until a good character ends the run.
    bool bad = cp == 0xFFFD && !(len == 3 && s.substr(i, 3) == "\xEF\xBF\xBD");
    if (bad) {
      if (!in_bad) out += "\xEF\xBF\xBD";
      in_bad = true;
    } else {
      out.append(s.substr(i, len));
      in_bad = false;
    }
    i += len;
  }
  return out;
}

// cut is the first byte to keep. The code finds the last ESC at or before it; if that ESC starts a
// CSI sequence (ESC then '['), the cut moves so that no partial sequence opens the text. s is
// never empty here, because TruncateScrollback calls this only for text over the byte limit.
size_t AdjustForCSI(std::string_view s, size_t cut) {
  size_t limit = std::min(cut, s.size() - 1);
  size_t esc = std::string_view::npos;
  for (size_t i = limit + 1; i-- > 0;) {
    if (s[i] == '\x1b') {
      esc = i;
      break;
    }
  }
  if (esc == std::string_view::npos || esc + 1 >= s.size() || s[esc + 1] != '[') return cut;
  // The ESC lies before the cut. If a final byte appears between the sequence start and the cut,
  // the sequence ended earlier and the cut stays. Otherwise the cut moves just past the final
  // byte. Example: ESC[38;5;196m starting three bytes before the cut moves the cut to just after
  // the "m".
  if (esc < cut) {
    for (size_t i = esc + 2; i < cut; ++i) {
      if (CsiFinal(static_cast<unsigned char>(s[i]))) return cut;  // ended before the cut
    }
    for (size_t i = std::max(cut, esc + 2); i < s.size(); ++i) {
      if (CsiFinal(static_cast<unsigned char>(s[i]))) return i + 1;
    }
    // No final byte follows anywhere, so the original cut is kept.
    return cut;  // never ends
  }
  // The ESC is the byte at the cut point.
  for (size_t i = esc + 2; i < s.size(); ++i) {
    // The ESC is at the cut and its sequence ends later, so the whole sequence opens the kept
    // text.
    if (CsiFinal(static_cast<unsigned char>(s[i]))) return cut;  // keep the whole sequence
  }
  // An unterminated sequence starts at the cut. ESC and '[' are skipped and the cut lands on a
  // character start. If nothing follows them, the whole text is dropped.
  size_t skip = esc + 2;
  if (skip >= s.size()) return s.size();
  return Utf8Boundary(s, skip);
}

// ---------------------------------------------------------------- layout walks

DeepPtr<SplitNode> FirstLeaf(const DeepPtr<SplitNode>& node) {
  // Descends first children, or the second when there is no first, until it reaches a node with a
  // pane or with no children. CapLayoutDepth puts the result in place of a whole subtree.
  if (!node) return nullptr;
  if (node->Pane) return node;
  if (node->First) return FirstLeaf(node->First);
  if (node->Second) return FirstLeaf(node->Second);
  return node;
}

// Gathers the ID of every tab in every pane. ApplyLimits uses the set to decide which scrollbacks
// and surface states still belong to a tab.
void CollectSurfaceIDs(const SplitNode* node, std::set<std::string>& ids) {
  if (!node) return;
  if (node->Pane) {
    for (const auto& s : node->Pane->Surfaces) ids.insert(s.ID);
  }
  CollectSurfaceIDs(node->First.get(), ids);
  CollectSurfaceIDs(node->Second.get(), ids);
}

// Visits panes in tree order: the node itself, then the First subtree, then Second. The const twin
// below serves the read-only walks.
template <class Fn>
void ForEachPane(SplitNode* node, Fn&& fn) {
  if (!node) return;
  if (node->Pane) fn(*node->Pane);
  ForEachPane(node->First.get(), fn);
  ForEachPane(node->Second.get(), fn);
}

template <class Fn>
void ForEachPaneConst(const SplitNode* node, Fn&& fn) {
  if (!node) return;
  if (node->Pane) fn(*node->Pane);
  ForEachPaneConst(node->First.get(), fn);
  ForEachPaneConst(node->Second.get(), fn);
}

// Keeps tabs in tree order until count reaches limit. The pane that crosses the limit is cut to
// the room left, and later panes are removed outright. Example: panes of 100 and 10 tabs with
// limit 96 keep 96 tabs of the first pane and drop the second pane.
DeepPtr<SplitNode> TrimWalk(DeepPtr<SplitNode> node, int limit, int& count) {
  if (!node) return nullptr;
  if (node->Pane) {
    auto& pane = *node->Pane;
    if (count >= limit) {
      node->Pane.reset();
    } else {
      size_t room = static_cast<size_t>(limit - count);
      if (pane.Surfaces.size() > room) pane.Surfaces.resize(room);
      count += static_cast<int>(pane.Surfaces.size());
      if (pane.Surfaces.empty()) {
        node->Pane.reset();
      } else {
        // When the active tab was cut off, the first kept tab becomes active.
        bool active_kept = false;
        for (const auto& s : pane.Surfaces) active_kept |= s.ID == pane.ActiveSurfaceID;
        if (!active_kept) pane.ActiveSurfaceID = pane.Surfaces.front().ID;
      }
    }
  }
  node->First = TrimWalk(std::move(node->First), limit, count);
  node->Second = TrimWalk(std::move(node->Second), limit, count);
  // A node stays if it still has a pane or both children. A node with one child is replaced by
  // that child, and a node with neither disappears, so no empty split is left.
  if (node->Pane) return node;
  if (node->First && node->Second) return node;
  if (node->First) return std::move(node->First);
  if (node->Second) return std::move(node->Second);
  return nullptr;
}

// The password database entry is used first; HOME is used only when that entry is blank. An empty
// result means there is no home, and OutsideHome then treats every path as outside.
std::string HomeFolder() {
  std::string home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  if (base::TrimSpace(home).empty()) {
    const char* env = ::getenv("HOME");
    home = env ? env : "";
  }
  if (base::TrimSpace(home).empty()) return {};
  return fs::path(home).lexically_normal().string();
}

// A relative path is resolved against the current directory, then normalised and stripped of
// trailing slashes, except for the root "/". When it cannot be resolved, the result is nullopt.
std::optional<std::string> Absolute(std::string_view p) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(std::string(p)), ec);
  if (ec) return std::nullopt;
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The home folder itself and anything below "home/" count as inside. Example: for home "/home/u",
// the path "/home/u2" is outside, because the prefix match needs the slash.
bool OutsideHome(const std::string& abs, std::string_view home) {
  if (home.empty()) return true;
  std::string h(home);
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return abs != h && !abs.starts_with(h + "/");
}

// Adds up the workspaces of all windows.
size_t WorkspaceCount(const SessionSnapshot& s) {
  size_t n = 0;
  for (const auto& w : s.Windows) n += w.Workspaces.size();
  return n;
}

// ---------------------------------------------------------------- quarantine

void PruneQuarantine(const fs::path& dir, const std::string& base_name) {
  // Collects copies named "<base_name>.failed-restore-*.json" in dir and sorts them newest first
  // by modification time, with ties broken by the larger path first. Everything after the first
  // kQuarantineKeep is removed. A listing error stops before anything is removed, and a removal
  // that fails is ignored.
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, std::string>> copies;
  std::string prefix = base_name + ".failed-restore-";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".json")) continue;
    std::error_code e2;
    auto t = fs::last_write_time(it->path(), e2);
    if (e2) continue;
    copies.emplace_back(t, it->path().string());
  }
  if (ec) return;
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second > b.second;
  });
  for (size_t i = kQuarantineKeep; i < copies.size(); ++i) {
    std::error_code e3;
    fs::remove(copies[i].second, e3);
  }
}

// The stem drops the last extension unless its dot is the first character, so
// "session-snapshot-v1.json" gives "session-snapshot-v1". The counter follows the nanosecond time,
// so two copies made in one clock tick still get different names.
fs::path QuarantineName(const fs::path& path, std::string& stem) {
  stem = path.filename().string();
  if (auto dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem = stem.substr(0, dot);
  int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  uint64_t seq = ++quarantine_seq;
  return path.parent_path() / fmt::format("{}.failed-restore-{}-{}.json", stem, now, seq);
}

// Renames the file aside, so the snapshot path no longer exists and the next save writes a fresh
// file. The copy's time is set to now because pruning sorts by modification time and a rename
// keeps the file's old time. When the rename fails, nothing is pruned. A path with no folder part
// prunes in ".".
void QuarantineSnapshot(const fs::path& path) {
  std::string stem;
  const fs::path target = QuarantineName(path, stem);
  std::error_code ec;
  fs::rename(path, target, ec);
  if (ec) return;
  fs::last_write_time(target, fs::file_time_type::clock::now(), ec);
  PruneQuarantine(path.parent_path().empty() ? fs::path(".") : path.parent_path(), stem);
}

// A file that loads only after the limits cut it: the next save replaces it,
// so its original content is kept beside it as a quarantine copy.
void QuarantineCopy(const fs::path& path, std::string_view data) {
  std::string stem;
  const fs::path target = QuarantineName(path, stem);
  // The copy is written with the snapshot's own mode, 0600, and the original file stays in place.
  // When that write fails, nothing is pruned.
  if (!atomicfile::WriteFile(target.string(), data, 0600)) return;
  PruneQuarantine(path.parent_path().empty() ? fs::path(".") : path.parent_path(), stem);
}

// Counted before and after trimming so that ApplyLimits can tell whether any tab was lost.
size_t TabCount(const SplitNode* node) {
  if (!node) return 0;
  return (node->Pane ? node->Pane->Surfaces.size() : 0) + TabCount(node->First.get()) + TabCount(node->Second.get());
}

// Counts the nodes on the longest path, so a lone leaf has depth 1 and an empty tree 0.
int TreeDepth(const SplitNode* node) {
  if (!node) return 0;
  return 1 + std::max(TreeDepth(node->First.get()), TreeDepth(node->Second.get()));
}

}  // namespace

// Exact, case-sensitive comparison, so "LastWindowClose" and "UpdateRelaunch" are not clean
// reasons.
bool IsCleanShutdownReason(std::string_view reason) {
  return reason == kReasonUpdateRelaunch || reason == kReasonLastWindowClose ||
         reason == kReasonApplicationWillTerminate;
}

// Bad UTF-8 is replaced first, so the byte limit applies to the text that will actually be stored.
std::string TruncateScrollback(std::string_view text) {
  if (text.empty()) return {};
  std::string s = ValidUTF8Runs(text);
  if (s.size() > kScrollbackMaxBytes) {
    // Keeps the last kScrollbackMaxBytes. The cut moves forward past continuation bytes onto a
    // character start, then AdjustForCSI moves it out of a split escape sequence. Both steps only
    // move the cut forward, so the result may fall below the limit but never exceeds it.
    size_t cut = s.size() - kScrollbackMaxBytes;
    while (cut < s.size() && Continuation(static_cast<unsigned char>(s[cut]))) ++cut;
    cut = AdjustForCSI(s, cut);
    s = cut >= s.size() ? std::string() : s.substr(cut);
  }
  // Scanning back, the text after the kScrollbackMaxLines-th "\n" from the end is kept, so at most
  // 3999 line feeds remain. Example: 5000 rows joined by "\n" keep "row1001" through "row5000".
  size_t feeds = 0;
  for (size_t i = s.size(); i-- > 0;) {
    if (s[i] == '\n' && ++feeds == kScrollbackMaxLines) return s.substr(i + 1);
  }
  return s;
}

// Each node at depth limit is replaced by its first leaf; the node passed in is at depth.
// Shallower splits are rebuilt from their capped children and collapse as in TrimWalk. Example: a
// 30-deep chain capped at 24 keeps 23 split levels, with the deepest first leaf at level 24.
DeepPtr<SplitNode> CapLayoutDepth(DeepPtr<SplitNode> node, int depth, int limit) {
  if (!node) return nullptr;
  if (depth >= limit) return FirstLeaf(node);
  // A node with a pane ends the descent; any children it has are kept as they are.
  if (node->Pane) return node;
  node->First = CapLayoutDepth(std::move(node->First), depth + 1, limit);
  node->Second = CapLayoutDepth(std::move(node->Second), depth + 1, limit);
  if (node->First && node->Second) return node;
  if (node->First) return std::move(node->First);
  if (node->Second) return std::move(node->Second);
  return nullptr;
}

// A negative limit counts as 0, which removes every tab and so returns nullptr.
DeepPtr<SplitNode> TrimSurfaces(DeepPtr<SplitNode> root, int tab_limit) {
  int count = 0;
  return TrimWalk(std::move(root), std::max(0, tab_limit), count);
}

// Extra windows and workspaces are dropped from the end. depth_limit 0 skips depth capping, as
// saving does, and prune false leaves scrollbacks and states alone. The result reports dropped
// windows, workspaces and tabs and cut trees; pruned or shortened scrollback is not counted.
bool ApplyLimits(SessionSnapshot& s, int tab_limit, int depth_limit, bool prune) {
  bool cut = false;
  if (s.Windows.size() > kMaxWindows) {
    s.Windows.resize(kMaxWindows);
    cut = true;
  }
  for (auto& w : s.Windows) {
    if (w.Workspaces.size() > kMaxWorkspacesPerWindow) {
      w.Workspaces.resize(kMaxWorkspacesPerWindow);
      cut = true;
    }
    for (auto& ws : w.Workspaces) {
      if (depth_limit > 0) {
        // Depth is measured before the cap, so every tree that was too deep reports a cut.
        cut |= TreeDepth(ws.RootSplit.get()) > depth_limit;
        ws.RootSplit = CapLayoutDepth(std::move(ws.RootSplit), 1, depth_limit);
      }
      const size_t tabs = TabCount(ws.RootSplit.get());
      ws.RootSplit = TrimSurfaces(std::move(ws.RootSplit), tab_limit);
      cut |= TabCount(ws.RootSplit.get()) != tabs;
    }
    if (!prune) continue;
    // Only tab IDs still present after trimming keep their scrollback and state, and each kept
    // scrollback is shortened as well.
    std::set<std::string> ids;
    for (const auto& ws : w.Workspaces) CollectSurfaceIDs(ws.RootSplit.get(), ids);
    for (auto it = w.Scrollbacks.begin(); it != w.Scrollbacks.end();) {
      if (!ids.count(it->first)) {
        it = w.Scrollbacks.erase(it);
      } else {
        it->second = TruncateScrollback(it->second);
        ++it;
      }
    }
    std::erase_if(w.SurfaceStates, [&](const auto& kv) { return !ids.count(kv.first); });
  }
  return cut;
}

// A null snapshot is ignored.
void DegradeInFlightState(SessionSnapshot* s) {
  if (!s) return;
  for (auto& w : s->Windows) {
    for (auto& [id, state] : w.SurfaceStates) {
      if (state == kRunning) state = kIdle;
    }
    for (auto& ws : w.Workspaces) {
      for (auto& a : ws.ActiveSessions) {
        if (a.Status == kRunning) a.Status = kIdle;
      }
      ForEachPane(ws.RootSplit.get(), [](model::Pane& p) {
        for (auto& surf : p.Surfaces) {
          if (surf.ShellState == kRunning) surf.ShellState = kIdle;
        }
      });
    }
  }
}

// A focused pane that no longer exists moves to the first pane in tree order, or to empty when the
// layout has none. A zoomed pane that no longer exists is cleared. A missing selected workspace
// becomes the first workspace. References that are already empty stay empty.
void HealWindow(WindowSnapshot& w) {
  for (auto& ws : w.Workspaces) {
    std::set<std::string> panes;
    std::string first_pane;
    ForEachPaneConst(ws.RootSplit.get(), [&](const model::Pane& p) {
      // Only the first pane visited can set first_pane, even when its ID is empty.
      if (first_pane.empty() && panes.empty()) first_pane = p.ID;
      panes.insert(p.ID);
    });
    if (!ws.FocusedPaneID.empty() && !panes.count(ws.FocusedPaneID)) ws.FocusedPaneID = first_pane;
    if (!ws.ZoomedPaneID.empty() && !panes.count(ws.ZoomedPaneID)) ws.ZoomedPaneID.clear();
  }
  if (!w.SelectedWorkspaceID.empty()) {
    bool found = false;
    for (const auto& ws : w.Workspaces) found |= ws.ID == w.SelectedWorkspaceID;
    if (!found) w.SelectedWorkspaceID = w.Workspaces.empty() ? std::string() : w.Workspaces.front().ID;
  }
}

// A workspace with a blank root is skipped, tabs included. A root outside home counts the
// workspace once. Otherwise, each pane holding a tab whose working directory lies outside adds
// one.
size_t NonHomeProjectPathCount(const SessionSnapshot& s, std::string_view home) {
  size_t count = 0;
  for (const auto& w : s.Windows) {
    for (const auto& ws : w.Workspaces) {
      std::string_view root = base::TrimSpace(ws.RootPath);
      if (root.empty()) continue;
      // When the root cannot be made absolute, its normalised text is compared as given.
      std::string abs = Absolute(root).value_or(fs::path(std::string(root)).lexically_normal().string());
      if (OutsideHome(abs, home)) {
        ++count;
        continue;
      }
      ForEachPaneConst(ws.RootSplit.get(), [&](const model::Pane& p) {
        for (const auto& surf : p.Surfaces) {
          std::string_view dir = base::TrimSpace(surf.WorkingDir);
          if (dir.empty()) continue;
          auto d = Absolute(dir);
          if (d && OutsideHome(*d, home)) {
            ++count;
            return;
          }
        }
      });
    }
  }
  return count;
}

// Rules, in order. A next that is itself a clean shutdown with outside projects always replaces. A
// previous clean shutdown with outside projects is protected from a next without any. Otherwise
// next is refused only when it has both fewer outside projects and fewer workspaces. Example: prev
// autosave with /srv/a and /home/u/b, next with /home/u/b: counts go from 1 to 0 and workspaces
// from 2 to 1, so it is protected.
bool ShouldProtectCleanShutdownIn(const SessionSnapshot& prev, const SessionSnapshot& next, std::string_view home) {
  size_t prev_count = NonHomeProjectPathCount(prev, home);
  size_t next_count = NonHomeProjectPathCount(next, home);
  if (IsCleanShutdownReason(next.SaveReason) && next_count > 0) return false;
  if (IsCleanShutdownReason(prev.SaveReason) && prev_count > 0) {
    if (next_count == 0) return true;
    if (WorkspaceCount(next) == 0 && WorkspaceCount(prev) > 0) return true;
  }
  if (next_count >= prev_count) return false;
  return WorkspaceCount(next) < WorkspaceCount(prev);
}

// Uses the current user's home folder.
bool ShouldProtectCleanShutdown(const SessionSnapshot& prev, const SessionSnapshot& next) {
  return ShouldProtectCleanShutdownIn(prev, next, HomeFolder());
}

// Encoding then decoding gives an independent copy, and it passes through CutTreeJSON, so deep
// trees are already cut to kMaxLayoutDepth when written. Depth 0 skips a second cap; tabs, windows
// and workspaces are limited and scrollback pruned. The size check applies to the final encoded
// bytes.
Status SaveSnapshot(std::string_view path, const SessionSnapshot* snapshot) {
  if (!snapshot) return Fail("workspace: nil snapshot", std::string(base::kInvalidArgument));
  SessionSnapshot copy;
  try {
    json doc = json::parse(Encode(*snapshot));
    bool cut = false;
    // The cut flag is unused here: what was cut is simply what gets written.
    copy = FromJSON(doc, cut);
  } catch (const std::exception& e) {
    return Fail(fmt::format("workspace: copy snapshot: {}", e.what()));
  }
  ApplyLimits(copy, kMaxTabsPerWorkspace, 0, true);
  std::string data = Encode(copy);
  // An oversized result fails before writing, so the existing file stays as it was.
  if (data.size() > kMaxSnapshotBytes) return std::unexpected(SizeError());
  return atomicfile::WriteFile(path, data, 0600);
}

Result<SessionSnapshot> LoadSnapshot(std::string_view path_text) {
  fs::path path{std::string(path_text)};
  auto read = base::ReadRegularFile(path.string(), kMaxSnapshotBytes);
  if (!read) {
    // A file that is too large is set aside. Any other read error, a missing file included,
    // returns without touching the disk.
    if (read.error().Is(base::kTooLarge)) {
      QuarantineSnapshot(path);
      return std::unexpected(SizeError());
    }
    return std::unexpected(read.error().Wrap("workspace: read snapshot"));
  }
  const std::string& data = *read;
  // A document that is just "null", with or without surrounding blanks, is corrupt rather than an
  // empty snapshot.
  if (base::TrimSpace(data) == "null") {
    QuarantineSnapshot(path);
    return std::unexpected(CorruptError().WrapAs("workspace: snapshot corrupt: null snapshot"));
  }
  SessionSnapshot snap;
  bool cut = false;
  // Nesting depth is checked on the raw text, before any parsing.
  if (base::JSONNestingDepth(data, base::kMaxJSONDepth) > base::kMaxJSONDepth) {
    QuarantineSnapshot(path);
    return std::unexpected(CorruptError().WrapAs(
        fmt::format("workspace: snapshot corrupt: nesting deeper than {} levels", base::kMaxJSONDepth)));
  }
  try {
    json doc = json::parse(data);
    snap = FromJSON(doc, cut);
  } catch (const std::exception& e) {
    QuarantineSnapshot(path);
    return std::unexpected(CorruptError().WrapAs(fmt::format("workspace: snapshot corrupt: {}", e.what())));
  }
  // The version is checked only once the document has decoded, so a file that is both undecodable
  // and of another version is reported as corrupt.
  if (snap.Version != kSnapshotVersion) {
    QuarantineSnapshot(path);
    return Fail("workspace: unsupported snapshot version", "unsupported_version");
  }
  // Tree cuts from CutTreeJSON and drops from ApplyLimits both count. Either means the returned
  // snapshot differs from the file, so the untouched text is kept as a copy and the file stays in
  // place.
  cut |= ApplyLimits(snap, kMaxTabsPerWorkspace, kMaxLayoutDepth, true);
  if (cut) QuarantineCopy(path, data);
  // Degrading and healing come after the limits, so references to panes removed by trimming are
  // repaired as well.
  DegradeInFlightState(&snap);
  for (auto& w : snap.Windows) HealWindow(w);
  return snap;
}

SnapshotWriter::SnapshotWriter(std::string path) : path_(std::move(path)) {}

bool SnapshotWriter::LastWritten() const {
  std::lock_guard lock(mu_);
  return last_written_;
}

Status SnapshotWriter::SaveWithReason(const SessionSnapshot& snapshot, std::string_view reason) {
  return Save(snapshot, reason, false);
}

Status SnapshotWriter::SaveLast(const SessionSnapshot& snapshot, std::string_view reason) {
  return Save(snapshot, reason, true);
}

// The whole save runs under the mutex, so concurrent saves take turns and previous_ always matches
// the last decision.
Status SnapshotWriter::Save(const SessionSnapshot& snapshot, std::string_view reason, bool last) {
  std::lock_guard lock(mu_);
  SessionSnapshot next;
  next.Version = snapshot.Version;
  next.Windows = snapshot.Windows;
  next.SaveReason = base::TrimSpace(reason).empty() ? std::string(kReasonAutosave) : std::string(reason);
  if (!have_previous_) {
    // The first save of the process looks at the file (and sets aside one
    // that cannot be read).
    auto on_disk = LoadSnapshot(path_);
    // A missing or unreadable file leaves previous_ empty, so the guard does not apply to this
    // save. An unreadable file has already been set aside by LoadSnapshot.
    if (on_disk) previous_ = std::move(*on_disk);
    have_previous_ = true;
  }
  // A SaveLast call skips the guard only once this writer has written.
  if (previous_ && !(last && wrote_) && ShouldProtectCleanShutdown(*previous_, next)) {
    // Keep the richer file this time; if the poorer state is still there at
    // the next save, it is what the user has and it is written then.
    previous_ = std::move(next);
    last_written_ = false;
    return {};
  }
  auto st = SaveSnapshot(path_, &next);
  // A failed write leaves previous_ unchanged, so the next save is compared with the last snapshot
  // written or kept.
  last_written_ = st.has_value();
  wrote_ |= last_written_;
  if (st) previous_ = std::move(next);
  return st;
}

}  // namespace kolu::workspace
