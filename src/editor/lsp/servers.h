#pragma once
// The built-in table of language servers: which program serves which file
// extension, with its arguments and the protocol's language identifier, and
// Launch, which starts one as a child in its own process group with the
// workspace root as its working folder and its standard input and output
// connected to a new Client. The table is fixed: nothing configures it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "editor/lsp/client.h"

namespace kolu::procutil {
class ProcessGroup;
}

namespace kolu::editor::lsp {

struct ServerSpec {
  std::string Command;
  std::vector<std::string> Args;
  std::string LanguageID;
};

// "GO", " .go " and "go" all find ".go".
std::optional<ServerSpec> ServerForExt(std::string_view ext);
// The extension of a path with its dot ("" when none).
std::string ExtensionOf(std::string_view path);

// A started server: its connection and its process group (ended with it).
struct Launched {
  std::shared_ptr<Client> client;
  std::unique_ptr<procutil::ProcessGroup> process;
  // "initializationOptions" to send with initialize (raw JSON; empty: none).
  std::string init_options;
  Launched();
  Launched(Launched&&) noexcept;
  Launched& operator=(Launched&&) noexcept;
  ~Launched();
};

// Whether a workspace root is trusted to run programs it holds itself.
using TrustCheck = std::function<bool(const std::string& root)>;

// Starts the server for ext with root as its working folder (empty: this
// process's). A program found inside root (a PATH entry pointing into the
// workspace) starts only when trusted(root) says so. While root is not
// trusted no server may run code the workspace supplies: the TypeScript
// server is given a TypeScript from outside the workspace (none found: it is
// not started), rust-analyzer runs no build scripts or procedural macros,
// gopls uses only the installed Go toolchain, and sourcekit-lsp (which
// builds and runs the package manifest) is not started. The child gets this
// process's environment less its secrets, and no standard error. It is killed when the
// calling thread ends (or this program is killed): call from a thread that lives as long as
// the server should (the manager starts every server from one such thread).
Result<Launched> Launch(std::string_view ext, const std::string& root, const TrustCheck& trusted);

// What an untrusted workspace changes in how a server starts.
struct UntrustedStart {
  std::string init_options;            // raw JSON, empty: none
  std::vector<std::string> extra_env;  // name=value, over this process's
};
// For the server program found at program (resolved), under the resolved root.
Result<UntrustedStart> UntrustedStartFor(const ServerSpec& spec, const std::string& program, const std::string& root);

}  // namespace kolu::editor::lsp
