#pragma once
// What changed on screen from one frame to the next, found from the frames' draw lists alone, so
// no view has to report it: the window is cut into tiles, each tile keeps a digest of every
// triangle drawn over it (position, colour, texture and what was last uploaded to it, clip), and
// the tiles whose digest differs are redrawn. Within each redrawn rectangle, whatever lies under
// the topmost opaque rectangle covering it is not drawn at all: a software renderer pays for
// every pixel of every layer, and a workbench stacks several full-size backgrounds.

#include <cstdint>
#include <functional>
#include <vector>

struct ImDrawData;

namespace kolu::window {

struct DamageRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // pixels, x1 and y1 excluded
  bool Empty() const { return x1 <= x0 || y1 <= y0; }
  friend bool operator==(const DamageRect&, const DamageRect&) = default;
};

class FrameDamage {
 public:
  static constexpr int kTile = 64;

  // texture_stamp: what was last uploaded to a texture (0 for unknown ones); opaque: whether a
  // texture's every pixel is opaque; white_uv: ImGui's white pixel, whose rectangles are plain fills.
  struct Textures {
    std::function<uint64_t(void* texture)> stamp;
    std::function<bool(void* texture)> opaque;
    float white_u = -1, white_v = -1;
  };

  // The rectangles to redraw for this frame of width x height pixels: all of it after a size
  // change or Invalidate, none when every tile looks as it did.
  std::vector<DamageRect> Compute(const ImDrawData& data, int width, int height, const Textures& textures);
  // The next Compute reports the whole frame.
  void Invalidate() { tiles_.clear(); }

  // Narrows data to one rectangle: each command's clip is cut to it, and the commands and
  // triangles under the topmost opaque rectangle that covers all of it are left out. Restore
  // puts the commands back.
  struct Saved;
  static Saved Narrow(ImDrawData& data, DamageRect rect, const Textures& textures);
  static void Restore(ImDrawData& data, Saved& saved);
  // Cuts rect into the part that the topmost opaque rectangle over most of it covers and the
  // strips around that part: the covered part is then drawn from that rectangle up, and only the
  // thin strips draw the layers beneath it. Just rect when no opaque rectangle covers most of it.
  static std::vector<DamageRect> SplitAtCover(const ImDrawData& data, DamageRect rect, const Textures& textures);
  struct Saved {
    std::vector<std::vector<char>> commands;  // each list's command buffer as it was
    bool covered = false;                     // an opaque rectangle covers the whole of rect
  };

 private:
  int width_ = 0, height_ = 0;
  std::vector<uint64_t> tiles_;
};

}  // namespace kolu::window
