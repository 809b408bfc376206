/*
 * Tracks one image transfer through a single move from running to either finished or cancelled. It
 * also turns a drop of paths into a plan: rejected, typed into the shell as quoted paths, or
 * handed over as files for upload.
 */
#include "terminal/images.h"

#include <sys/stat.h>

#include "base/text.h"
#include "terminal/profiles.h"

namespace kolu::terminal {

bool ImageTransferOperation::IsCancelled() const {
  std::lock_guard lock(mu_);
  return state_ == "cancelled";
}

void ImageTransferOperation::Finish() {
  std::lock_guard lock(mu_);
  if (state_ != "running") return;
  state_ = "finished";
  cancel_ = nullptr;
}

// The hook is taken out under the lock and run after the lock is released, so it may call State or
// IsCancelled without deadlocking. It runs at most once.
void ImageTransferOperation::Cancel() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    if (state_ != "running") return;
    state_ = "cancelled";
    hook = std::move(cancel_);
  }
  if (hook) hook();
}

std::string ImageTransferOperation::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool IsSupportedImagePath(std::string_view raw) {
  std::string_view p = base::TrimSpace(raw);
  size_t dot = p.rfind('.');
  size_t sep = p.find_last_of("/\\");
  // The extension must follow the last path separator: "dir.png/file" is rejected, while
  // "photo.PNG" matches after lowercasing.
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return false;
  std::string ext = base::ToLowerASCII(p.substr(dot));
  for (std::string_view e : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".tiff"}) {
    if (ext == e) return true;
  }
  return false;
}

std::string QuoteShellPaths(const std::vector<std::string>& paths) {
  // The same quoting the drop hook uses: always single quotes, so no
  // character in a name ("`", "*", "~", "!") is expanded by the shell.
  return ShellQuotePaths(paths, "");
}

ImageTransferPlan BuildImageTransferPlan(const std::vector<std::string>& paths, std::string_view target,
                                         int64_t size_limit) {
  int64_t limit = size_limit > 0 ? size_limit : kDefaultImageSizeLimit;
  ImageTransferPlan plan;
  for (const auto& raw : paths) {
    std::string p(base::TrimSpace(raw));
    if (p.empty() || !IsSupportedImagePath(p) || HasASCIIControlChar(p)) continue;
    struct stat st {};
    // stat follows symbolic links, so a link to a regular image file is kept. Sizes must lie in
    // (0, limit], and a non-positive limit means 25 MiB.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_size <= 0 || st.st_size > limit) continue;
    plan.Files.push_back(p);
  }
  if (plan.Files.empty()) {
    plan.Kind = "reject";
    plan.Reason = "no valid image files";
    return plan;
  }
  // Any target other than "remote" types the paths instead.
  if (target == "remote") {
    plan.Kind = "upload_files";
    return plan;
  }
  plan.Kind = "insert_text";
  plan.InsertText = QuoteShellPaths(plan.Files);
  return plan;
}

}  // namespace kolu::terminal
