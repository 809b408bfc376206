/*
 * Finds known browsers on PATH and starts one, or xdg-open, as a detached process on an http,
 * https or mailto URL. OpenInExternalBrowser trims and checks the URL, matches the requested ID
 * against DetectInstalledBrowsers, and passes the program path to StartDetached. StartDetached
 * forks, redirects stdio, execs, and leaves a thread to reap the child.
 */
#include "browser/external.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "base/look_path.h"
#include "base/text.h"
#include "netutil/url.h"
#include "procutil/child_env.h"

extern char** environ;

namespace kolu::browser {

namespace {

struct Candidate {
  const char* id;
  const char* name;
  std::array<const char*, 2> programs;
};
// Results follow this order; for each entry the first of its two programs found on PATH is used.
constexpr std::array<Candidate, 5> kCandidates = {{
    {"chrome", "Google Chrome", {"google-chrome", "google-chrome-stable"}},
    {"chromium", "Chromium", {"chromium", "chromium-browser"}},
    {"firefox", "Firefox", {"firefox", "firefox-esr"}},
    {"brave", "Brave", {"brave-browser", "brave"}},
    {"edge", "Microsoft Edge", {"microsoft-edge", "microsoft-edge-stable"}},
}};

// A detached child in its own session with no terminal; a thread reaps it.
Status StartDetached(const std::string& program, const std::string& arg) {
  if (program.empty()) return Fail("browser: no launcher");
  std::vector<std::string> argv = {program, arg};
  // The char pointers point into argv, which outlives both the fork and the execve.
  std::vector<char*> args = {argv[0].data(), argv[1].data(), nullptr};
  // Argument and environment arrays are built before fork, so the child allocates nothing before
  // execve.
  std::vector<std::string> env = procutil::ChildEnvironment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return FailErrno("browser: start " + program, errno);
  if (pid == 0) {
    // A new session has no controlling terminal; stdio then goes to /dev/null and every descriptor
    // from 3 up is closed.
    setsid();
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    close_range(3, ~0U, 0);
    execve(args[0], args.data(), envp.data());
    // A failed exec exits with 127 in the child only. The parent has already returned success,
    // because its status reflects only the fork.
    _exit(127);
  }
  // The detached thread waits on the child, retrying on EINTR, so the exited child does not linger
  // as a zombie.
  std::thread([pid] {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace

std::vector<ExternalBrowser> DetectInstalledBrowsers() {
  std::vector<ExternalBrowser> out;
  for (const auto& c : kCandidates)
    for (const char* prog : c.programs)
      if (auto p = base::LookPath(prog); p && !p->empty()) {
        out.push_back({c.id, c.name, *p});
        break;
      }
  return out;
}

bool AllowedExternalURL(std::string_view url) {
  auto u = netutil::ParseURL(base::TrimSpace(url));
  return u && (u->scheme == "http" || u->scheme == "https" || u->scheme == "mailto");
}

Status OpenInExternalBrowser(std::string_view browser_id, std::string_view raw) {
  const std::string url = base::TrimSpaceCopy(raw);
  if (url.empty()) return Fail("browser: empty url", base::kInvalidArgument);
  if (!AllowedExternalURL(url)) return Fail("browser: unsupported url scheme", base::kInvalidArgument);
  const std::string id = base::ToLowerASCII(base::TrimSpace(browser_id));
  // An empty ID, "default", "system", or a browser that is not installed all fall through to
  // xdg-open. If xdg-open is not found, the empty program gives the "no launcher" error.
  if (!id.empty() && id != "default" && id != "system")
    for (const auto& b : DetectInstalledBrowsers())
      if (b.ID == id) return StartDetached(b.Path, url);
  return StartDetached(base::LookPath("xdg-open").value_or(""), url);
}

}  // namespace kolu::browser
