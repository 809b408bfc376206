/*
 * Converts captured desktop frames into PNG or JPEG bytes for a vision model and measures how much
 * the screen changed between captures. EncodeDesktopFrame checks the image, normalizes format and
 * quality, and hashes its 16x16 tiles once. It asks the FrameDiffCache what share of tiles differ,
 * and when skipping is allowed and nothing changed it returns the stored encoding if that
 * encoding's settings match. Otherwise it box-downscales, encodes through libpng or libjpeg, and
 * commits the hashes and bytes back to the cache under its mutex. Helpers convert BGRA input,
 * interpolate drag points and choose between pasting and typing text.
 */
#include "agentchat/computer/frame.h"

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "base/text.h"

namespace kolu::agentchat::computer {
namespace {

// Weights sum to 256, so the shift divides by their total: white (255, 255, 255) gives 256*255 >>
// 8 = 255, and the result always fits a byte.
uint8_t Luma(const uint8_t* p) { return static_cast<uint8_t>((54u * p[0] + 183u * p[1] + 19u * p[2]) >> 8); }

// Drag offsets can be negative, so -2.5 becomes -3 and leftward drags round like rightward ones.
long RoundHalfAway(double v) { return std::lround(v); }  // lround rounds halves away from zero

// Only an exact match after trimming and lowering counts: " PNG\n" selects PNG, while
// "image/x-png" falls through to JPEG.
bool SelectsPNG(std::string_view format) {
  const std::string f = StringsToLower(format);
  return f == "png" || f == "image/png";
}

// 0 or -5 become 82, 150 becomes 100, and 1 through 100 pass unchanged.
int ClampQuality(int quality) {
  if (quality <= 0) return kDefaultQuality;
  return std::min(quality, 100);
}

Result<std::string> EncodePNG(const RGBAImage& image) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return Fail("computer use: png encoder unavailable");
  png_infop info = png_create_info_struct(png);
  std::string out;
  // libpng longjmps back here on any later error, so this branch frees both structs; a null info
  // struct takes the same path.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Fail("computer use: png encoding failed");
  }
  // Each chunk libpng emits is appended to out, so the whole file builds up in memory and no flush
  // callback is needed.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  // 8-bit RGBA matches the packed 4-byte pixels, so each source row is passed as is with alpha
  // kept.
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.Width), static_cast<png_uint_32>(image.Height), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The fastest level; the Sub filter keeps screen content small at almost no cost.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_write_info(png, info);
  const size_t stride = static_cast<size_t>(image.Width) * 4;
  for (int y = 0; y < image.Height; ++y)
    png_write_row(png, const_cast<png_bytep>(image.Pix.data() + static_cast<size_t>(y) * stride));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// mgr must stay the first member: libjpeg hands error_exit a pointer to it, which is cast back to
// the whole struct to reach jump.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

Result<std::string> EncodeJPEG(const RGBAImage& image, int quality) {
  jpeg_compress_struct c{};
  JpegError err{};
  c.err = jpeg_std_error(&err.mgr);
  // libjpeg's default error_exit ends the process; this one jumps to the setjmp below instead.
  err.mgr.error_exit = [](j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); };
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // buf starts null, so the free is harmless if the failure comes before jpeg_mem_dest allocates
  // it.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    std::free(buf);
    return Fail("computer use: jpeg encoding failed");
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = static_cast<JDIMENSION>(image.Width);
  c.image_height = static_cast<JDIMENSION>(image.Height);
  c.input_components = 4;
  // Four input components with the extended RGBA colour space let libjpeg read the packed rows
  // directly and ignore alpha.
  c.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  c.dct_method = JDCT_ISLOW;
  jpeg_start_compress(&c, TRUE);
  const size_t stride = static_cast<size_t>(image.Width) * 4;
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.Pix.data() + c.next_scanline * stride);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  // The bytes are copied out before the library buffer is freed.
  std::string out(reinterpret_cast<const char*>(buf), size);
  jpeg_destroy_compress(&c);
  std::free(buf);
  return out;
}

}  // namespace

std::string StringsToLower(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// At the right and bottom edges the tile shrinks: with w = 40 and x0 = 32, tw is 8 and the samples
// fall at x 32 through 39. Tiles narrower than 8 sample some pixels twice, and the clamps keep
// every index inside the image.
uint64_t TilePerceptualHash(const uint8_t* pix, int w, int h, int x0, int y0) {
  const int tw = std::min(kTileSize, w - x0);
  const int th = std::min(kTileSize, h - y0);
  uint8_t samples[8][8];
  unsigned sum = 0;
  for (int i = 0; i < 8; ++i) {
    for (int k = 0; k < 8; ++k) {
      const int x = std::clamp(x0 + tw * k / 8, 0, w - 1);
      const int y = std::clamp(y0 + th * i / 8, 0, h - 1);
      samples[i][k] = Luma(pix + (static_cast<size_t>(y) * w + x) * 4);
      sum += samples[i][k];
    }
  }
  // The sum of 64 bytes is at most 16320, so the mean is at most 255 and fills only bits 56 to 63.
  uint64_t hash = static_cast<uint64_t>(sum / 64) << 56;
  // Pairs run along rows of 7 pairs each: p 0 to 20 cover rows 0 to 2, and p 21 to 23 cover the
  // first three pairs of row 3, filling bits 32 to 55.
  for (int p = 0; p < 24; ++p) {
    const int row = p / 7;
    const int col = p % 7;
    if (samples[row][col + 1] < samples[row][col]) hash |= uint64_t{1} << (32 + p);
  }
  // 32-bit FNV-1a over R, G and B with alpha skipped. It fills the low 32 bits, so an exact colour
  // change usually alters the hash even when the coarse bits match.
  uint32_t fnv = 2166136261u;
  for (int y = y0; y < y0 + th; ++y) {
    const uint8_t* row = pix + (static_cast<size_t>(y) * w + x0) * 4;
    for (int x = 0; x < tw; ++x, row += 4) {
      for (int c = 0; c < 3; ++c) {
        fnv ^= row[c];
        fnv *= 16777619u;
      }
    }
  }
  return hash | fnv;
}

// Tiles go row by row, so 1920x1080 gives 120 * 68 = 8160 entries. RatioOf compares by index, so
// both frames must be hashed in this order.
std::vector<uint64_t> ComputeTileHashes(const uint8_t* pix, int w, int h) {
  std::vector<uint64_t> out;
  if (w <= 0 || h <= 0) return out;
  out.reserve(static_cast<size_t>((w + kTileSize - 1) / kTileSize) * ((h + kTileSize - 1) / kTileSize));
  for (int y = 0; y < h; y += kTileSize)
    for (int x = 0; x < w; x += kTileSize) out.push_back(TilePerceptualHash(pix, w, h, x, y));
  return out;
}

double FrameDiffCache::DiffRatio(const uint8_t* pix, size_t len, int w, int h) const {
  // A buffer shorter than w*h*4 counts as fully changed and is never read.
  if (w <= 0 || h <= 0 || len < static_cast<size_t>(w) * h * 4) return 1;
  return RatioOf(ComputeTileHashes(pix, w, h), w, h);
}

double FrameDiffCache::RatioOf(const std::vector<uint64_t>& hashes, int w, int h) const {
  std::lock_guard lock(mu_);
  // Differing sizes, a differing tile count or no stored frame yet all count as fully changed.
  if (w != w_ || h != h_ || hashes_.empty() || hashes_.size() != hashes.size()) return 1;
  size_t differ = 0;
  // Each tile counts only on exact equality: 3 differing tiles out of 8160 give about 0.00037.
  for (size_t i = 0; i < hashes.size(); ++i) differ += hashes[i] != hashes_[i];
  return static_cast<double>(differ) / static_cast<double>(hashes.size());
}

bool FrameDiffCache::Lookup(std::string_view format, int quality, int max_width, EncodedFrame& out) const {
  std::lock_guard lock(mu_);
  // Settings must match exactly as stored. EncodeDesktopFrame stores "png" or "jpeg" and the
  // clamped quality, so callers of Lookup must pass them in that form.
  if (cached_.empty() || format != format_ || quality != quality_ || max_width != max_width_) return false;
  out = {};
  out.Data = cached_;
  out.MIME = mime_;
  out.Width = enc_w_;
  out.Height = enc_h_;
  out.ScaleX = scale_x_ == 0 ? 1 : scale_x_;
  out.ScaleY = scale_y_ == 0 ? 1 : scale_y_;
  return true;
}

void FrameDiffCache::Commit(const RGBAImage& source, std::string_view format, int quality, const EncodedFrame& encoded,
                            int max_width) {
  CommitHashes(ComputeTileHashes(source.Pix.data(), source.Width, source.Height), source.Width, source.Height, format,
               quality, encoded, max_width);
}

// The byte copy is made before locking to keep the critical section short. Every field is replaced
// under one lock, so Lookup never pairs one frame's hashes with another's bytes.
void FrameDiffCache::CommitHashes(std::vector<uint64_t> hashes, int w, int h, std::string_view format, int quality,
                                  const EncodedFrame& encoded, int max_width) {
  std::string bytes = encoded.Data;
  std::lock_guard lock(mu_);
  w_ = w;
  h_ = h;
  hashes_ = std::move(hashes);
  cached_ = std::move(bytes);
  mime_ = encoded.MIME;
  enc_w_ = encoded.Width;
  enc_h_ = encoded.Height;
  format_ = std::string(format);
  quality_ = quality;
  max_width_ = max_width;
  scale_x_ = encoded.ScaleX;
  scale_y_ = encoded.ScaleY;
}

ScaledImage DownscaleRGBA(const RGBAImage& image, int limit) {
  const int w = image.Width;
  const int h = image.Height;
  if (w <= 0 || h <= 0 || limit <= 0 || limit >= w) return {image, 1, 1};
  // The height keeps the aspect ratio: 2560x1440 at limit 1280 gives 720 rows, and it never drops
  // below 1.
  const int nh = std::max(1, static_cast<int>(RoundHalfAway(static_cast<double>(h) * limit / w)));
  ScaledImage out;
  out.Image.Width = limit;
  out.Image.Height = nh;
  out.Image.Pix.resize(static_cast<size_t>(limit) * nh * 4);
  for (int i = 0; i < nh; ++i) {
    // The 64-bit product avoids int overflow. The max with y0+1 below gives each box at least one
    // source row and column, so n is never zero.
    const int y0 = static_cast<int>(static_cast<int64_t>(h) * i / nh);
    const int y1 = std::min(h, std::max(y0 + 1, static_cast<int>(static_cast<int64_t>(h) * (i + 1) / nh)));
    for (int j = 0; j < limit; ++j) {
      const int x0 = static_cast<int>(static_cast<int64_t>(w) * j / limit);
      const int x1 = std::min(w, std::max(x0 + 1, static_cast<int>(static_cast<int64_t>(w) * (j + 1) / limit)));
      uint64_t r = 0, g = 0, b = 0;
      for (int y = y0; y < y1; ++y) {
        const uint8_t* p = image.Pix.data() + (static_cast<size_t>(y) * w + x0) * 4;
        for (int x = x0; x < x1; ++x, p += 4) {
          r += p[0];
          g += p[1];
          b += p[2];
        }
      }
      const uint64_t n = static_cast<uint64_t>(y1 - y0) * (x1 - x0);
      uint8_t* d = out.Image.Pix.data() + (static_cast<size_t>(i) * limit + j) * 4;
      d[0] = static_cast<uint8_t>(r / n);
      d[1] = static_cast<uint8_t>(g / n);
      d[2] = static_cast<uint8_t>(b / n);
      d[3] = 255;
    }
  }
  // Scales are source size over output size, here 2560/1280 = 2, for mapping model coordinates
  // back to the screen.
  out.ScaleX = static_cast<double>(w) / limit;
  out.ScaleY = static_cast<double>(h) / nh;
  return out;
}

Result<std::pair<std::string, std::string>> EncodeVisionImage(const RGBAImage& image, std::string_view format,
                                                              int quality) {
  // Only lowercase "png" selects PNG here, so callers pass a normalized name; any other string
  // gives JPEG.
  if (format == "png") {
    auto data = EncodePNG(image);
    if (!data) return Fail(data.error());
    return std::pair{std::move(*data), std::string("image/png")};
  }
  auto data = EncodeJPEG(image, quality);
  if (!data) return Fail(data.error());
  return std::pair{std::move(*data), std::string("image/jpeg")};
}

// The source's fourth byte is ignored and alpha is forced to 255. A null or short buffer yields a
// zero-filled image of full size, alpha included.
RGBAImage ImageFromBGRA(const uint8_t* bgra, size_t len, int w, int h) {
  RGBAImage out;
  if (w <= 0 || h <= 0) return out;
  out.Width = w;
  out.Height = h;
  const size_t n = static_cast<size_t>(w) * h;
  out.Pix.assign(n * 4, 0);
  if (bgra == nullptr || len < n * 4) return out;
  uint8_t* d = out.Pix.data();
  for (size_t i = 0; i < n; ++i, bgra += 4, d += 4) {
    d[0] = bgra[2];
    d[1] = bgra[1];
    d[2] = bgra[0];
    d[3] = 255;
  }
  return out;
}

Result<EncodedFrame> EncodeDesktopFrame(FrameDiffCache* cache, const RGBAImage& image, std::string_view format,
                                        int quality, int max_width, bool skip_if_unchanged) {
  if (image.Width <= 0 || image.Height <= 0 || image.Pix.size() < static_cast<size_t>(image.Width) * image.Height * 4)
    return Fail("computer use: empty frame");
  const std::string fmt = SelectsPNG(format) ? "png" : "jpeg";
  quality = ClampQuality(quality);
  std::vector<uint64_t> hashes;
  // Hashing happens once per capture and serves both the ratio and the later commit.
  if (cache != nullptr) hashes = ComputeTileHashes(image.Pix.data(), image.Width, image.Height);
  const double ratio = cache != nullptr ? cache->RatioOf(hashes, image.Width, image.Height) : 1;
  // The ratio is 0 only for the same size with every tile equal. If Lookup fails because settings
  // differ, the frame is encoded normally.
  if (cache != nullptr && skip_if_unchanged && ratio == 0) {
    EncodedFrame reused;
    if (cache->Lookup(fmt, quality, max_width, reused)) {
      reused.Reused = true;
      reused.Changed = false;
      reused.DiffRatio = 0;
      return reused;
    }
  }
  ScaledImage scaled = DownscaleRGBA(image, max_width);
  auto encoded = EncodeVisionImage(scaled.Image, fmt, quality);
  if (!encoded) return Fail(encoded.error());
  EncodedFrame out;
  out.Data = std::move(encoded->first);
  out.MIME = std::move(encoded->second);
  out.Width = scaled.Image.Width;
  out.Height = scaled.Image.Height;
  out.ScaleX = scaled.ScaleX;
  out.ScaleY = scaled.ScaleY;
  // Without a cache the ratio is 1, so every frame reports as changed.
  out.Changed = ratio > 0;
  out.DiffRatio = ratio;
  // The hashes of the full-size source are stored, not the scaled image. A reused frame returns
  // earlier and leaves the cache as it was.
  if (cache != nullptr) cache->CommitHashes(std::move(hashes), image.Width, image.Height, fmt, quality, out, max_width);
  return out;
}

int DragStepCount(int x1, int y1, int x2, int y2) {
  if (x1 == x2 && y1 == y2) return 1;
  const double dx = static_cast<double>(x2) - x1;
  const double dy = static_cast<double>(y2) - y1;
  // Steps are the length over 12, rounded and clamped: 300 px gives 25, 30 px gives 2.5, rounded
  // to 3 and raised to 8, and 1000 px gives 83, cut to 48.
  return static_cast<int>(std::clamp<long>(RoundHalfAway(std::sqrt(dx * dx + dy * dy) / 12), 8, 48));
}

std::vector<std::pair<int, int>> InterpolateDrag(int x1, int y1, int x2, int y2) {
  if (x1 == x2 && y1 == y2) return {{x1, y1}};
  const int n = DragStepCount(x1, y1, x2, y2);
  std::vector<std::pair<int, int>> points;
  points.reserve(static_cast<size_t>(n) + 1);
  // The n+1 points run from t = 0 to t = 1, so the first is the start and the last is exactly the
  // end.
  for (int i = 0; i <= n; ++i) {
    const double t = static_cast<double>(i) / n;
    points.emplace_back(x1 + static_cast<int>(RoundHalfAway((static_cast<double>(x2) - x1) * t)),
                        y1 + static_cast<int>(RoundHalfAway((static_cast<double>(y2) - y1) * t)));
  }
  return points;
}

bool ShouldPasteText(std::string_view text) {
  std::vector<char32_t> cps;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    // Each step advances by the length the decoder reports. len is reset to 1 first, so the loop
    // always moves forward.
    cps.push_back(base::DecodeUTF8(text, i, len));
    i += len;
  }
  // Text of 48 code points or fewer is always typed, whatever it contains.
  if (cps.size() <= 48) return false;
  for (char32_t cp : cps) {
    if (cp == '\n' || cp == '\r') return true;
    // These ranges are CJK Extension A, CJK Unified Ideographs, Hiragana and Katakana, Hangul
    // Syllables and CJK Compatibility Ideographs.
    if ((cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3040 && cp <= 0x30FF) ||
        (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0xF900 && cp <= 0xFAFF))
      return true;
  }
  return false;
}

}  // namespace kolu::agentchat::computer
