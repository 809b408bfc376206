#pragma once
// Shared fixtures of the store's tests: a temporary folder, a manual clock,
// file helpers and writers that count or fail.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agentchat/store/clock.h"
#include "agentchat/store/json_io.h"
#include "agentchat/store/store.h"
#include "base/timefmt.h"

namespace kolu::agentchat::testing {

inline base::Time T0() { return *base::ParseRFC3339("2026-12-15T18:11:46Z"); }

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteRaw(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::string DirOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline std::string Fixture(std::string_view name) {
  std::string path = KOLU_SOURCE_DIR;
  path.append("/src/agentchat/store/testdata/").append(name);
  return ReadAll(path);
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kolu-store-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    // Resolved, so paths compare equal after link resolution.
    path_ = std::filesystem::canonical(made).string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// Whole-file replacement through a temporary file and rename, without the
// disk flushes of the real writer: the tests check what is written, not how
// durably, and flushing would make them slow.
inline Status FastWriteFile(std::string_view path, std::string_view data, uint32_t perm) {
  const std::string target(path);
  const std::string tmp = target + ".test-tmp";
  {
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) return Fail("test: write " + tmp);
  }
  if (perm != 0) ::chmod(tmp.c_str(), perm);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return FailErrno("test: rename " + target, errno);
  return {};
}

// Counts writes per path and can fail them: a failing writer stands in for a
// process that died at that write (it never writes again).
class TestWriter {
 public:
  WriteFileFunc Func() {
    return [this](std::string_view path, std::string_view data, uint32_t perm) -> Status {
      if (auto st = Admit(path, false); !st) return st;
      return FastWriteFile(path, data, perm);
    };
  }
  // Appends count and fail like whole writes.
  AppendFileFunc AppendFunc() {
    return [this](std::string_view path, int64_t expected, std::string_view data) -> Status {
      if (auto st = Admit(path, true); !st) return st;
      return DefaultAppendFile()(path, expected, data);
    };
  }
  int Appends(const std::string& path) {
    std::lock_guard lock(mu_);
    return appends_[path];
  }
  int Writes(const std::string& path) {
    std::lock_guard lock(mu_);
    return writes_[path];
  }
  // After n more successful writes, every write fails.
  void CrashAfter(int n) {
    std::lock_guard lock(mu_);
    budget_ = n;
  }
  bool Crashed() {
    std::lock_guard lock(mu_);
    return crashed_;
  }
  void FailNext(const std::string& path, int times) {
    std::lock_guard lock(mu_);
    fail_path_ = path;
    fail_once_ = times;
  }

 private:
  // Refuses the write as the failure set-up says, else counts it.
  Status Admit(std::string_view path, bool append) {
    std::lock_guard lock(mu_);
    if (crashed_ || (fail_path_ && path == *fail_path_ && fail_once_-- > 0)) return Fail("test: write refused");
    if (budget_ >= 0 && budget_-- == 0) {
      crashed_ = true;
      return Fail("test: crashed");
    }
    ++writes_[std::string(path)];
    if (append) ++appends_[std::string(path)];
    return {};
  }

  std::mutex mu_;
  std::map<std::string, int> writes_;
  std::map<std::string, int> appends_;
  int budget_ = -1;
  bool crashed_ = false;
  std::optional<std::string> fail_path_;
  int fail_once_ = 0;
};

struct StoreEnv {
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(T0());
  TestWriter writer;

  std::unique_ptr<Store> Open() {
    auto s = Store::OpenStore(dir.Path(), StoreOptions{clock, writer.Func(), writer.AppendFunc()});
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      return nullptr;
    }
    return std::move(*s);
  }
};

}  // namespace kolu::agentchat::testing
