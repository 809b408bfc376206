#include "ui/kit/fonts.h"

#include <imgui.h>
#include <imgui_freetype.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <set>
#include <unordered_set>
#include <vector>

namespace kolu::ui::kit {
namespace {

constexpr int kFaceCount = 4;  // sans, sans bold, mono, mono bold
constexpr size_t kMaxSizesPerFace = 12;
constexpr size_t kMaxFontFileBytes = 64u << 20;
// ImGui sizes a face so that ascent + descent equals the pixel size. Noto CJK has taller
// metrics than DejaVu Sans and JetBrains Mono, so at the same size its ideographs would come
// out much smaller; these factors give them the em of the Latin face they merge into.
constexpr float kCjkOverSans = 1.448f / 1.164f;
constexpr float kCjkOverMono = 1.448f / 1.320f;

// Always baked: Latin, common punctuation and arrows, CJK punctuation. Everything else is baked
// when text first asks for it.
constexpr std::array<std::pair<char32_t, char32_t>, 7> kBaseRanges = {{
    {0x20, 0x7E}, {0xA0, 0x17F}, {0x2010, 0x2027}, {0x2030, 0x203A}, {0x2190, 0x2199},
    {0x3000, 0x3011}, {0xFFFD, 0xFFFD}}};

bool InBaseRanges(char32_t cp) {
  for (auto [lo, hi] : kBaseRanges)
    if (cp >= lo && cp <= hi) return true;
  return false;
}

Result<std::vector<char>> ReadFontFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return Fail("ui kit: font file " + path + " not readable", std::string(base::kNotFound));
  auto size = static_cast<size_t>(in.tellg());
  if (size == 0 || size > kMaxFontFileBytes)
    return Fail("ui kit: font file " + path + " has a bad size", std::string(base::kTooLarge));
  std::vector<char> data(size);
  in.seekg(0);
  if (!in.read(data.data(), static_cast<std::streamsize>(size)))
    return Fail("ui kit: font file " + path + " not readable", std::string(base::kCorrupt));
  return data;
}

}  // namespace

struct FontSystem::Impl {
  ImFontAtlas* atlas = nullptr;
  FontFiles files;
  std::vector<char> sans, sans_bold, mono, mono_bold, cjk, cjk_bold;
  float ui_font_size = 13;
  std::array<std::vector<int>, kFaceCount> baked_sizes;
  std::array<std::vector<ImFont*>, kFaceCount> baked_fonts;
  std::array<std::set<int>, kFaceCount> wanted_sizes;
  std::unordered_set<char32_t> extra_glyphs;    // baked beyond the base ranges
  std::unordered_set<char32_t> pending_glyphs;  // asked for, not yet baked
  bool pending_sizes = false;
  ImVector<ImWchar> ranges;
  std::function<void()> on_atlas_changed;

  void AddFont(std::vector<char>& data, float px, bool merge, int face_index) {
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;
    cfg.MergeMode = merge;
    cfg.FontNo = face_index;
    cfg.PixelSnapH = true;
    atlas->AddFontFromMemoryTTF(data.data(), static_cast<int>(data.size()), px, &cfg, ranges.Data);
  }

  void Build() {
    ImFontGlyphRangesBuilder builder;
    for (auto [lo, hi] : kBaseRanges)
      for (char32_t c = lo; c <= hi; ++c) builder.AddChar(static_cast<ImWchar>(c));
    for (char32_t c : extra_glyphs) builder.AddChar(static_cast<ImWchar>(c));
    ranges.clear();
    builder.BuildRanges(&ranges);

    atlas->Clear();
    atlas->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    for (int face = 0; face < kFaceCount; ++face) {
      for (int s : wanted_sizes[face])
        if (std::find(baked_sizes[face].begin(), baked_sizes[face].end(), s) == baked_sizes[face].end())
          baked_sizes[face].push_back(s);
      std::sort(baked_sizes[face].begin(), baked_sizes[face].end());
      wanted_sizes[face].clear();
      baked_fonts[face].clear();
      bool bold = face == 1 || face == 3;
      bool is_mono = face >= 2;
      for (int s : baked_sizes[face]) {
        float px = static_cast<float>(s);
        if (is_mono) {
          AddFont(bold ? mono_bold : mono, px, false, 0);
          AddFont(bold ? sans_bold : sans, px, true, 0);
        } else {
          AddFont(bold ? sans_bold : sans, px, false, 0);
        }
        AddFont(bold ? cjk_bold : cjk, std::round(px * (is_mono ? kCjkOverMono : kCjkOverSans)), true,
                files.cjk_face_index);
        baked_fonts[face].push_back(atlas->Fonts.back());
      }
    }
    atlas->Build();
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    atlas->GetTexDataAsRGBA32(&pixels, &w, &h);
    pending_sizes = false;
  }

  static int FaceOf(bool mono, Weight weight) { return (mono ? 2 : 0) + (weight == Weight::kBold ? 1 : 0); }
};

Result<std::unique_ptr<FontSystem>> FontSystem::New(ImFontAtlas* atlas, FontFiles files) {
  if (atlas == nullptr) return Fail("ui kit: no font atlas", std::string(base::kInvalidArgument));
  auto impl = std::make_unique<Impl>();
  impl->atlas = atlas;
  impl->files = files;
  std::pair<std::vector<char>*, const std::string*> loads[] = {
      {&impl->sans, &files.sans}, {&impl->sans_bold, &files.sans_bold}, {&impl->mono, &files.mono},
      {&impl->mono_bold, &files.mono_bold}, {&impl->cjk, &files.cjk}, {&impl->cjk_bold, &files.cjk_bold}};
  for (auto [out, path] : loads) {
    auto data = ReadFontFile(*path);
    if (!data) return std::unexpected(data.error());
    *out = std::move(*data);
  }
  for (int face = 0; face < kFaceCount; ++face) impl->wanted_sizes[face].insert(13);
  impl->Build();
  return std::unique_ptr<FontSystem>(new FontSystem(std::move(impl)));
}

FontSystem::FontSystem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FontSystem::~FontSystem() = default;

void FontSystem::SetUIFontSize(float size) { impl_->ui_font_size = size; }
float FontSystem::TextScale() const { return std::clamp(impl_->ui_font_size / 13.0f, 0.75f, 2.0f); }

bool FontSystem::HasPendingWork() const { return impl_->pending_sizes || !impl_->pending_glyphs.empty(); }

bool FontSystem::PrepareFrame() {
  if (!HasPendingWork()) return false;
  for (char32_t c : impl_->pending_glyphs) impl_->extra_glyphs.insert(c);
  impl_->pending_glyphs.clear();
  impl_->Build();
  if (impl_->on_atlas_changed) impl_->on_atlas_changed();
  return true;
}

void FontSystem::SetAtlasChangedCallback(std::function<void()> callback) {
  impl_->on_atlas_changed = std::move(callback);
}

FontRef FontSystem::Get(bool mono, Weight weight, float px) {
  int face = Impl::FaceOf(mono, weight);
  int want = std::max(6, static_cast<int>(std::lround(px)));
  auto& sizes = impl_->baked_sizes[face];
  auto& fonts = impl_->baked_fonts[face];
  size_t best = 0;
  for (size_t i = 0; i < sizes.size(); ++i)
    if (std::abs(sizes[i] - want) < std::abs(sizes[best] - want)) best = i;
  if (sizes[best] != want && sizes.size() + impl_->wanted_sizes[face].size() < kMaxSizesPerFace &&
      impl_->wanted_sizes[face].insert(want).second)
    impl_->pending_sizes = true;
  return FontRef{fonts[best], px};
}

void FontSystem::Need(char32_t cp) {
  if (cp < 0x80 || cp > 0xFFFF || InBaseRanges(cp) || impl_->extra_glyphs.contains(cp)) return;
  impl_->pending_glyphs.insert(cp);
}

float FontSystem::Advance(const FontRef& f, char32_t cp) {
  float scale = f.px / f.font->FontSize;
  if (cp > 0xFFFF) return f.px;
  if (cp >= 0x80 && f.font->FindGlyphNoFallback(static_cast<ImWchar>(cp)) == nullptr) {
    Need(cp);
    return cp >= 0x2E80 ? f.px : f.font->FallbackAdvanceX * scale;  // wide scripts take one em
  }
  return f.font->GetCharAdvance(static_cast<ImWchar>(cp)) * scale;
}

float FontSystem::LineHeight(const FontRef& f) const { return std::ceil(f.px * 1.3f); }
float FontSystem::Ascent(const FontRef& f) const { return f.font->Ascent * f.px / f.font->FontSize; }

}  // namespace kolu::ui::kit
