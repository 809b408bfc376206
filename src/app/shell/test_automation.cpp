// For the end-to-end tests: with KOLU_TEST_AUTOMATION naming a file, the finished frame's
// automation registry is written there as JSON lines whenever it changes, so a test finds the
// controls it clicks instead of guessing their place. Two records after the elements say whether
// the confirm dialog is open and which terminal has the keys. With KOLU_TEST_FRAMES naming a
// file, the number of frames drawn so far is written there after each one, so a test can see
// that an idle window draws nothing.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/shell/shell_area.h"
#include "app/terminals/terminals_area.h"
#include "atomicfile/atomicfile.h"
#include "ui/kit/ui.h"
#include "ui/shell/state.h"

namespace kolu::app {

void ShellArea::dumpAutomationForTests(ui::kit::Ui& ui) {
  if (!automationChecked_) {
    automationChecked_ = true;
    if (const char* p = std::getenv("KOLU_TEST_AUTOMATION"); p != nullptr && *p != '\0') automationDump_ = p;
    if (const char* p = std::getenv("KOLU_TEST_FRAMES"); p != nullptr && *p != '\0') frameCountFile_ = p;
  }
  if (!frameCountFile_.empty()) {
    (void)atomicfile::WriteFile(frameCountFile_, std::to_string(++framesDrawn_) + "\n", 0600);
  }
  if (automationDump_.empty()) return;
  std::string out;
  for (const auto& e : ui.Automation()) {
    out += nlohmann::json{{"key", e.key},         {"role", e.role},       {"label", e.label},
                          {"x", e.rect.x},        {"y", e.rect.y},        {"w", e.rect.w},
                          {"h", e.rect.h},        {"enabled", e.enabled}, {"focused", e.focused},
                          {"value", e.value}}
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           "\n";
  }
  const ui::shell::ConfirmState& confirm = core_.shell.Confirm;
  out += nlohmann::json{{"meta", "confirm"}, {"open", confirm.Open}, {"title", confirm.Title}}.dump(
             -1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "\n";
  out += nlohmann::json{{"meta", "focused"}, {"surface", terminals_.FocusedSurface()}}.dump() + "\n";
  const size_t h = std::hash<std::string>{}(out);
  if (h == automationHash_) return;
  automationHash_ = h;
  (void)atomicfile::WriteFile(automationDump_, out, 0600);
}

}  // namespace kolu::app
