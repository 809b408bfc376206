/*
 * Maps file extensions to language-server commands and starts the matching server as a child
 * process, wired to a Client through two pipes. Launch finds the spec with ServerForExt and the
 * program on PATH. It refuses a program whose resolved path lies inside an untrusted root. It then
 * asks UntrustedStartFor for the initialization options or environment additions that stop an
 * untrusted workspace from supplying code. TypeScriptOutside uses Real and ProgramInside to pick a
 * tsserver.js from the server's own install or a global TypeScript, never one under the root.
 */
#include "editor/lsp/servers.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/look_path.h"
#include "procutil/child_env.h"
#include "procutil/process_group.h"

namespace kolu::editor::lsp {
namespace {

namespace fs = std::filesystem;

// Built on the first call (a function-local static, so initialization is thread-safe) and never
// deleted, so the reference stays valid for the whole run. Keys are lowercase with a leading dot,
// the same form ServerForExt builds. std::less<> allows lookups by other string-like keys.
const std::map<std::string, ServerSpec, std::less<>>& Table() {
  static const auto* table = [] {
    const ServerSpec clang_c{"clangd", {}, "c"};
    const ServerSpec clang_cpp{"clangd", {}, "cpp"};
    auto ts = [](const char* lang) { return ServerSpec{"typescript-language-server", {"--stdio"}, lang}; };
    const ServerSpec py{"pyright-langserver", {"--stdio"}, "python"};
    return new std::map<std::string, ServerSpec, std::less<>>{
        {".go", {"gopls", {}, "go"}},
        {".rs", {"rust-analyzer", {}, "rust"}},
        {".c", clang_c},
        {".h", clang_c},
        {".cc", clang_cpp},
        {".cpp", clang_cpp},
        {".cxx", clang_cpp},
        {".hh", clang_cpp},
        {".hpp", clang_cpp},
        {".hxx", clang_cpp},
        {".swift", {"sourcekit-lsp", {}, "swift"}},
        {".ts", ts("typescript")},
        {".tsx", ts("typescriptreact")},
        {".js", ts("javascript")},
        {".jsx", ts("javascriptreact")},
        {".mjs", ts("javascript")},
        {".cjs", ts("javascript")},
        {".py", py},
        {".pyi", py},
    };
  }();
  return *table;
}

// Purely textual, so both paths should already be resolved. /w/tools/clangd under /w gives
// "tools/clangd" (inside), and /usr/bin/clangd gives "../usr/bin/clangd" (outside). p equal to
// root gives "." and counts as inside. An empty result, when no relative path can be formed,
// counts as outside.
bool ProgramInside(const fs::path& p, const fs::path& root) {
  auto rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// weakly_canonical resolves symlinks in the part of the path that exists. On error the path is
// only normalized, so callers always get a usable path.
fs::path Real(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

// A tsserver.js that belongs to the language server's own install or to a global TypeScript,
// never to the workspace.
std::optional<std::string> TypeScriptOutside(const std::string& program, const fs::path& real_root) {
  std::vector<fs::path> candidates;
  // Climbs from the folder of the resolved program until it reaches the filesystem root, which has
  // no relative path. For /g/node_modules/typescript-language-server/lib/cli.mjs it stops at
  // /g/node_modules/typescript-language-server. It then adds that package's nested TypeScript and
  // the sibling /g/node_modules/typescript. Only the first match is used.
  for (fs::path dir = Real(program).parent_path(); dir.has_relative_path(); dir = dir.parent_path()) {
    if (dir.filename() == "typescript-language-server" && dir.parent_path().filename() == "node_modules") {
      candidates.push_back(dir / "node_modules" / "typescript" / "lib" / "tsserver.js");
      candidates.push_back(dir.parent_path() / "typescript" / "lib" / "tsserver.js");
      break;
    }
  }
  // A tsserver on PATH is taken to sit in a bin folder: /opt/ts/bin/tsserver, once resolved, gives
  // /opt/ts/lib/tsserver.js.
  if (auto global = base::LookPath("tsserver"))
    candidates.push_back(Real(*global).parent_path().parent_path() / "lib" / "tsserver.js");
  // Candidates are tried in the order added: nested, sibling, global. Each is resolved again, so a
  // symlink that leads into the workspace is caught by the inside check. The first regular file
  // outside the root wins.
  for (const auto& c : candidates) {
    const fs::path real = Real(c);
    std::error_code ec;
    if (fs::is_regular_file(real, ec) && !ProgramInside(real, real_root)) return real.string();
  }
  return std::nullopt;
}

}  // namespace

Launched::Launched() = default;
Launched::Launched(Launched&&) noexcept = default;
Launched& Launched::operator=(Launched&&) noexcept = default;
Launched::~Launched() = default;

// Whitespace is trimmed, a missing dot is added and letters are lowercased: " .TSX " becomes
// ".tsx". Empty or all-space input finds nothing. The spec is returned by value.
std::optional<ServerSpec> ServerForExt(std::string_view ext) {
  while (!ext.empty() && std::isspace(static_cast<unsigned char>(ext.front()))) ext.remove_prefix(1);
  while (!ext.empty() && std::isspace(static_cast<unsigned char>(ext.back()))) ext.remove_suffix(1);
  if (ext.empty()) return std::nullopt;
  std::string key;
  if (ext.front() != '.') key = ".";
  for (char c : ext) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = Table().find(key);
  if (it == Table().end()) return std::nullopt;
  return it->second;
}

// A slash after the last dot means the dot belongs to a folder name, so "/a.b/c" gives "".
// "/a/c.tar.gz" gives only ".gz", and "/a/.bashrc" gives ".bashrc".
std::string ExtensionOf(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (path.find('/', dot) != std::string_view::npos) return {};
  return std::string(path.substr(dot));
}

// Only four commands get special handling. Any other command, such as clangd or
// pyright-langserver, gets an empty UntrustedStart and starts unchanged.
Result<UntrustedStart> UntrustedStartFor(const ServerSpec& spec, const std::string& program, const std::string& root) {
  UntrustedStart out;
  if (spec.Command == "typescript-language-server") {
    // It prefers the workspace's own node_modules/typescript, which is the repository's code.
    auto tsserver = TypeScriptOutside(program, Real(root));
    if (!tsserver)
      return Fail("editor: no TypeScript outside the untrusted workspace for typescript-language-server",
                  base::kPermissionDenied);
    // Sent as initializationOptions, in the form {"tsserver":{"path":...}}, which points the
    // server at the chosen tsserver.js.
    nlohmann::json opts = {{"tsserver", {{"path", *tsserver}}}};
    out.init_options = opts.dump();
  } else if (spec.Command == "rust-analyzer") {
    // Build scripts and procedural macros are the repository's programs.
    nlohmann::json opts = {
        {"cargo", {{"buildScripts", {{"enable", false}}}}}, {"procMacro", {{"enable", false}}}, {"checkOnSave", false}};
    out.init_options = opts.dump();
  } else if (spec.Command == "gopls") {
    // A go.mod may name a toolchain that the go command would fetch and run.
    out.extra_env.push_back("GOTOOLCHAIN=local");
  } else if (spec.Command == "sourcekit-lsp") {
    return Fail("editor: sourcekit-lsp builds the package manifest and does not run in an untrusted workspace",
                base::kPermissionDenied);
  }
  return out;
}

// The steps run in order: spec, PATH lookup, location check, untrusted changes, pipes, spawn,
// closing the child's ends, and wrapping. Every failure before the spawn returns with no process
// started.
Result<Launched> Launch(std::string_view ext, const std::string& root, const TrustCheck& trusted) {
  auto spec = ServerForExt(ext);
  if (!spec) return Fail("editor: no language server for extension", base::kNotFound);
  auto program = base::LookPath(spec->Command);
  if (!program) {
    return std::unexpected(Error("editor: language server not on PATH: " + spec->Command, base::kNotFound));
  }
  // With an empty root there is no workspace to compare against, so both trust checks are skipped.
  if (!root.empty()) {
    std::error_code ec;
    fs::path real_prog = fs::weakly_canonical(*program, ec);
    fs::path real_root = fs::weakly_canonical(root, ec);
    // The program is refused only when resolution reported no error and the program lies inside
    // the root. A null TrustCheck counts as untrusted.
    if (!ec && ProgramInside(real_prog, real_root) && !(trusted && trusted(root))) {
      return Fail("editor: language server " + *program + " comes from an untrusted workspace",
                  base::kPermissionDenied);
    }
  }
  UntrustedStart untrusted;
  // trusted is asked again here. A null TrustCheck once more means untrusted, so the
  // workspace-specific restrictions apply.
  if (!root.empty() && !(trusted && trusted(root))) {
    auto u = UntrustedStartFor(*spec, *program, root);
    if (!u) return std::unexpected(u.error());
    untrusted = std::move(*u);
  }
  int to_child[2];
  int from_child[2];
  // O_CLOEXEC on every end keeps these descriptors out of any other program this process executes.
  if (::pipe2(to_child, O_CLOEXEC) != 0) return FailErrno("editor: language server pipe", errno);
  // The first pair is not yet owned by UniqueFd, so a failure here closes it by hand.
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(to_child[0]);
    ::close(to_child[1]);
    return FailErrno("editor: language server pipe", e);
  }
  // to_child[0] becomes the child's standard input and from_child[1] its standard output. From
  // here on every early return closes all four ends.
  base::UniqueFd child_in(to_child[0]), our_out(to_child[1]), our_in(from_child[0]), child_out(from_child[1]);
  procutil::SpawnRequest req;
  req.path = *program;
  req.args = spec->Args;
  req.dir = root;
  // A new environment is built only when there is something to add. Otherwise req.env keeps its
  // default.
  if (!untrusted.extra_env.empty()) req.env = procutil::ChildEnvironmentWith(untrusted.extra_env);
  req.stdin_fd = child_in.get();
  req.stdout_fd = child_out.get();
  // A server that ignores the end of its input still goes when this program is killed.
  req.parent_death_signal = SIGKILL;
  auto proc = procutil::ProcessGroup::Start(req);
  if (!proc) return std::unexpected(proc.error());
  // Dropping our copies of the child's ends means the Client sees end of file once the server
  // exits. It also means closing our_out gives the server end of input.
  child_in.Reset();
  child_out.Reset();
  Launched out;
  // The process group is owned by Launched and ends with it.
  out.process = std::make_unique<procutil::ProcessGroup>(std::move(*proc));
  out.client = Client::New(std::move(our_in), std::move(our_out));
  out.init_options = std::move(untrusted.init_options);
  return out;
}

}  // namespace kolu::editor::lsp
