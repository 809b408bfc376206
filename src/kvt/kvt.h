#pragma once
// The console client of the control API: global flags, the command table,
// one call per command, and the exit status (0 done, 1 failure, 2 usage).

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kolu::kvt {

struct Globals {
  std::string tag;
  std::string socket;
  bool json = false;
};

// The whole program: args are the words after the program name.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// One control call: dials, calls, prints the result, closes. The status: also 1 when failed
// says the printed result reports a failure (a commit git refused).
int Call(const Globals& g, std::ostream& out, std::ostream& err, const std::string& method,
         const nlohmann::json& params, const std::function<bool(const nlohmann::json&)>& failed = {});
// Prints a result as the command line does; the status.
int PrintResult(const Globals& g, std::ostream& out, const nlohmann::json& value);

// Command groups.
int RunCommand(const Globals& g, const std::vector<std::string>& words, std::ostream& out, std::ostream& err);
int RunSDK(const Globals& g, const std::vector<std::string>& words, std::ostream& out, std::ostream& err);
int RunChatSend(const Globals& g, const std::vector<std::string>& args, int stdin_fd, std::ostream& out,
                std::ostream& err);
int RunSidecar(const Globals& g, const std::vector<std::string>& words, std::ostream& out, std::ostream& err);
int RunSetup(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);
// The MCP server on in_fd / out_fd.
int MCPServe(const Globals& g, int in_fd, int out_fd, std::ostream& err);

// The browser's subcommands, as the usage text and the browser command's own usage name them.
inline constexpr const char* kBrowserCommands =
    "open|navigate|tabs|eval|back|forward|reload|screenshot|snapshot|click|fill|console|errors|wait";
std::string UsageText();

}  // namespace kolu::kvt
