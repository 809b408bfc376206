#pragma once
// Turning a captured frame into a compact PNG or JPEG for a vision model, and
// telling whether the screen changed since the previous capture of the same
// backend: a 64-bit hash per 16x16 tile, the share of tiles that differ, and
// the previous encoding handed back when nothing changed and the caller
// allows it. Also the points of a drag.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kolu::agentchat::computer {

// Packed RGBA, 4 bytes a pixel, rows without gaps, origin (0, 0).
struct RGBAImage {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pix;
};

struct EncodedFrame {
  std::string Data;
  std::string MIME;
  int Width = 0;
  int Height = 0;
  double ScaleX = 1;
  double ScaleY = 1;
  bool Changed = false;
  double DiffRatio = 0;
  bool Reused = false;  // Data is the stored encoding of an earlier frame
};

inline constexpr int kTileSize = 16;
inline constexpr int kDefaultQuality = 82;

// The memory of one backend's last encoded frame. Hashing and encoding run
// outside its lock; it hands out copies only.
class FrameDiffCache {
 public:
  // Share of tiles that differ from the stored frame: 1 for another size, no
  // stored frame or a short buffer.
  double DiffRatio(const uint8_t* pix, size_t len, int w, int h) const;
  bool Changed(const uint8_t* pix, size_t len, int w, int h) const { return DiffRatio(pix, len, w, h) > 0; }

  // The stored encoding when it was made with these settings.
  bool Lookup(std::string_view format, int quality, int max_width, EncodedFrame& out) const;
  void Commit(const RGBAImage& source, std::string_view format, int quality, const EncodedFrame& encoded,
              int max_width);

 private:
  friend Result<EncodedFrame> EncodeDesktopFrame(FrameDiffCache*, const RGBAImage&, std::string_view, int, int, bool);
  // The same with the frame's tile hashes already made, so one capture hashes once.
  double RatioOf(const std::vector<uint64_t>& hashes, int w, int h) const;
  void CommitHashes(std::vector<uint64_t> hashes, int w, int h, std::string_view format, int quality,
                    const EncodedFrame& encoded, int max_width);

  mutable std::mutex mu_;
  int w_ = 0;
  int h_ = 0;
  std::vector<uint64_t> hashes_;
  std::string cached_;
  std::string mime_;
  int enc_w_ = 0;
  int enc_h_ = 0;
  std::string format_;
  int quality_ = 0;
  int max_width_ = 0;
  double scale_x_ = 1;
  double scale_y_ = 1;
};

// Encodes a frame ("png"/"image/png" in any case and spacing: PNG; anything
// else JPEG), quality 0 or less meaning 82 and at most 100, scaled down to
// max_width when wider; with a cache, reports the change against the
// previous frame and, with skip set, answers the stored bytes of an
// unchanged screen. "computer use: empty frame" for a frame without pixels.
Result<EncodedFrame> EncodeDesktopFrame(FrameDiffCache* cache, const RGBAImage& image, std::string_view format,
                                        int quality, int max_width, bool skip_if_unchanged);

std::vector<uint64_t> ComputeTileHashes(const uint8_t* pix, int w, int h);
// Bits 63-56 mean luma of 8x8 samples, 55-32 gradient bits of the first 24
// sample pairs, 31-0 FNV-1a over the tile's RGB bytes.
uint64_t TilePerceptualHash(const uint8_t* pix, int w, int h, int x0, int y0);

struct ScaledImage {
  RGBAImage Image;
  double ScaleX = 1;
  double ScaleY = 1;
};
// Box-averaged to a width of limit when 0 < limit < width; else unchanged.
ScaledImage DownscaleRGBA(const RGBAImage& image, int limit);

// "png" (fastest compression) or JPEG at the quality; the bytes and the MIME type.
Result<std::pair<std::string, std::string>> EncodeVisionImage(const RGBAImage& image, std::string_view format,
                                                              int quality);

// BGRx bytes to RGBA with alpha 255; a blank image of that size when the
// buffer is short or the size is not positive.
RGBAImage ImageFromBGRA(const uint8_t* bgra, size_t len, int w, int h);

// Trimmed of blanks, tabs, CR and LF; ASCII letters lowered.
std::string StringsToLower(std::string_view text);

// The points a drag passes, start and end included: one point for no
// movement, else steps of about 12 pixels, between 8 and 48 of them.
int DragStepCount(int x1, int y1, int x2, int y2);
std::vector<std::pair<int, int>> InterpolateDrag(int x1, int y1, int x2, int y2);

// Whether typed text goes through the clipboard instead of key by key: more
// than 48 code points with a line break or a CJK character.
bool ShouldPasteText(std::string_view text);

}  // namespace kolu::agentchat::computer
