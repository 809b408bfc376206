#include "agentchat/computer/computer_tools.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text.h"

namespace kolu::agentchat::computer {
namespace {

using nlohmann::json;

json ToolErr(std::string_view code, std::string_view message) {
  return {{"ok", false}, {"error", code}, {"message", message}};
}

// A JSON number truncated toward zero; any other type is 0.
int64_t Integer(const json& args, const char* key) {
  if (!args.is_object()) return 0;
  auto it = args.find(key);
  if (it == args.end()) return 0;
  if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>());
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    const double v = std::trunc(it->get<double>());
    if (!std::isfinite(v)) return 0;
    return static_cast<int64_t>(std::clamp(v, -9.2e18, 9.2e18));
  }
  return 0;
}
int Coord(const json& args, const char* key) {
  return static_cast<int>(
      std::clamp<int64_t>(Integer(args, key), std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}
bool Has(const json& args, const char* key) { return args.is_object() && args.contains(key); }
bool IsNumber(const json& args, const char* key) { return Has(args, key) && args.at(key).is_number(); }
bool IsBool(const json& args, const char* key) { return Has(args, key) && args.at(key).is_boolean(); }
bool IsString(const json& args, const char* key) { return Has(args, key) && args.at(key).is_string(); }
std::string Text(const json& args, const char* key) {
  return IsString(args, key) ? args.at(key).get<std::string>() : std::string();
}

json WindowJSON(const DesktopWindow& w) {
  return {{"handle", w.Handle},
          {"pid", w.PID},
          {"title", base::ToValidUTF8(w.Title)},
          {"bounds", {{"x", w.Bounds.X}, {"y", w.Bounds.Y}, {"width", w.Bounds.Width}, {"height", w.Bounds.Height}}}};
}
json RectJSON(const WindowRect& r) { return {{"x", r.X}, {"y", r.Y}, {"width", r.Width}, {"height", r.Height}}; }
json MonitorJSON(const MonitorInfo& m) {
  return {{"handle", m.Handle}, {"bounds", RectJSON(m.Bounds)}, {"work", RectJSON(m.Work)}, {"dpi", m.DPI},
          {"scale", m.Scale},   {"primary", m.Primary}};
}

json Windows(ComputerBackend& b, const json& args) {
  auto* fast = dynamic_cast<FastComputerBackend*>(&b);
  uint64_t focus = 0;
  if (Integer(args, "focus_window") > 0) {
    focus = static_cast<uint64_t>(Integer(args, "focus_window"));
  } else if (IsNumber(args, "focus") && Integer(args, "focus") > 0) {
    focus = static_cast<uint64_t>(Integer(args, "focus"));
  }
  if (focus != 0) {
    if (fast == nullptr) return ToolErr("computer_use_failed", "focus_window requires FastComputerBackend");
    if (auto s = fast->FocusWindow(focus); !s) return ToolErr("computer_use_failed", s.error().Message());
  }
  auto windows = b.ListWindows();
  if (!windows) return ToolErr("computer_use_unavailable", windows.error().Message());
  json list = nullptr;
  for (const auto& w : *windows) list.push_back(WindowJSON(w));
  json out = {{"ok", true}, {"windows", list}, {"count", windows->size()}};
  if (fast != nullptr) {
    if (auto monitors = fast->Monitors()) {
      json ms = json::array();
      for (const auto& m : *monitors) ms.push_back(MonitorJSON(m));
      out["monitors"] = ms;
    }
  }
  return out;
}

CaptureOptions ScreenshotOptions(const json& args) {
  CaptureOptions o;
  o.Handle = static_cast<uint64_t>(Integer(args, "handle"));
  if (!args.is_object() || args.empty()) return o;
  if (const std::string f = Text(args, "format"); !f.empty()) {
    o.Format = f;
  } else if (IsString(args, "mime")) {
    o.Format = Text(args, "mime");
  }
  o.Quality = static_cast<int>(std::clamp<int64_t>(Integer(args, "quality"), -1, 1000));
  int64_t max_width = Integer(args, "max_width");
  if (max_width == 0) max_width = Integer(args, "maxWidth");
  o.MaxWidth = static_cast<int>(std::clamp<int64_t>(max_width, -1, 1 << 20));
  if (IsBool(args, "skip_if_unchanged") && args.at("skip_if_unchanged").get<bool>()) {
    o.SkipIfUnchanged = true;
  } else if (IsBool(args, "skipIfUnchanged")) {
    o.SkipIfUnchanged = args.at("skipIfUnchanged").get<bool>();
  }
  if (IsBool(args, "focus_window")) {
    o.FocusWindow = args.at("focus_window").get<bool>();
  } else if (IsNumber(args, "focus_window")) {
    const int64_t n = Integer(args, "focus_window");
    if (n != 0) {
      o.FocusWindow = true;
      if (o.Handle == 0 && n > 0) o.Handle = static_cast<uint64_t>(n);
    }
  } else if (IsBool(args, "focusWindow") && args.at("focusWindow").get<bool>()) {
    o.FocusWindow = true;
  }
  return o;
}

json Capture(ComputerBackend& b, const CaptureOptions& o) {
  const auto start = std::chrono::steady_clock::now();
  auto* fast = dynamic_cast<FastComputerBackend*>(&b);
  if (o.FocusWindow && o.Handle != 0) {
    if (fast == nullptr) return ToolErr("computer_use_failed", "focus_window requires FastComputerBackend");
    if (auto s = fast->FocusWindow(o.Handle); !s) return ToolErr("computer_use_failed", s.error().Message());
  }
  auto shot = fast != nullptr ? fast->CaptureWithOptions(o) : b.Screenshot(o.Handle);
  if (!shot) return ToolErr("computer_use_unavailable", shot.error().Message());
  const auto image_text = [](const ComputerScreenshot& s) {
    return !s.Base64PNG.empty() ? s.Base64PNG : base::Base64(s.PNGBytes);
  };
  std::string data = image_text(*shot);
  // Too large for a tool result: JPEG at a lower quality first (text stays
  // legible), then at smaller widths, keeping the change report of the first
  // capture.
  for (int attempt = 0; data.size() > kMaxImageBase64 && fast != nullptr && attempt < 5; ++attempt) {
    CaptureOptions smaller = o;
    smaller.FocusWindow = false;
    smaller.SkipIfUnchanged = false;
    smaller.Format = "jpeg";
    smaller.Quality = std::min(o.Quality > 0 ? o.Quality : 82, 50);
    const double shrink = std::sqrt(static_cast<double>(kMaxImageBase64) / static_cast<double>(data.size())) * 0.9;
    const int current = shot->Width > 0 ? shot->Width : 1;
    smaller.MaxWidth = attempt == 0 ? o.MaxWidth : std::max(64, static_cast<int>(current * std::min(shrink, 0.9)));
    auto again = fast->CaptureWithOptions(smaller);
    if (!again) return ToolErr("computer_use_unavailable", again.error().Message());
    again->Changed = shot->Changed;
    again->DiffRatio = shot->DiffRatio;
    shot = std::move(again);
    data = image_text(*shot);
  }
  if (data.size() > kMaxImageBase64)
    return ToolErr("computer_use_unavailable",
                   "computer use: the screenshot does not fit in a tool result; ask for a smaller max_width");
  ComputerScreenshot& s = *shot;
  if (fast == nullptr) {
    if (s.CaptureBackend.empty()) s.CaptureBackend = "legacy";
    s.Changed = true;
    if (s.DiffRatio == 0) s.DiffRatio = 1;
  } else if (s.CaptureBackend.empty()) {
    s.CaptureBackend = "fast";
  }
  if (s.ScaleX == 0) s.ScaleX = 1;
  if (s.ScaleY == 0) s.ScaleY = 1;
  if (s.CaptureMs <= 0)
    s.CaptureMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  const std::string mime = base::IsBlank(s.MIME) ? "image/png" : s.MIME;
  return {{"ok", true},
          {"width", s.Width},
          {"height", s.Height},
          {"mime", mime},
          {"dataBase64", data},
          {"changed", s.Changed},
          {"diffRatio", s.DiffRatio},
          {"captureMs", s.CaptureMs},
          {"captureBackend", s.CaptureBackend},
          {"scaleX", s.ScaleX},
          {"scaleY", s.ScaleY},
          {"originX", s.OriginX},
          {"originY", s.OriginY}};
}

// The end point of a click that is a drag.
bool DragEndpoint(const json& args, int& x2, int& y2) {
  if (Has(args, "x2") && Has(args, "y2")) {
    x2 = Coord(args, "x2");
    y2 = Coord(args, "y2");
    return true;
  }
  if (Has(args, "to_x") && Has(args, "to_y")) {
    x2 = Coord(args, "to_x");
    y2 = Coord(args, "to_y");
    return true;
  }
  const bool drag = (IsString(args, "action") && Text(args, "action") == "drag") ||
                    (IsBool(args, "drag") && args.at("drag").get<bool>());
  if (!drag) return false;
  if (Has(args, "x2")) {
    x2 = Coord(args, "x2");
    y2 = Coord(args, "y2");
    return true;
  }
  if (Has(args, "to_x")) {
    x2 = Coord(args, "to_x");
    y2 = Coord(args, "to_y");
    return true;
  }
  return false;
}

json Click(ComputerBackend& b, const json& args) {
  const int x = Coord(args, "x");
  const int y = Coord(args, "y");
  std::string button = Text(args, "button");
  if (base::IsBlank(button)) button = "left";
  int x2 = 0, y2 = 0;
  if (DragEndpoint(args, x2, y2)) {
    auto* fast = dynamic_cast<FastComputerBackend*>(&b);
    if (fast == nullptr) return ToolErr("computer_use_failed", "drag requires FastComputerBackend");
    if (auto s = fast->Drag(x, y, x2, y2, button); !s) return ToolErr("computer_use_failed", s.error().Message());
    return {{"ok", true}, {"drag", true}, {"x", x}, {"y", y}, {"x2", x2}, {"y2", y2}, {"button", button}};
  }
  const bool double_click = IsBool(args, "double") && args.at("double").get<bool>();
  if (auto s = b.Click(x, y, button, double_click); !s) return ToolErr("computer_use_failed", s.error().Message());
  return {{"ok", true}, {"x", x}, {"y", y}, {"button", button}, {"double", double_click}};
}

json Key(ComputerBackend& b, const json& args) {
  const std::string key = Text(args, "key");
  if (base::IsBlank(key)) return ToolErr("bad_args", "key is required");
  std::vector<std::string> modifiers;
  if (Has(args, "modifiers") && args.at("modifiers").is_array()) {
    for (const auto& m : args.at("modifiers"))
      if (m.is_string() && !m.get_ref<const std::string&>().empty()) modifiers.push_back(m.get<std::string>());
  } else if (IsString(args, "modifiers") && !Text(args, "modifiers").empty()) {
    modifiers.push_back(Text(args, "modifiers"));
  }
  if (auto s = b.PressKey(key, modifiers); !s) return ToolErr("computer_use_failed", s.error().Message());
  json mods = nullptr;
  for (const auto& m : modifiers) mods.push_back(m);
  return {{"ok", true}, {"key", key}, {"modifiers", mods}};
}

}  // namespace

bool IsComputerTool(std::string_view name) {
  return name == "kolu_computer_windows" || name == "kolu_computer_screenshot" || IsComputerInputTool(name);
}

bool IsComputerInputTool(std::string_view name) {
  return name == "kolu_computer_move" || name == "kolu_computer_click" || name == "kolu_computer_scroll" ||
         name == "kolu_computer_type" || name == "kolu_computer_key";
}

json RunComputerTool(ComputerBackend& b, std::string_view name, const json& args) {
  if (name == "kolu_computer_windows") return Windows(b, args);
  if (name == "kolu_computer_screenshot") return Capture(b, ScreenshotOptions(args));
  if (name == "kolu_computer_move") {
    const int x = Coord(args, "x"), y = Coord(args, "y");
    if (auto s = b.MoveMouse(x, y); !s) return ToolErr("computer_use_failed", s.error().Message());
    return {{"ok", true}, {"x", x}, {"y", y}};
  }
  if (name == "kolu_computer_click") return Click(b, args);
  if (name == "kolu_computer_scroll") {
    const int dx = Coord(args, "delta_x"), dy = Coord(args, "delta_y");
    if (auto s = b.Scroll(Coord(args, "x"), Coord(args, "y"), dx, dy); !s)
      return ToolErr("computer_use_failed", s.error().Message());
    return {{"ok", true}, {"deltaX", dx}, {"deltaY", dy}};
  }
  if (name == "kolu_computer_type") {
    const std::string text = Text(args, "text");
    if (text.empty()) return ToolErr("bad_args", "text is required");
    if (auto s = b.TypeText(text); !s) return ToolErr("computer_use_failed", s.error().Message());
    return {{"ok", true}, {"typedRunes", base::RuneCount(text)}};
  }
  if (name == "kolu_computer_key") return Key(b, args);
  return ToolErr("unknown_tool", "unknown tool");
}

}  // namespace kolu::agentchat::computer
