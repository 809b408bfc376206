// Pull requests through GitHub's own command-line program, run in the
// repository folder; nothing here talks to GitHub itself.

#include <nlohmann/json.hpp>
#include <cctype>
#include <cstdlib>
#include <map>

#include "base/json_read.h"
#include "base/text.h"
#include "git/pull_requests.h"
#include "git/service.h"
#include "procutil/child_env.h"
#include "procutil/run.h"

namespace kolu::git {
namespace {

// The JSON field list passed to every pr list, view and create call; FromJSON reads exactly these
// keys, so a field added here also needs a PullRequest member and a read in FromJSON.
constexpr std::string_view kPRFields = "number,title,state,url,headRefName,baseRefName,author,body,mergeable,isDraft";
// Each timeout is handed to RunTimeout together with the context, so a probe, a query, a diff and
// a change each get their own limit.
constexpr auto kProbeTimeout = std::chrono::seconds(20);
constexpr auto kQueryTimeout = std::chrono::seconds(30);
constexpr auto kDiffTimeout = std::chrono::seconds(45);
constexpr auto kChangeTimeout = std::chrono::seconds(60);
// Caps how much of a failing --version's stderr is kept in GHStatus::Detail; a 600-character error
// is cut to 500.
constexpr size_t kDetailCap = 500;

// The sign-in tokens the user set up for gh are meant for it.
std::vector<std::string> GhEnvironment() {
  // Only token variables set in this process are forwarded, because getenv returns null for unset
  // ones; a variable set to empty is still passed on as empty.
  std::map<std::string, std::string> extra;
  for (const char* name : {"GH_TOKEN", "GITHUB_TOKEN", "GH_ENTERPRISE_TOKEN", "GITHUB_ENTERPRISE_TOKEN"}) {
    if (const char* v = std::getenv(name)) extra[name] = v;
  }
  return procutil::ChildEnvironment(extra);
}

// Carries the kNotFound code so GetGHStatus can test for it with Is and report a missing gh as a
// status rather than an error.
Error NotInstalled() { return Error("gh is not installed", std::string(base::kNotFound)); }

// Returns gh's raw result even when gh exits non-zero; only an empty repository path, an already
// ended context, a launch failure, a cancellation or a context deadline become errors, and the
// first two are checked before anything is spawned.
Result<RunResult> GhRaw(const Service& s, const Context& ctx, std::chrono::nanoseconds timeout,
                        const std::vector<std::string>& args) {
  if (s.Repo.empty()) return Fail("git: repository path required");
  if (auto ended = ctx.Ended(); !ended) return Fail(ended.error());
  // RunTimeout sets this; when it is set and the run timed out, the timeout is reported as the
  // context's deadline error, otherwise TimedOut stays in the result for the caller.
  bool by_deadline = false;
  procutil::Options o;
  o.Path = "gh";
  o.Args = args;
  o.Dir = s.Repo;
  o.Env = GhEnvironment();
  o.Timeout = s.RunTimeout(ctx, timeout, &by_deadline);
  o.MaxOutputBytes = kMaxOutputBytes;
  procutil::Outcome out = procutil::Run(ctx.stop, o);
  if (!out.status) {
    // A missing program surfaces from Run as kNotFound and becomes the "gh is not installed"
    // message that PRList callers see.
    if (out.status.error().Is(base::kNotFound)) return Fail(NotInstalled());
    if (out.status.error().Is(base::kCanceled)) return Fail("context canceled", base::kCanceled);
    return Fail(out.status.error());
  }
  if (out.result.TimedOut && by_deadline) return Fail("context deadline exceeded", base::kTimeout);
  return RunResult{out.result.ExitCode, std::move(out.result.Stdout), std::move(out.result.Stderr), out.result.TimedOut,
                   out.result.Truncated};
}

// The form callers use when they want only the output text; GetGHStatus calls GhRaw instead
// because it needs the exit code and stderr of a failing gh.
Result<std::string> Gh(const Service& s, const Context& ctx, std::chrono::nanoseconds timeout,
                       const std::vector<std::string>& args) {
  return Finish("gh", args, GhRaw(s, ctx, timeout, args));
}

// Trims, cuts at the first CR or LF, then trims again, so "  a b\r\nc" gives "a b"; blank text
// gives "".
std::string FirstLine(std::string_view text) {
  text = base::TrimSpace(text);
  text = text.substr(0, text.find_first_of("\r\n"));
  return std::string(base::TrimSpace(text));
}

// Strips parentheses and commas from the two ends only, so "(hubot)," becomes "hubot" while inner
// ones are kept.
std::string StripPunct(std::string_view field) {
  while (!field.empty() && (field.front() == '(' || field.front() == ')' || field.front() == ',')) {
    field.remove_prefix(1);
  }
  while (!field.empty() && (field.back() == '(' || field.back() == ')' || field.back() == ',')) field.remove_suffix(1);
  return std::string(field);
}

// Splits on runs of whitespace and never yields an empty field: "  a  b " gives ["a", "b"].
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// A missing or wrongly typed key leaves the member at its default (0, "" or false) instead of
// failing, and unknown keys are ignored; the author comes from the nested "login".
PullRequest FromJSON(const nlohmann::json& j) {
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  PullRequest pr;
  // Only a JSON integer is taken; a float or a numeric string leaves Number at 0.
  if (auto it = j.find("number"); it != j.end() && it->is_number_integer()) pr.Number = it->get<int64_t>();
  pr.Title = text("title");
  pr.State = text("state");
  pr.URL = text("url");
  pr.Head = text("headRefName");
  pr.Base = text("baseRefName");
  pr.Body = text("body");
  pr.Mergeable = text("mergeable");
  if (auto it = j.find("isDraft"); it != j.end() && it->is_boolean()) pr.IsDraft = it->get<bool>();
  if (auto it = j.find("author"); it != j.end() && it->is_object()) {
    if (auto login = it->find("login"); login != it->end() && login->is_string()) pr.Author = login->get<std::string>();
  }
  return pr;
}

// The view is built with an explicit length of 3 because a plain "\0\r\n" literal would stop at
// the NUL.
bool HasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) != s.npos; }

}  // namespace

// The first line that yields a name wins: the field after "account", or after "as" on a "Logged in
// to" line, is taken; failing that, a sign-in line's last field is used, so "Logged in to
// example.com (oauth_token)" gives "oauth_token".
std::string ParseGHUser(std::string_view text) {
  for (const auto& line : SplitLines(text)) {
    const bool sign_in = line.find("Logged in to") != std::string::npos;
    const auto fields = Fields(line);
    // The i + 1 bound guarantees that a following field exists to read as the user.
    for (size_t i = 0; i + 1 < fields.size(); ++i) {
      const std::string f = StripPunct(fields[i]);
      if (f == "account" || (sign_in && f == "as")) {
        if (std::string user = StripPunct(fields[i + 1]); !user.empty()) return user;
      }
    }
    if (sign_in && !fields.empty()) {
      if (std::string user = StripPunct(fields.back()); !user.empty()) return user;
    }
  }
  return {};
}

// Whether one object or an array is expected is decided by the first character of the trimmed
// text, not by the parsed type.
Result<std::vector<PullRequest>> ParsePRJSON(std::string_view text) {
  text = base::TrimSpace(text);
  std::vector<PullRequest> out;
  if (text.empty()) return out;
  nlohmann::json doc;
  std::string err;
  if (!base::ParseJSONBounded(text, doc, &err)) return Fail("git: pull request json: " + err);
  if (text.front() == '{') {
    if (!doc.is_object()) return Fail("git: pull request json: not an object");
    out.push_back(FromJSON(doc));
    return out;
  }
  if (!doc.is_array()) return Fail("git: pull request json: not an array");
  // Array items that are not objects are skipped silently rather than failing the whole list.
  for (const auto& item : doc) {
    if (item.is_object()) out.push_back(FromJSON(item));
  }
  return out;
}

// A missing gh or a failing --version is returned as a status with Detail set; auth status runs
// only once the version probe succeeded.
Result<GHStatus> Service::GetGHStatus(const Context& ctx) const {
  const std::vector<std::string> version_args{"--version"};
  auto version = GhRaw(*this, ctx, kProbeTimeout, version_args);
  GHStatus st;
  if (!version) {
    if (version.error().Is(base::kNotFound)) {
      st.Detail = "gh is not installed";
      return st;
    }
    return Fail(version.error());
  }
  // A timed-out version probe is an error, unlike a non-zero exit, which is reported in Detail.
  if (version->TimedOut) return Fail(TimedOutError("gh", version_args));
  if (version->ExitCode != 0) {
    const std::string_view err = base::TrimSpace(version->Stderr);
    st.Detail = std::string(err.substr(0, std::min(err.size(), kDetailCap)));
    return st;
  }
  st.Available = true;
  st.Version = FirstLine(version->Stdout);
  // If auth status fails or times out, Authenticated stays false and User and Detail stay empty
  // while Available remains true.
  auto auth = GhRaw(*this, ctx, kProbeTimeout, {"auth", "status"});
  if (auth && !auth->TimedOut) {
    // gh may write the sign-in text to stderr; with an empty stdout the text starts with "\n",
    // which FirstLine trims away before taking the first line.
    const std::string text = auth->Stdout + "\n" + auth->Stderr;
    st.Authenticated = auth->ExitCode == 0;
    st.User = ParseGHUser(text);
    st.Detail = FirstLine(text);
  }
  return st;
}

Result<std::vector<PullRequest>> Service::PRList(const Context& ctx) const {
  auto out = Gh(*this, ctx, kQueryTimeout, {"pr", "list", "--limit", "50", "--json", std::string(kPRFields)});
  if (!out) return Fail(out.error());
  return ParsePRJSON(*out);
}

Result<PullRequest> Service::PRStatus(const Context& ctx, int64_t number) const {
  // These checks run before gh is spawned, so an invalid number never starts a process.
  if (Repo.empty()) return Fail("git: repository path required");
  if (number <= 0) return Fail("git: pull request number required");
  auto out = Gh(*this, ctx, kQueryTimeout, {"pr", "view", std::to_string(number), "--json", std::string(kPRFields)});
  if (!out) return Fail(out.error());
  auto list = ParsePRJSON(*out);
  if (!list) return Fail(list.error());
  // Blank output from gh parses to an empty list, which is turned into an error here.
  if (list->empty()) return Fail("git: empty pull request status");
  return list->front();
}

Result<std::string> Service::PRDiff(const Context& ctx, int64_t number) const {
  if (Repo.empty()) return Fail("git: repository path required");
  if (number <= 0) return Fail("git: pull request number required");
  return Gh(*this, ctx, kDiffTimeout, {"pr", "diff", std::to_string(number)});
}

// Every check happens before gh runs; title and base are trimmed, a base starting with '-' is
// rejected so gh cannot read it as an option, and body is passed unchanged.
Result<PullRequest> Service::PRCreateWithOptions(const Context& ctx, std::string_view title, const std::string& body,
                                                 std::string_view base, bool draft) const {
  if (Repo.empty()) return Fail("git: repository path required");
  title = base::TrimSpace(title);
  if (title.empty()) return Fail("git: pull request title required");
  if (HasLineBreakOrNul(title)) return Fail("git: invalid pull request title");
  base = base::TrimSpace(base);
  if (!base.empty() && (base.front() == '-' || HasLineBreakOrNul(base))) return Fail("git: invalid base branch");
  std::vector<std::string> args{"pr", "create", "--title", std::string(title), "--body", body};
  if (!base.empty()) args.insert(args.end(), {"--base", std::string(base)});
  if (draft) args.emplace_back("--draft");
  args.insert(args.end(), {"--json", std::string(kPRFields)});
  // The lambda's Status carries the outcome through Locked and Note, while the pull request itself
  // is passed out through created.
  Result<PullRequest> created = Fail("git: gh pr create returned no pull request");
  Status st = Note(Locked(ctx, [&]() -> Status {
    auto out = Gh(*this, ctx, kChangeTimeout, args);
    if (!out) return Fail(out.error());
    auto list = ParsePRJSON(*out);
    if (!list) return Fail(list.error());
    if (list->empty()) return Fail("git: gh pr create returned no pull request");
    created = list->front();
    return {};
  }));
  if (!st) return Fail(st.error());
  return created;
}

Status Service::PRMerge(const Context& ctx, int64_t number, std::string_view method) const {
  if (Repo.empty()) return Fail("git: repository path required");
  if (number <= 0) return Fail("git: pull request number required");
  // The method is trimmed and lowercased, so " Squash " selects --squash; empty means --merge, and
  // an unknown name fails before gh runs.
  const std::string m = base::ToLowerASCII(base::TrimSpace(method));
  std::string flag;
  if (m.empty() || m == "merge") {
    flag = "--merge";
  } else if (m == "squash") {
    flag = "--squash";
  } else if (m == "rebase") {
    flag = "--rebase";
  } else {
    return Fail("git: merge method must be merge, squash, or rebase");
  }
  return Note(Locked(ctx, [&]() -> Status { return Done(Gh(*this, ctx, kChangeTimeout, {"pr", "merge", std::to_string(number), flag})); }));
}

}  // namespace kolu::git
