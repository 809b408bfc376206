// chat send: hands a prompt to the agent chat, optionally waiting for the
// turn to finish by polling chat.status on one connection.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_write.h"
#include "base/text.h"
#include "kvt/kvt.h"
#include "sdk/client/client.h"

namespace kolu::kvt {

using nlohmann::json;

namespace {

constexpr size_t kStdinCap = 524'288;

// Go-style duration text: "90s", "2m30s", "1.5h", "250ms".
bool ParseDuration(std::string_view s, std::chrono::nanoseconds& out) {
  // Accepts an optional sign, then one or more number-unit pairs whose values are summed in
  // nanoseconds. A bare 0 is the only form without a unit, so "5" fails. Example: "2m30s" gives
  // 120e9 + 30e9 = 150e9 ns, and "-0" also yields zero.
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    out = std::chrono::nanoseconds(0);
    return true;
  }
  if (s.empty()) return false;
  // The total is accumulated in long double so fractions such as 1.5h (5.4e12 ns) keep their
  // precision until the final cast.
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0;
    bool digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      v = v * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    // A fraction may follow the digits or stand alone, so ".5s" counts as having digits, while "."
    // or "s" alone returns false.
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return false;
    s.remove_prefix(i);
    struct Unit {
      std::string_view name;
      long double ns;
    };
    // Each suffix carries its length in nanoseconds, and three entries share the 1e3 factor.
    static constexpr Unit kUnits[] = {{"ns", 1},   {"us", 1e3}, {"\xC2\xB5s", 1e3}, {"\xCE\xBCs", 1e3},
                                      {"ms", 1e6}, {"s", 1e9},  {"m", 60e9},        {"h", 3600e9}};
    // The longest match wins because "m" is a prefix of "ms". For "250ms" both match, and "ms"
    // gives 250e6 ns rather than 250 minutes followed by a stray "s".
    const Unit* best = nullptr;
    for (const auto& u : kUnits)
      if (s.starts_with(u.name) && (!best || u.name.size() > best->name.size())) best = &u;
    if (!best) return false;
    s.remove_prefix(best->name.size());
    total += v * best->ns;
  }
  // Totals past about 9.2e18 ns would not fit in int64_t nanoseconds, so they are rejected before
  // the cast.
  if (total > 9.2e18L) return false;
  out = std::chrono::nanoseconds(static_cast<int64_t>(neg ? -total : total));
  return true;
}

// Reads until end of input, an error, or kStdinCap bytes, and retries on EINTR. On error, failed
// and error are set, and the bytes read so far are still returned.
std::string ReadStdin(int fd, bool& failed, std::string& error) {
  std::string data;
  failed = false;
  char buf[65536];
  while (data.size() < kStdinCap) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kStdinCap - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      error = std::string("read stdin: ") + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Stdin counts as piped unless it is a character device such as a terminal, so redirected files
// and pipes both count.
bool IsPiped(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return true;  // not a file at all counts as piped
  return !S_ISCHR(st.st_mode);
}

// Writes one JSON object per line. The type is set first and every field of an object answer is
// copied in after it, so an answer field named type replaces it. Flushing lets a reader see each
// event as it arrives.
void PrintEvent(std::ostream& out, const std::string& type, const json& answer) {
  json ev = {{"type", type}};
  if (answer.is_object())
    for (auto it = answer.begin(); it != answer.end(); ++it) ev[it.key()] = it.value();
  out << base::EncodeJSON(ev) << '\n';
  out.flush();
}

}  // namespace

// Returns 2 on usage errors and 1 on read or call failures; otherwise it returns the status of the
// printed result. Without --wait or --stream-json it makes one ordinary Call. With either flag it
// sends, then polls chat.status until the phase leaves running or --timeout expires.
int RunChatSend(const Globals& g, const std::vector<std::string>& args, int stdin_fd, std::ostream& out,
                std::ostream& err) {
  std::vector<std::string> words;
  std::string conv, mode;
  bool deep = false, wait = false, stream = false;
  // The default wait is 120 s. Only the waiting path uses it; the plain send uses the environment
  // timeout inside Call.
  std::chrono::nanoseconds timeout = std::chrono::seconds(120);
  auto usage = [&](const std::string& m) {
    err << m << '\n';
    return 2;
  };
  auto parse_timeout = [&](const std::string& v, std::string& msg) {
    // The explicit length 3 keeps the NUL in the set. A C-string constructor would stop at the NUL
    // and search an empty set.
    if (v.find_first_of(std::string("\0\r\n", 3)) != std::string::npos) {
      msg = "invalid --timeout: control characters are not allowed";
      return false;
    }
    std::chrono::nanoseconds d{};
    // Zero and negative durations are refused, so the deadline always lies in the future.
    if (!ParseDuration(v, d) || d <= std::chrono::nanoseconds::zero()) {
      msg = "invalid --timeout " + v;
      return false;
    }
    timeout = d;
    return true;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string msg;
    // --resume is a synonym for --conversation-id. For the = forms, the value is everything after
    // the first '='.
    if (a == "--conversation-id" || a == "--resume") {
      if (i + 1 >= args.size()) return usage(a + " requires a value");
      conv = args[++i];
    } else if (a.starts_with("--conversation-id=") || a.starts_with("--resume=")) {
      conv = a.substr(a.find('=') + 1);
    } else if (a == "--mode") {
      if (i + 1 >= args.size()) return usage("--mode requires a value");
      mode = args[++i];
    } else if (a.starts_with("--mode=")) {
      mode = a.substr(7);
    } else if (a == "--deep-think") {
      deep = true;
    } else if (a == "--wait") {
      wait = true;
    } else if (a == "--stream-json") {
      // Streaming implies waiting, since events come only from the poll loop.
      wait = stream = true;
    } else if (a == "--timeout") {
      if (i + 1 >= args.size()) return usage("--timeout requires a duration");
      if (!parse_timeout(args[++i], msg)) return usage(msg);
    } else if (a.starts_with("--timeout=")) {
      if (!parse_timeout(a.substr(10), msg)) return usage(msg);
    } else if (a == "-") {
      bool failed = false;
      std::string e;
      std::string text = ReadStdin(stdin_fd, failed, e);
      if (failed) {
        err << e << '\n';
        return 1;
      }
      if (auto t = base::TrimSpace(text); !t.empty()) words.emplace_back(t);
    } else if (a.starts_with("--")) {
      return usage("unknown flag " + a);
    } else {
      words.push_back(a);
    }
  }
  std::string prompt;
  for (size_t i = 0; i < words.size(); ++i) prompt += (i ? " " : "") + words[i];
  prompt = std::string(base::TrimSpace(prompt));
  // Falls back to stdin only when no text was given and stdin is not a terminal. A read failure
  // here is ignored and leads to the usage error below.
  if (prompt.empty() && IsPiped(stdin_fd)) {
    bool failed = false;
    std::string e;
    std::string text = ReadStdin(stdin_fd, failed, e);
    if (!failed) prompt = std::string(base::TrimSpace(text));
  }
  if (prompt.empty()) return usage("chat send requires <text> or stdin");
  json params = {{"text", prompt}};
  if (!conv.empty()) params["conversation_id"] = conv;
  if (!mode.empty()) params["mode"] = mode;
  if (deep) params["deep_think"] = true;
  if (!wait) return Call(g, out, err, "chat.send", params);

  using Clock = std::chrono::steady_clock;
  // The deadline is fixed before dialing, so --timeout bounds the send and every poll together;
  // the dial itself uses the environment timeout.
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  sdk::client::DialOptions opts;
  opts.socket = g.socket;
  opts.tag = g.tag;
  opts.timeout = sdk::wire::TimeoutFromEnv();
  auto client = sdk::client::Client::DialPlatform(opts);
  if (!client) {
    err << client.error().Text() << '\n';
    return 1;
  }
  // This one connection carries the send and every status poll.
  auto& c = **client;
  auto sent = c.Call("chat.send", &params, deadline);
  if (!sent) {
    err << sent.error().Text() << '\n';
    return 1;
  }
  if (stream) PrintEvent(out, "accepted", *sent);
  std::string last_phase;
  // -1 differs from the default count of 0, so the first reply counts as a change even when it
  // lacks messages.
  int64_t last_count = -1;
  auto next_tick = Clock::now() + std::chrono::milliseconds(100);
  json empty = json::object();
  for (;;) {
    auto status = c.Call("chat.status", &empty, deadline);
    if (!status) {
      err << status.error().Text() << '\n';
      return 1;
    }
    std::string phase;
    int64_t count = 0;
    if (status->is_object()) {
      // A missing or non-string phase leaves phase empty, which ends the wait below just as a
      // finished phase does.
      if (auto p = status->find("phase"); p != status->end() && p->is_string()) phase = p->get<std::string>();
      if (auto m = status->find("messages"); m != status->end() && m->is_number())
        count = static_cast<int64_t>(m->get<double>());
    }
    bool changed = phase != last_phase || count != last_count;
    last_phase = phase;
    last_count = count;
    // Any phase other than running, including an empty one, is final. When streaming, a result
    // event is printed and 0 is returned; otherwise the status is printed as a normal result.
    if (phase != "running") {
      if (stream) {
        PrintEvent(out, "result", *status);
        return 0;
      }
      return PrintResult(g, out, *status);
    }
    // Status events are emitted only when the phase or message count moves, so unchanged polls
    // stay silent.
    if (changed && stream) PrintEvent(out, "status", *status);
    // The 100 ms ticker: a timer wait until the next tick or the deadline.
    auto wake = std::min(next_tick, deadline);
    std::this_thread::sleep_until(wake);
    // This check comes after the sleep, so a deadline reached while waiting exits 1 instead of
    // polling again. Missed ticks are then skipped: if a poll returns 350 ms after a tick at 0,
    // next_tick steps to 100, 200, 300 and 400, and the next wait runs to 400.
    if (Clock::now() >= deadline) {
      err << "context deadline exceeded\n";
      return 1;
    }
    while (next_tick <= Clock::now()) next_tick += std::chrono::milliseconds(100);
  }
}

}  // namespace kolu::kvt
