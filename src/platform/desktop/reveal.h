#pragma once
// Shows a folder, or a file selected in its folder, in the desktop's file
// manager: org.freedesktop.FileManager1 ShowItems over the session bus when a
// file manager offers it, else `xdg-open` of the folder (argv, no shell).
// Blocks for at most a few seconds; call it off the UI thread.

#include <string>

#include "base/error.h"

namespace kolu::desktop {

// "file://" and the path with every byte outside the unreserved set and "/" percent-encoded.
std::string FileURI(const std::string& path);

struct RevealOptions {
  std::string bus_address;            // empty: the user's session bus
  std::string xdg_open = "xdg-open";  // the fallback program
};

// Which way the folder was shown: "dbus" or "xdg-open".
Result<std::string> RevealInFileManager(const std::string& path, const RevealOptions& opts = {});

}  // namespace kolu::desktop
