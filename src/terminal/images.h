#pragma once
// Images dropped onto a terminal: which files are accepted, and how they
// reach the program (typed as quoted paths, or handed over for transfer).

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kolu::terminal {

inline constexpr int64_t kDefaultImageSizeLimit = 26214400;  // 25 MiB

struct ImageTransferPlan {
  std::string Kind;  // "insert_text", "upload_files" or "reject"
  std::string InsertText;
  std::vector<std::string> Files;
  std::string Reason;
};

class ImageTransferOperation {
 public:
  explicit ImageTransferOperation(std::function<void()> cancel = {}) : cancel_(std::move(cancel)) {}
  bool IsCancelled() const;
  void Finish();
  void Cancel();
  std::string State() const;

 private:
  mutable std::mutex mu_;
  std::string state_ = "running";
  std::function<void()> cancel_;
};

bool IsSupportedImagePath(std::string_view path);
// Single-quoted for a POSIX shell and joined with spaces; paths holding a
// control character are left out.
std::string QuoteShellPaths(const std::vector<std::string>& paths);
ImageTransferPlan BuildImageTransferPlan(const std::vector<std::string>& paths, std::string_view target,
                                         int64_t size_limit);

}  // namespace kolu::terminal
