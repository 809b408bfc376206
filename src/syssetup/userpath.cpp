/*
 * Keeps a list of folders in a marked block of the user's login profile and mirrors each change
 * into this process's PATH. Every entry passes through NormalizePathEntry, which relies on Clean,
 * before it is compared. A profile is read whole by ReadProfile, split by Lines, checked for an
 * unterminated block by CheckUserPathBlock, parsed by ReadUserPathEntries and rewritten through
 * Store and WriteUserPathEntries. Adding writes only to the profile chosen for the current login
 * shell, while removal visits all four profile paths. The check must come before any rewrite,
 * since rewriting an open block drops the lines after its begin marker.
 */
#include "syssetup/userpath.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "atomicfile/atomicfile.h"
#include "base/text.h"

namespace kolu::syssetup {

namespace {

// Markers must match a whole line exactly, so a trailing space or carriage return turns a line
// into an ordinary one.
constexpr std::string_view kBegin = "# >>> kolu user PATH (managed by kvt setup) >>>";
constexpr std::string_view kEnd = "# <<< kolu user PATH <<<";
// Each entry line appends one shell-quoted folder after whatever PATH the shell already holds.
constexpr std::string_view kLinePrefix = "PATH=\"$PATH\":";
// Profiles larger than 4 MiB are refused instead of being read into memory.
constexpr size_t kMaxProfile = 4 * 1024 * 1024;

// Simplifies a path by text alone, without touching the file system. Empty and "." segments
// vanish, and ".." removes the previous real segment. At the root a leading ".." is dropped, while
// a relative path keeps it. For example, "/a//b/./c/.." yields "/a/b" and "../x/.." yields "..".
// An input that simplifies to nothing gives ".".
std::string Clean(std::string_view p) {
  bool abs = !p.empty() && p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // The loop runs until i equals the size so that the segment after the last '/' is handled; the
  // step past the end then stops it.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (c.empty() || c == ".") {
    } else if (c == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!abs)
        parts.emplace_back(c);
    } else {
      parts.emplace_back(c);
    }
    i = j + 1;
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  return out.empty() ? "." : out;
}

// Accepts only a run of single-quoted spans and backslash-escaped characters, so 'it'\''s' reads
// as "it's". A bare character, an unclosed quote or a lone trailing backslash makes the whole
// value unreadable.
bool ShellUnquote(std::string_view s, std::string& out) {
  out.clear();
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\'') {
      size_t close = s.find('\'', i + 1);
      if (close == std::string_view::npos) return false;
      out.append(s.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[i + 1];
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

// An absent file gives empty text with exists false, so a missing profile reads like an empty one;
// any other open failure becomes an error carrying errno.
Result<std::string> ReadProfile(const std::string& path, bool& exists) {
  exists = false;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::string();
    return FailErrno("syssetup: open " + path, errno);
  }
  exists = true;
  std::string data;
  char buf[8192];
  // The gcount test keeps the last short read, which sets the failure bit but still delivers
  // bytes.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<size_t>(in.gcount()));
    // The size is checked after each chunk, so at most one chunk past the limit is held before
    // failing.
    if (data.size() > kMaxProfile) return Fail("syssetup: " + path + " is too large", std::string(base::kTooLarge));
  }
  return data;
}

// Splits on '\n' and drops it. A final newline adds no empty line, so "a\n\nb\n" gives "a", "" and
// "b", and empty text gives no lines.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t lf = text.find('\n', i);
    if (lf == std::string_view::npos) lf = text.size();
    out.push_back(text.substr(i, lf - i));
    i = lf + 1;
  }
  return out;
}

}  // namespace

// The control-character test runs on the untrimmed entry, so a tab anywhere rejects it. Quotes are
// stripped after blanks, so "  \"/opt/x/\"  " becomes "/opt/x". An entry made only of quotes or
// blanks is unusable.
bool NormalizePathEntry(std::string_view entry, std::string& out) {
  if (entry.empty() || HasControlChars(entry)) return false;
  std::string_view t = base::TrimSpace(entry);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  if (t.empty()) return false;
  std::string cleaned = Clean(t);
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  out = cleaned;
  return true;
}

// Input made only of quotes passes the blank test but fails normalisation, so it reports the
// control-character message. Only a result starting with '/' is accepted, so "tools" fails with
// its quoted form in the message.
Result<std::string> ValidatePathDir(std::string_view dir) {
  if (base::TrimSpace(dir).empty()) return Fail("syssetup: empty install dir", std::string(base::kInvalidArgument));
  std::string n;
  if (!NormalizePathEntry(dir, n))
    return Fail("syssetup: install dir contains control characters", std::string(base::kInvalidArgument));
  if (n.empty() || n[0] != '/')
    return Fail("syssetup: install dir must be absolute: " + base::Quote(dir), std::string(base::kInvalidArgument));
  return n;
}

// Matching uses normalised forms, so "/t/", "\"/t\"" and "/x/../t" all match "/t". After a removal
// the value is rebuilt from the normalised survivors and unusable entries are dropped, so
// "/t:/T::/keep//me" becomes "/T:/keep/me". When nothing matches, or dir is itself unusable, the
// value comes back byte for byte.
std::string RemovePathDir(std::string_view value, std::string_view dir, char sep, bool& removed) {
  removed = false;
  std::string want;
  if (!NormalizePathEntry(dir, want)) return std::string(value);
  std::vector<std::string> kept;
  size_t i = 0;
  while (i <= value.size()) {
    size_t j = value.find(sep, i);
    if (j == std::string_view::npos) j = value.size();
    std::string n;
    if (NormalizePathEntry(value.substr(i, j - i), n)) {
      if (n == want)
        removed = true;
      else
        kept.push_back(n);
    }
    i = j + 1;
  }
  if (!removed) return std::string(value);
  std::string out;
  for (size_t k = 0; k < kept.size(); ++k) out += (k ? std::string(1, sep) : "") + kept[k];
  return out;
}

// An empty $SHELL counts as unset, and the result is empty when neither source gives a shell.
std::string LoginShell() {
  if (const char* shell = std::getenv("SHELL"); shell && *shell) return shell;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell) return pw->pw_shell;
  return {};
}

namespace {

// Keeps only what follows the last '/', so "/usr/bin/zsh" gives "zsh".
std::string ShellName(std::string_view shell) {
  size_t slash = shell.rfind('/');
  std::string_view name = slash == std::string_view::npos ? shell : shell.substr(slash + 1);
  if (name.starts_with('-')) name.remove_prefix(1);  // login-shell form of argv[0]
  return std::string(name);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// An empty ZDOTDIR counts as unset.
std::string ZshDir(const std::string& home) {
  const char* zdotdir = std::getenv("ZDOTDIR");
  return zdotdir && *zdotdir ? zdotdir : home;
}

// Every file a block may have been written to, for removal.
std::vector<std::string> AllProfilePaths(const std::string& home) {
  return {home + "/.bash_profile", home + "/.bash_login", home + "/.profile", ZshDir(home) + "/.zprofile"};
}

// An empty $HOME fails the same way as an unset one.
Result<std::string> Home() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Fail("syssetup: $HOME is not defined", std::string(base::kNotFound));
  return std::string(home);
}

}  // namespace

// Bytes are read as unsigned, so bytes of 128 and above, as in UTF-8, pass; only 0–31 and 127
// count.
bool HasControlChars(std::string_view s) {
  for (unsigned char c : s)
    if (c < 32 || c == 127) return true;
  return false;
}

// For bash, .bash_profile wins over .bash_login. With neither present the result is .profile even
// if that file is absent, so the first write creates it. Any other shell name, including an empty
// one, also gets .profile.
std::string ProfilePathFor(std::string_view shell, const std::string& home) {
  std::string name = ShellName(shell);
  if (name == "zsh") return ZshDir(home) + "/.zprofile";
  if (name == "bash") {
    // A bash login shell reads only the first of these that exists.
    for (const char* f : {"/.bash_profile", "/.bash_login"})
      if (Exists(home + f)) return home + f;
  }
  return home + "/.profile";
}

Result<std::string> ProfilePath() {
  auto home = Home();
  if (!home) return std::unexpected(home.error());
  return ProfilePathFor(LoginShell(), *home);
}

// Tracks only whether the text ends inside a block. A second begin marker inside a block is
// ignored, and so is an end marker outside one. A profile with no markers passes.
Status CheckUserPathBlock(std::string_view profile, const std::string& path) {
  bool inside = false;
  for (std::string_view line : Lines(profile)) {
    if (!inside && line == kBegin)
      inside = true;
    else if (inside && line == kEnd)
      inside = false;
  }
  if (!inside) return {};
  return Fail("syssetup: " + path + " has the line \"" + std::string(kBegin) + "\" without the line \"" +
                  std::string(kEnd) + "\" after it; add it where the block ends, or remove the block, then retry",
              std::string(base::kCorrupt));
}

std::vector<std::string> ReadUserPathEntries(std::string_view profile) {
  std::vector<std::string> entries;
  bool inside = false;
  for (std::string_view line : Lines(profile)) {
    if (line == kBegin) {
      inside = true;
      continue;
    }
    // The first end marker anywhere in the text ends reading, so only the first block's entries
    // are returned. Inside it, lines without the prefix, or whose remainder ShellUnquote cannot
    // read, are skipped.
    if (line == kEnd) break;
    if (!inside || !line.starts_with(kLinePrefix)) continue;
    std::string e;
    if (ShellUnquote(line.substr(kLinePrefix.size()), e)) entries.push_back(e);
  }
  return entries;
}

// With a non-empty list, the new block replaces each closed block at its end marker, or is
// appended when the text has none. An empty list drops old blocks entirely. Every kept line is
// written back with '\n', so "# mine\nexport EDITOR=vi" gains a final newline.
std::string WriteUserPathEntries(std::string_view profile, const std::vector<std::string>& entries) {
  std::string out;
  bool inside = false, placed = false;
  std::string block;
  if (!entries.empty()) {
    block.append(kBegin).append("\n");
    // Each entry line takes the form PATH="$PATH":'/opt/a'.
    for (const auto& e : entries) block.append(kLinePrefix).append(base::ShellQuote(e)).append("\n");
    block.append("export PATH\n").append(kEnd).append("\n");
  }
  for (std::string_view line : Lines(profile)) {
    // Begin lines are always dropped; the new block is emitted only when the matching end marker
    // is reached.
    if (!inside && line == kBegin) {
      inside = true;
      continue;
    }
    if (inside) {
      if (line == kEnd) {
        inside = false;
        out += block;
        placed = true;
      }
      continue;
    }
    out.append(line);
    out += '\n';
  }
  if (!placed && !block.empty()) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += block;
  }
  return out;
}

namespace {

// Passes 0644 as the mode of the rewritten profile.
Status Store(const std::string& path, const std::string& profile, const std::vector<std::string>& entries) {
  std::string text = WriteUserPathEntries(profile, entries);
  return atomicfile::WriteFilePreserve(path, text, 0644);
}

}  // namespace

// Existing entries are normalised and deduplicated before the folder is appended, so a rewrite
// also tidies the block. Adding "/opt/b/." when "/opt/b" is listed returns at once, and neither
// the profile nor this process's PATH changes.
Status AddDirToUserPath(std::string_view dir) {
  auto n = ValidatePathDir(dir);
  if (!n) return std::unexpected(n.error());
  auto path = ProfilePath();
  if (!path) return std::unexpected(path.error());
  bool exists = false;
  // A failure here, or a corrupt block, leaves the profile untouched.
  auto profile = ReadProfile(*path, exists);
  if (!profile) return std::unexpected(profile.error());
  if (auto st = CheckUserPathBlock(*profile, *path); !st) return st;
  std::vector<std::string> entries;
  for (const auto& e : ReadUserPathEntries(*profile)) {
    std::string ne;
    if (!NormalizePathEntry(e, ne)) continue;
    if (ne == *n) return {};  // already on the path: nothing is written
    if (std::find(entries.begin(), entries.end(), ne) == entries.end()) entries.push_back(ne);
  }
  entries.push_back(*n);
  if (auto st = Store(*path, *profile, entries); !st) return st;
  // This process's own PATH follows (appended, as the block does).
  const char* now = std::getenv("PATH");
  std::string current = now ? now : "";
  // Only the presence flag is used, so a PATH that already holds the folder in any spelling is
  // left as it is.
  bool present = false;
  (void)RemovePathDir(current, *n, ':', present);
  // An unset or empty PATH becomes just the folder, with no leading ':'.
  if (!present) ::setenv("PATH", (current.empty() ? *n : current + ":" + *n).c_str(), 1);
  return {};
}

namespace {

// A missing or unreadable profile counts as holding nothing. Entries are joined with ':' so that
// RemovePathDir can match their normalised forms, then split back and deduplicated. When the last
// entry goes, the block disappears, so "# mine\n" followed by a one-entry block becomes "#
// mine\n".
Status RemoveFromProfile(const std::string& path, const std::string& dir) {
  bool exists = false;
  auto profile = ReadProfile(path, exists);
  if (!profile || !exists) return {};
  if (auto st = CheckUserPathBlock(*profile, path); !st) return st;
  std::string value;
  auto current = ReadUserPathEntries(*profile);
  for (size_t i = 0; i < current.size(); ++i) value += (i ? ":" : "") + current[i];
  bool removed = false;
  std::string next = RemovePathDir(value, dir, ':', removed);
  if (!removed) return {};
  std::vector<std::string> entries;
  size_t i = 0;
  // The empty test makes an empty result yield no entries at all, rather than one empty entry.
  while (i <= next.size() && !next.empty()) {
    size_t j = next.find(':', i);
    if (j == std::string::npos) j = next.size();
    std::string e = next.substr(i, j - i);
    if (std::find(entries.begin(), entries.end(), e) == entries.end()) entries.push_back(e);
    i = j + 1;
  }
  return Store(path, *profile, entries);
}

}  // namespace

// A blank dir is a no-op success. Every profile path is visited whatever the current shell, so a
// block written while SHELL named bash is still cleaned after a switch to zsh. The first failing
// profile stops the loop, and profiles already rewritten stay rewritten.
Status RemoveDirFromUserPath(std::string_view dir) {
  if (base::TrimSpace(dir).empty()) return {};
  auto n = ValidatePathDir(dir);
  if (!n) return std::unexpected(n.error());
  auto home = Home();
  if (!home) return std::unexpected(home.error());
  std::vector<std::string> done;
  for (const std::string& path : AllProfilePaths(*home)) {
    if (std::find(done.begin(), done.end(), path) != done.end()) continue;
    done.push_back(path);
    if (auto st = RemoveFromProfile(path, *n); !st) return st;
  }
  // PATH is rewritten only when the folder was present, and the remaining entries then come back
  // in normalised form.
  if (const char* now = std::getenv("PATH")) {
    bool removed = false;
    std::string next = RemovePathDir(now, *n, ':', removed);
    if (removed) ::setenv("PATH", next.c_str(), 1);
  }
  return {};
}

}  // namespace kolu::syssetup
