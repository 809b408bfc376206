#pragma once
// Remembered position and size of windows, kept as one small JSON document
// that maps a window-state key (e.g. "kolu.main") to its last rectangle.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kolu::window {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct SavedState {
  Rect rect;
  bool maximized = false;
  friend bool operator==(const SavedState&, const SavedState&) = default;
};

// Largest state document we read; anything bigger is ignored as corrupt.
inline constexpr size_t kMaxStateFileBytes = 64 * 1024;

// Parses the document; entries of the wrong shape are skipped, a document that
// is not a JSON object gives an empty map.
std::map<std::string, SavedState> ParseStateDocument(std::string_view text);
// Two-space indented JSON with a trailing newline, keys in byte order.
std::string EncodeStateDocument(const std::map<std::string, SavedState>& states);

// The document in file; empty when absent, unreadable, not a regular file or oversized.
std::map<std::string, SavedState> LoadStateDocument(const std::string& file);
// Reads the state for key from file; nothing when absent, unreadable or oversized.
std::optional<SavedState> LoadSavedState(const std::string& file, std::string_view key);

// Where a window with the saved rectangle should appear on a display with the
// given usable bounds: the size is kept between the minimum and the display,
// and a window that would show less than 64x32 pixels of itself is centred.
Rect FitToDisplay(const Rect& saved, const Rect& display, int min_width, int min_height);

}  // namespace kolu::window
