#pragma once
// The connection target of every remote operation, and the reader of the
// user's OpenSSH client configuration (Host, HostName, User, Port,
// IdentityFile, ProxyJump, ForwardAgent and Include; other keywords are
// skipped).

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kolu::remote {

struct SSHSpec {
  std::string Alias{};
  std::string User{};  // empty: the local user's name when dialling
  std::string Host{};  // an IPv6 address without brackets
  int Port = 0;        // <= 0 means 22
  std::string IdentityFile{};
  std::string ProxyJump{};  // comma-separated hops; empty: direct
  bool ForwardAgent = false;
  std::string RemotePath{};
  std::string InitialDir{};
  std::string Password{};    // memory only
  std::string Passphrase{};  // memory only

  // host:port for dialling, an IPv6 host in brackets.
  std::string Address() const;
  // The password-attempt guard's key: user@host:port or host:port.
  std::string AttemptKey() const;
  // user@host[:port][path], the form users type.
  std::string String() const;
};

struct HostEntry {
  std::vector<std::string> Patterns;
  std::string HostName;
  std::string User;
  int Port = 0;
  std::string IdentityFile;
  std::string ProxyJump;
  bool ProxyJumpSet = false;
  bool ForwardAgent = false;
  bool ForwardAgentSet = false;
  std::string Source;
  bool Wildcard = false;

  std::vector<std::string> ConcreteAliases() const;
};

// Shared by one load and every file it includes.
struct IncludeState {
  std::set<std::string> loaded;
  int files = 0;
};

inline constexpr size_t kMaxSSHConfigBytes = 2097152;
inline constexpr int kMaxIncludeDepth = 8;
inline constexpr int kMaxIncludeFiles = 64;

Result<std::vector<HostEntry>> LoadSSHConfig(const std::string& path, IncludeState& state, int depth = 0);
// Loads path with a fresh include state.
Result<std::vector<HostEntry>> LoadSSHConfig(const std::string& path);
Result<std::string> ReadBoundedSSHConfig(const std::string& path);
// Without a source or state, Include lines are not expanded.
Result<std::vector<HostEntry>> ParseSSHConfig(std::string_view text, const std::string& source = {},
                                              IncludeState* state = nullptr, int depth = 0);

struct KeyValue {
  std::string keyword;  // lower-cased
  std::string value;
};
// Splits "Keyword value" or "Keyword=value"; false when either part is empty.
bool SplitSSHKV(std::string_view line, KeyValue& out);
// Cuts a "#" comment outside quotes.
std::string_view CutSSHComment(std::string_view line);

std::string UnquoteSSH(std::string_view value);
// {value, recognised}
std::pair<bool, bool> ParseYesNo(std::string_view value);
std::string ExpandHome(std::string_view path);
std::string UserHome();
// The local account's name, for a target without a user.
std::string LocalUserName();

bool MatchesHostPattern(const std::vector<std::string>& patterns, std::string_view name);
bool WildMatch(std::string_view pattern, std::string_view name);

// {spec, matched}
std::pair<SSHSpec, bool> Resolve(const std::vector<HostEntry>& entries, std::string_view name);
std::vector<SSHSpec> ListSavedHosts(const std::vector<HostEntry>& entries);

std::string DefaultSSHConfigPath();
std::string DefaultKnownHostsPath();
std::vector<std::string> DefaultIdentityFiles();

// True when any byte is below 32 or is 127.
bool HasControlByte(std::string_view text);

}  // namespace kolu::remote
