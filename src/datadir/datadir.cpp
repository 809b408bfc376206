/*
 * Resolves the data folder from the environment. KOLU_DATA_DIR overrides everything; otherwise the
 * result is the user's configuration folder plus "kolu", plus "dev/<tag>" when a tag comes from an
 * argument or from KOLU_TAG or KVT_TAG. Tags are sanitised one code point at a time.
 */
#include "datadir/datadir.h"

#include <cstdlib>

#include "base/text.h"

namespace kolu::datadir {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one read the same: both give "".
  return v ? std::string(v) : std::string();
}

std::string Join(std::string a, std::string_view b) {
  // A "/" is added only when it is missing, so "/cfg/" and "/cfg" both join to "/cfg/kolu"; an
  // empty a yields b alone.
  if (!a.empty() && a.back() != '/') a.push_back('/');
  a.append(b);
  return a;
}

std::string EnvTag() {
  std::string t(base::TrimSpace(Env("KOLU_TAG")));
  // A blank KOLU_TAG (spaces only) falls through to KVT_TAG.
  if (t.empty()) t = std::string(base::TrimSpace(Env("KVT_TAG")));
  return t;
}

}  // namespace

std::string SanitizeTagChars(std::string_view tag) {
  std::string out;
  for (size_t i = 0; i < tag.size();) {
    size_t len = 1;
    // DecodeUTF8 reports the bytes it consumed in len, so a two-byte "é" becomes one "_", and an
    // invalid byte is taken alone, as "bad\xff" → "bad_" shows.
    const char32_t cp = base::DecodeUTF8(tag, i, len);
    const bool keep =
        (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '-' || cp == '_';
    // Only ASCII code points are kept, so the narrowing cast loses nothing.
    out += keep ? static_cast<char>(cp) : '_';
    i += len;
  }
  return out;
}

Result<std::string> UserConfigDir() {
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules say.
  if (std::string x = Env("XDG_CONFIG_HOME"); !x.empty() && x.front() == '/') return x;
  std::string home = Env("HOME");
  if (home.empty()) {
    return Fail("datadir: cannot find the user's configuration folder ($HOME is not set)",
                std::string(base::kNotFound));
  }
  return Join(home, ".config");
}

namespace {

Result<std::string> FolderForTag(std::string_view tag) {
  // KOLU_DATA_DIR wins over any tag, so every tag maps to that one folder.
  if (std::string dir(base::TrimSpace(Env("KOLU_DATA_DIR"))); !dir.empty()) return dir;
  auto cfg = UserConfigDir();
  if (!cfg) return std::unexpected(cfg.error());
  std::string root = Join(*cfg, "kolu");
  const std::string_view trimmed = base::TrimSpace(tag);
  if (trimmed.empty()) return root;
  // The tag is trimmed before it is sanitised: " feat/x " gives "dev/feat_x".
  std::string clean = SanitizeTagChars(trimmed);
  return Join(Join(root, "dev"), clean);
}

}  // namespace

Result<std::string> AppDataDir() { return FolderForTag(EnvTag()); }

Result<std::string> AppDataDirForTag(std::string_view tag) {
  if (base::TrimSpace(tag).empty()) return AppDataDir();
  return FolderForTag(tag);
}

}  // namespace kolu::datadir
