// For the end-to-end tests: with KOLU_TEST_AUTOMATION naming a file, the automation registry of
// the frame on screen is written there as JSON lines whenever it changes, so a test finds the
// controls it clicks instead of guessing their place. Two records after the elements say whether
// the confirm dialog is open and which terminal has the keys; the first frame's registry is also
// kept beside it (the name plus ".first"), for what a start shows before its loads answer. With
// KOLU_TEST_FRAMES naming a
// file, the number of frames drawn so far is written there after each one, so a test can see
// that an idle window draws nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/shell/shell_area.h"
#include "app/terminals/terminals_area.h"
#include "atomicfile/atomicfile.h"
#include "ui/kit/ui.h"
#include "ui/shell/state.h"

namespace kolu::app {
namespace {

// Rewritten in place, without the atomic writer's two fsyncs: the count runs after every frame,
// and only grows, so a reader never sees a shorter number with a stale tail.
void WriteFrameCount(const std::string& path, uint64_t frames) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const std::string text = std::to_string(frames) + "\n";
  (void)!::pwrite(fd, text.data(), text.size(), 0);
  ::close(fd);
}

}  // namespace

void ShellArea::DumpAutomationForTests(ui::kit::Ui& ui) {
  if (!automation_checked_) {
    automation_checked_ = true;
    if (const char* p = std::getenv("KOLU_TEST_AUTOMATION"); p != nullptr && *p != '\0') automation_dump_ = p;
    if (const char* p = std::getenv("KOLU_TEST_FRAMES"); p != nullptr && *p != '\0') frame_count_file_ = p;
  }
  if (automation_dump_.empty()) return;
  std::string out;
  for (const auto& e : ui.Automation()) {
    out += nlohmann::json{{"key", e.key},         {"role", e.role},  {"label", e.label}, {"x", e.rect.x},
                          {"y", e.rect.y},        {"w", e.rect.w},   {"h", e.rect.h},    {"enabled", e.enabled},
                          {"focused", e.focused}, {"value", e.value}}
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           "\n";
  }
  const ui::shell::ConfirmState& confirm = core_.shell.Confirm;
  out += nlohmann::json{{"meta", "confirm"}, {"open", confirm.Open}, {"title", confirm.Title}}.dump(
             -1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "\n";
  out += nlohmann::json{{"meta", "focused"}, {"surface", terminals_.FocusedSurface()}}.dump() + "\n";
  const size_t h = std::hash<std::string>{}(out);
  if (h == automation_hash_) return;
  automation_hash_ = h;
  automation_pending_ = std::move(out);
}

void ShellArea::FramePresentedForTests() {
  if (!frame_count_file_.empty()) WriteFrameCount(frame_count_file_, ++frames_drawn_);
  if (automation_pending_) {
    if (!automation_first_kept_) {
      automation_first_kept_ = true;
      (void)atomicfile::WriteFile(automation_dump_ + ".first", *automation_pending_, 0600);
    }
    (void)atomicfile::WriteFile(automation_dump_, *automation_pending_, 0600);
    automation_pending_.reset();
  }
}

}  // namespace kolu::app
