#include "platform/speech/speech.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/look_path.h"
#include "base/testing/temp_dir.h"
#include "procutil/run.h"

namespace kolu::speech {
namespace {

using namespace std::chrono_literals;

bool Have(const char* program) { return base::LookPath(program).has_value(); }

procutil::Outcome RunTool(const std::string& path, std::vector<std::string> args) {
  procutil::Options o;
  o.Path = path;
  o.Args = std::move(args);
  o.Timeout = std::chrono::seconds(60);
  return procutil::Run({}, o);
}

bool Alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

std::string WriteScript(testutil::TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir.Join(name);
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0700);
  return path;
}

class SpeakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Have("espeak-ng")) GTEST_SKIP() << "espeak-ng is not installed";
    // No sound card here: the speech goes to ALSA's null device, at the synthesiser's own pace.
    std::ofstream(dir_.Join("alsa.conf")) << "pcm.!default { type null }\nctl.!default { type hw card 0 }\n";
    ::setenv("ALSA_CONFIG_PATH", dir_.Join("alsa.conf").c_str(), 1);
    for (int i = 0; i < 20000; ++i) long_text_ += "This sentence is read aloud until someone stops it. ";
  }
  void TearDown() override { ::unsetenv("ALSA_CONFIG_PATH"); }
  testutil::TempDir dir_{"kolu-speech"};
  std::string long_text_;
};

TEST_F(SpeakTest, AReadingRunsUntilStoppedAndLeavesNoProcess) {
  Speech speech;
  ASSERT_TRUE(speech.SpeakText(long_text_, "en"));
  const int first = speech.SpeakingPid();
  ASSERT_TRUE(Alive(first)) << "the speech program runs while it reads";

  // Blank text starts nothing and leaves the reading alone.
  ASSERT_TRUE(speech.SpeakText(" \n\t", "en"));
  EXPECT_EQ(speech.SpeakingPid(), first);

  // A new reading ends the one before it.
  ASSERT_TRUE(speech.SpeakText(long_text_, "zh-Hans"));
  const int second = speech.SpeakingPid();
  EXPECT_NE(second, first);
  EXPECT_FALSE(Alive(first));
  ASSERT_TRUE(Alive(second));

  speech.StopSpeaking();
  EXPECT_EQ(speech.SpeakingPid(), 0);
  EXPECT_FALSE(Alive(second)) << "stopped means the program is gone";
  speech.StopSpeaking();  // nothing left to stop
}

// The text goes to the program on standard input, so quotes, dollars and options in it are only
// words to read.
TEST_F(SpeakTest, TheTextNeverBecomesPartOfTheCommandLine) {
  const std::string seen = dir_.Join("seen");
  Options o;
  o.speak_program = WriteScript(dir_, "speak", "printf '%s\\n' \"$@\" > '" + seen + ".args'\ncat > '" + seen + "'");
  Speech speech(o);
  const std::string text = "--help \"$(touch " + dir_.Join("pwned") + ")\" $HOME 'a'\nsecond line";
  ASSERT_TRUE(speech.SpeakText(text, "ja"));
  // The program ends by itself once it has read everything.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (speech.SpeakingPid() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(speech.SpeakingPid(), 0);
  std::ifstream got(seen);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(got)), {}), text);
  std::ifstream args(seen + ".args");
  std::string all((std::istreambuf_iterator<char>(args)), {});
  EXPECT_EQ(all, "-v\nja\n");
  struct stat st;
  EXPECT_NE(::stat(dir_.Join("pwned").c_str(), &st), 0);
}

TEST(SpeechStart, AMissingProgramIsReported) {
  Options o;
  o.speak_program = "/nonexistent/espeak-ng";
  o.recognise_program = "/nonexistent/pocketsphinx_continuous";
  Speech speech(o);
  auto spoken = speech.SpeakText("hello", "en");
  ASSERT_FALSE(spoken);
  EXPECT_NE(spoken.error().Message().find("/nonexistent/espeak-ng"), std::string::npos) << spoken.error().Message();
  auto heard = speech.DictateOnce({}, 5s);
  ASSERT_FALSE(heard);
  EXPECT_EQ(speech.SpeakingPid(), 0);
}

// The recogniser is the oracle: its general model hears synthetic speech poorly, so the test
// compares with what it prints for the same file when run directly, not with the sentence.
TEST(Dictation, TheTextIsWhatTheRecogniserHeardInTheFile) {
  if (!Have("espeak-ng") || !Have("pocketsphinx_continuous") || !Have("sox"))
    GTEST_SKIP() << "espeak-ng, pocketsphinx or sox is not installed";
  testutil::TempDir dir("kolu-dictation");
  const std::string raw = dir.Join("spoken.wav"), wav = dir.Join("16k.wav");
  auto made = RunTool("espeak-ng", {"-v", "en", "-w", raw, "open the terminal and run the tests"});
  ASSERT_TRUE(made.status && made.result.ExitCode == 0) << made.result.Stderr;
  auto resampled = RunTool("sox", {raw, "-r", "16000", "-c", "1", "-b", "16", wav});
  ASSERT_TRUE(resampled.status && resampled.result.ExitCode == 0) << resampled.result.Stderr;
  auto direct = RunTool("pocketsphinx_continuous", {"-infile", wav, "-logfn", "/dev/null"});
  ASSERT_TRUE(direct.status && direct.result.ExitCode == 0) << direct.result.Stderr;
  std::string oracle;
  for (char c : direct.result.Stdout) oracle += c == '\n' ? ' ' : c;
  while (!oracle.empty() && oracle.back() == ' ') oracle.pop_back();

  Options o;
  o.recognise_file = wav;
  o.listen_window = 60s;
  Speech speech(o);
  auto heard = speech.DictateOnce({}, 90s);
  ASSERT_TRUE(heard) << heard.error().Message();
  EXPECT_EQ(*heard, oracle);
}

TEST(Dictation, WithoutAMicrophoneTheRecogniserFailureIsReported) {
  if (!Have("pocketsphinx_continuous")) GTEST_SKIP() << "pocketsphinx is not installed";
  if (::getenv("PULSE_SERVER") != nullptr) GTEST_SKIP() << "a sound server may be reachable";
  Speech speech;
  auto heard = speech.DictateOnce({}, 15s);
  // A machine with a sound card may hear nothing, which is no error; without one, the failure.
  if (heard) {
    EXPECT_TRUE(heard->empty());
  } else {
    EXPECT_NE(heard.error().Message().find("recogniser"), std::string::npos) << heard.error().Message();
  }
}

// A recogniser that goes on past its listening window is ended then; one that ignores the end is
// killed at the call's deadline and the call fails.
TEST(Dictation, AHangingRecogniserIsEndedAtItsLimits) {
  testutil::TempDir dir("kolu-dictation");
  struct Case {
    const char* name;
    const char* body;
    bool fails;
  };
  const Case cases[] = {
      {"quiet", "exec sleep 60", false},
      {"deaf", "trap '' TERM\nwhile :; do sleep 1; done", true},
  };
  for (const Case& c : cases) {
    Options o;
    o.recognise_program = WriteScript(dir, c.name, c.body);
    o.listen_window = 1s;
    Speech speech(o);
    const auto t0 = std::chrono::steady_clock::now();
    auto heard = speech.DictateOnce({}, 3s);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 20s) << c.name;
    if (c.fails) {
      ASSERT_FALSE(heard) << c.name;
      EXPECT_TRUE(heard.error().Is(base::kTimeout)) << heard.error().Message();
    } else {
      ASSERT_TRUE(heard) << c.name << ": " << heard.error().Message();
      EXPECT_EQ(*heard, "") << c.name;
    }
  }
}

TEST(Dictation, AStopRequestEndsTheRecognition) {
  testutil::TempDir dir("kolu-dictation");
  Options o;
  o.recognise_program = WriteScript(dir, "slow", "exec sleep 60");
  Speech speech(o);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto heard = speech.DictateOnce(stop.get_token(), 30s);
  ASSERT_FALSE(heard);
  EXPECT_TRUE(heard.error().Is(base::kCanceled)) << heard.error().Message();
}

}  // namespace
}  // namespace kolu::speech
