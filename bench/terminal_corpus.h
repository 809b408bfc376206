// The output both terminal benchmarks feed through a pseudo-terminal, and the raw read loop they
// measure against: a file of mixed text and
// escape sequences (100 MB by default; KOLU_BENCH_MB sets another size), made once per run in a
// private temporary folder.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/pty/pty.h"

namespace kolu::bench {

namespace fs = std::filesystem;

inline size_t TargetBytes() {
  const char* mb = std::getenv("KOLU_BENCH_MB");
  size_t n = mb ? std::strtoul(mb, nullptr, 10) : 100;
  return (n == 0 ? 100 : n) * 1000 * 1000;
}

class Corpus {
 public:
  Corpus() {
    dir_ = fs::temp_directory_path() / ("kolu-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "output.txt").string();
    std::ofstream out(path_, std::ios::binary);
    const std::string pieces[] = {
        "plain ascii text of a build log line with some words in it\r\n",
        "\x1b[1;32m   Compiling\x1b[0m kolu v5.7.26 (/src/kolu)\r\n",
        "\x1b[38;5;196merror\x1b[0m: \x1b[1mexpected `;`\x1b[0m at src/main.rs:12:5\r\n",
        "中文输出 日本語の出力 한국어 wide characters ✓ ✗ → ←\r\n",
        "\x1b[2K\r[=====>            ] 33% \x1b[38;2;10;200;90mdownloading\x1b[0m\r\n",
        "\x1b[s\x1b[1;1H\x1b[7mstatus line\x1b[0m\x1b[u\x1b]0;title update\x07",
        "tab\tseparated\tcolumns\tand a long tail ............................................\r\n",
    };
    size_t written = 0, target = TargetBytes(), i = 0;
    while (written < target) {
      const auto& p = pieces[i++ % std::size(pieces)];
      out << p;
      written += p.size();
    }
    size_ = written;
  }
  ~Corpus() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& Path() const { return path_; }
  size_t size() const { return size_; }

 private:
  fs::path dir_;
  std::string path_;
  size_t size_ = 0;
};

inline Corpus& TheCorpus() {
  static Corpus corpus;
  return corpus;
}

// The raw read loop: `cat` of the corpus through a pseudo-terminal, the bytes counted and dropped.
inline void RawPtyLoop(benchmark::State& state) {
  Corpus& corpus = TheCorpus();
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    size_t bytes = 0;
    kolu::pty::SpawnOptions o;
    o.argv = {"cat", corpus.Path()};
    o.env = {"PATH=/usr/bin:/bin"};
    auto p = kolu::pty::Pty::Spawn(o, {[&](std::string_view b) { bytes += b.size(); },
                                       [&](int) {
                                         std::lock_guard l(mu);
                                         done = true;
                                         cv.notify_all();
                                       }});
    if (!p) {
      state.SkipWithError(p.error().Message().c_str());
      return;
    }
    std::unique_lock l(mu);
    cv.wait(l, [&] { return done; });
    state.counters["bytes_read"] = static_cast<double>(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.size()));
}

}  // namespace kolu::bench
