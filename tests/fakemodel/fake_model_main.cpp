// A scripted OpenAI-style chat server for end-to-end tests, run as its own
// process. It prints its base URL on the first line of its output and
// answers each chat request from the newest message:
//   - after a tool result: "Done."
//   - "please write <path> containing <text>": a write_file tool call
//   - "please run: <command>": a run_command tool call
//   - "please call <tool> <json object>": a call of that tool with those arguments
//   - "please call all <json array>": one reply calling every {"tool", "args"} of the array
//   - "stream slowly": a first piece of text, then nothing until the
//     connection goes away or the server stops
//   - "stream long <n>": n pieces of 1000 bytes ("piece <i> " and letters),
//     one every 10 ms, then the usual end
//   - "stream cut": a first piece of text, then the connection closes mid-body
//   - "stream torn": a first piece of text, then half an event line, and the
//     body ends without "[DONE]"
//   - anything else: "Hello from the fake model."
// A GET of ".../models" lists the models "fake" and "fake-large", and is
// refused with 401 when it carries no bearer key.
// Every request's path, authorization and body are appended as one JSON
// line to the file named by --log, when given. SIGTERM ends it.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fakemodel/fake_server.h"

namespace {

using kolu::fakemodel::Reply;
using nlohmann::json;

std::string TextOf(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array())
    for (const auto& part : content)
      if (part.is_object() && part.value("type", "") == "text") out += part.value("text", "");
  return out;
}

Reply Text(const std::string& text) {
  return Reply::Stream()
      .Data(kolu::fakemodel::OpenAITextChunk(text))
      .Data(kolu::fakemodel::OpenAIUsageChunk(12, 4, 16))
      .Data("[DONE]");
}

std::string NextCallID() {
  static int seq = 0;
  return "call_" + std::to_string(++seq);
}

Reply ToolCall(const std::string& lead, const std::string& name, const json& args) {
  return Reply::Stream()
      .Data(kolu::fakemodel::OpenAITextChunk(lead))
      .Data(kolu::fakemodel::OpenAIToolChunk(0, NextCallID(), name, args.dump()))
      .Data("[DONE]");
}

// Several calls in one answer, each at its own index.
Reply ToolCalls(const std::string& lead, const json& calls) {
  Reply reply = Reply::Stream();
  reply.Data(kolu::fakemodel::OpenAITextChunk(lead));
  int index = 0;
  for (const auto& c : calls)
    reply.Data(kolu::fakemodel::OpenAIToolChunk(index++, NextCallID(), c.value("tool", ""),
                                                c.value("args", json::object()).dump()));
  return reply.Data("[DONE]");
}

// The line the user typed. The program appends its context block after it,
// and a compacted history puts its summary before it (a header paragraph,
// then "- role: text" lines): scripts are one line.
std::string TypedLine(std::string text) {
  constexpr std::string_view kCompacted = "[Compacted conversation context ";
  if (text.starts_with(kCompacted)) {
    size_t at = text.find("\n\n");
    while (at != std::string::npos && text.compare(at + 2, 2, "- ") == 0) at = text.find("\n\n", at + 2);
    text = at == std::string::npos ? std::string() : text.substr(at + 2);
  }
  return text.substr(0, text.find('\n'));
}

Reply ModelList(const kolu::fakemodel::RecordedRequest& req) {
  if (!req.Header("authorization").starts_with("Bearer ") || req.Header("authorization").size() <= 7)
    return Reply::Body(401, R"({"error":{"message":"missing API key","type":"invalid_request_error"}})",
                       {{"Content-Type", "application/json"}});
  return Reply::Body(
      200, R"({"object":"list","data":[{"id":"fake","object":"model"},{"id":"fake-large","object":"model"}]})",
      {{"Content-Type", "application/json"}});
}

Reply Answer(const kolu::fakemodel::RecordedRequest& req) {
  const std::string path = req.target.substr(0, req.target.find('?'));
  if (req.method == "GET" && path.ends_with("/models")) return ModelList(req);
  if (req.target.find("/chat/completions") == std::string::npos) return Reply::Body(404, "{}");
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body["messages"].is_array() || body["messages"].empty()) return Text("Hello.");
  const std::string write = "please write ";
  const std::string containing = " containing ";
  const std::string run = "please run: ";
  const std::string call = "please call ";
  // The newest scripted prompt, unless a tool has answered since.
  std::string prompt;
  for (auto it = body["messages"].rbegin(); it != body["messages"].rend(); ++it) {
    const std::string role = it->value("role", "");
    if (role == "tool") return Text("Done.");
    if (role != "user") continue;
    prompt = TypedLine(TextOf((*it)["content"]));
    if (prompt.find(write) != std::string::npos || prompt.find(run) != std::string::npos ||
        prompt.find(call) != std::string::npos || prompt.find("stream slowly") != std::string::npos ||
        prompt.find("stream long") != std::string::npos || prompt.find("stream cut") != std::string::npos ||
        prompt.find("stream torn") != std::string::npos || prompt.find("hello") != std::string::npos)
      break;
  }
  if (auto w = prompt.find(write); w != std::string::npos) {
    auto c = prompt.find(containing, w);
    if (c != std::string::npos) {
      std::string path = prompt.substr(w + write.size(), c - w - write.size());
      std::string text = prompt.substr(c + containing.size());
      return ToolCall("Writing the file.", "write_file", {{"path", path}, {"content", text}});
    }
  }
  const std::string call_all = "please call all ";
  if (auto c = prompt.find(call_all); c != std::string::npos) {
    json calls = json::parse(prompt.substr(c + call_all.size()), nullptr, false);
    if (calls.is_array() && !calls.empty()) return ToolCalls("Calling them.", calls);
  }
  if (auto c = prompt.find(call); c != std::string::npos) {
    const std::string rest = prompt.substr(c + call.size());
    const size_t space = rest.find(' ');
    json args = json::parse(space == std::string::npos ? "{}" : rest.substr(space + 1), nullptr, false);
    if (args.is_object()) return ToolCall("Calling it.", rest.substr(0, space), args);
  }
  if (auto r = prompt.find(run); r != std::string::npos)
    return ToolCall("Running it.", "run_command", {{"command", prompt.substr(r + run.size())}});
  if (auto l = prompt.find("stream long "); l != std::string::npos) {
    const int pieces = std::clamp(std::atoi(prompt.c_str() + l + 12), 1, 100000);
    Reply reply = Reply::Stream();
    for (int i = 0; i < pieces; ++i) {
      std::string piece = "piece " + std::to_string(i) + " ";
      piece.resize(1000, 'a' + static_cast<char>(i % 26));
      reply.Data(kolu::fakemodel::OpenAITextChunk(piece)).Pause(std::chrono::milliseconds(10));
    }
    return reply.Data(kolu::fakemodel::OpenAIUsageChunk(12, 4, 16)).Data("[DONE]");
  }
  if (prompt.find("stream cut") != std::string::npos)
    return Reply::Stream().Data(kolu::fakemodel::OpenAITextChunk("partial answer before the cut")).Cut();
  if (prompt.find("stream torn") != std::string::npos)
    return Reply::Stream()
        .Data(kolu::fakemodel::OpenAITextChunk("partial answer before the tear"))
        .Send("data: {\"choices\":[{\"delta\":{\"content\":\"torn");
  if (prompt.find("stream slowly") != std::string::npos)
    return Reply::Stream().Data(kolu::fakemodel::OpenAITextChunk("partial answer before the wait")).Stall();
  return Text("Hello from the fake model.");
}

void AppendLine(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  for (size_t done = 0; done < line.size();) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string log_path;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--log") log_path = argv[i + 1];
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::mutex log_mu;
  kolu::fakemodel::Server server;
  server.SetResponder([&](const kolu::fakemodel::RecordedRequest& req) {
    if (!log_path.empty()) {
      const std::string line = json{{"method", req.method},
                                    {"target", req.target},
                                    {"authorization", req.Header("authorization")},
                                    {"body", req.body}}
                                   .dump() +
                               "\n";
      // One write per line, so a test reading the log as it grows meets whole lines.
      std::lock_guard lock(log_mu);
      AppendLine(log_path, line);
    }
    return Answer(req);
  });
  std::printf("%s/v1\n", server.BaseURL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  // Held streams end with the server.
  server.ReleaseStalls();
  return 0;
}
