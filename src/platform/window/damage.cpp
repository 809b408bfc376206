/*
 * Finds which parts of a frame changed and narrows ImGui draw data to one rectangle. Compute
 * hashes every triangle, together with its command's texture, stamp and clip, into a digest per
 * kTile-square tile. It compares those digests with the ones kept from the previous call, merges
 * the changed tiles into a few rectangles and then keeps the new digests, so it is called once per
 * frame, in order. SplitAtCover and Narrow both search commands from the last one backwards for an
 * opaque quad via OpaqueQuadAt. Narrow edits clips and offsets in place, so each Narrow needs its
 * Restore before the data is drawn or narrowed again.
 */
#include "platform/window/damage.h"

#include <imgui.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace kolu::window {
namespace {

// Folds v into the running digest h; both triangle digests and tile digests are built from it,
// value by value in a fixed order.
uint64_t Mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h * 0xff51afd7ed558ccdull;
}
// Packs two floats by their bit patterns, so any change in position or uv changes the word, even
// 0.0 versus -0.0; e.g. (1.0f, 0.0f) gives 0x3f800000 << 32.
uint64_t Bits(float a, float b) { return uint64_t{std::bit_cast<uint32_t>(a)} << 32 | std::bit_cast<uint32_t>(b); }

struct Box {
  float x0, y0, x1, y1;
};

// When the boxes do not overlap the result has x1 <= x0 or y1 <= y0, which callers test as empty.
Box Intersect(Box a, Box b) {
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

// An opaque axis-aligned rectangle as ImGui writes one (PrimRect, PrimRectUV): four corners
// a, b, c, d clockwise from the top left and indices a b c a c d. Its box, when the six indices
// from idx are one.
bool OpaqueQuadAt(const ImDrawList& dl, const ImDrawCmd& cmd, unsigned idx, const FrameDamage::Textures& t, Box* out) {
  // idx counts from the command's own start in the list's index buffer, and vertex indices are
  // relative to cmd.VtxOffset.
  const ImDrawIdx* i = dl.IdxBuffer.Data + cmd.IdxOffset + idx;
  const unsigned k = i[0];
  // Only the pattern k, k+1, k+2, k, k+2, k+3 is accepted; e.g. a quad at k = 40 reads 40 41 42 40
  // 42 43.
  if (i[1] != k + 1 || i[2] != k + 2 || i[3] != k || i[4] != k + 2 || i[5] != k + 3) return false;
  const ImDrawVert* v = dl.VtxBuffer.Data + cmd.VtxOffset + k;
  if (static_cast<size_t>(cmd.VtxOffset + k + 4) > static_cast<size_t>(dl.VtxBuffer.Size)) return false;
  // The corners must form an axis-aligned rectangle, a and b sharing y, b and c sharing x, and so
  // on; a rotated or sheared quad fails here.
  if (v[0].pos.y != v[1].pos.y || v[1].pos.x != v[2].pos.x || v[2].pos.y != v[3].pos.y || v[3].pos.x != v[0].pos.x)
    return false;
  for (int n = 0; n < 4; ++n) {
    // Every corner needs alpha 255, since any vertex translucency lets the layers below show.
    if ((v[n].col >> IM_COL32_A_SHIFT & 0xff) != 0xff) return false;
  }
  // A texture known to be opaque is enough; otherwise all four corners must sample the white
  // pixel, so the vertex colour alone decides.
  bool opaque = t.opaque && t.opaque(cmd.TextureId);
  if (!opaque) {
    // A plain fill: every corner samples the white pixel.
    opaque = true;
    for (int n = 0; n < 4; ++n) opaque = opaque && v[n].uv.x == t.white_u && v[n].uv.y == t.white_v;
  }
  if (!opaque) return false;
  *out = {std::min(v[0].pos.x, v[2].pos.x), std::min(v[0].pos.y, v[2].pos.y), std::max(v[0].pos.x, v[2].pos.x),
          std::max(v[0].pos.y, v[2].pos.y)};
  // The box spans the opposite corners a and c, sorted by min and max, and is not cut to the clip
  // here; callers do that.
  return true;
}

}  // namespace

// Every tile starts from the same seed, so a tile that nothing draws over keeps its digest from
// frame to frame.
std::vector<DamageRect> FrameDamage::Compute(const ImDrawData& data, int width, int height, const Textures& textures) {
  // Tile counts round up: a width of 600 gives 10 columns, the last one 24 pixels wide.
  const int cols = (width + kTile - 1) / kTile, rows = (height + kTile - 1) / kTile;
  std::vector<uint64_t> tiles(static_cast<size_t>(cols) * static_cast<size_t>(rows), 0x243f6a8885a308d3ull);
  const Box frame{0, 0, static_cast<float>(width), static_cast<float>(height)};
  bool callback_seen = false;
  for (int l = 0; l < data.CmdListsCount; ++l) {
    const ImDrawList& dl = *data.CmdLists[l];
    for (const ImDrawCmd& cmd : dl.CmdBuffer) {
      const Box clip = Intersect({cmd.ClipRect.x, cmd.ClipRect.y, cmd.ClipRect.z, cmd.ClipRect.w}, frame);
      if (clip.x1 <= clip.x0 || clip.y1 <= clip.y0) continue;
      if (cmd.UserCallback != nullptr) {
        // Drawing of its own: nothing says what it drew, so its clip is always redrawn.
        if (cmd.UserCallback != ImDrawCallback_ResetRenderState) callback_seen = true;
        continue;
      }
      // Without a stamp callback every texture stamps 0, so new pixels uploaded without any vertex
      // change go unseen.
      const uint64_t stamp = textures.stamp ? textures.stamp(cmd.TextureId) : 0;
      // head ties each triangle's digest to its command's texture, stamp and clipped rectangle, so
      // a change of clip alone also changes the tiles it touches.
      const uint64_t head = Mix(Mix(Mix(reinterpret_cast<uintptr_t>(cmd.TextureId), stamp), Bits(clip.x0, clip.y0)),
                                Bits(clip.x1, clip.y1));
      const ImDrawIdx* idx = dl.IdxBuffer.Data + cmd.IdxOffset;
      const ImDrawVert* vtx = dl.VtxBuffer.Data + cmd.VtxOffset;
      // Indices are read three at a time; one or two indices left over at the end are ignored.
      for (unsigned e = 0; e + 2 < cmd.ElemCount; e += 3) {
        uint64_t h = head;
        // Starts inverted, so the first vertex sets all four edges.
        Box b{1e30f, 1e30f, -1e30f, -1e30f};
        for (int n = 0; n < 3; ++n) {
          const ImDrawVert& v = vtx[idx[e + n]];
          h = Mix(Mix(Mix(h, Bits(v.pos.x, v.pos.y)), Bits(v.uv.x, v.uv.y)), v.col);
          b = {std::min(b.x0, v.pos.x), std::min(b.y0, v.pos.y), std::max(b.x1, v.pos.x), std::max(b.y1, v.pos.y)};
        }
        // Only the part inside the clip marks tiles; a triangle clipped away entirely changes no
        // digest.
        b = Intersect(b, clip);
        if (b.x1 <= b.x0 || b.y1 <= b.y0) continue;
        // Right and bottom edges are exclusive: a box ending at 128 stays in tile 1, one ending at
        // 128.5 reaches tile 2.
        const int tx0 = std::clamp(static_cast<int>(b.x0) / kTile, 0, cols - 1);
        const int tx1 = std::clamp(static_cast<int>(std::ceil(b.x1) - 1) / kTile, 0, cols - 1);
        const int ty0 = std::clamp(static_cast<int>(b.y0) / kTile, 0, rows - 1);
        const int ty1 = std::clamp(static_cast<int>(std::ceil(b.y1) - 1) / kTile, 0, rows - 1);
        for (int ty = ty0; ty <= ty1; ++ty) {
          uint64_t* row = tiles.data() + static_cast<size_t>(ty) * cols;
          // Mixing in draw order makes the digest depend on the stacking order as well as on the
          // content.
          for (int tx = tx0; tx <= tx1; ++tx) row[tx] = Mix(row[tx], h);
        }
      }
    }
  }
  std::vector<DamageRect> out;
  // After Invalidate or on the first call the stored tiles are empty, their count differs, and the
  // whole frame is reported.
  const bool whole = callback_seen || width != width_ || height != height_ || tiles_.size() != tiles.size();
  if (whole) {
    out.push_back({0, 0, width, height});
  } else {
    // Runs of changed tiles per tile row, stacked with the run above when they span the same columns.
    for (int ty = 0; ty < rows; ++ty) {
      for (int tx = 0; tx < cols;) {
        const size_t at = static_cast<size_t>(ty) * cols + tx;
        if (tiles[at] == tiles_[at]) {
          ++tx;
          continue;
        }
        int end = tx;
        while (end < cols &&
               tiles[static_cast<size_t>(ty) * cols + end] != tiles_[static_cast<size_t>(ty) * cols + end])
          ++end;
        // Edge tiles are cut to the frame: with width 600, a run ending at column 10 ends at pixel
        // 600, not 640.
        DamageRect r{tx * kTile, ty * kTile, std::min(width, end * kTile), std::min(height, (ty + 1) * kTile)};
        // Only a rectangle with exactly the same column span that ends on this row's top is
        // extended; a run shifted by one tile starts a new rectangle.
        auto above = std::find_if(out.begin(), out.end(),
                                  [&](const DamageRect& o) { return o.x0 == r.x0 && o.x1 == r.x1 && o.y1 == r.y0; });
        if (above != out.end()) {
          above->y1 = r.y1;
        } else {
          out.push_back(r);
        }
        tx = end;
      }
    }
    // Many small pieces cost more passes than they save pixels.
    constexpr size_t kMaxRects = 6;
    // More than six rectangles collapse into their bounding box, which may take in unchanged tiles
    // between them.
    if (out.size() > kMaxRects) {
      DamageRect all = out.front();
      for (const DamageRect& r : out) {
        all = {std::min(all.x0, r.x0), std::min(all.y0, r.y0), std::max(all.x1, r.x1), std::max(all.y1, r.y1)};
      }
      out = {all};
    }
  }
  // The new digests become the baseline only after the comparison, so the next result is measured
  // against this frame.
  width_ = width;
  height_ = height;
  tiles_ = std::move(tiles);
  return out;
}

FrameDamage::Saved FrameDamage::Narrow(ImDrawData& data, DamageRect rect, const Textures& textures) {
  Saved saved;
  // Each list's command buffer is copied byte for byte, so Restore can undo the clip and offset
  // edits below.
  saved.commands.resize(static_cast<size_t>(data.CmdListsCount));
  for (int l = 0; l < data.CmdListsCount; ++l) {
    const ImVector<ImDrawCmd>& cmds = data.CmdLists[l]->CmdBuffer;
    saved.commands[static_cast<size_t>(l)].resize(static_cast<size_t>(cmds.Size) * sizeof(ImDrawCmd));
    if (cmds.Size > 0) std::memcpy(saved.commands[static_cast<size_t>(l)].data(), cmds.Data, saved.commands[l].size());
  }
  const Box want{static_cast<float>(rect.x0), static_cast<float>(rect.y0), static_cast<float>(rect.x1),
                 static_cast<float>(rect.y1)};
  // The topmost opaque rectangle covering all of rect: where drawing starts.
  int from_list = 0, from_cmd = 0;
  unsigned from_elem = 0;
  bool found = false;
  // Lists and commands are searched last to first, topmost first, and the search stops at the
  // first quad that covers all of rect.
  for (int l = data.CmdListsCount - 1; l >= 0 && !found; --l) {
    const ImDrawList& dl = *data.CmdLists[l];
    for (int c = dl.CmdBuffer.Size - 1; c >= 0 && !found; --c) {
      const ImDrawCmd& cmd = dl.CmdBuffer[c];
      // Callbacks and commands with fewer than six indices cannot hold a quad.
      if (cmd.UserCallback != nullptr || cmd.ElemCount < 6) continue;
      const Box clip{cmd.ClipRect.x, cmd.ClipRect.y, cmd.ClipRect.z, cmd.ClipRect.w};
      // The command's own clip must contain rect, otherwise the quad would be cut before it
      // covered rect.
      if (clip.x0 > want.x0 || clip.y0 > want.y0 || clip.x1 < want.x1 || clip.y1 < want.y1) continue;
      // e steps down from ElemCount - 6 and keeps multiples of three; e.g. ElemCount 12 tries 6,
      // then 3, then 0.
      for (unsigned e = cmd.ElemCount - 6 + 1; e-- > 0;) {
        if (e % 3 != 0) continue;
        Box q;
        if (!OpaqueQuadAt(dl, cmd, e, textures, &q)) continue;
        if (q.x0 <= want.x0 && q.y0 <= want.y0 && q.x1 >= want.x1 && q.y1 >= want.y1) {
          from_list = l;
          from_cmd = c;
          from_elem = e;
          found = true;
          break;
        }
      }
    }
  }
  saved.covered = found;
  // When nothing covers rect, from_list, from_cmd and from_elem stay 0, so no command counts as
  // before and each is only clipped.
  for (int l = 0; l < data.CmdListsCount; ++l) {
    ImVector<ImDrawCmd>& cmds = data.CmdLists[l]->CmdBuffer;
    for (int c = 0; c < cmds.Size; ++c) {
      ImDrawCmd& cmd = cmds[c];
      if (cmd.UserCallback != nullptr) continue;
      const bool before = l < from_list || (l == from_list && c < from_cmd);
      Box clip = Intersect({cmd.ClipRect.x, cmd.ClipRect.y, cmd.ClipRect.z, cmd.ClipRect.w}, want);
      // Commands are not removed, only given an empty clip, so each buffer keeps the size that
      // Restore checks for.
      if (before || clip.x1 <= clip.x0 || clip.y1 <= clip.y0) clip = {0, 0, 0, 0};  // skipped
      cmd.ClipRect = ImVec4(clip.x0, clip.y0, clip.x1, clip.y1);
      if (l == from_list && c == from_cmd) {
        // In the covering command, drawing starts at the quad's first index, so the triangles
        // beneath it in that command are skipped as well.
        cmd.IdxOffset += from_elem;
        cmd.ElemCount -= from_elem;
      }
    }
  }
  return saved;
}

std::vector<DamageRect> FrameDamage::SplitAtCover(const ImDrawData& data, DamageRect rect, const Textures& textures) {
  const Box want{static_cast<float>(rect.x0), static_cast<float>(rect.y0), static_cast<float>(rect.x1),
                 static_cast<float>(rect.y1)};
  const float area = (want.x1 - want.x0) * (want.y1 - want.y0);
  // The first qualifying quad in top-down order is used, even if a larger one lies further down.
  for (int l = data.CmdListsCount - 1; l >= 0; --l) {
    const ImDrawList& dl = *data.CmdLists[l];
    for (int c = dl.CmdBuffer.Size - 1; c >= 0; --c) {
      const ImDrawCmd& cmd = dl.CmdBuffer[c];
      if (cmd.UserCallback != nullptr || cmd.ElemCount < 6) continue;
      const Box clip = Intersect({cmd.ClipRect.x, cmd.ClipRect.y, cmd.ClipRect.z, cmd.ClipRect.w}, want);
      // Only commands whose clip, cut to rect, holds at least half of rect are searched; a 24 by
      // 24 rect (576) needs 288.
      if ((clip.x1 - clip.x0) * (clip.y1 - clip.y0) * 2 < area) continue;
      for (unsigned e = cmd.ElemCount - 6 + 1; e-- > 0;) {
        if (e % 3 != 0) continue;
        Box q;
        if (!OpaqueQuadAt(dl, cmd, e, textures, &q)) continue;
        q = Intersect(q, clip);
        // Whole pixels inside the rectangle: the covered part never shows an edge pixel it half covers.
        DamageRect in{static_cast<int>(std::ceil(q.x0)), static_cast<int>(std::ceil(q.y0)),
                      static_cast<int>(std::floor(q.x1)), static_cast<int>(std::floor(q.y1))};
        // The whole-pixel part must also reach half of rect: for {98,98,122,122}, the square at
        // 100..120 gives 400, which is at least 288.
        if (in.Empty() || static_cast<float>(in.x1 - in.x0) * static_cast<float>(in.y1 - in.y0) * 2 < area) continue;
        // The covered part comes first, then full-width strips above and below and side strips
        // between them, so the pieces fill rect without overlapping.
        std::vector<DamageRect> out{in};
        auto add = [&](DamageRect r) {
          if (!r.Empty()) out.push_back(r);
        };
        add({rect.x0, rect.y0, rect.x1, in.y0});
        add({rect.x0, in.y1, rect.x1, rect.y1});
        add({rect.x0, in.y0, in.x0, in.y1});
        add({in.x1, in.y0, rect.x1, in.y1});
        return out;
      }
    }
  }
  return {rect};
}

void FrameDamage::Restore(ImDrawData& data, Saved& saved) {
  // Lists beyond the saved count, and lists whose command count changed since Narrow, are left as
  // they are.
  for (int l = 0; l < data.CmdListsCount && static_cast<size_t>(l) < saved.commands.size(); ++l) {
    ImVector<ImDrawCmd>& cmds = data.CmdLists[l]->CmdBuffer;
    const std::vector<char>& s = saved.commands[static_cast<size_t>(l)];
    if (s.size() == static_cast<size_t>(cmds.Size) * sizeof(ImDrawCmd) && !s.empty())
      std::memcpy(static_cast<void*>(cmds.Data), s.data(), s.size());
  }
}

}  // namespace kolu::window
