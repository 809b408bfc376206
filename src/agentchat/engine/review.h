#pragma once
// A review of a run's changes by a model of another family, in the
// background: the caller's review function runs under a time limit, its
// verdict is merged into the run receipt in the workspace and raised as a
// live signal when it warns or fails. One review per run is in flight; a
// new one cancels the earlier. No step of a turn starts a review.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace kolu::agentchat::context {
class LiveContextBus;
}

namespace kolu::agentchat::engine {

using ReviewVerdict = std::string;  // "pass", "fail", "warn", "skipped", or the function's own

struct OverlappedReviewRequest {
  std::string RunID;
  std::string MainModel;
  std::string ReviewModel;
  std::vector<std::string> FilesChanged;
  std::string DiffSummary;
};

struct OverlappedReviewResult {
  std::string RunID;
  std::string ReviewModel;
  ReviewVerdict Verdict;
  std::string Summary;
  int64_t DurationMs = 0;
  std::optional<Error> Err;
};

using ReviewFunc = std::function<Result<OverlappedReviewResult>(std::stop_token, const OverlappedReviewRequest&)>;

std::string EnforceCrossFamilyModel(std::string_view main_model, std::string_view review_model);
bool SameModelFamily(std::string_view a, std::string_view b);
// Merges the result into ".brisel/runs/<run>/receipt.json" of the workspace.
Status PersistOverlappedReceipt(std::string_view workspace, const OverlappedReviewRequest& req,
                                const OverlappedReviewResult& result);

class OverlappedReviewer {
 public:
  std::string Workspace;
  std::shared_ptr<context::LiveContextBus> LiveBus;
  std::chrono::nanoseconds Timeout{0};  // 0 or less: 45 s
  ReviewFunc ReviewFn;

  OverlappedReviewer() = default;
  // Stops the reviews still running and waits for them.
  ~OverlappedReviewer();
  OverlappedReviewer(const OverlappedReviewer&) = delete;
  OverlappedReviewer& operator=(const OverlappedReviewer&) = delete;

  // Returns at once; the future gets exactly one result.
  std::future<OverlappedReviewResult> StartAsync(std::stop_token stop, OverlappedReviewRequest req);

 private:
  struct Review;
  void Run(const std::shared_ptr<Review>& review, std::promise<OverlappedReviewResult> done);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Review>> in_flight_;
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<Task> tasks_;
};

// The result a missing reviewer or run gives at once.
std::future<OverlappedReviewResult> SkippedReview(std::string_view run_id);

}  // namespace kolu::agentchat::engine
