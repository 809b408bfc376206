/*
 * Classifies a file by the magic bytes at its start and reads facts from headers alone: image size
 * and alpha, GIF frame count, or a PDF page count found by text search. Fingerprint detects the
 * kind, dispatches to these readers, builds a localized metadata line and memoizes the result in
 * an LRU cache checked against modification time and size.
 */
#include "editor/preview/inspector.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "editor/preview/image.h"
#include "i18n/i18n.h"
#include "perf/lru.h"

namespace kolu::editor::preview {
namespace {

// Only this many leading bytes decide the kind; the same count is recorded as inspected and
// charged as the cache cost.
constexpr size_t kKindBytes = 256;

bool At(std::string_view b, size_t at, std::string_view what) {
  return b.size() >= at + what.size() && b.compare(at, what.size(), what) == 0;
}

// Callers keep at + 1 in range; casting through unsigned char stops bytes above 0x7F from
// sign-extending before the shift.
uint32_t LE16(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8);
}
uint32_t LE24(std::string_view b, size_t at) {
  return LE16(b, at) | (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16);
}
uint32_t LE32(std::string_view b, size_t at) {
  return LE24(b, at) | (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24);
}

// Skips a run of GIF data sub-blocks; false when the bytes end first.
bool SkipSubBlocks(std::string_view b, size_t& at) {
  // Each sub-block is a length byte then that many bytes: 02 aa bb 00 moves at past three bytes,
  // then the zero returns true with at just after it.
  while (at < b.size()) {
    const size_t n = static_cast<unsigned char>(b[at]);
    ++at;
    if (n == 0) return true;
    at += n;
  }
  return false;
}

// Image descriptors of a GIF, counted by walking its blocks (no frame is decoded); -1 when the
// stream is broken before its trailer.
int CountGIFFrames(std::string_view b) {
  // When bit 0x80 of byte 10 is set, 3 × 2^((flags & 7) + 1) more bytes are skipped, e.g. 768 for
  // low bits 7.
  if (b.size() < 13) return -1;
  size_t at = 13;
  const auto flags = static_cast<unsigned char>(b[10]);
  if ((flags & 0x80) != 0) at += 3u * (1u << ((flags & 7) + 1));
  int frames = 0;
  while (at < b.size()) {
    const auto tag = static_cast<unsigned char>(b[at]);
    if (tag == 0x3B) return frames;
    if (tag == 0x21) {
      at += 2;
      if (!SkipSubBlocks(b, at)) return -1;
    } else if (tag == 0x2C) {
      // The ten-byte block must fit before it is read; its byte 9 applies the same extra-table
      // rule.
      if (at + 10 > b.size()) return -1;
      const auto local = static_cast<unsigned char>(b[at + 9]);
      at += 10;
      if ((local & 0x80) != 0) at += 3u * (1u << ((local & 7) + 1));
      at += 1;  // LZW minimum code size
      if (!SkipSubBlocks(b, at)) return -1;
      ++frames;
    } else {
      return -1;
    }
  }
  // Bytes that run out without tag 0x3B still keep the frames seen; only a walk that found none
  // gives -1.
  return frames > 0 ? frames : -1;
}

}  // namespace

// Prefixes are tested in order and the first match wins; short, empty or unknown input gives an
// empty string.
std::string DetectBinaryKind(std::string_view bytes) {
  const std::string_view b = bytes.substr(0, kKindBytes);
  if (At(b, 0, "\x89PNG\r\n\x1a\n")) return "PNG";
  if (At(b, 0, "\xFF\xD8\xFF")) return "JPEG";
  if (At(b, 0, "GIF87a") || At(b, 0, "GIF89a")) return "GIF";
  if (b.size() >= 12 && At(b, 0, "RIFF") && At(b, 8, "WEBP")) return "WebP";
  if (At(b, 0, "%PDF-")) return "PDF";
  if (At(b, 0, std::string_view("PK\x03\x04", 4)) || At(b, 0, std::string_view("PK\x05\x06", 4)) ||
      At(b, 0, std::string_view("PK\x07\x08", 4)))
    return "ZIP";
  if (At(b, 0, "MZ")) return "PE";
  if (At(b, 0,
         "\x7F"
         "ELF"))
    return "ELF";
  for (std::string_view m : {"\xCF\xFA\xED\xFE", "\xCE\xFA\xED\xFE", "\xFE\xED\xFA\xCF", "\xCA\xFE\xBA\xBE"}) {
    if (At(b, 0, m)) return "Mach-O";
  }
  // The explicit length keeps the trailing NUL in the prefix, so the 15 bytes without it don't
  // match.
  if (At(b, 0, std::string_view("SQLite format 3\0", 16))) return "SQLite";
  if (At(b, 0, std::string_view("\0asm", 4))) return "WASM";
  if (At(b, 0, "\x1F\x8B")) return "GZIP";
  return {};
}

// Thirty bytes are required up front so every fixed offset read below, up to byte 29, is in range.
WebPSize ParseWebPDimensions(std::string_view b) {
  if (b.size() < 30 || !At(b, 0, "RIFF") || !At(b, 8, "WEBP")) return {};
  const std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8 ") {
    if (At(b, 23, "\x9D\x01\x2A")) {
      return {static_cast<int>(LE16(b, 26) & 0x3FFF), static_cast<int>(LE16(b, 28) & 0x3FFF), false};
    }
    return {};
  }
  if (chunk == "VP8L") {
    if (static_cast<unsigned char>(b[20]) != 0x2F) return {};
    // v packs width − 1 in bits 0–13, height − 1 in bits 14–27 and alpha in bit 28; 99 | 49 << 14
    // | 1 << 28 gives 100 × 50 with alpha.
    const uint32_t v = LE32(b, 21);
    return {static_cast<int>((v & 0x3FFF) + 1), static_cast<int>(((v >> 14) & 0x3FFF) + 1), ((v >> 28) & 1) != 0};
  }
  if (chunk == "VP8X") {
    return {static_cast<int>(LE24(b, 24) + 1), static_cast<int>(LE24(b, 27) + 1),
            (static_cast<unsigned char>(b[20]) & 0x10) != 0};
  }
  return {};
}

// ok is set only when both sides are positive; alpha is fixed per format for GIF, PNG and JPEG and
// read from the header only for WebP.
ImageMetadata InspectImageMetadata(std::string_view bytes) {
  const std::string kind = DetectBinaryKind(bytes);
  ImageMetadata m;
  if (kind == "GIF") {
    const ImageHeader h = ReadImageHeader(bytes);
    if (h.width <= 0 || h.height <= 0) return m;
    const int frames = CountGIFFrames(bytes);
    return {kind, h.width, h.height, frames > 0 ? frames : 1, true, true};
    return m;
  }
  if (kind == "PNG") {
    const ImageHeader h = ReadImageHeader(bytes);
    if (h.width > 0 && h.height > 0) return {kind, h.width, h.height, 1, true, true};
    return m;
  }
  if (kind == "JPEG") {
    const ImageHeader h = ReadImageHeader(bytes);
    if (h.width > 0 && h.height > 0) return {kind, h.width, h.height, 1, false, true};
    return m;
  }
  if (kind == "WebP") {
    const WebPSize s = ParseWebPDimensions(bytes);
    if (s.width > 0 && s.height > 0) return {kind, s.width, s.height, 1, s.alpha, true};
  }
  return m;
}

// Counts non-overlapping matches; '/Type /Pages' contains the spaced needle, so '/Type /Pages
// /Type /Page' gives 2, and the unspaced form is tried only when the spaced one finds none.
int CountInspectorPDFPages(std::string_view bytes) {
  auto count = [bytes](std::string_view needle) {
    int n = 0;
    for (size_t at = bytes.find(needle); at != std::string_view::npos; at = bytes.find(needle, at + needle.size())) {
      ++n;
    }
    return n;
  };
  const int spaced = count("/Type /Page");
  return spaced > 0 ? spaced : count("/Type/Page");
}

// Rows of 16: an eight-digit hex offset, 'XX ' per byte, three spaces per missing byte so the
// character column aligns, and '.' for bytes outside 0x20–0x7E.
std::string FormatHexASCII(std::string_view bytes, int limit) {
  if (limit < 1 || bytes.empty()) return {};
  const size_t n = std::min(static_cast<size_t>(limit), bytes.size());
  std::string out;
  out.reserve((n / 16 + 1) * 79);
  for (size_t o = 0; o < n; o += 16) {
    const size_t end = std::min(o + 16, n);
    out += fmt::format("{:08X}  ", o);
    for (size_t i = o; i < end; ++i) out += fmt::format("{:02X} ", static_cast<unsigned char>(bytes[i]));
    for (size_t i = end; i < o + 16; ++i) out += "   ";
    out += " |";
    for (size_t i = o; i < end; ++i) {
      const auto c = static_cast<unsigned char>(bytes[i]);
      out.push_back(c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '.');
    }
    out += "|\n";
  }
  return out;
}

// MB starts only above 1,048,575, so that value prints 1024.0 KB after rounding; negative sizes
// take the byte branch.
std::string FormatByteSize(int64_t n) {
  if (n > 1'048'575) return fmt::format("{:.1f} MB", static_cast<double>(n) / 1'048'576.0);
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", static_cast<double>(n) / 1024.0);
}

struct InspectorCache::Impl {
  struct Entry {
    InspectorFingerprint facts;
    int64_t mod_time = 0, size = 0;
    std::chrono::system_clock::time_point at;
  };
  perf::LRUMemoryCache<std::string, Entry> cache{67'108'864, 256};
};

InspectorCache::InspectorCache() : impl_(std::make_unique<Impl>()) {}
InspectorCache::~InspectorCache() = default;

// A hit needs equal mod_time and size; the bytes are never compared, so new content under the same
// stamp keeps its old facts.
InspectorFingerprint InspectorCache::Fingerprint(const std::string& key, std::string_view bytes, int64_t mod_time,
                                                 int64_t size) {
  if (auto hit = impl_->cache.Get(key); hit && hit->mod_time == mod_time && hit->size == size) return hit->facts;
  InspectorFingerprint f;
  f.kind = DetectBinaryKind(bytes);
  f.magic = !f.kind.empty();
  f.inspected = static_cast<int>(std::min(bytes.size(), kKindBytes));
  if (f.kind == "GIF" || f.kind == "PNG" || f.kind == "JPEG" || f.kind == "WebP") {
    const ImageMetadata m = InspectImageMetadata(bytes);
    if (m.ok) {
      f.imageW = m.width;
      f.imageH = m.height;
      f.frameCount = m.frames;
      f.hasAlpha = m.alpha;
      f.found = true;
    }
  } else if (f.kind == "PDF") {
    f.pdfPages = CountInspectorPDFPages(bytes);
    f.found = f.pdfPages > 0;
  }
  if (f.found) {
    if (f.kind == "GIF") {
      f.metadata = i18n::Tf("editor.inspector.gif", f.imageW, f.imageH, f.frameCount);
    } else if (f.kind == "PDF") {
      f.metadata = i18n::Tf("editor.inspector.pdfPages", f.pdfPages);
    } else {
      f.metadata = i18n::Tf("editor.inspector.image", f.imageW, f.imageH);
    }
  }
  // Every miss is stored whether anything was found or not; the cost is the inspected count, at
  // least 1 so an empty input still counts.
  impl_->cache.Set(key, Impl::Entry{f, mod_time, size, std::chrono::system_clock::now()}, std::max(f.inspected, 1));
  return f;
}

void InspectorCache::Trim(bool critical) {
  if (critical) {
    impl_->cache.Clear();
  } else {
    impl_->cache.Trim(16'777'216, 64);
  }
}

int64_t InspectorCache::Len() const { return impl_->cache.Len(); }

}  // namespace kolu::editor::preview
