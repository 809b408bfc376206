#pragma once
// The built-in browser as the agent's tools reach it. The application
// implements it over its browser panel; a runner without one answers
// "not_attached".

#include <string>
#include <vector>

#include "base/error.h"

namespace kolu::agentchat {

class BrowserBridge {
 public:
  virtual ~BrowserBridge() = default;
  // The script's value in its plain text form.
  virtual Result<std::string> Eval(const std::string& script) = 0;
  virtual Status Navigate(const std::string& url) = 0;
  // The size of the captured image in bytes, as decimal text.
  virtual Result<std::string> Screenshot() = 0;
  // Each tab's URL, or its ID when the URL is blank.
  virtual Result<std::vector<std::string>> Tabs() = 0;
};

// An optional second face of a BrowserBridge: the page's document.
class BrowserDOMBridge {
 public:
  virtual ~BrowserDOMBridge() = default;
  virtual Status Click(const std::string& selector) = 0;
  virtual Status Fill(const std::string& selector, const std::string& value) = 0;
  virtual Result<std::string> SnapshotDOM() = 0;
};

}  // namespace kolu::agentchat
