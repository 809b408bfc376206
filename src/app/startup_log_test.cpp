/*
 * Tests the start-up log, plus table checks for CurrentAppBuild and ScanCommandLine. Each fixture
 * test gets its own temporary folder, named from the pid and the test name, and an EnvGuard that
 * puts back every environment variable the test touched. The log cases cover the choice of folder,
 * the exact start line with its mode bits, trimming at the limit, and the order of the fatal
 * report and the dialog. The last two tests feed each case through the function and compare every
 * field.
 */
#include "app/startup_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "app/command_line.h"
#include "app/identity.h"

namespace kolu::app {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a missing file gives an empty string because the stream fails.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sets or clears environment variables for one test and puts them back after.
class EnvGuard {
 public:
  void Set(const char* name, const char* value) {
    // Only the first Set of a name saves the old value, so a loop that sets the same name many
    // times still restores the value from before the test.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    // nullptr means unset, which differs from "" in the case tables.
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Runs when the test object is destroyed, after TearDown, so each test starts with the
  // environment it found.
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class StartupLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep concurrent runs and separate tests apart; remove_all first
    // drops anything a crashed run left behind.
    dir_ = fs::temp_directory_path() / ("kolu-slog-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  EnvGuard env_;
};

TEST_F(StartupLogTest, FolderComesFromLocalAppDataThenTheCacheFolder) {
  struct Case {
    const char* local;
    const char* cache;
    const char* home;
    std::string want;
  } cases[] = {
      {"/l", "/c", "/h", "/l/kolu/logs"},
      {"", "/c", "/h", "/c/kolu/logs"},
      {nullptr, "/c", "/h", "/c/kolu/logs"},
      {nullptr, "relative", "/h", "/h/.cache/kolu/logs"},
      {nullptr, nullptr, "/h", "/h/.cache/kolu/logs"},
      {nullptr, nullptr, nullptr, ""},
  };
  // All three variables are set in every case, so no case inherits a value from the one before it.
  for (const auto& c : cases) {
    env_.Set("LOCALAPPDATA", c.local);
    env_.Set("XDG_CACHE_HOME", c.cache);
    env_.Set("HOME", c.home);
    EXPECT_EQ(StartupLogDir(), c.want) << (c.local ? c.local : "-") << " " << (c.cache ? c.cache : "-");
  }
}

TEST_F(StartupLogTest, InstallWritesTheStartLine) {
  // The padded " 42 " must show as build=42 in the start line.
  env_.Set("KOLU_BUILD", " 42 ");
  // An empty dialog function, so nothing here would try to open a box.
  StartupLog log(nullptr);
  fs::path logs = dir_ / "kolu" / "logs";
  std::string path = log.Install(logs.string());
  EXPECT_EQ(path, (logs / "startup.log").string());
  std::string text = ReadAll(path);
  // The whole file must be exactly one line; group 1 is the zone and group 2 the pid, which is
  // checked against this process.
  std::regex line(
      R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\] kolu starting version=5\.7\.26 build=42 pid=(\d+)\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, line)) << text;
  EXPECT_EQ(m[2].str(), std::to_string(getpid()));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The file must be owner-only; the next check expects the folder to be 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// What an earlier run left readable by others is made owner-only.
TEST_F(StartupLogTest, AnOpenFolderAndLogAreTightened) {
  // Sets up a folder left at 0755 and a log left at 0644 before Install runs.
  fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  ::chmod(logs.c_str(), 0755);
  { std::ofstream(logs / "startup.log") << "old\n"; }
  ::chmod((logs / "startup.log").c_str(), 0644);
  StartupLog log(nullptr);
  const std::string path = log.Install(logs.string());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// 600*1024 = 614400 is over 524288, so the last 262144 bytes stay; exactly 524288 is not over the
// limit and stays whole; 100 bytes is untouched.
TEST_F(StartupLogTest, LargeLogIsCutToItsLastQuarterMebibyteAtStart) {
  struct Case {
    size_t size;
    size_t want_before_entry;
  } cases[] = {
      {600 * 1024, 262'144},
      {524'288, 524'288},  // exactly the limit: left alone
      {100, 100},
  };
  for (const auto& c : cases) {
    fs::path file = dir_ / "startup.log";
    std::string body(c.size, 'a');
    // Puts a digit every 1000 bytes, so a cut at the wrong offset shows up as a content mismatch,
    // not just a wrong size.
    for (size_t i = 0; i < body.size(); i += 1000) body[i] = static_cast<char>('0' + (i / 1000) % 10);
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << body; }
    // A fresh log for each case; the file itself is rewritten with trunc each time.
    StartupLog log(nullptr);
    log.Install(dir_.string());
    std::string text = ReadAll(file);
    ASSERT_GT(text.size(), c.want_before_entry) << c.size;
    EXPECT_EQ(text.substr(0, c.want_before_entry), body.substr(body.size() - c.want_before_entry)) << c.size;
    // The new start entry must begin right after the kept bytes, with no gap and no lost byte.
    EXPECT_EQ(text[c.want_before_entry], '[') << "the start entry follows at once";
  }
}

// The dialog reads the log file at the moment it is shown, which proves the entry was written
// before the box.
TEST_F(StartupLogTest, FatalReportIsLoggedBeforeTheBoxIsShown) {
  std::vector<std::pair<std::string, std::string>> shown;
  std::string log_when_shown;
  std::string path;
  std::string english;
  StartupLog log([&](const std::string& title, const std::string& body, const std::string& english_body) {
    shown.emplace_back(title, body);
    english = english_body;
    // path is captured by reference and is set by Install before ReportFatal runs.
    log_when_shown = ReadAll(path);
  });
  path = log.Install(dir_.string());
  log.ReportFatal("app.New", Error("config: settings.json is not a JSON object"));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "kolu 启动失败");
  EXPECT_EQ(shown[0].second, "阶段：app.New\n错误：config: settings.json is not a JSON object\n\n诊断日志：" + path);
  EXPECT_EQ(english, "Phase: app.New\nError: config: settings.json is not a JSON object\n\nDiagnostic log: " + path);
  auto at = log_when_shown.find("] FATAL [app.New]: config: settings.json is not a JSON object\n");
  ASSERT_NE(at, std::string::npos) << log_when_shown;
  std::string after = log_when_shown.substr(at);
  // More than two newlines after the FATAL line means the captured stack was appended on lines of
  // its own.
  EXPECT_GT(std::count(after.begin(), after.end(), '\n'), 2) << "the stack follows on its own lines";
}

// Install("") leaves the path empty, so Log writes nothing, yet ReportFatal still calls the
// dialog, with an empty log path.
TEST_F(StartupLogTest, WithoutALogFolderTheBoxStillShowsAnEmptyPath) {
  std::string body;
  StartupLog log([&](const std::string&, const std::string& b, const std::string&) { body = b; });
  EXPECT_EQ(log.Install(""), "");
  log.Log("nothing happens");
  log.ReportFatal("panic", "boom");
  EXPECT_EQ(body, "阶段：panic\n错误：boom\n\n诊断日志：");
}

// Every value that is empty, zero, signed, not all digits or too large is expected to give
// 5726001; only digits with surrounding whitespace are taken.
TEST(CurrentAppBuild, FromTheEnvironment) {
  EnvGuard env;
  struct Case {
    const char* value;
    int want;
  } cases[] = {
      {nullptr, 5726001},   {"", 5726001},   {" 42\n", 42},    {"0", 5726001},
      {"-7", 5726001},      {"+7", 5726001}, {"12x", 5726001}, {"99999999999999", 5726001},
      {"5726002", 5726002},
  };
  for (const auto& c : cases) {
    env.Set("KOLU_BUILD", c.value);
    EXPECT_EQ(CurrentAppBuild(), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(ScanCommandLine, Cases) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    V args;
    CommandLine want;
  } cases[] = {
      {"daemon wins anywhere", {"a", "--daemon", "b"}, {.daemon = true}},
      {"daemon stops the scan", {"--daemon", "--post-update"}, {.daemon = true}},
      {"post update", {"--post-update", "/x"}, {.post_update = true, .paths = {"/x"}}},
      {"empty ignored", {"", "/repo"}, {.paths = {"/repo"}}},
      {"help anywhere", {"/repo", "--help"}, {.help = true, .paths = {"/repo"}}},
      {"short help", {"-h"}, {.help = true}},
      {"version", {"--version"}, {.version = true}},
      {"first unknown option kept", {"-v", "--frob", "/repo"}, {.unknown = "-v", .paths = {"/repo"}}},
      {"upper-case link kept as typed", {"KOLU://pair/X"}, {.links = {"KOLU://pair/X"}}},
      {"short or other prefixes are paths",
       {"kolu:", "kolu:/x", "kolu://"},
       {.links = {"kolu://"}, .paths = {"kolu:", "kolu:/x"}}},
  };
  // Fields are compared one by one, so a failure names both the field and the case.
  for (const auto& c : cases) {
    CommandLine got = ScanCommandLine(c.args);
    EXPECT_EQ(got.daemon, c.want.daemon) << c.name;
    EXPECT_EQ(got.post_update, c.want.post_update) << c.name;
    EXPECT_EQ(got.links, c.want.links) << c.name;
    EXPECT_EQ(got.paths, c.want.paths) << c.name;
    EXPECT_EQ(got.help, c.want.help) << c.name;
    EXPECT_EQ(got.version, c.want.version) << c.name;
    EXPECT_EQ(got.unknown, c.want.unknown) << c.name;
  }
}

}  // namespace
}  // namespace kolu::app
