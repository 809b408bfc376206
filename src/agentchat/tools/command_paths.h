#pragma once
// Where the words of a command line lead once the shell has expanded them:
// "~", relative paths (from the folder the command starts in, and from home
// after a "cd"), and glob patterns matched on disk. The credential guard and
// the fence of kolu's own folders both read words this way.

#include <string>
#include <string_view>
#include <vector>

namespace kolu::agentchat {

struct CommandPlace {
  std::string root;  // the folder the command starts in
  std::string home;  // what "~" stands for
  // kolu's own folders (data, keys, cache, runtime, logs): no command reaches them.
  std::vector<std::string> own_folders;
};

// The absolute paths a word may name: as written (its value after the last
// "=" too), joined to the root and to home, and what it globs into on disk
// (a bounded number), each also with its links resolved.
std::vector<std::string> WordTargets(std::string_view word, const CommandPlace& place);

// Why a word may not appear in a command (it names a credential store or
// leads into one of kolu's own folders); empty when it may.
std::string RefusedWord(std::string_view word, const CommandPlace& place);

// Whether a path (absolute, clean) lies in one of the folders, compared as
// written and with links of both sides resolved.
bool InsideAnyFolder(const std::vector<std::string>& folders, std::string_view path);

}  // namespace kolu::agentchat
