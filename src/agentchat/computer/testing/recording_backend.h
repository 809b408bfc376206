#pragma once
// A desktop backend for tests of the tool layer: it records every call and
// answers what the test set. WithFast adds the optional interface.

#include <string>
#include <vector>

#include "agentchat/computer/backend.h"

namespace kolu::agentchat::computer::testing {

class RecordingBackend : public ComputerBackend {
 public:
  std::vector<std::string> calls;  // "click 3 4 left 0", "type abc", ...
  std::vector<DesktopWindow> windows;
  ComputerScreenshot shot;
  std::string fail;  // when set, every input call fails with it

  Status Click(int x, int y, const std::string& button, bool dbl) override {
    return Note("click " + std::to_string(x) + " " + std::to_string(y) + " " + button + " " + (dbl ? "1" : "0"));
  }
  Result<std::vector<DesktopWindow>> ListWindows() override {
    calls.push_back("list");
    return windows;
  }
  Status MoveMouse(int x, int y) override { return Note("move " + std::to_string(x) + " " + std::to_string(y)); }
  Status PressKey(const std::string& key, const std::vector<std::string>& mods) override {
    std::string c = "key " + key;
    for (const auto& m : mods) c += " +" + m;
    return Note(c);
  }
  Result<ComputerScreenshot> Screenshot(uint64_t handle) override {
    calls.push_back("screenshot " + std::to_string(handle));
    return shot;
  }
  Status Scroll(int x, int y, int dx, int dy) override {
    return Note("scroll " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(dx) + " " +
                std::to_string(dy));
  }
  Status TypeText(const std::string& text) override { return Note("type " + text); }

 protected:
  Status Note(std::string c) {
    calls.push_back(std::move(c));
    if (!fail.empty()) return Fail(fail);
    return {};
  }
};

class RecordingFastBackend : public RecordingBackend, public FastComputerBackend {
 public:
  std::vector<CaptureOptions> captures;
  std::vector<MonitorInfo> monitors;
  // Each capture answers this many encoded bytes per image pixel of width (so a width limit shrinks it).
  size_t bytes_per_column = 0;
  int screen_width = 1600;

  Result<ComputerScreenshot> CaptureWithOptions(const CaptureOptions& o) override {
    captures.push_back(o);
    calls.push_back("capture " + std::to_string(o.Handle));
    ComputerScreenshot s = shot;
    if (bytes_per_column > 0) {
      s.Width = o.MaxWidth > 0 && o.MaxWidth < screen_width ? o.MaxWidth : screen_width;
      s.PNGBytes.assign(static_cast<size_t>(s.Width) * bytes_per_column, 'x');
      s.Changed = captures.size() == 1;
    }
    return s;
  }
  Status Drag(int x, int y, int x2, int y2, const std::string& button) override {
    return Note("drag " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(x2) + " " +
                std::to_string(y2) + " " + button);
  }
  Status FocusWindow(uint64_t handle) override { return Note("focus " + std::to_string(handle)); }
  Result<std::vector<MonitorInfo>> Monitors() override { return monitors; }
};

}  // namespace kolu::agentchat::computer::testing
