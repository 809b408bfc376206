/*
 * Finds stored sessions of other agent tools under a home folder and reduces one session file to
 * plain text. LineReader yields capped lines from a regular file. ReadSessionMeta scans the first
 * lines of a file with SessionTitle, HumanText and SessionTime to get a title and a time.
 * DiscoverExternalSessions walks each source folder depth-first and shares one visit budget and
 * one session cap across all sources. LoadExternalTranscript runs every line through HumanText and
 * joins the pieces with newlines. Symbolic links are skipped at every level.
 */
#include "agentchat/acp/external_sessions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "agentchat/acp/line_rpc.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace kolu::agentchat::acp {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Counts each source folder and each directory entry examined, summed over all sources, so a huge
// tree ends the whole scan rather than one source.
constexpr int kMaxVisits = 2000;
constexpr size_t kMaxSessions = 2000;
constexpr int kTitleLines = 40;
// 1 MiB per line, enforced by LineReader::Next.
constexpr size_t kMaxLine = 1u << 20;
// Checked after a piece is appended, so the text can exceed this by up to one piece.
constexpr size_t kMaxTranscript = 256u * 1024;
// A cut by bytes, not characters.
constexpr size_t kTitleBytes = 80;
// Values nested deeper than this give an empty string in HumanText.
constexpr int kMaxDepth = 6;

// The explicit length 3 puts the NUL into the searched set; a plain C string literal would end
// before it.
bool BadPathText(std::string_view s) {
  return base::TrimSpace(s).empty() || s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

// Reads lines of at most kMaxLine bytes from a regular file.
class LineReader {
 public:
  // O_NONBLOCK keeps open from waiting on a FIFO with no writer; fstat then refuses anything that
  // is not a regular file, and the mtime is taken from the same descriptor.
  static Result<LineReader> Open(const std::string& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.Valid()) return FailErrno("agentchat: open " + base::Quote(path), errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return Fail("agentchat: " + base::Quote(path) + " is not a regular file");
    }
    LineReader r;
    r.mtime_ = base::Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    r.fd_ = std::move(fd);
    return r;
  }
  base::Time Mtime() const { return mtime_; }
  // nullopt at the end; an error for an overlong line or a read failure.
  Result<std::optional<std::string>> Next() {
    for (;;) {
      // A complete line is measured only after extraction, so an oversized line that already ends
      // in a newline still fails.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.size() > kMaxLine) return Fail("agentchat: line too long", base::kTooLarge);
        return std::optional<std::string>(std::move(line));
      }
      // No newline yet and already past the cap: fail now rather than read more, which bounds the
      // buffer to about kMaxLine plus one chunk.
      if (buf_.size() > kMaxLine) return Fail("agentchat: line too long", base::kTooLarge);
      if (eof_) {
        if (buf_.empty()) return std::optional<std::string>();
        // A final line without a trailing newline is still returned; its size was checked just
        // above.
        return std::optional<std::string>(std::exchange(buf_, {}));
      }
      char chunk[65536];
      ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return FailErrno("agentchat: read", errno);
      // End of file only sets the flag; appending zero bytes is harmless and the next pass returns
      // what remains.
      if (n == 0) eof_ = true;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  base::UniqueFd fd_;
  std::string buf_;
  bool eof_ = false;
  base::Time mtime_ = base::kZeroTime;
};

// Only the first character is checked, so a string such as "{broken" counts as JSON and "quoted"
// text does not.
bool LooksJSON(std::string_view s) { return !s.empty() && (s.front() == '{' || s.front() == '['); }

// Strings are trimmed and dropped when they look like JSON. Arrays join their non-empty pieces
// with spaces. Objects return a direct title-like string first, then the first non-empty result
// among the message-like keys. Numbers, booleans and null give nothing. Example:
// {"message":{"content":[{"text":"Add tests"}]}} goes message, content, array element, text and
// yields "Add tests".
std::string HumanText(const Json& v, int depth) {
  if (depth > kMaxDepth) return {};
  if (v.is_string()) {
    std::string s(base::TrimSpace(v.get<std::string>()));
    return LooksJSON(s) ? std::string() : s;
  }
  if (v.is_array()) {
    std::string out;
    for (const auto& e : v) {
      std::string piece = HumanText(e, depth + 1);
      if (piece.empty()) continue;
      if (!out.empty()) out += " ";
      out += piece;
    }
    return std::string(base::TrimSpace(out));
  }
  if (v.is_object()) {
    // Title keys are used only as direct strings and are never recursed into.
    for (const char* key : {"title", "summary", "customTitle"}) {
      auto it = v.find(key);
      if (it == v.end() || !it->is_string()) continue;
      std::string s(base::TrimSpace(it->get<std::string>()));
      if (!s.empty() && !LooksJSON(s)) return s;
    }
    for (const char* key : {"message", "content", "text", "input_text"}) {
      auto it = v.find(key);
      if (it == v.end()) continue;
      std::string s = HumanText(*it, depth + 1);
      if (!s.empty()) return s;
    }
  }
  return {};
}

// Used only for the "name" key, to reject record-type words such as "Assistant" whatever their
// case.
bool LooksHumanTitle(std::string_view s) {
  if (s.empty() || s.front() == '{') return false;
  const std::string lower = base::ToLowerASCII(s);
  for (const char* type : {"text", "tool", "user", "system", "message", "assistant"}) {
    if (lower == type) return false;
  }
  return true;
}

// Keys are tried in priority order and the first usable string wins; "name" must also pass
// LooksHumanTitle.
std::string SessionTitle(const Json& obj) {
  for (const char* key : {"title", "summary", "customTitle", "name"}) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) continue;
    std::string s(base::TrimSpace(it->get<std::string>()));
    if (s.empty() || LooksJSON(s)) continue;
    if (std::string_view(key) == "name" && !LooksHumanTitle(s)) continue;
    return s;
  }
  return {};
}

// Numbers above 1e12 are taken as milliseconds and smaller positive numbers as seconds, so
// 1700000000000 and 1700000000 give the same instant. Strings must parse as RFC 3339. Zero,
// negative or unparsable values fall through to the next key, and zero time means none was found.
base::Time SessionTime(const Json& obj) {
  for (const char* key : {"updatedAt", "timestamp", "createdAt", "mtime"}) {
    auto it = obj.find(key);
    if (it == obj.end()) continue;
    if (it->is_number()) {
      const double n = it->get<double>();
      if (n > 1e12) return base::Time(std::chrono::milliseconds(static_cast<int64_t>(n)));
      if (n > 0) return base::Time(std::chrono::seconds(static_cast<int64_t>(n)));
    } else if (it->is_string()) {
      if (auto t = base::ParseRFC3339(it->get<std::string>())) return *t;
    }
  }
  return base::kZeroTime;
}

// Trims, keeps only the first line, then cuts to kTitleBytes bytes.
std::string ClipTitle(std::string_view s) {
  s = base::TrimSpace(s);
  s = s.substr(0, s.find_first_of("\r\n"));
  return std::string(s.substr(0, kTitleBytes));
}

// Starts from the file mtime. A non-JSON line becomes the title at once. A JSON line that yields
// no title is skipped, but its time still replaces the current one. An open failure gives an empty
// title and zero time, and a read error ends the scan with the time found so far.
std::pair<std::string, base::Time> ReadSessionMeta(const std::string& path) {
  auto reader = LineReader::Open(path);
  if (!reader) return {"", base::kZeroTime};
  base::Time when = reader->Mtime();
  for (int i = 0; i < kTitleLines; ++i) {
    auto line = reader->Next();
    if (!line || !*line) break;
    std::string_view text = base::TrimSpace(**line);
    if (text.empty()) continue;
    if (!LooksJSON(text)) return {ClipTitle(text), when};
    auto doc = ParseJSONBounded(text);
    if (!doc) continue;
    std::string title;
    if (doc->is_object()) title = SessionTitle(*doc);
    if (title.empty()) title = HumanText(*doc, 0);
    if (doc->is_object()) {
      if (auto t = SessionTime(*doc); !base::IsZero(t)) when = t;
    }
    if (!title.empty()) return {ClipTitle(title), when};
  }
  return {"", when};
}

// cursor_rule keeps only files whose path contains an agent-transcripts folder.
struct Source {
  const char* provider;
  const char* folder;
  bool cursor_rule;
};

}  // namespace

// Results come in source order, and within a folder in lexical filename order, so the order is the
// same on every run. ID is the file stem, so same-named files in different folders share an ID.
Result<std::vector<ExternalSession>> DiscoverExternalSessions(const std::string& home) {
  if (BadPathText(home)) return Fail("agentchat: invalid external session home " + base::Quote(home));
  const fs::path root = fs::path(home).lexically_normal();
  const Source sources[] = {{"claude", ".claude", false},
                            {"codex", ".codex", false},
                            {"grok", ".grok/sessions", false},
                            {"cursor", ".cursor", true},
                            {"gemini", ".gemini/antigravity-cli", false}};
  std::vector<ExternalSession> out;
  int visits = 0;
  for (const auto& src : sources) {
    if (visits >= kMaxVisits || out.size() >= kMaxSessions) break;
    const fs::path dir = root / src.folder;
    std::error_code ec;
    // symlink_status keeps a linked source folder from being followed.
    auto st = fs::symlink_status(dir, ec);
    if (ec || !fs::is_directory(st)) continue;
    ++visits;
    // Depth-first in lexical order, links neither followed nor listed.
    bool stop = false;
    std::function<void(const fs::path&)> walk = [&](const fs::path& folder) {
      std::vector<fs::directory_entry> entries;
      std::error_code iec;
      // An iteration error ends the listing quietly, keeping the entries already gathered.
      for (fs::directory_iterator it(folder, iec), end; !iec && it != end; it.increment(iec)) entries.push_back(*it);
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
      for (const auto& e : entries) {
        if (stop) return;
        // Counted before the link and type checks, so skipped entries also spend the budget.
        if (++visits > kMaxVisits) {
          stop = true;
          return;
        }
        std::error_code sec;
        auto s = e.symlink_status(sec);
        if (sec || fs::is_symlink(s)) continue;
        if (fs::is_directory(s)) {
          walk(e.path());
          continue;
        }
        if (!fs::is_regular_file(s)) continue;
        const std::string ext = e.path().extension().string();
        if (ext != ".json" && ext != ".jsonl") continue;
        if (src.cursor_rule && e.path().string().find("/agent-transcripts/") == std::string::npos) continue;
        auto rel = e.path().lexically_relative(root).string();
        // Keeps only entries that still lie lexically under the normalized home.
        if (rel.empty() || rel.starts_with("..")) continue;
        auto [title, when] = ReadSessionMeta(e.path().string());
        const std::string stem = e.path().stem().string();
        // A file with no usable title falls back to its stem.
        if (base::TrimSpace(title).empty() || LooksJSON(title)) title = stem;
        out.push_back({src.provider, stem, e.path().string(), title, when});
        if (out.size() >= kMaxSessions) {
          stop = true;
          return;
        }
      }
    };
    walk(dir);
    // The stop flag also ends the outer loop over sources.
    if (stop) break;
  }
  return out;
}

// An open failure fails the whole call. A read failure partway is stored in ReadStatus with the
// text kept so far. Plain lines are kept verbatim after trimming, JSON lines that fail to parse
// are dropped, and a line such as "\"quoted line\"" stays as is, quotes included.
Result<ExternalTranscript> LoadExternalTranscript(const std::string& path) {
  if (BadPathText(path)) return Fail("agentchat: invalid transcript path " + base::Quote(path));
  auto reader = LineReader::Open(path);
  if (!reader) return Fail(reader.error());
  ExternalTranscript out;
  std::string& text = out.Text;
  for (;;) {
    auto line = reader->Next();
    if (!line) {
      out.ReadStatus = Fail(line.error());
      break;
    }
    if (!*line) break;
    std::string_view l = base::TrimSpace(**line);
    if (l.empty()) continue;
    std::string piece;
    if (LooksJSON(l)) {
      auto doc = ParseJSONBounded(l);
      if (!doc) continue;
      piece = HumanText(*doc, 0);
    } else {
      piece = std::string(l);
    }
    if (piece.empty()) continue;
    if (!text.empty()) text += "\n";
    text += piece;
    if (text.size() > kMaxTranscript) break;
  }
  return out;
}

}  // namespace kolu::agentchat::acp
