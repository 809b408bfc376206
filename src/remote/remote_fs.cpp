/*
 * Gives a connected host's files one interface, which runs over SFTP when the server offers it and
 * over POSIX shell scripts when it does not. Client::OpenFS picks the mode. Each RemoteFS method
 * then rejects paths that hold NUL, CR or LF and normalizes them with CleanRemote. It then either
 * calls the SFTPClient, or builds a script with PosixCommand and runs it through the Client's Exec
 * or ExecInput. In shell mode, contents travel as base64 text and listings come back as
 * tab-separated lines that ParsePOSIXList turns into entries; both modes sort listings with
 * SortEntries.
 */
#include "remote/remote_fs.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "remote/client.h"
#include "remote/ssh_config.h"

namespace kolu::remote {
namespace {

// Resolves "." and ".." by their text alone and collapses repeated slashes, dropping any ".." at
// the root. "a//./b/../c" becomes "/a/c", and "/.." becomes "/". The loop runs until i equals the
// size so that a last segment without a trailing slash still counts.
std::string CleanAbsolute(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

// The join is cleaned afterwards, so folder "~" and name "x" give "~/x".
std::string JoinRemote(std::string_view folder, std::string_view name) {
  return CleanRemote(std::string(folder) + "/" + std::string(name));
}

// Expands a leading "~" the way the shell does, then leaves the path in $P.
constexpr std::string_view kPrelude = R"(kolu_path() {
  case $1 in
    "~") printf '%s' "$HOME" ;;
    "~/"*) printf '%s/%s' "$HOME" "${1#"~/"}" ;;
    "~"*) u=${1%%/*}; u=${u#"~"}; r=${1#"~$u"}
      case $u in *[!A-Za-z0-9._-]*) printf '%s' "$1"; return ;; esac
      h=$(eval "printf '%s' ~$u"); printf '%s%s' "$h" "$r" ;;
    *) printf '%s' "$1" ;;
  esac
}
P=$(kolu_path "$2"; echo x); P=${P%x}
)";

// Each script runs under sh -c with $0 set to KOLU_POSIX_FS, $1 the operation word, $2 the path
// and $3 the operation's second argument, and the prelude turns $2 into $P. kolu_path's output
// gets an x appended and then stripped, so trailing newlines in a name survive command
// substitution. A "~name" prefix is expanded through eval only when the name holds just letters,
// digits, '.', '_' and '-'.
std::string Script(std::string_view op) {
  std::string body;
  if (op == "list") {
    // The three globs cover dot files, names starting with ".." and all other names. A glob that
    // matched nothing stays literal and is skipped by the existence test. Each line printed holds
    // the kind (l, d or f), the byte count from wc -c (0 when that fails, as for folders) and the
    // name, separated by tabs.
    body = R"(cd -- "$P" || exit 1
for f in .[!.]* ..?* *; do
  case $f in .|..) continue ;; esac
  if [ ! -e "$f" ] && [ ! -L "$f" ]; then continue; fi
  if [ -L "$f" ]; then k=l; elif [ -d "$f" ]; then k=d; else k=f; fi
  s=$( { wc -c < "$f"; } 2>/dev/null | tr -d ' \t\n')
  [ -n "$s" ] || s=0
  printf '%s\t%s\t%s\n' "$k" "$s" "$f"
done
)";
  } else if (op == "read") {
    // $3 is the byte limit, and head -c stops there when head exists. base64 -w 0 is used where it
    // is supported, to avoid line wrapping, and PosixRead removes newlines anyway. Without head
    // the whole file is encoded and PosixRead cuts the result to the limit.
    body = R"(if [ -d "$P" ]; then echo "$P: Is a directory" >&2; exit 1; fi
exec 3< "$P" || exit 1
if command -v head >/dev/null 2>&1; then
  if base64 -w 0 </dev/null >/dev/null 2>&1; then head -c "$3" <&3 | base64 -w 0; else head -c "$3" <&3 | base64; fi
else
  base64 -w 0 <&3 2>/dev/null || { exec 3< "$P"; base64 <&3; }
fi
)";
  } else if (op == "write") {
    // Standard input is kept first so the second decoder can read it again.
    body = R"(T="$P.kolu-tmp-$$"
cat > "$T.b64" || exit 1
if base64 -d < "$T.b64" > "$T" 2>/dev/null || base64 -D < "$T.b64" > "$T"; then
  rm -f -- "$T.b64"; mv -f -- "$T" "$P"
else
  s=$?; rm -f -- "$T.b64"; exit $s
fi
)";
  } else if (op == "mkdir") {
    body = "mkdir -m 755 -- \"$P\"\n";
  } else if (op == "rename") {
    // The rename target also goes through kolu_path, as $3.
    body = "Q=$(kolu_path \"$3\"; echo x); Q=${Q%x}\nmv -- \"$P\" \"$Q\"\n";
  } else if (op == "delete") {
    // A real folder is tried with rmdir first and is removed with its contents only when that
    // fails; a symlink to a folder is removed as a link.
    body = R"(if [ -d "$P" ] && [ ! -L "$P" ]; then rmdir -- "$P" 2>/dev/null || rm -rf -- "$P"; else rm -f -- "$P"; fi
)";
  } else if (op == "delete_recursive") {
    body = "rm -rf -- \"$P\"\n";
  }
  // delete_recursive shares the word "delete" in the script's header line and in $1; the header
  // starts with '#', so the shell ignores it.
  std::string_view word = op == "delete_recursive" ? "delete" : op;
  return fmt::format("# KOLU_POSIX_FS {}\n{}{}", word, kPrelude, body);
}

}  // namespace

// The explicit length of 3 keeps the NUL in the set; a view built from the literal alone would
// stop at that NUL and be empty.
Status ValidateRemotePath(std::string_view path) {
  if (path.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
    return Fail("remote: invalid control byte in path");
  return {};
}

// Relative paths are taken from the root: "docs/./a" gives "/docs/a". A "~/" path is cleaned below
// the tilde, so "~/a/.." gives "~", while "~name/..." is returned unchanged for the host to
// expand. Blank input gives "/".
std::string CleanRemote(std::string_view in) {
  std::string_view path = base::TrimSpace(in);
  if (path.empty()) return "/";
  std::string p(path);
  if (!p.starts_with('/') && !p.starts_with('~')) p = "/" + p;
  if (p == "~") return p;
  if (p.starts_with("~/")) {
    std::string rest = CleanAbsolute(std::string_view(p).substr(1));
    return rest == "/" ? "~" : "~" + rest;
  }
  if (p.starts_with('~')) return p;
  return CleanAbsolute(p);
}

// The sort is stable, so entries whose names match once lower-cased keep the server's order.
// Symlinks do not count as folders here and sort among the files.
void SortEntries(std::vector<RemoteEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const RemoteEntry& a, const RemoteEntry& b) {
    if (a.IsDir != b.IsDir) return a.IsDir;
    return base::ToLowerASCII(a.Name) < base::ToLowerASCII(b.Name);
  });
}

// The script and every argument are shell-quoted. KOLU_POSIX_FS becomes $0 and the operation word
// $1, so args start at $2.
std::string PosixCommand(std::string_view op, const std::vector<std::string>& args) {
  std::string word = op == "delete_recursive" ? "delete" : std::string(op);
  std::string cmd = "sh -c " + base::ShellQuote(Script(op)) + " KOLU_POSIX_FS " + base::ShellQuote(word);
  for (const auto& a : args) cmd += " " + base::ShellQuote(a);
  return cmd;
}

// Each line holds kind, size and name separated by tabs. Lines with fewer than two tabs are
// skipped, and the name is everything after the second tab, so it may itself contain tabs. A size
// that does not parse becomes 0, and modes are fixed values chosen by kind, not read from the
// host.
std::vector<RemoteEntry> ParsePOSIXList(std::string_view folder, std::string_view output) {
  std::vector<RemoteEntry> out;
  for (std::string_view line : base::SplitLines(output)) {
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (base::IsBlank(line)) continue;
    size_t t1 = line.find('\t');
    if (t1 == std::string_view::npos) continue;
    size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    std::string_view kind = line.substr(0, t1);
    std::string_view size_text = base::TrimSpace(line.substr(t1 + 1, t2 - t1 - 1));
    std::string_view name = line.substr(t2 + 1);
    if (name.empty() || name == "." || name == "..") continue;
    RemoteEntry e;
    e.Name = std::string(name);
    e.Path = JoinRemote(folder, name);
    int64_t size = 0;
    if (std::from_chars(size_text.data(), size_text.data() + size_text.size(), size).ec != std::errc()) size = 0;
    e.Size = size;
    if (kind == "d") {
      e.IsDir = true;
      e.Mode = 040755;
    } else if (kind == "l") {
      e.Symlink = true;
      e.Mode = 0120777;
    } else {
      e.Mode = 0644;
    }
    out.push_back(std::move(e));
  }
  SortEntries(out);
  return out;
}

// An SFTP failure marked kSFTPUnavailable gives a shell-mode RemoteFS with no SFTP client; any
// other failure is returned.
Result<std::unique_ptr<RemoteFS>> Client::OpenFS() {
  if (closed_ || !transport_) return Fail("remote: ssh client is closed");
  auto sftp = SFTPClient::Open(*this);
  if (sftp) return std::make_unique<RemoteFS>(this, std::move(*sftp));
  if (sftp.error().Is(kSFTPUnavailable)) return std::make_unique<RemoteFS>(this, nullptr);
  return Fail(sftp.error());
}

RemoteFS::RemoteFS(Client* client, std::unique_ptr<SFTPClient> sftp) : client_(client), sftp_(std::move(sftp)) {}

RemoteFS::~RemoteFS() { Close(); }

Status RemoteFS::Close() {
  if (sftp_) return sftp_->Close();
  return {};
}

Status RemoteFS::CheckReady() const {
  if (client_ == nullptr) return Fail("remote: fs is closed");
  return {};
}

Result<std::vector<RemoteEntry>> RemoteFS::List(std::string_view path_in) {
  if (auto st = CheckReady(); !st) return Fail(st.error());
  if (auto st = ValidateRemotePath(path_in); !st) return Fail(st.error());
  const std::string path = CleanRemote(path_in);
  if (!sftp_) return PosixList(path);
  auto handle = sftp_->OpenDir(path);
  if (!handle) return Fail(handle.error());
  std::vector<RemoteEntry> out;
  std::optional<Error> end;
  // Bounded so a server that never ends a listing cannot keep us asking.
  size_t empty_replies = 0;
  // ReadDir signals the end of a listing as an error, and after the loop only kSFTPEOF counts as
  // success. The handle is closed however the loop ends.
  while (true) {
    auto batch = sftp_->ReadDir(*handle);
    if (!batch) {
      end = batch.error();
      break;
    }
    // This counts every empty reply in the listing, not only consecutive ones.
    if (batch->empty() && ++empty_replies > 1000) {
      end = Error("remote: sftp listing does not end");
      break;
    }
    for (auto& e : *batch) {
      if (e.Name == "." || e.Name == "..") continue;
      e.Path = JoinRemote(path, e.Name);
      out.push_back(std::move(e));
    }
    // Checked after each batch, so the listing is cut once it passes kMaxListingEntries.
    if (out.size() > kMaxListingEntries) {
      end = Error(fmt::format("remote: sftp listing exceeds {} entries", kMaxListingEntries));
      break;
    }
  }
  sftp_->CloseHandle(*handle);
  if (!end->Is(kSFTPEOF)) return Fail(*end);
  SortEntries(out);
  return out;
}

Result<std::string> RemoteFS::ReadFile(std::string_view path_in, int64_t limit) {
  if (auto st = CheckReady(); !st) return Fail(st.error());
  if (auto st = ValidateRemotePath(path_in); !st) return Fail(st.error());
  // A limit of 0, or of 50 MiB, becomes 33554432; a limit of 10 stays 10.
  if (limit <= 0 || limit > kMaxRemoteRead) limit = kMaxRemoteRead;
  const std::string path = CleanRemote(path_in);
  if (!sftp_) return PosixRead(path, limit);
  auto handle = sftp_->OpenFile(path, kOpenRead);
  if (!handle) return Fail(handle.error());
  auto data = sftp_->ReadUpTo(*handle, static_cast<size_t>(limit));
  // The handle is closed even when the read failed, and a close failure does not change the data
  // returned.
  sftp_->CloseHandle(*handle);
  return data;
}

Status RemoteFS::WriteFile(std::string_view path_in, std::string_view bytes) {
  if (auto st = CheckReady(); !st) return st;
  if (auto st = ValidateRemotePath(path_in); !st) return st;
  const std::string path = CleanRemote(path_in);
  // Shell mode refuses an oversized write before anything runs on the host.
  if (!sftp_) {
    if (bytes.size() > kMaxShellWrite)
      return Fail(fmt::format("remote: write size {} exceeds {} bytes", bytes.size(), kMaxShellWrite));
    return PosixWrite(path, bytes);
  }
  auto handle = sftp_->OpenFile(path, kOpenWriteCreateTruncate);
  if (!handle) return Fail(handle.error());
  auto st = sftp_->WriteAll(*handle, bytes);
  // The handle is closed whether or not the write worked, and a write error is reported ahead of a
  // close error.
  auto closed = sftp_->CloseHandle(*handle);
  if (!st) return st;
  // The server may report a failed flush only when the handle closes.
  return closed;
}

Status RemoteFS::Mkdir(std::string_view path_in) {
  if (auto st = CheckReady(); !st) return st;
  if (auto st = ValidateRemotePath(path_in); !st) return st;
  const std::string path = CleanRemote(path_in);
  if (!sftp_) return PosixSimple("mkdir", path);
  return sftp_->Mkdir(path, 0755);
}

Status RemoteFS::Rename(std::string_view from_in, std::string_view to_in) {
  if (auto st = CheckReady(); !st) return st;
  if (auto st = ValidateRemotePath(from_in); !st) return st;
  if (auto st = ValidateRemotePath(to_in); !st) return st;
  const std::string from = CleanRemote(from_in), to = CleanRemote(to_in);
  if (!sftp_) return PosixSimple("rename", from, to);
  return sftp_->Rename(from, to);
}

Status RemoteFS::Delete(std::string_view path_in) {
  if (auto st = CheckReady(); !st) return st;
  if (auto st = ValidateRemotePath(path_in); !st) return st;
  const std::string path = CleanRemote(path_in);
  // Checked after cleaning, so "/.." and "//" are refused as well.
  if (path == "/") return Fail("remote: refusing to delete root directory");
  if (!sftp_) return PosixSimple("delete", path);
  // The path is checked with Lstat, and only an entry reported as a folder goes on to Rmdir;
  // anything else is removed as a single entry.
  auto info = sftp_->Lstat(path);
  if (!info) return Fail(info.error());
  if (!info->IsDir) return sftp_->Remove(path);
  // Rmdir fails on a folder that has contents, and the shell's rm -rf then removes it; if that
  // fails too, the Rmdir error is returned.
  auto st = sftp_->Rmdir(path);
  if (st) return st;
  if (PosixSimple("delete_recursive", path)) return {};
  return st;
}

Result<std::vector<RemoteEntry>> RemoteFS::PosixList(const std::string& path) {
  auto r = client_->Exec({}, PosixCommand("list", {path}));
  // An error with no exit status means the command did not finish on its own; a nonzero status is
  // reported together with the trimmed stderr.
  if (r.Err && r.ExitStatus < 0) return Fail(*r.Err);
  if (r.ExitStatus != 0) return Fail(fmt::format("remote: list {}: {}", path, base::TrimSpace(r.Stderr)));
  return ParsePOSIXList(path, r.Stdout);
}

Result<std::string> RemoteFS::PosixRead(const std::string& path, int64_t limit) {
  auto r = client_->Exec({}, PosixCommand("read", {path, std::to_string(limit)}));
  if (r.Err && r.ExitStatus < 0) return Fail(*r.Err);
  if (r.ExitStatus != 0) return Fail(fmt::format("remote: read {}: {}", path, base::TrimSpace(r.Stderr)));
  // Newlines and surrounding space are dropped before decoding because plain base64 wraps its
  // output.
  std::string text;
  for (char c : base::TrimSpace(r.Stdout))
    if (c != '\n' && c != '\r') text += c;
  auto decoded = base::DecodeBase64(text);
  if (!decoded) return Fail(Error("illegal base64 data").Wrap(fmt::format("remote: read {}", path)));
  // Needed when the host had no head and the whole file was encoded.
  if (decoded->size() > static_cast<size_t>(limit)) decoded->resize(static_cast<size_t>(limit));
  return std::move(*decoded);
}

Status RemoteFS::PosixWrite(const std::string& path, std::string_view bytes) {
  // The base64 text goes to the script on its standard input.
  auto r = client_->ExecInput({}, PosixCommand("write", {path}), base::Base64(bytes));
  if (r.Err && r.ExitStatus < 0) return Fail(*r.Err);
  if (r.ExitStatus != 0) return Fail(fmt::format("remote: write {}: {}", path, base::TrimSpace(r.Stderr)));
  return {};
}

Status RemoteFS::PosixSimple(std::string_view op, const std::string& path, const std::string& second) {
  std::vector<std::string> args = {path};
  // Only rename passes a second path; the other operations take the path alone.
  if (op == "rename") args.push_back(second);
  auto r = client_->Exec({}, PosixCommand(op, args));
  if (r.Err && r.ExitStatus < 0) return Fail(*r.Err);
  if (r.ExitStatus != 0) return Fail(fmt::format("remote: {}: {}", op, base::TrimSpace(r.Stderr)));
  return {};
}

}  // namespace kolu::remote
