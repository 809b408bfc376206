#pragma once
// Reading text aloud and one-shot dictation through the desktop's speech programs, each a hidden
// child process: espeak-ng speaks (the text reaches it on standard input, never on its command
// line), pocketsphinx recognises from the default microphone for a few seconds. No audio passes
// through this program.

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace kolu::speech {

struct Options {
  std::string speak_program = "espeak-ng";
  std::string recognise_program = "pocketsphinx_continuous";
  // When set, recognition reads this 16 kHz mono WAV file instead of the microphone.
  std::string recognise_file;
  // How long recognition listens; the recogniser is ended then and what it heard is the answer.
  std::chrono::milliseconds listen_window{10000};
  // Longest a reading aloud may last.
  std::chrono::milliseconds speak_limit{120000};
};

// The espeak-ng voice for a window language ("en", "zh-Hans", "zh-Hant", "ja").
std::string VoiceForLocale(std::string_view locale);

class Speech {
 public:
  explicit Speech(Options options = {});
  ~Speech();  // ends a reading still going
  Speech(const Speech&) = delete;
  Speech& operator=(const Speech&) = delete;

  // Starts reading the text aloud in the voice of the language and returns at once; a reading
  // still going is ended first. Blank text starts nothing and leaves a reading alone. Fails when
  // the speech program cannot be started.
  Status SpeakText(std::string_view text, std::string_view locale);
  // Ends the current reading, if any. Any thread.
  void StopSpeaking();
  // The process group of the reading going on, 0 when none (for tests and diagnostics).
  int SpeakingPid() const;

  // One recognition: blocks until the listening window has passed or the recogniser ended,
  // and returns the recognised text, trimmed (empty when nothing was heard). A recogniser still
  // running at the deadline, or a stop request, is killed and reported as an error. Never on the
  // UI thread.
  Result<std::string> DictateOnce(std::stop_token stop, std::chrono::milliseconds deadline);

 private:
  struct Reading;
  Options options_;
  mutable std::mutex mu_;
  std::shared_ptr<Reading> reading_;  // the reading started last
};

}  // namespace kolu::speech
