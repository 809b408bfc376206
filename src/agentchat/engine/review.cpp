/*
 * Runs a review of a run by a model of another family on a background thread and records the
 * verdict. StartAsync picks the review model through EnforceCrossFamilyModel, registers the review
 * by run id in in_flight_, and starts a jthread that calls Run. Run bounds ReviewFn with a
 * deadline watcher, fills in the result, and merges it into the receipt through
 * PersistOverlappedReceipt. It then publishes warn or fail to LiveBus and fulfils the promise. mu_
 * guards in_flight_ and tasks_, and the destructor stops and joins every thread still listed.
 */
#include "agentchat/engine/review.h"

#include <sys/stat.h>

#include <array>
#include <condition_variable>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "agentchat/context/live_bus.h"
#include "atomicfile/atomicfile.h"
#include "base/file_read.h"
#include "base/text.h"

namespace kolu::agentchat::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two models share a family only when both start with the same prefix. "brisel-aria" alone is no
// prefix, so "brisel-aria-x" and "brisel-aria-y" differ.
constexpr std::array<std::string_view, 5> kFamilies = {"brisel-nova", "brisel-aria-plus", "claude-", "gpt-", "gemini-"};
// 4 << 20 is 4 MiB, the largest receipt read back for merging.
constexpr size_t kMaxReceipt = 4 << 20;

}  // namespace

bool SameModelFamily(std::string_view a, std::string_view b) {
  // An empty name matches nothing, not even another empty name. The comparison is case-sensitive,
  // so EnforceCrossFamilyModel lowers both names.
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  for (std::string_view f : kFamilies)
    if (a.starts_with(f) && b.starts_with(f)) return true;
  return false;
}

std::string EnforceCrossFamilyModel(std::string_view main_model, std::string_view review_model) {
  const std::string m = base::ToLowerASCII(base::TrimSpace(main_model));
  const std::string r(base::TrimSpace(review_model));
  // A review model from another family is kept with its original case. Main "claude-x" with review
  // "claude-y" falls through to "brisel-aria-plus-rev", and main "brisel-aria-plus-1" gets
  // "brisel-nova-rev".
  if (!r.empty() && !SameModelFamily(m, base::ToLowerASCII(r))) return r;
  return m.starts_with("brisel-aria") ? "brisel-nova-rev" : "brisel-aria-plus-rev";
}

Status PersistOverlappedReceipt(std::string_view workspace, const OverlappedReviewRequest& req,
                                const OverlappedReviewResult& result) {
  const std::string run(base::TrimSpace(req.RunID));
  // Refuses blank, ".", ".." and any id with a slash or backslash, so the directory stays one
  // level below runs.
  if (run.empty() || run == "." || run == ".." || req.RunID.find_first_of("/\\") != std::string::npos)
    return Fail("agentchat: review: unusable run id");
  const fs::path dir = fs::path(workspace) / ".brisel" / "runs" / req.RunID;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail("agentchat: review: " + ec.message());
  ::chmod(dir.c_str(), 0755);
  const std::string path = (dir / "receipt.json").string();
  nlohmann::json doc = nlohmann::json::object();
  // An existing receipt is merged only when it reads within the limit and parses to an object.
  // Otherwise the document starts empty and earlier keys are lost.
  if (auto text = base::ReadRegularFile(path, kMaxReceipt)) {
    auto old = nlohmann::json::parse(*text, nullptr, false);
    if (!old.is_discarded() && old.is_object()) doc = std::move(old);
  }
  doc["runId"] = req.RunID;
  // An existing status is kept; only a new receipt gets "ok".
  if (!doc.contains("status")) doc["status"] = "ok";
  doc["reviewVerdict"] = result.Verdict;
  doc["reviewModel"] = result.ReviewModel;
  doc["reviewDurationMs"] = result.DurationMs;
  if (!req.FilesChanged.empty()) doc["filesChanged"] = req.FilesChanged;
  if (const std::string s(base::TrimSpace(result.Summary)); !s.empty()) doc["summary"] = s;
  return atomicfile::WriteFile(path, doc.dump(2) + "\n", 0644);
}

// The future is ready at once, without starting a thread.
std::future<OverlappedReviewResult> SkippedReview(std::string_view run_id) {
  std::promise<OverlappedReviewResult> p;
  OverlappedReviewResult r;
  r.RunID = std::string(run_id);
  r.Verdict = "skipped";
  r.Summary = "overlapped reviewer not configured";
  p.set_value(std::move(r));
  return p.get_future();
}

// One review in flight: its request and the stop source of its context.
struct OverlappedReviewer::Review {
  OverlappedReviewRequest req;
  std::stop_source stop;
  std::chrono::nanoseconds limit;
};

OverlappedReviewer::~OverlappedReviewer() {
  // Tasks are moved out under the lock and destroyed after it, because each Run ends by locking
  // mu_. Joining while holding the lock would block forever.
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    for (auto& [run, r] : in_flight_) r->stop.request_stop();
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

std::future<OverlappedReviewResult> OverlappedReviewer::StartAsync(std::stop_token stop, OverlappedReviewRequest req) {
  if (!ReviewFn || base::TrimSpace(req.RunID).empty()) return SkippedReview(req.RunID);
  auto review = std::make_shared<Review>();
  req.ReviewModel = EnforceCrossFamilyModel(req.MainModel, req.ReviewModel);
  review->req = std::move(req);
  review->limit = Timeout > 0ns ? Timeout : std::chrono::nanoseconds(45s);
  std::promise<OverlappedReviewResult> promise;
  auto future = promise.get_future();
  std::lock_guard lock(mu_);
  // An earlier review of the same run is asked to stop and replaced in the map. Its thread still
  // runs to the end and fulfils its own future.
  if (auto it = in_flight_.find(review->req.RunID); it != in_flight_.end()) it->second->stop.request_stop();
  in_flight_[review->req.RunID] = review;
  // Finished tasks are joined here, so the list holds only live reviews.
  tasks_.remove_if([](const Task& t) { return t.done->load(); });
  // Set only after Run returns, so remove_if joins a thread that has already finished.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The caller's stop ends the review too.
  tasks_.push_back({done, std::jthread([this, review, done, outer = std::move(stop), p = std::move(promise)]() mutable {
                      {
                        // The callback lives only in this scope, so it is deregistered before done
                        // is stored.
                        std::stop_callback forward(outer, [review] { review->stop.request_stop(); });
                        Run(review, std::move(p));
                      }
                      done->store(true);
                    })});
  return future;
}

void OverlappedReviewer::Run(const std::shared_ptr<Review>& review, std::promise<OverlappedReviewResult> done) {
  // The time limit: a watcher that stops the review's context at the deadline.
  std::mutex wait_mu;
  std::condition_variable_any wait_cv;
  // wait_for returns the predicate's value: true when the watcher itself is stopped, false on
  // timeout or when the review stops. Only a timeout with the review not yet stopped requests the
  // stop.
  std::jthread deadline([&, token = review->stop.get_token()](std::stop_token self) {
    // Taking wait_mu before notifying keeps the wake from being lost between the predicate check
    // and the wait.
    std::stop_callback wake(self, [&] {
      std::lock_guard g(wait_mu);
      wait_cv.notify_all();
    });
    std::unique_lock lock(wait_mu);
    if (!wait_cv.wait_for(lock, token, review->limit, [&] { return self.stop_requested(); }) && !token.stop_requested())
      review->stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  Result<OverlappedReviewResult> got = ReviewFn(review->stop.get_token(), review->req);
  // A failed call starts from a default result, so no partial fields survive.
  OverlappedReviewResult r = got ? *got : OverlappedReviewResult{};
  r.RunID = review->req.RunID;
  r.ReviewModel = review->req.ReviewModel;
  r.DurationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // An error gives "skipped" and, when there is no summary, the error message as summary. A
  // success with an empty verdict gives "pass".
  if (!got) {
    r.Err = got.error();
    r.Verdict = "skipped";
    if (r.Summary.empty()) r.Summary = got.error().Message();
  } else if (r.Verdict.empty()) {
    r.Verdict = "pass";
  }
  // Ends the time limit once ReviewFn has returned. Joining also keeps the watcher from outliving
  // wait_mu and wait_cv, which it uses by reference.
  deadline.request_stop();
  deadline.join();
  // Receipt write errors are dropped; with no workspace, no receipt is written.
  if (!Workspace.empty()) (void)PersistOverlappedReceipt(Workspace, review->req, r);
  if (LiveBus && (r.Verdict == "warn" || r.Verdict == "fail")) {
    std::string msg(base::TrimSpace(r.Summary));
    if (msg.empty()) msg = "cross-family review flagged issues";
    // A warn verdict publishes at level "warn" and a fail verdict at level "error", tagged with
    // the review model.
    LiveBus->Publish("review", r.Verdict == "warn" ? "warn" : "error", r.ReviewModel, msg);
  }
  done.set_value(std::move(r));
  std::lock_guard lock(mu_);
  if (auto it = in_flight_.find(review->req.RunID); it != in_flight_.end()) in_flight_.erase(it);
  // The final stop signals every holder of the review's token that the review has ended.
  review->stop.request_stop();
}

}  // namespace kolu::agentchat::engine
