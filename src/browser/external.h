#pragma once
// Opening URLs outside the workbench: in the browser the user chose when it is installed, else
// with the desktop's default handler (xdg-open). Only http, https and mailto URLs leave.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kolu::browser {

struct ExternalBrowser {
  std::string ID, Name, Path;
};

// The supported browsers found on PATH, in a fixed order, one per ID.
std::vector<ExternalBrowser> DetectInstalledBrowsers();
bool AllowedExternalURL(std::string_view url);
// Starts the browser (or the default handler) on the URL and returns once it started.
Status OpenInExternalBrowser(std::string_view browser_id, std::string_view url);

}  // namespace kolu::browser
