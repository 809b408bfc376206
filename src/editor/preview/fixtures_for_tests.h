#pragma once
// Fixture files for the tests of the previews: real PNG and JPEG bytes (stb_image_write), a PDF
// of some pages made by ghostscript, and damaged variants of them.

#include <cstdint>
#include <string>
#include <vector>

#include "procutil/run.h"

#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace kolu::editor::preview::testing {

inline std::vector<unsigned char> Gradient(int w, int h) {
  std::vector<unsigned char> px(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &px[(static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 4];
      p[0] = static_cast<unsigned char>(x * 255 / (w > 1 ? w - 1 : 1));
      p[1] = static_cast<unsigned char>(y * 255 / (h > 1 ? h - 1 : 1));
      p[2] = 160;
      p[3] = 255;
    }
  }
  return px;
}

inline void AppendTo(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

inline std::string MakePNG(int w, int h) {
  std::string out;
  const auto px = Gradient(w, h);
  stbi_write_png_to_func(AppendTo, &out, w, h, 4, px.data(), w * 4);
  return out;
}

inline std::string MakeJPEG(int w, int h) {
  std::string out;
  const auto px = Gradient(w, h);
  stbi_write_jpg_to_func(AppendTo, &out, w, h, 4, px.data(), 90);
  return out;
}

// A PNG whose header declares w x h pixels over a tiny (and wrong) body.
inline std::string PNGHeaderClaiming(uint32_t w, uint32_t h) {
  std::string png = MakePNG(2, 2);
  for (int i = 0; i < 4; ++i) {
    png[16 + static_cast<size_t>(i)] = static_cast<char>((w >> (24 - 8 * i)) & 0xFF);
    png[20 + static_cast<size_t>(i)] = static_cast<char>((h >> (24 - 8 * i)) & 0xFF);
  }
  return png;
}

// A US-letter PDF of `pages` pages written by ghostscript to `path`; false when gs is missing.
inline bool MakePDF(const std::string& path, int pages) {
  std::string ps = "%!PS\n/Helvetica findfont 40 scalefont setfont\n";
  for (int i = 1; i <= pages; ++i) {
    ps += "0.2 0.4 0.8 setrgbcolor 72 600 468 120 rectfill 0 setgray 90 700 moveto (Page " + std::to_string(i) +
          ") show showpage\n";
  }
  procutil::Options o;
  o.Path = "gs";
  o.Args = {"-q",
            "-dSAFER",
            "-dBATCH",
            "-dNOPAUSE",
            "-sDEVICE=pdfwrite",
            "-dDEVICEWIDTHPOINTS=612",
            "-dDEVICEHEIGHTPOINTS=792",
            "-dFIXEDMEDIA",
            "-sOutputFile=" + path,
            "-"};
  o.Stdin = ps;
  o.Timeout = std::chrono::seconds(60);
  const procutil::Outcome out = procutil::Run({}, o);
  return out.status.has_value() && out.result.ExitCode == 0;
}

}  // namespace kolu::editor::preview::testing
