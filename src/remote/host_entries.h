#pragma once
// Saving and deleting Host blocks of the user's OpenSSH client configuration,
// keeping every other line of the file as it was.

#include <string>
#include <string_view>

#include "base/error.h"
#include "remote/ssh_config.h"

namespace kolu::remote {

// An empty path means the default configuration file.
Status SaveConfigHost(std::string_view path, const SSHSpec& spec);
Status DeleteConfigHost(std::string_view path, std::string_view alias);

bool ValidSSHConfigAlias(std::string_view alias);
std::string FormatSSHHost(std::string_view alias, const SSHSpec& spec);
std::string UpsertSSHHost(std::string_view text, std::string_view alias, std::string_view block);
std::string RemoveSSHHost(std::string_view text, std::string_view alias);
Status AtomicWriteSSH(const std::string& path, std::string_view bytes);
// The host editor's port field: blank gives 22.
Result<int> PortFromForm(std::string_view text);

}  // namespace kolu::remote
