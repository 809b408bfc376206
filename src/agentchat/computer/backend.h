#pragma once
// The desktop as the computer-use tools see it: two interfaces a backend
// implements (the second one optional) and the records they exchange. All
// coordinates are pixels of the whole screen (the X root window: physical
// pixels, every monitor included).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace kolu::agentchat::computer {

struct WindowRect {
  int X = 0;
  int Y = 0;
  int Width = 0;
  int Height = 0;
};

struct DesktopWindow {
  uint64_t Handle = 0;
  uint32_t PID = 0;
  std::string Title;
  WindowRect Bounds;
};

struct MonitorInfo {
  uint64_t Handle = 0;  // 0 for the fallback monitor covering the screen
  WindowRect Bounds;
  WindowRect Work;  // all zeros when the desktop does not report one
  uint32_t DPI = 96;
  double Scale = 1;
  bool Primary = false;
};

struct CaptureOptions {
  uint64_t Handle = 0;  // 0: the whole screen
  std::string Format;   // "png"/"image/png" (any case) for PNG; blank lets the backend choose; else JPEG
  int Quality = 0;      // JPEG quality; 0 or less: the encoder's default
  int MaxWidth = 0;     // 0: no limit
  bool SkipIfUnchanged = false;
  bool FocusWindow = false;  // acted on by the screenshot tool, not the backend
};

struct ComputerScreenshot {
  int Width = 0;
  int Height = 0;
  std::string MIME;
  std::string PNGBytes;  // the encoded image, PNG or JPEG
  std::string Base64PNG;
  bool Changed = false;
  double DiffRatio = 0;
  int64_t CaptureMs = 0;
  std::string CaptureBackend;
  double ScaleX = 0;
  double ScaleY = 0;
  int OriginX = 0;
  int OriginY = 0;
};

class ComputerBackend {
 public:
  virtual ~ComputerBackend() = default;
  virtual Status Click(int x, int y, const std::string& button, bool double_click) = 0;
  virtual Result<std::vector<DesktopWindow>> ListWindows() = 0;
  virtual Status MoveMouse(int x, int y) = 0;
  virtual Status PressKey(const std::string& key, const std::vector<std::string>& modifiers) = 0;
  virtual Result<ComputerScreenshot> Screenshot(uint64_t handle) = 0;
  // Deltas in wheel notches: positive y away from the user, positive x to the right.
  virtual Status Scroll(int x, int y, int delta_x, int delta_y) = 0;
  virtual Status TypeText(const std::string& text) = 0;
};

class FastComputerBackend {
 public:
  virtual ~FastComputerBackend() = default;
  virtual Result<ComputerScreenshot> CaptureWithOptions(const CaptureOptions& options) = 0;
  virtual Status Drag(int x, int y, int x2, int y2, const std::string& button) = 0;
  virtual Status FocusWindow(uint64_t handle) = 0;
  virtual Result<std::vector<MonitorInfo>> Monitors() = 0;
};

}  // namespace kolu::agentchat::computer
