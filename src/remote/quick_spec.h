#pragma once
// One line of text naming a remote target: a bare host, user@host with a port
// and path in the manner of scp, a bracketed IPv6 address, an ssh:// URL, or a
// whole ssh command line with -p, -i, -J and -l.

#include <string>
#include <string_view>

#include "base/error.h"
#include "remote/ssh_config.h"

namespace kolu::remote {

Result<SSHSpec> ParseQuickSSHSpec(std::string_view text);
Result<SSHSpec> ParseSSHURL(std::string_view text);

struct HostPortPath {
  std::string host;
  int port = 0;  // 0: none given
  std::string path;
};
Result<HostPortPath> SplitHostPortPath(std::string_view text);
Result<HostPortPath> ApplyPortPath(std::string_view host, std::string_view rest);

// The quick-connect box's text after the user picks a preset user name.
Result<std::string> ApplyUserPreset(std::string_view text, std::string_view user);

}  // namespace kolu::remote
