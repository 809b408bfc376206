#pragma once
// The binary inspector's facts about a file's first bytes: its kind by magic number, image
// facts or a page count where the kind allows, and a hexadecimal and character dump. Facts are
// computed once per key and stamp and kept in a small least-recently-used cache that memory
// pressure trims.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kolu::editor::preview {

struct InspectorFingerprint {
  std::string kind;
  bool found = false;  // image facts or a page count were read (metadata is set)
  bool magic = false;  // a kind was recognised
  int imageW = 0, imageH = 0, frameCount = 0;
  bool hasAlpha = false;
  int pdfPages = 0;
  std::string metadata;
  int inspected = 0;  // leading bytes the kind detection looked at
};

struct ImageMetadata {
  std::string kind;
  int width = 0, height = 0, frames = 0;
  bool alpha = false;
  bool ok = false;
};

struct WebPSize {
  int width = 0, height = 0;
  bool alpha = false;
};

std::string DetectBinaryKind(std::string_view bytes);
// Reads headers only (GIF frames are counted by walking its blocks): nothing is decoded.
ImageMetadata InspectImageMetadata(std::string_view bytes);
WebPSize ParseWebPDimensions(std::string_view bytes);
// "/Type /Page" occurrences (page trees included), else "/Type/Page" ones.
int CountInspectorPDFPages(std::string_view bytes);
std::string FormatHexASCII(std::string_view bytes, int limit);
// "%d B", "%.1f KB" or "%.1f MB".
std::string FormatByteSize(int64_t n);

// The fingerprint cache: 64 MiB of inspected bytes and 256 entries.
class InspectorCache {
 public:
  InspectorCache();
  ~InspectorCache();
  InspectorCache(const InspectorCache&) = delete;
  InspectorCache& operator=(const InspectorCache&) = delete;

  // The cached facts when the stamp matches exactly, else computed and stored.
  InspectorFingerprint Fingerprint(const std::string& key, std::string_view bytes, int64_t mod_time, int64_t size);
  // Critical: empty; otherwise down to 16 MiB and 64 entries.
  void Trim(bool critical);
  int64_t Len() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kolu::editor::preview
