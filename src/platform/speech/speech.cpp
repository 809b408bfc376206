#include "platform/speech/speech.h"

#include <future>

#include "base/text.h"
#include "procutil/child_env.h"
#include "procutil/run.h"

namespace kolu::speech {
namespace {

using std::chrono::milliseconds;

// What a recogniser may print in one listening window; more is not speech.
constexpr int64_t kMaxRecognisedBytes = 64 * 1024;
constexpr int64_t kMaxDiagnosticBytes = 16 * 1024;

std::string LastLine(std::string_view text) {
  text = base::TrimSpace(text);
  if (size_t nl = text.rfind('\n'); nl != std::string_view::npos) text = text.substr(nl + 1);
  return std::string(text);
}

}  // namespace

std::string VoiceForLocale(std::string_view locale) {
  if (locale == "zh-Hans") return "cmn";
  if (locale == "zh-Hant") return "yue";
  if (locale == "ja") return "ja";
  return "en";
}

// One reading aloud: the speech program runs on a thread of its own until it ends, the time
// limit passes or a stop is requested (joining the thread then ends the program).
struct Speech::Reading {
  std::atomic<int> pid{0};
  std::jthread runner;
};

Speech::Speech(Options options) : options_(std::move(options)) {}

Speech::~Speech() { StopSpeaking(); }

Status Speech::SpeakText(std::string_view text, std::string_view locale) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return {};
  StopSpeaking();
  procutil::Options o;
  o.Path = options_.speak_program;
  o.Args = {"-v", VoiceForLocale(locale)};
  o.Env = procutil::ChildEnvironment();
  o.Stdin = std::string(trimmed);
  o.Timeout = options_.speak_limit;
  o.MaxOutputBytes = kMaxDiagnosticBytes;
  auto reading = std::make_shared<Reading>();
  // The start's outcome, told once: by the start itself, or by a run that could not start.
  auto started = std::make_shared<std::promise<Status>>();
  std::future<Status> start_result = started->get_future();
  o.OnStart = [started, r = reading.get()](int pid) {
    r->pid = pid;
    started->set_value({});
  };
  reading->runner = std::jthread([o = std::move(o), started, r = reading.get()](std::stop_token stop) mutable {
    procutil::Outcome out = procutil::Run(stop, o);
    if (r->pid.exchange(0) == 0)
      started->set_value(out.status ? Status{} : Status(std::unexpected(out.status.error())));
  });
  Status st = start_result.get();
  if (!st) return Fail("speech: start " + options_.speak_program + ": " + st.error().Message());
  std::lock_guard lk(mu_);
  reading_ = std::move(reading);
  return {};
}

void Speech::StopSpeaking() {
  std::shared_ptr<Reading> r;
  {
    std::lock_guard lk(mu_);
    r = std::move(reading_);
  }
  // Out of the lock: the join waits for the program's end.
  if (r) {
    r->runner.request_stop();
    if (r->runner.joinable()) r->runner.join();
  }
}

int Speech::SpeakingPid() const {
  std::lock_guard lk(mu_);
  return reading_ ? reading_->pid.load() : 0;
}

Result<std::string> Speech::DictateOnce(std::stop_token stop, milliseconds deadline) {
  procutil::Options o;
  o.Path = options_.recognise_program;
  o.Args = {"-logfn", "/dev/null"};
  if (options_.recognise_file.empty()) {
    o.Args.insert(o.Args.end(), {"-inmic", "yes"});
  } else {
    o.Args.insert(o.Args.end(), {"-infile", options_.recognise_file});
  }
  o.Env = procutil::ChildEnvironment();
  o.MaxOutputBytes = kMaxRecognisedBytes;
  // The listening window ends the recogniser as a time-out; the caller's deadline is the whole
  // call's bound, which a recogniser that ignores the end of its window runs into.
  const milliseconds window = std::min(options_.listen_window, deadline);
  o.Timeout = window;
  o.GracePeriod = std::max(milliseconds(1), deadline - window);
  const auto began = std::chrono::steady_clock::now();
  procutil::Outcome out = procutil::Run(stop, o);
  if (!out.status) {
    if (out.status.error().Is(base::kCanceled)) return Fail("speech: dictation canceled", base::kCanceled);
    return Fail("speech: start " + options_.recognise_program + ": " + out.status.error().Message());
  }
  if (out.result.TimedOut && std::chrono::steady_clock::now() - began >= deadline)
    return Fail("speech: the recogniser did not end in time", base::kTimeout);
  const bool ended_by_window = out.result.TimedOut;
  if (!ended_by_window && out.result.ExitCode != 0) {
    std::string why = LastLine(out.result.Stderr);
    if (why.empty()) why = "exit status " + std::to_string(out.result.ExitCode);
    return Fail("speech: recogniser failed: " + why);
  }
  // One line per utterance heard.
  std::string text;
  for (std::string_view rest = out.result.Stdout; !rest.empty();) {
    const size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    if (!text.empty()) text += ' ';
    text += line;
  }
  return text;
}

}  // namespace kolu::speech
