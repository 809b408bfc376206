/*
 * Reads, writes and fits remembered window rectangles. ParseStateDocument turns a JSON object into
 * a map from key to state and skips malformed entries; EncodeStateDocument does the reverse.
 * LoadStateDocument and LoadSavedState read the file with a size-bounded read before parsing.
 * FitToDisplay then adjusts a loaded rectangle to a display's usable bounds.
 */
#include "platform/window/window_state.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/file_read.h"
#include "base/json_read.h"
#include "base/json_write.h"

namespace kolu::window {

std::map<std::string, SavedState> ParseStateDocument(std::string_view text) {
  std::map<std::string, SavedState> out;
  nlohmann::json doc;
  if (!base::ParseJSONBounded(text, doc) || !doc.is_object()) return out;
  for (const auto& [key, entry] : doc.items()) {
    if (!entry.is_object()) continue;
    // Values outside plus or minus one million are rejected, so the narrowing cast keeps the value
    // and sums of two fields, such as x + width in FitToDisplay, stay far inside int range.
    auto int_field = [&](const char* name) -> std::optional<int> {
      auto it = entry.find(name);
      if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
      auto v = it->get<long long>();
      if (v < -1'000'000 || v > 1'000'000) return std::nullopt;
      return static_cast<int>(v);
    };
    auto x = int_field("x"), y = int_field("y"), w = int_field("width"), h = int_field("height");
    // An entry is kept only with all four integer fields and a positive size; a width of 0 drops
    // it.
    if (!x || !y || !w || !h || *w <= 0 || *h <= 0) continue;
    SavedState st{{*x, *y, *w, *h}, false};
    // The maximized field is optional, and a non-boolean value such as "yes" leaves it false.
    if (auto it = entry.find("maximized"); it != entry.end() && it->is_boolean()) st.maximized = it->get<bool>();
    out[key] = st;
  }
  return out;
}

std::string EncodeStateDocument(const std::map<std::string, SavedState>& states) {
  // ordered_json keeps insertion order, and std::map iterates keys in byte order, so the output
  // keys come out sorted, with each entry's fields as x, y, width, height, maximized.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [key, st] : states) {
    doc[key] = nlohmann::ordered_json{{"x", st.rect.x},
                                      {"y", st.rect.y},
                                      {"width", st.rect.width},
                                      {"height", st.rect.height},
                                      {"maximized", st.maximized}};
  }
  return base::EncodeJSON(doc, {.indent = 2, .escape_html = true, .trailing_newline = true});
}

std::map<std::string, SavedState> LoadStateDocument(const std::string& file) {
  if (file.empty()) return {};
  auto text = base::ReadRegularFile(file, kMaxStateFileBytes);
  if (!text) return {};
  return ParseStateDocument(*text);
}

std::optional<SavedState> LoadSavedState(const std::string& file, std::string_view key) {
  auto states = LoadStateDocument(file);
  auto it = states.find(std::string(key));
  if (it == states.end()) return std::nullopt;
  return it->second;
}

Rect FitToDisplay(const Rect& saved, const Rect& display, int min_width, int min_height) {
  Rect r = saved;
  // The upper bound is raised to the minimum so the clamp stays valid on a display smaller than
  // the minimum; the size then equals the minimum.
  int max_w = std::max(min_width, display.width);
  int max_h = std::max(min_height, display.height);
  r.width = std::clamp(r.width, min_width, max_w);
  r.height = std::clamp(r.height, min_height, max_h);
  // This is the overlap of the window's span and the display's, negative when they are apart. With
  // saved {1560, 980, 1200, 800} on 1600x1000: min(2760, 1600) - 1560 = 40, which is below 64, so
  // the window is centred at (200, 100).
  int visible_w = std::min(r.x + r.width, display.x + display.width) - std::max(r.x, display.x);
  int visible_h = std::min(r.y + r.height, display.y + display.height) - std::max(r.y, display.y);
  if (visible_w < 64 || visible_h < 32) {
    r.x = display.x + (display.width - r.width) / 2;
    r.y = display.y + (display.height - r.height) / 2;
  }
  return r;
}

}  // namespace kolu::window
