/*
 * Turns text into textured quads for ImGui from font files that are mapped read-only and opened
 * lazily through FreeType. Each of the eight styles has a fallback chain of faces (its own face,
 * then upright or sans faces, CJK, emoji), and a code point is rasterised from the first face in
 * the chain that has it. The glyph goes into shelf-packed alpha or colour pages, and only their
 * dirty rectangles are uploaded through the GlyphTextures callbacks. Baking is time-budgeted per
 * frame: a glyph past the budget is queued and measured at a fixed advance until a later
 * PrepareFrame bakes it. So PrepareFrame belongs at the start of each frame, before text is
 * measured or drawn.
 */
#include "ui/kit/fonts.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <imgui.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/unique_fd.h"

namespace kolu::ui::kit {
namespace {

// sans, sans bold, mono, mono bold, mono italic, mono bold italic, sans italic, sans bold italic
constexpr int kStyleCount = 8;
// 128 << 20 is 128 MiB; files of 0 bytes or larger than this are refused before mapping.
constexpr size_t kMaxFontFileBytes = 128u << 20;
// ImGui-era sizing, kept so text keeps its look: a face is sized so that ascent + descent
// equals the pixel size. Noto CJK has taller metrics than DejaVu Sans and JetBrains Mono, so
// at the same size its ideographs would come out much smaller; these factors give them the
// em of the Latin face they fall back from.
constexpr float kCjkOverSans = 1.448f / 1.164f;
// About 1.244 for sans and 1.097 for mono. They are used as ChainLink scales, so at 13 px the CJK
// face is sized lround(13 × 1.244) = 16 px behind sans.
constexpr float kCjkOverMono = 1.448f / 1.320f;
// Emoji take the em of the CJK face beside them.
constexpr float kEmojiEm = 0.86f;
// Both page kinds come to 1 MiB of pixels: 1024² at one byte, or 512² at four bytes.
constexpr int kAlphaPageSize = 1024;
constexpr int kColorPageSize = 512;
// Added to the right of and below every placed glyph, leaving a blank column and row between
// neighbours.
constexpr int kGlyphPadding = 1;
// Rasterising time one frame may spend; the rest waits for the next frame.
constexpr std::chrono::microseconds kDefaultBakeBudget{25'000};

}  // namespace

// FontSystem::Impl and FontInstance hold the types below, so they are not file-local.

// A read-only mapping of a whole font file: the pages are the kernel's page cache, shared
// with every process that maps the same file, and only those FreeType touches become resident.
class MappedFile {
 public:
  // O_NONBLOCK keeps open() from waiting on a FIFO, which fstat then refuses as not regular. Each
  // failure carries its own code: not found, invalid argument or too large.
  static Result<MappedFile> Open(const std::string& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.Valid()) return Fail("ui kit: font file " + path + " not readable", std::string(base::kNotFound));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
      return Fail("ui kit: font file " + path + " is not a regular file", std::string(base::kInvalidArgument));
    auto size = static_cast<size_t>(st.st_size);
    if (size == 0 || size > kMaxFontFileBytes)
      return Fail("ui kit: font file " + path + " has a bad size", std::string(base::kTooLarge));
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data == MAP_FAILED) return Fail("ui kit: font file " + path + " cannot be mapped");
    MappedFile m;
    m.data_ = static_cast<const uint8_t*>(data);
    m.size_ = size;
    return m;
  }
  MappedFile() = default;
  // The source is left empty, so exactly one object unmaps a given region.
  MappedFile(MappedFile&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  MappedFile& operator=(MappedFile&& o) noexcept {
    if (this != &o) {
      Unmap();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ~MappedFile() { Unmap(); }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool Valid() const { return data_ != nullptr; }

 private:
  // Resets only data_; size_ is overwritten by every caller that maps again.
  void Unmap() {
    if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
    data_ = nullptr;
  }
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Non-copyable, so FT_Done_FreeType runs once for the library it holds.
struct FreeTypeLibrary {
  FT_Library lib = nullptr;
  FreeTypeLibrary() = default;
  FreeTypeLibrary(const FreeTypeLibrary&) = delete;
  FreeTypeLibrary& operator=(const FreeTypeLibrary&) = delete;
  ~FreeTypeLibrary() {
    if (lib != nullptr) FT_Done_FreeType(lib);
  }
};

namespace {

// Suffix of the family name for a region; the value after the switch covers values outside the
// enum.
const char* RegionSuffix(CjkRegion r) {
  switch (r) {
    case CjkRegion::kSimplifiedChinese:
      return " SC";
    case CjkRegion::kTraditionalChinese:
      return " TC";
    case CjkRegion::kHongKong:
      return " HK";
    case CjkRegion::kJapanese:
      return " JP";
    case CjkRegion::kKorean:
      return " KR";
  }
  return " SC";
}

// Where Noto's collections keep each region; checked against the family name before use.
int RegionIndexGuess(CjkRegion r) {
  switch (r) {
    case CjkRegion::kJapanese:
      return 0;
    case CjkRegion::kKorean:
      return 1;
    case CjkRegion::kSimplifiedChinese:
      return 2;
    case CjkRegion::kTraditionalChinese:
      return 3;
    case CjkRegion::kHongKong:
      return 4;
  }
  return 2;
}

// A family ending in the region's suffix and without "Mono" in it, so a monospaced CJK face in the
// same collection is never picked.
bool IsRegionFace(FT_Face face, CjkRegion r) {
  if (face == nullptr || face->family_name == nullptr) return false;
  std::string_view family = face->family_name;
  return family.ends_with(RegionSuffix(r)) && family.find("Mono") == std::string_view::npos;
}

// Code points drawn one em wide while they wait for their glyph.
bool IsWide(char32_t cp) { return cp >= 0x2E80; }

}  // namespace

// kNew has not been asked for, and kPending is queued for a later frame. kBaked is final even when
// no face had the character or nothing was stored (page stays -1 and only the advance is used).
struct BakedGlyph {
  enum class State : uint8_t { kNew, kPending, kBaked };
  State state = State::kNew;
  bool color = false;
  bool found = false;  // false: the missing-glyph box of the first face
  int16_t page = -1;
  int16_t left = 0, top = 0;            // bitmap's offset from the pen position and the baseline (up)
  uint16_t x = 0, y = 0, w = 0, h = 0;  // region in the page
  float advance = 0;
};

// CPU copy of one texture page. The dirty rectangle covers pixels written since the last upload.
struct GlyphPage {
  int width = 0, height = 0;
  bool color = false;
  std::vector<uint8_t> pixels;
  void* texture = nullptr;
  struct Shelf {
    int y, height, x;
  };
  std::vector<Shelf> shelves;
  int next_y = 0;
  int dirty_x0 = 0, dirty_y0 = 0, dirty_x1 = 0, dirty_y1 = 0;  // empty when x0 >= x1

  int Bpp() const { return color ? 4 : 1; }
  bool Dirty() const { return dirty_x0 < dirty_x1 && dirty_y0 < dirty_y1; }

  // Shelf packing: a glyph goes on the first shelf of about its height with room left, or on
  // a new shelf below; nothing placed before moves.
  std::optional<std::pair<int, int>> Place(int w, int h) {
    // A shelf takes the glyph when it is no taller than the shelf and ph × 4 ≥ height × 3 − 4.
    // With a 20 px shelf, a padded 14 px glyph fits (56 ≥ 56) but a 13 px one starts a new shelf
    // (52 < 56). A new shelf is as tall as the glyph that opens it.
    int pw = w + kGlyphPadding, ph = h + kGlyphPadding;
    if (pw > width || ph > height) return std::nullopt;
    for (Shelf& s : shelves) {
      if (ph <= s.height && ph * 4 >= s.height * 3 - 4 && s.x + pw <= width) {
        std::pair<int, int> at{s.x, s.y};
        s.x += pw;
        return at;
      }
    }
    if (next_y + ph > height) return std::nullopt;
    shelves.push_back({next_y, ph, pw});
    std::pair<int, int> at{0, next_y};
    next_y += ph;
    return at;
  }

  // Grows the bounding box of unuploaded pixels; the first mark after an upload sets it.
  void MarkDirty(int x, int y, int w, int h) {
    if (!Dirty()) {
      dirty_x0 = x, dirty_y0 = y, dirty_x1 = x + w, dirty_y1 = y + h;
      return;
    }
    dirty_x0 = std::min(dirty_x0, x);
    dirty_y0 = std::min(dirty_y0, y);
    dirty_x1 = std::max(dirty_x1, x + w);
    dirty_y1 = std::max(dirty_y1, y + h);
  }
};

// Lowercases and splits on '-' or '_', ignoring everything from '.' or '@'. "zh_TW.UTF-8" gives
// Traditional and "zh_HK" Hong Kong. "zh-Hant-CN" names both scripts and gives Simplified, as does
// any language other than ja, ko or zh, the empty string included.
CjkRegion CjkRegionForLocale(std::string_view locale) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : locale) {
    if (c == '.' || c == '@') break;  // encoding and modifier
    if (c == '-' || c == '_') {
      parts.push_back(cur);
      cur.clear();
      continue;
    }
    cur += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  parts.push_back(cur);
  // parts always holds at least the final segment, so [0] exists.
  const std::string& lang = parts[0];
  if (lang == "ja") return CjkRegion::kJapanese;
  if (lang == "ko") return CjkRegion::kKorean;
  if (lang != "zh") return CjkRegion::kSimplifiedChinese;
  bool hant = false, hans = false;
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    if (p == "hk" || p == "mo") return CjkRegion::kHongKong;
    if (p == "hant" || p == "tw") hant = true;
    if (p == "hans" || p == "cn" || p == "sg") hans = true;
  }
  if (hant && !hans) return CjkRegion::kTraditionalChinese;
  return CjkRegion::kSimplifiedChinese;
}

// One style at one baked pixel size. ASCII slots sit in a fixed array; other code points sit in a
// map whose element references survive rehashing, which pending relies on.
struct FontInstance {
  int style = 0;
  int px = 13;       // baked size
  float ascent = 0;  // of the first face at px
  std::array<BakedGlyph, 128> ascii{};
  std::unordered_map<char32_t, BakedGlyph> others;

  // others[cp] inserts a kNew glyph the first time a code point is asked for.
  BakedGlyph& Slot(char32_t cp) { return cp < 128 ? ascii[cp] : others[cp]; }
};

struct FontSystem::Impl {
  // One face of one font file, opened on first need.
  struct Face {
    int file = -1;
    int index = 0;
    bool region_lookup = false;  // pick the collection's face for the region
    // Opening is attempted once; a failed face keeps ft null and is skipped by every chain from
    // then on.
    bool tried = false;
    FT_Face ft = nullptr;
    bool fixed_sizes = false;  // bitmap-only (colour emoji)
    int sized_px = -1;         // size the face is set to now
  };
  struct ChainLink {
    int face;
    float scale;  // pixel size of this face over the style's (bitmap faces size themselves)
  };

  FontFiles files;
  GlyphTextures textures;
  FreeTypeLibrary ft;
  std::vector<MappedFile> mapped;  // by file: one mapping shared by every face
  std::vector<Face> faces;
  // Indexed by StyleOf; each link's face id is also the index of its file.
  std::array<std::vector<ChainLink>, kStyleCount> chains;
  std::array<std::vector<ChainLink>, kStyleCount> emoji_chains;  // the same, emoji face first
  std::deque<FontInstance> instances;                            // stable addresses: FontRef points here
  std::deque<GlyphPage> pages;
  // Glyphs whose bake was deferred; PrepareFrame takes the whole list and retries each.
  std::vector<std::pair<FontInstance*, char32_t>> pending;
  std::chrono::nanoseconds baked_time{0};  // since the last PrepareFrame
  std::chrono::nanoseconds bake_budget = kDefaultBakeBudget;
  uint64_t stand_ins = 0;
  uint64_t uploaded_bytes = 0;
  size_t glyph_count = 0;
  int faces_open = 0;
  float ui_font_size = 13;
  std::function<void()> on_atlas_changed;

  // Faces are freed here, before the members are destroyed: they read from the mappings, which are
  // unmapped next, and the FreeType library is declared earlier and so is destroyed last.
  ~Impl() {
    for (Face& f : faces)
      if (f.ft != nullptr) FT_Done_Face(f.ft);
    if (textures.destroy)
      for (GlyphPage& p : pages)
        if (p.texture != nullptr) textures.destroy(p.texture);
  }

  // For region faces, the guessed index is kept only if the collection has a single face or the
  // family matches. Otherwise Hong Kong searches HK, then TC, then SC; every other region searches
  // only its own. Face 0 is the last resort.
  FT_Face Open(int face_id) {
    Face& f = faces[face_id];
    if (f.tried) return f.ft;
    f.tried = true;
    const MappedFile& m = mapped[f.file];
    if (!m.Valid()) return nullptr;
    auto open = [&](int index) -> FT_Face {
      FT_Face face = nullptr;
      if (FT_New_Memory_Face(ft.lib, m.data(), static_cast<FT_Long>(m.size()), index, &face) != 0) return nullptr;
      return face;
    };
    FT_Face face = open(f.index);
    if (face != nullptr && f.region_lookup && face->num_faces > 1 && !IsRegionFace(face, files.cjk_region)) {
      // Not where Noto keeps it: look through the collection, Hong Kong falling back to Taiwan.
      long count = face->num_faces;
      FT_Done_Face(face);
      face = nullptr;
      for (CjkRegion want : {files.cjk_region, CjkRegion::kTraditionalChinese, CjkRegion::kSimplifiedChinese}) {
        for (long i = 0; i < count && face == nullptr; ++i) {
          FT_Face candidate = open(static_cast<int>(i));
          if (IsRegionFace(candidate, want))
            face = candidate;
          else if (candidate != nullptr)
            FT_Done_Face(candidate);
        }
        if (face != nullptr || files.cjk_region != CjkRegion::kHongKong) break;
      }
      if (face == nullptr) face = open(0);
    }
    if (face == nullptr) return nullptr;
    // Bitmap-only faces with fixed strikes are sized by selecting a strike instead of requesting
    // pixels.
    if ((face->face_flags & FT_FACE_FLAG_SCALABLE) == 0 && face->num_fixed_sizes > 0) f.fixed_sizes = true;
    f.ft = face;
    ++faces_open;
    return face;
  }

  // Sets a scalable face so that ascent + descent spans px pixels.
  bool SizeFace(Face& f, int px) {
    if (f.sized_px == px) return true;
    if (f.fixed_sizes) {
      if (FT_Select_Size(f.ft, 0) != 0) return false;
    } else {
      FT_Size_RequestRec req{};
      req.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;
      req.height = static_cast<FT_Long>(px) * 64;
      if (FT_Request_Size(f.ft, &req) != 0) return false;
    }
    f.sized_px = px;
    return true;
  }

  // Linear search over the few live instances. A new one takes its ascent from the chain's first
  // face, or round(px × 0.8) if that face can't be opened or sized (13 px → 10).
  FontInstance& Instance(int style, int px) {
    for (FontInstance& fi : instances)
      if (fi.style == style && fi.px == px) return fi;
    FontInstance& fi = instances.emplace_back();
    fi.style = style;
    fi.px = px;
    Face& first = faces[chains[style][0].face];
    if (Open(chains[style][0].face) != nullptr && SizeFace(first, px))
      fi.ascent = std::ceil(static_cast<float>(first.ft->size->metrics.ascender) / 64.0f);
    else
      fi.ascent = std::round(static_cast<float>(px) * 0.8f);
    return fi;
  }

  // The first page of the same kind with room wins; otherwise a fresh page is added. Without a
  // create callback the page's own address becomes its texture handle.
  GlyphPage* PageFor(bool color, int w, int h, int& page_index, std::pair<int, int>& at) {
    const int size = color ? kColorPageSize : kAlphaPageSize;
    if (w + kGlyphPadding > size || h + kGlyphPadding > size) return nullptr;
    for (size_t i = 0; i < pages.size(); ++i) {
      if (pages[i].color != color) continue;
      if (auto p = pages[i].Place(w, h)) {
        page_index = static_cast<int>(i);
        at = *p;
        return &pages[i];
      }
    }
    GlyphPage& p = pages.emplace_back();
    p.color = color;
    p.width = p.height = size;
    p.pixels.assign(static_cast<size_t>(p.width) * static_cast<size_t>(p.height) * static_cast<size_t>(p.Bpp()), 0);
    p.texture = textures.create ? textures.create(p.width, p.height, color) : static_cast<void*>(&p);
    page_index = static_cast<int>(pages.size() - 1);
    auto placed = p.Place(w, h);
    if (!placed) return nullptr;
    at = *placed;
    return &p;
  }

  // Copies a rendered FreeType bitmap (or a colour bitmap scaled by `scale`) into a page.
  void Store(BakedGlyph& g, const FT_Bitmap& bm, float scale) {
    bool color = bm.pixel_mode == FT_PIXEL_MODE_BGRA;
    int src_w = static_cast<int>(bm.width), src_h = static_cast<int>(bm.rows);
    int w = color ? std::max(1, static_cast<int>(std::lround(src_w * scale))) : src_w;
    int h = color ? std::max(1, static_cast<int>(std::lround(src_h * scale))) : src_h;
    if (src_w == 0 || src_h == 0) return;
    int page_index = -1;
    std::pair<int, int> at;
    GlyphPage* page = PageFor(color, w, h, page_index, at);
    if (page == nullptr) return;  // larger than a page: drawn as blank
    g.page = static_cast<int16_t>(page_index);
    g.x = static_cast<uint16_t>(at.first);
    g.y = static_cast<uint16_t>(at.second);
    g.w = static_cast<uint16_t>(w);
    g.h = static_cast<uint16_t>(h);
    g.color = color;
    size_t row = static_cast<size_t>(page->width) * static_cast<size_t>(page->Bpp());
    uint8_t* dst = page->pixels.data() + static_cast<size_t>(at.second) * row +
                   static_cast<size_t>(at.first) * static_cast<size_t>(page->Bpp());
    if (!color) {
      for (int y = 0; y < h; ++y) {
        const uint8_t* src = bm.buffer + static_cast<ptrdiff_t>(y) * bm.pitch;
        uint8_t* out = dst + static_cast<size_t>(y) * row;
        if (bm.pixel_mode == FT_PIXEL_MODE_MONO) {
          // One bit per pixel, most significant bit first, widened to 0 or 255.
          for (int x = 0; x < w; ++x) out[x] = (src[x >> 3] & (0x80 >> (x & 7))) != 0 ? 255 : 0;
        } else {
          std::copy_n(src, w, out);
        }
      }
    } else {
      // Area average of the premultiplied source, then straight alpha for ImGui's blending.
      float step_x = static_cast<float>(src_w) / static_cast<float>(w);
      float step_y = static_cast<float>(src_h) / static_cast<float>(h);
      for (int y = 0; y < h; ++y) {
        int sy0 = static_cast<int>(y * step_y), sy1 = std::max(sy0 + 1, static_cast<int>((y + 1) * step_y));
        sy1 = std::min(sy1, src_h);
        for (int x = 0; x < w; ++x) {
          int sx0 = static_cast<int>(x * step_x), sx1 = std::max(sx0 + 1, static_cast<int>((x + 1) * step_x));
          sx1 = std::min(sx1, src_w);
          float b = 0, gr = 0, r = 0, a = 0;
          for (int sy = sy0; sy < sy1; ++sy) {
            const uint8_t* s = bm.buffer + static_cast<ptrdiff_t>(sy) * bm.pitch + static_cast<ptrdiff_t>(sx0) * 4;
            for (int sx = sx0; sx < sx1; ++sx, s += 4) b += s[0], gr += s[1], r += s[2], a += s[3];
          }
          uint8_t* out = dst + static_cast<size_t>(y) * row + static_cast<size_t>(x) * 4;
          if (a <= 0) continue;
          out[0] = static_cast<uint8_t>(std::min(255.0f, r * 255.0f / a));
          out[1] = static_cast<uint8_t>(std::min(255.0f, gr * 255.0f / a));
          out[2] = static_cast<uint8_t>(std::min(255.0f, b * 255.0f / a));
          out[3] = static_cast<uint8_t>(a / static_cast<float>((sx1 - sx0) * (sy1 - sy0)));
        }
      }
    }
    page->MarkDirty(at.first, at.second, w, h);
  }

  // Finds the first face of the style's chain with the character and rasterises it.
  void Bake(FontInstance& fi, char32_t cp, BakedGlyph& g) {
    auto started = std::chrono::steady_clock::now();
    g = BakedGlyph{};
    g.state = BakedGlyph::State::kBaked;
    ++glyph_count;
    int face_id = -1;
    FT_UInt index = 0;
    float scale = 1;
    // Pictographs take the emoji face's colour forms before any text face's outline.
    const bool emoji_first = cp >= 0x1F000;
    auto& chain = emoji_first ? emoji_chains[fi.style] : chains[fi.style];
    for (const ChainLink& link : chain) {
      FT_Face face = Open(link.face);
      if (face == nullptr) continue;
      FT_UInt i = FT_Get_Char_Index(face, static_cast<FT_ULong>(cp));
      if (i != 0) {
        face_id = link.face;
        index = i;
        scale = link.scale;
        break;
      }
    }
    g.found = face_id >= 0;
    if (face_id < 0) face_id = chains[fi.style][0].face;  // its missing-glyph box
    Face& f = faces[face_id];
    if (f.ft != nullptr) {
      if (f.fixed_sizes) {
        // Strikes are scaled to 0.86 of the line's px. With a 100 ppem strike at 13 px, s = 0.112,
        // so a 120 px wide bitmap becomes 13 px. g.top uses the g.h that Store just set: ascent
        // 10, px 13, h 11 gives a top of 9.
        if (SizeFace(f, 0) && FT_Load_Glyph(f.ft, index, FT_LOAD_COLOR | FT_LOAD_RENDER) == 0) {
          float ppem = std::max<float>(1, static_cast<float>(f.ft->size->metrics.y_ppem));
          float s = static_cast<float>(fi.px) * kEmojiEm / ppem;
          FT_GlyphSlot slot = f.ft->glyph;
          Store(g, slot->bitmap, s);
          g.left = static_cast<int16_t>(std::lround(slot->bitmap_left * s));
          // Centred on the line's ideographs rather than on the strike's own baseline.
          g.top = static_cast<int16_t>(std::lround(fi.ascent - (static_cast<float>(fi.px) - g.h) / 2));
          g.advance = std::round(static_cast<float>(slot->advance.x) / 64.0f * s);
        }
      } else {
        // Chain scale applied here: CJK behind 13 px sans is sized lround(16.17) = 16.
        int px = std::max(1, static_cast<int>(std::lround(static_cast<float>(fi.px) * scale)));
        if (SizeFace(f, px) && FT_Load_Glyph(f.ft, index, FT_LOAD_DEFAULT | FT_LOAD_NO_BITMAP) == 0 &&
            FT_Render_Glyph(f.ft->glyph, FT_RENDER_MODE_NORMAL) == 0) {
          FT_GlyphSlot slot = f.ft->glyph;
          Store(g, slot->bitmap, 1);
          g.left = static_cast<int16_t>(slot->bitmap_left);
          g.top = static_cast<int16_t>(slot->bitmap_top);
          g.advance = std::round(static_cast<float>(slot->advance.x) / 64.0f);
        }
      }
    }
    baked_time += std::chrono::steady_clock::now() - started;
  }

  // The glyph of a code point, baked now when the frame's budget allows; nullptr while it waits.
  const BakedGlyph* Lookup(FontInstance& fi, char32_t cp) {
    BakedGlyph& g = fi.Slot(cp);
    if (g.state == BakedGlyph::State::kBaked) return &g;
    if (g.state == BakedGlyph::State::kNew) {
      if (baked_time < bake_budget) {
        Bake(fi, cp, g);
        return &g;
      }
      g.state = BakedGlyph::State::kPending;
      pending.emplace_back(&fi, cp);
    }
    return nullptr;
  }

  // Width used while a glyph waits: at 13 px a wide code point takes round(11.18) = 11 and others
  // round(7.8) = 8.
  float StandIn(char32_t cp, float px) {
    ++stand_ins;
    return IsWide(cp) ? std::round(px * kEmojiEm) : std::round(px * 0.6f);
  }

  // Only each page's dirty rectangle is sent, with the full page row as stride. The bytes are
  // counted even without an update callback, and the callback fires once if any page changed.
  bool Upload() {
    bool changed = false;
    for (GlyphPage& p : pages) {
      if (!p.Dirty()) continue;
      int w = p.dirty_x1 - p.dirty_x0, h = p.dirty_y1 - p.dirty_y0;
      int row = p.width * p.Bpp();
      if (textures.update) {
        const uint8_t* first = p.pixels.data() + static_cast<size_t>(p.dirty_y0) * static_cast<size_t>(row) +
                               static_cast<size_t>(p.dirty_x0) * static_cast<size_t>(p.Bpp());
        textures.update(p.texture, p.color, p.dirty_x0, p.dirty_y0, w, h, first, row);
      }
      uploaded_bytes += static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * static_cast<uint64_t>(p.Bpp());
      p.dirty_x0 = p.dirty_x1 = p.dirty_y0 = p.dirty_y1 = 0;
      changed = true;
    }
    if (changed && on_atlas_changed) on_atlas_changed();
    return changed;
  }

  // Matches the order of chains: sans 0, sans bold 1, mono 2, mono bold 3, mono italic 4, mono
  // bold italic 5, sans italic 6, sans bold italic 7.
  static int StyleOf(bool mono, Weight weight, bool italic) {
    return (mono ? (italic ? 4 : 2) : (italic ? 6 : 0)) + (weight == Weight::kBold ? 1 : 0);
  }
};

Result<std::unique_ptr<FontSystem>> FontSystem::New(ImFontAtlas* atlas, FontFiles files, GlyphTextures textures) {
  if (atlas == nullptr) return Fail("ui kit: no font atlas", std::string(base::kInvalidArgument));
  auto impl = std::make_unique<Impl>();
  impl->files = files;
  impl->textures = std::move(textures);
  if (FT_Init_FreeType(&impl->ft.lib) != 0) return Fail("ui kit: FreeType does not start");

  // File order: sans, sans bold, mono, mono bold, cjk, cjk bold, emoji, mono italic, mono bold
  // italic, sans italic, sans bold italic.
  const std::string* paths[] = {&files.sans,
                                &files.sans_bold,
                                &files.mono,
                                &files.mono_bold,
                                &files.cjk,
                                &files.cjk_bold,
                                &files.emoji,
                                &files.mono_italic,
                                &files.mono_bold_italic,
                                &files.sans_italic,
                                &files.sans_bold_italic};
  for (size_t i = 0; i < std::size(paths); ++i) {
    auto m = MappedFile::Open(*paths[i]);
    // Files 0–5 must map. Emoji and italics may be missing: their empty mapping makes Open return
    // null and the chains skip them.
    bool optional = i >= 6;
    if (!m && !optional) return std::unexpected(m.error());
    impl->mapped.push_back(m ? std::move(*m) : MappedFile());
    Impl::Face face;
    face.file = static_cast<int>(i);
    // Both CJK files start at the index guessed for the region and look it up by family name when
    // opened.
    if (i == 4 || i == 5) {
      face.index = RegionIndexGuess(files.cjk_region);
      face.region_lookup = true;
    }
    impl->faces.push_back(face);
  }
  // Italic styles fall back to their upright face, and mono styles fall back to sans before CJK.
  // Emoji is always the last link.
  impl->chains[0] = {{0, 1}, {4, kCjkOverSans}, {6, 1}};
  impl->chains[1] = {{1, 1}, {5, kCjkOverSans}, {6, 1}};
  impl->chains[2] = {{2, 1}, {0, 1}, {4, kCjkOverMono}, {6, 1}};
  impl->chains[3] = {{3, 1}, {1, 1}, {5, kCjkOverMono}, {6, 1}};
  impl->chains[4] = {{7, 1}, {2, 1}, {0, 1}, {4, kCjkOverMono}, {6, 1}};
  impl->chains[5] = {{8, 1}, {3, 1}, {1, 1}, {5, kCjkOverMono}, {6, 1}};
  impl->chains[6] = {{9, 1}, {0, 1}, {4, kCjkOverSans}, {6, 1}};
  impl->chains[7] = {{10, 1}, {1, 1}, {5, kCjkOverSans}, {6, 1}};
  // Rotating right by one moves the emoji link from last to first.
  for (int style = 0; style < kStyleCount; ++style) {
    auto& e = impl->emoji_chains[style];
    e = impl->chains[style];
    std::rotate(e.begin(), e.end() - 1, e.end());
  }

  // ImGui's own atlas only needs its white pixel and line textures; its small built-in font
  // costs no file.
  if (atlas->Fonts.empty()) atlas->AddFontDefault();
  // Building the RGBA data once makes ImGui build its atlas if nothing has yet.
  if (!atlas->IsBuilt()) {
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    atlas->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  return std::unique_ptr<FontSystem>(new FontSystem(std::move(impl)));
}

FontSystem::FontSystem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FontSystem::~FontSystem() = default;

void FontSystem::SetUIFontSize(float size) { impl_->ui_font_size = size; }
// Relative to 13 px: 16 gives about 1.23, and values beyond the range clamp, so 8 gives 0.75 and
// 30 gives 2.
float FontSystem::TextScale() const { return std::clamp(impl_->ui_font_size / 13.0f, 0.75f, 2.0f); }

void FontSystem::SetBakeBudget(std::chrono::microseconds budget) { impl_->bake_budget = budget; }
bool FontSystem::HasPendingWork() const { return !impl_->pending.empty(); }
uint64_t FontSystem::StandInCount() const { return impl_->stand_ins; }

// Resets the budget, then swaps the queue out so Lookup can re-queue into an empty list whatever
// still doesn't fit. Entries that are no longer pending are skipped, and finally all dirty pages
// are uploaded.
bool FontSystem::PrepareFrame() {
  impl_->baked_time = {};
  std::vector<std::pair<FontInstance*, char32_t>> waiting;
  waiting.swap(impl_->pending);
  for (auto [fi, cp] : waiting) {
    BakedGlyph& g = fi->Slot(cp);
    if (g.state != BakedGlyph::State::kPending) continue;
    g.state = BakedGlyph::State::kNew;
    impl_->Lookup(*fi, cp);  // bakes, or waits again once this frame's budget is spent
  }
  return impl_->Upload();
}

bool FontSystem::UploadGlyphs() { return impl_->Upload(); }

void FontSystem::SetAtlasChangedCallback(std::function<void()> callback) {
  impl_->on_atlas_changed = std::move(callback);
}

FontRef FontSystem::Get(bool mono, Weight weight, float px, bool italic) {
  // The baked size is rounded and clamped to 6–256 while FontRef keeps the requested px, and
  // drawing scales by the ratio. 12.4 bakes at 12 (scale 1.033); 300 bakes at 256.
  int baked = std::clamp(static_cast<int>(std::lround(px)), 6, 256);
  return FontRef{&impl_->Instance(Impl::StyleOf(mono, weight, italic), baked), px};
}

// A waiting glyph is measured with StandIn, so widths can change once it is baked.
float FontSystem::Advance(const FontRef& f, char32_t cp) {
  if (f.font == nullptr) return 0;
  const BakedGlyph* g = impl_->Lookup(*f.font, cp);
  if (g == nullptr) return impl_->StandIn(cp, f.px);
  return g->advance * f.px / static_cast<float>(f.font->px);
}

// False while the glyph waits, even if a face has it; the call itself may bake or queue it.
bool FontSystem::HasGlyph(const FontRef& f, char32_t cp) {
  if (f.font == nullptr) return false;
  const BakedGlyph* g = impl_->Lookup(*f.font, cp);
  return g != nullptr && g->found;
}

// 13 px gives ceil(16.9) = 17.
float FontSystem::LineHeight(const FontRef& f) const { return std::ceil(f.px * 1.3f); }
float FontSystem::Ascent(const FontRef& f) const {
  return f.font == nullptr ? f.px * 0.8f : f.font->ascent * f.px / static_cast<float>(f.font->px);
}

void FontSystem::DrawText(ImDrawList* dl, const FontRef& f, float x, float y, uint32_t color, std::string_view text) {
  // Nothing is drawn for a null font, empty text or zero alpha.
  if (f.font == nullptr || text.empty() || (color & IM_COL32_A_MASK) == 0) return;
  FontInstance& fi = *f.font;
  const float scale = f.px / static_cast<float>(fi.px);
  const ImVec2 clip_min = dl->GetClipRectMin(), clip_max = dl->GetClipRectMax();
  // Rows are culled vertically, allowing two px below y for tall glyphs.
  if (y > clip_max.y || y + f.px * 2 < clip_min.y) return;
  const float baseline = y + fi.ascent * scale;
  // Colour glyphs keep their own colours and take only the text's alpha.
  const ImU32 color_glyph_tint = (color & IM_COL32_A_MASK) | 0x00FFFFFFu;
  float pen = x;
  int bound_page = -1;
  size_t i = 0;
  while (i < text.size()) {
    size_t len = 0;
    char32_t cp = base::DecodeUTF8(text, i, len);
    // Invalid bytes advance by one, so decoding always moves forward.
    i += len == 0 ? 1 : len;
    const BakedGlyph* g = impl_->Lookup(fi, cp);
    if (g == nullptr) {
      pen += impl_->StandIn(cp, f.px);
      continue;
    }
    if (g->page >= 0) {
      float x0 = pen + g->left * scale, y0 = baseline - g->top * scale;
      float x1 = x0 + g->w * scale, y1 = y0 + g->h * scale;
      // Text runs left to right, so once a glyph starts past the right clip edge nothing later can
      // show.
      if (x0 > clip_max.x) break;
      if (x1 >= clip_min.x) {
        const GlyphPage& page = impl_->pages[g->page];
        // The texture is switched only when a glyph comes from another page than the last, keeping
        // runs on one page in one draw batch.
        if (g->page != bound_page) {
          if (bound_page >= 0) dl->PopTextureID();
          dl->PushTextureID(page.texture);
          bound_page = g->page;
        }
        float pw = static_cast<float>(page.width), ph = static_cast<float>(page.height);
        dl->PrimReserve(6, 4);
        dl->PrimRectUV(ImVec2(x0, y0), ImVec2(x1, y1), ImVec2(g->x / pw, g->y / ph),
                       ImVec2((g->x + g->w) / pw, (g->y + g->h) / ph), g->color ? color_glyph_tint : color);
      }
    }
    pen += g->advance * scale;
  }
  if (bound_page >= 0) dl->PopTextureID();
}

// Nothing is returned while the glyph waits. Otherwise its page placement and metrics come back
// with the scale from baked to requested size.
std::optional<FontSystem::GlyphBitmap> FontSystem::Bitmap(const FontRef& f, char32_t cp) {
  if (f.font == nullptr) return std::nullopt;
  const BakedGlyph* g = impl_->Lookup(*f.font, cp);
  if (g == nullptr) return std::nullopt;
  GlyphBitmap b;
  b.page = g->page;
  b.x = g->x;
  b.y = g->y;
  b.w = g->w;
  b.h = g->h;
  b.left = g->left;
  b.top = g->top;
  b.advance = g->advance;
  b.scale = f.px / static_cast<float>(f.font->px);
  b.color = g->color;
  return b;
}

const GlyphTextures& FontSystem::Textures() const { return impl_->textures; }

AtlasStats FontSystem::Stats() const {
  return AtlasStats{static_cast<int>(impl_->pages.size()), impl_->glyph_count, impl_->uploaded_bytes,
                    impl_->faces_open};
}

FontSystem::PageView FontSystem::PageAt(int index) const {
  // An index outside the pages gives an empty view.
  if (index < 0 || static_cast<size_t>(index) >= impl_->pages.size()) return {};
  const auto& p = impl_->pages[static_cast<size_t>(index)];
  return PageView{p.width, p.height, p.Bpp(), p.pixels.data()};
}

}  // namespace kolu::ui::kit
