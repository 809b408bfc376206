// Arbitrary bytes as the session-snapshot file: loading never crashes, and a
// snapshot that loads saves and loads again.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "workspace/snapshot/snapshot.h"

namespace {

// One private folder for the run (failed files are set aside inside it).
const std::string& Folder() {
  static const std::string kFolder = [] {
    std::string base = std::filesystem::temp_directory_path() / "kolu-fuzz-snapshot-XXXXXX";
    char* made = ::mkdtemp(base.data());
    if (!made) std::abort();
    return std::string(made);
  }();
  return kFolder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = Folder() + "/session.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto snap = kolu::workspace::LoadSnapshot(path);
  if (!snap) return 0;
  const std::string copy = Folder() + "/copy.json";
  if (!kolu::workspace::SaveSnapshot(copy, &*snap)) return 0;  // over the size limit
  if (!kolu::workspace::LoadSnapshot(copy)) std::abort();
  return 0;
}
