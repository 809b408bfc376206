// Fonts for the toolkit: FreeType faces baked into the ImGui atlas on demand.
//
// Only Latin, punctuation and the glyphs and sizes that text actually asked for are baked:
// a CJK face has tens of thousands of glyphs, far too many to bake at every size. Text that
// meets a glyph or size not yet in the atlas records it, draws with what exists, and the next
// PrepareFrame() (between frames) rebuilds the atlas; the host then re-uploads the texture.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

struct ImFont;
struct ImFontAtlas;

namespace kolu::ui::kit {

enum class Weight { kRegular, kBold };

struct FontFiles {
  std::string sans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  std::string sans_bold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
  std::string mono = "/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf";
  std::string mono_bold = "/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Bold.ttf";
  std::string cjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
  std::string cjk_bold = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc";
  int cjk_face_index = 2;  // the collection's Simplified Chinese face; it holds kana and hanzi too
};

// A font ready to draw: the baked ImFont and the pixel size to draw it at.
struct FontRef {
  ImFont* font = nullptr;
  float px = 13;
};

class FontSystem {
 public:
  // The atlas is normally ImGui::GetIO().Fonts. Fails when a required font file is missing.
  static Result<std::unique_ptr<FontSystem>> New(ImFontAtlas* atlas, FontFiles files = {});
  ~FontSystem();

  // Interface font size (13 = neutral); TextScale() = size / 13 held to 0.75..2.
  void SetUIFontSize(float size);
  float TextScale() const;

  // Between frames: bake what text asked for since the last call. True when the atlas was
  // rebuilt, so the host must re-create its font texture before drawing.
  bool PrepareFrame();
  void SetAtlasChangedCallback(std::function<void()> callback);
  bool HasPendingWork() const;  // glyphs or sizes wait to be baked

  // The font for a face at a pixel size (already scaled): the nearest baked size, and a record
  // that this size is wanted.
  FontRef Get(bool mono, Weight weight, float px);
  // Records that text needs this code point (no-op when baked).
  void Need(char32_t cp);
  // Horizontal advance of a code point in the font, recording it when missing.
  float Advance(const FontRef& f, char32_t cp);
  float LineHeight(const FontRef& f) const;
  float Ascent(const FontRef& f) const;

 private:
  struct Impl;
  explicit FontSystem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kolu::ui::kit
