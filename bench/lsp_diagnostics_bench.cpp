// Opening a file to its first diagnostics shown: the language-server manager
// starts clangd, initialises it, announces the document, and the published
// list is turned into the editor's byte ranges and the Problems list. Beside
// it, the floor: the same clangd in the same folder driven by a minimal
// client written here (raw frames, no JSON parsing), which waits for the
// same first non-empty publishDiagnostics. Rounds alternate between the two.
//
//   bench_lsp_diagnostics [--rounds N]   (default 8)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/file_read.h"
#include "base/look_path.h"
#include "base/testing/temp_dir.h"
#include "editor/lsp/manager.h"
#include "editor/lsp/uri.h"
#include "explorer/problems.h"

// Passed to posix_spawn, so clangd inherits this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace lsp = kolu::editor::lsp;
using Clock = std::chrono::steady_clock;

// Escapes only the double quote, backslash and newline; every other byte is copied as is. For
// example, a"b becomes "a\"b" with the outer quotes added.
std::string JSONString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// The header counts the body in bytes. The loop resumes after partial writes and stops silently
// when a write fails.
void Frame(int fd, const std::string& body) {
  std::string all = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (size_t off = 0; off < all.size();) {
    ssize_t n = ::write(fd, all.data() + off, all.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// The floor: spawn, initialize, didOpen, and read until the first non-empty list.
double MinimalClient(const std::string& clangd, const std::string& root, const std::string& path,
                     const std::string& text) {
  const auto t0 = Clock::now();
  // in carries our frames to clangd's stdin and out carries its stdout back. The parent closes the
  // ends the child uses.
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // clangd's stderr goes to /dev/null, so its log neither mixes with our output nor fills a pipe
  // nobody reads.
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, root.c_str());
  char* argv[] = {const_cast<char*>(clangd.c_str()), nullptr};
  pid_t pid = 0;
  posix_spawn(&pid, clangd.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  const std::string uri = "file://" + root;
  Frame(in[1], R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"processId":)" + std::to_string(getpid()) +
                   R"(,"rootUri":)" + JSONString(uri) + R"(,"capabilities":{}}})");
  std::string buf;
  char chunk[65536];
  bool initialized = false;
  double took = -1;
  while (took < 0) {
    ssize_t n = ::read(out[0], chunk, sizeof chunk);
    // End of file or a read error leaves took at -1, which the caller records for that round.
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    // A raw substring test stands in for parsing the reply. initialized and didOpen are sent only
    // after the initialize reply has arrived, and only once.
    if (!initialized && buf.find(R"("id":1)") != std::string::npos) {
      initialized = true;
      Frame(in[1], R"({"jsonrpc":"2.0","method":"initialized","params":{}})");
      Frame(in[1], R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":{"uri":)" +
                       JSONString(lsp::PathToURI(path)) + R"(,"languageId":"cpp","version":1,"text":)" +
                       JSONString(text) + "}}}");
    }
    // An empty list carries no "message" field, so a message after the method name marks the first
    // non-empty list. The whole buffer is searched again after each read.
    size_t at = buf.find("textDocument/publishDiagnostics");
    if (at != std::string::npos && buf.find(R"("message")", at) != std::string::npos) {
      took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(in[1]);
  ::close(out[0]);
  return took;
}

// Kolu's path: the manager, then the byte ranges and the Problems list.
double Manager(const std::string& root, const std::string& path, const std::string& text) {
  std::mutex mu;
  std::condition_variable cv;
  bool shown = false;
  kolu::explorer::ProblemsStore problems;
  const auto t0 = Clock::now();
  double took = -1;
  {
    // Empty lists are ignored. The first non-empty list whose byte ranges are non-empty sets the
    // time, after both conversions have run.
    lsp::Manager mgr({.on_diagnostics = [&](const std::string& p, const std::vector<lsp::Diagnostic>& list) {
      if (list.empty()) return;
      auto ranges = lsp::ToEditorDiagnostics(text, list);
      std::vector<kolu::explorer::DiagnosticItem> items;
      for (const auto& d : list)
        items.push_back(
            {p, d.StartLine + 1, d.StartChar + 1, d.Severity == 1 ? "error" : "warning", d.Message, d.Source});
      problems.Set(items);
      std::lock_guard lock(mu);
      if (!shown && !ranges.empty()) took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      shown = true;
      cv.notify_all();
    }});
    // The manager is declared after mu, cv and problems, so it is destroyed first, when this block
    // ends, before took is returned.
    if (!mgr.DidOpen(root, path, text)) return -1;
    std::unique_lock lock(mu);
    // Waits up to 60 s. If nothing non-empty arrives, took stays at -1.
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return shown; });
  }
  return took;
}

// Takes the upper middle for even counts: {1, 2, 3, 4} gives 3. Failed rounds (-1) sort to the
// front.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 8;
  // --rounds is read only when a value follows it. A non-number reads as 0 and is raised to 1.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  auto clangd = kolu::base::LookPath("clangd");
  // A machine without clangd exits with status 0 after printing a note.
  if (!clangd) {
    std::printf("clangd is not installed\n");
    return 0;
  }
  kolu::testutil::TempDir dir("kolu-bench-lsp");
  fs::copy(KOLU_LSP_WORKSPACE, dir.Path(), fs::copy_options::recursive);
  const std::string cpp = dir.Join("cpp");
  // Builds compile_commands.json for the four files. The db.size() > 1 test puts commas only
  // between entries.
  std::string db = "[";
  for (const char* f : {"util.cxx", "main.cxx", "broken.cxx", "ugly.cxx"}) {
    if (db.size() > 1) db += ",";
    db += R"({"directory":")" + cpp + R"(","file":")" + cpp + "/" + f + R"(","arguments":["c++","-std=c++17","-c",")" +
          f + R"("]})";
  }
  dir.Write("compile_commands.json", db + "]");
  const std::string path = dir.Join("cpp/broken.cxx");
  // Reads at most 1 << 20 bytes (1 MiB). A failed read gives empty text.
  const std::string text = kolu::base::ReadRegularFile(path, 1 << 20).value_or("");
  std::vector<double> ours, floor;
  (void)MinimalClient(*clangd, dir.Path(), path, text);  // warm the file cache once
  // Each round runs the floor first and then the manager, so slow drift over the run affects both
  // series.
  for (int r = 0; r < rounds; ++r) {
    floor.push_back(MinimalClient(*clangd, dir.Path(), path, text));
    ours.push_back(Manager(dir.Path(), path, text));
  }
  const double m_ours = Median(ours), m_floor = Median(floor);
  // The ratio is printed as 0 when the floor median is not positive.
  std::printf("open to first diagnostics shown (median of %d): kolu %.1f ms, minimal client %.1f ms, ratio %.2fx\n",
              rounds, m_ours, m_floor, m_floor > 0 ? m_ours / m_floor : 0.0);
  for (int r = 0; r < rounds; ++r) std::printf("  round %d: kolu %.1f ms, floor %.1f ms\n", r, ours[r], floor[r]);
  return 0;
}
