// The log-ingest endpoint over real loopback HTTP.

#include "debug/ingest_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.h"

namespace kolu::debug {
namespace {

struct Reply {
  int status = 0;
  std::string head;  // status line and headers, lower-cased
  std::string body;
};

// One request written by hand, so every header the server sends is seen.
Reply Send(int port, const std::string& method, const std::string& target, const std::string& body,
           const std::string& extra_headers = "") {
  Reply r;
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return r;
  }
  const std::string req = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.test\r\n{}Content-Length: {}\r\nConnection: "
      "close\r\n\r\n",
      method, target, extra_headers, body.size());
  std::string all = req + body;
  for (size_t off = 0; off < all.size();) {
    const ssize_t n = ::send(s, all.data() + off, all.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string in;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  const size_t split = in.find("\r\n\r\n");
  if (split == std::string::npos) return r;
  r.head = in.substr(0, split);
  for (auto& c : r.head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  r.body = in.substr(split + 4);
  r.status = std::atoi(r.head.substr(9, 3).c_str());
  return r;
}

struct Endpoint {
  int port = 0;
  std::string target;  // path and token query
};

Endpoint Parse(const std::string& url) {
  // http://127.0.0.1:PORT/ingest?token=...
  const size_t colon = url.find(':', 7);
  const size_t slash = url.find('/', colon);
  return {std::atoi(url.substr(colon + 1, slash - colon - 1).c_str()), url.substr(slash)};
}

std::string ReadLog(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(IngestServer, TokenGuardsEveryRequestAndNoCORSIsGranted) {
  testutil::TempDir t;
  NDJSONIngestServer server;
  auto url = server.Start(t.Path());
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_TRUE(url->starts_with("http://127.0.0.1:"));
  EXPECT_EQ(*server.Start(t.Path()), *url);
  const Endpoint ep = Parse(*url);

  struct Case {
    std::string method, target, body, headers;
    int status;
  } cases[] = {
      {"POST", "/ingest", R"({"a":1})", "", 403},
      {"POST", "/ingest?token=wrong", R"({"a":1})", "", 403},
      {"OPTIONS", "/ingest", "", "Access-Control-Request-Method: POST\r\n", 403},
      {"GET", "/other?token=" + server.Token(), "", "", 404},
      {"GET", ep.target, "", "", 405},
      {"OPTIONS", ep.target, "", "", 204},
      {"POST", ep.target, "   \n", "", 204},
      {"POST", "/ingest", R"({"level":"info","msg":"x"})",
       std::string(kIngestTokenHeader) + ": " + server.Token() + "\r\n", 202},
      {"POST", ep.target, "oops", "", 202},
      {"POST", ep.target, std::string(kIngestBodyLimit + 1, 'x'), "", 413},
  };
  for (const auto& c : cases) {
    Reply r = Send(ep.port, c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.head.find("access-control-allow"), std::string::npos) << r.head;
    if (c.status == 202) {
      EXPECT_EQ(r.body, R"({"ok":true})");
    }
  }
  EXPECT_EQ(server.StatusInfo()["count"], 2);
  auto lines = server.Tail(0);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  auto first = nlohmann::json::parse((*lines)[0]);
  EXPECT_EQ(first["data"], (nlohmann::json{{"level", "info"}, {"msg", "x"}}));
  EXPECT_TRUE(first["ts"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(nlohmann::json::parse((*lines)[1])["data"], "oops");
  struct stat st {};
  ASSERT_EQ(::stat(server.LogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A stopped server keeps its log for reading; a new start has a new token.
  const std::string old_token = server.Token();
  ASSERT_TRUE(server.Stop());
  EXPECT_EQ(server.StatusInfo()["running"], false);
  EXPECT_EQ(server.Tail(10)->size(), 2u);
  EXPECT_EQ(Send(ep.port, "POST", ep.target, "{}").status, 0);
  auto again = server.Start(t.Path());
  ASSERT_TRUE(again);
  EXPECT_NE(server.Token(), old_token);
  EXPECT_EQ(Send(Parse(*again).port, "POST", "/ingest?token=" + old_token, "{}").status, 403);
  ASSERT_TRUE(server.Clear());
  EXPECT_TRUE(server.Tail(5)->empty());
}

TEST(IngestServer, RotationKeepsTheNewestWholeLines) {
  testutil::TempDir t;
  NDJSONIngestServer server;
  server.SetMaxLogBytes(4096);
  auto url = server.Start(t.Path());
  ASSERT_TRUE(url);
  const Endpoint ep = Parse(*url);
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(Send(ep.port, "POST", ep.target, fmt::format(R"({{"n":{}}})", i)).status, 202);
  const std::string log = ReadLog(server.LogPath());
  EXPECT_LE(log.size(), 4096u + 200u);
  EXPECT_EQ(log.back(), '\n');
  auto lines = server.Tail(5000);
  ASSERT_TRUE(lines);
  ASSERT_FALSE(lines->empty());
  for (const auto& l : *lines) EXPECT_TRUE(nlohmann::json::accept(l)) << l;
  EXPECT_EQ(nlohmann::json::parse(lines->back())["data"]["n"], 99);
  EXPECT_GT(nlohmann::json::parse(lines->front())["data"]["n"].get<int>(), 0);
}

}  // namespace
}  // namespace kolu::debug
