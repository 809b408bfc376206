#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agentchat/tools/runner.h"
#include "fakemodel/fake_server.h"

namespace kolu::agentchat {
namespace {

using fakemodel::Reply;
using nlohmann::json;

struct WebFetch : ::testing::Test {
  fakemodel::Server server;
  std::unique_ptr<Runner> runner = NewRunner("/tmp", "agent");
  // A max_chars of 0 leaves the argument out, so the tool uses its default limit.
  json Fetch(const std::string& url, long max_chars = 0) {
    json args = {{"url", url}};
    if (max_chars) args["max_chars"] = max_chars;
    return json::parse(runner->Execute({}, "kolu_web_fetch", args.dump()));
  }
  // The test's own server on loopback is reachable; everything else follows the default.
  void AllowLoopbackServer() {
    // Only this exact string is added, so [::1] and "localhost" resolved to another form stay
    // refused, which the redirect test relies on.
    runner->FetchAddresses = [](std::string_view ip) { return ip == "127.0.0.1" || PublicAddressOnly(ip); };
  }
};

TEST(PublicAddressOnly, RefusesLocalPrivateAndMetadataAddresses) {
  for (const char* ip : {"127.0.0.1",
                         "127.8.9.1",
                         "10.1.2.3",
                         "172.16.0.1",
                         "172.31.255.255",
                         "192.168.1.1",
                         "169.254.169.254",
                         "100.64.0.1",
                         "0.0.0.0",
                         "224.0.0.1",
                         "255.255.255.255",
                         "::1",
                         "::",
                         "fe80::1",
                         "fd00:ec2::254",
                         "fc00::1",
                         "::ffff:127.0.0.1",
                         "::ffff:10.0.0.1",
                         "64:ff9b::a9fe:a9fe",
                         "2002:c0a8:0101::1",
                         "ff02::1",
                         "not-an-ip"})
    EXPECT_FALSE(PublicAddressOnly(ip)) << ip;
  for (const char* ip : {"8.8.8.8", "93.184.216.34", "172.32.0.1", "2606:4700::1111", "::ffff:8.8.4.4"})
    EXPECT_TRUE(PublicAddressOnly(ip)) << ip;
}

// Both the literal address and the name "localhost" are refused after resolution. A request count
// of 0 shows that nothing reached the server. The tool is also expected to be graded "confirm".
TEST_F(WebFetch, DefaultPolicyRefusesThisMachineAfterResolution) {
  for (const std::string& url : {server.BaseURL() + "/", "http://localhost:" + std::to_string(server.Port()) + "/"}) {
    json r = Fetch(url);
    EXPECT_EQ(r["error"], "fetch_failed") << url;
    EXPECT_NE(r["message"].get<std::string>().find("address not allowed"), std::string::npos) << r.dump();
  }
  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_EQ(SecurityLayer().Grade("kolu_web_fetch"), "confirm");
}

TEST_F(WebFetch, PageAsTextThroughAnInjectedPolicy) {
  AllowLoopbackServer();
  // The style and the script holding '<b>' must vanish, the mixed-case content type must come back
  // lowercased, whitespace must collapse, and &amp; must stay undecoded.
  server.Enqueue(Reply::Body(200,
                             "<html><head><style>p{}</style><script>var x = '<b>';</script></head>\n"
                             "<body><p>Hello,\n\n   <b>world</b></p>&amp;</body></html>",
                             {{"Content-Type", "Text/HTML; charset=utf-8"}}));
  json r = Fetch(server.BaseURL() + "/page");
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(r["status"], 200);
  EXPECT_EQ(r["contentType"], "text/html; charset=utf-8");
  EXPECT_EQ(r["content"], "Hello, world &amp;");
  auto req = server.Requests().at(0);
  EXPECT_EQ(req.target, "/page");
  EXPECT_EQ(req.Header("Accept"), "text/markdown, text/plain, text/html, application/json, */*;q=0.8");

  // A non-HTML body comes back byte for byte, including the double space and "<x>".
  const std::string doc = R"({"a": [1, 2],  "b": "<x>"})";
  server.Enqueue(Reply::Body(200, doc, {{"Content-Type", "application/json"}}));
  EXPECT_EQ(Fetch(server.BaseURL() + "/doc")["content"], doc);

  // 300 KiB is over the body cap, so this checks that a capped transfer still succeeds and that
  // the 500-character cut adds the ellipsis.
  server.Enqueue(Reply::Body(200, std::string(300 * 1024, 'z'), {{"Content-Type", "text/plain"}}));
  json cut = Fetch(server.BaseURL() + "/big", 500);
  EXPECT_EQ(cut["content"], std::string(500, 'z') + "\u2026");

  server.Enqueue(Reply::Body(404, "gone"));
  json missing = Fetch(server.BaseURL() + "/missing");
  EXPECT_EQ(missing["error"], "http_error");
  EXPECT_EQ(missing["message"], "http 404");
}

TEST_F(WebFetch, EveryRedirectIsCheckedAgain) {
  AllowLoopbackServer();
  // The relative Location "/next" is resolved against the server URL and followed.
  server.Enqueue(Reply::Body(302, "", {{"Location", "/next"}}));
  server.Enqueue(Reply::Body(200, "arrived", {{"Content-Type", "text/plain"}}));
  EXPECT_EQ(Fetch(server.BaseURL() + "/start")["content"], "arrived");

  // Refused before any connection is made: nothing is sent to these.
  const std::vector<std::string> targets = {"http://10.255.255.1/x", "http://169.254.169.254/latest",
                                            "http://[::1]:" + std::to_string(server.Port()) + "/", "ftp://x/y"};
  // Each hop redirects to a target that must fail. The first three are refused by the address
  // policy before connecting, and [::1] is refused even though it is the test server itself. The
  // ftp URL fails the scheme check instead, so its message differs.
  for (size_t i = 0; i < targets.size(); ++i) {
    server.Enqueue(Reply::Body(301, "", {{"Location", targets[i]}}));
    json r = Fetch(server.BaseURL() + "/hop" + std::to_string(i));
    EXPECT_EQ(r["error"], "fetch_failed") << targets[i] << " " << r.dump();
    const bool address = i < 3;
    EXPECT_EQ(r["message"].get<std::string>().find("address not allowed") != std::string::npos, address) << r.dump();
  }
  // Two requests for the followed redirect, plus one redirect answer per target; none of the
  // targets are contacted.
  EXPECT_EQ(server.RequestCount(), 2u + targets.size());
}

TEST_F(WebFetch, OnlyHttpURLs) {
  EXPECT_EQ(Fetch("  ")["message"], "url required");
  for (const char* url : {"ftp://example.com/x", "http://", "file:///etc/passwd", "example.com"})
    EXPECT_EQ(Fetch(url)["message"], "only http and https URLs are allowed") << url;
  AllowLoopbackServer();
  server.Enqueue(Reply::Body(200, "ok", {{"Content-Type", "text/plain"}}));
  // An uppercase scheme is accepted.
  EXPECT_EQ(Fetch("HTTP://127.0.0.1:" + std::to_string(server.Port()) + "/")["content"], "ok");
}

}  // namespace
}  // namespace kolu::agentchat
