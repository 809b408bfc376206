/*
 * Table-driven tests that pin the routing rules: where each URL opens and why, what typed
 * address-bar text becomes, how a system-browser handoff error carries its URL through wrapping,
 * and how path and host matching respect segment boundaries. Each test feeds literal inputs
 * straight to the public functions and compares exact strings, so a change to a reason label,
 * search URL or message text shows up here first.
 */
#include "browser/routing.h"

#include <gtest/gtest.h>

namespace kolu::browser {
namespace {

// Each case fixes the destination, the reason label and whether a security host forced the
// decision; changing any label in the router means updating this table.
TEST(Routing, DecidesWhereEachURLOpens) {
  struct Case {
    std::string url, mode;
    std::vector<std::string> rules, allow;
    std::string_view source;
    std::string dest, reason;
    bool forced;
  };
  // Only the fields the router receives vary per case. "example.com/shopping" staying built-in
  // against the rule "example.com/shop" shows rules match whole path segments, and "*.example.org"
  // also catching the bare "example.org" shows wildcard rules include the apex host.
  const std::vector<Case> cases = {
      {"", "", {}, {}, kLinkClick, "externalSystem", "invalid-url", false},
      {"http://a\tb.com/", "", {}, {}, kLinkClick, "externalSystem", "invalid-url", false},
      {"about:blank", "", {}, {}, kLinkClick, "builtIn", "about", false},
      {"mailto:a@b.c", "", {}, {}, kLinkClick, "externalSystem", "non-http-scheme", true},
      {"file:///etc/passwd", "", {}, {}, kLinkClick, "externalSystem", "non-http-scheme", true},
      {"https://eu.accounts.google.com/x",
       "",
       {},
       {},
       kAddressBar,
       "externalSystem",
       "security-host:accounts.google.com",
       true},
      {"https://tenant.okta.com/", "", {}, {}, kLinkClick, "externalSystem", "security-host:okta.com", true},
      {"https://github.com/login/oauth/authorize",
       "",
       {},
       {},
       kLinkClick,
       "externalSystem",
       "security-host:github.com/login/oauth",
       true},
      {"https://example.com/a/LOGIN", "", {}, {}, kLinkClick, "externalSystem", "security-path:/login", true},
      {"http://127.0.0.1:8080/login", "", {}, {}, kLinkClick, "builtIn", "local-dev", false},
      {"https://box.local/login", "", {}, {}, kLinkClick, "builtIn", "local-dev", false},
      {"http://192.168.1.5/", "", {}, {}, kLinkClick, "externalSystem", "http-not-allowlisted", false},
      {"http://192.168.1.5/", "", {}, {"192.168.1.5"}, kLinkClick, "builtIn", "http-allowlist", false},
      {"https://example.com/", "external", {}, {}, kLinkClick, "externalSystem", "link-open-mode", false},
      {"https://example.com/", "EXTERNAL", {}, {}, kAddressBar, "builtIn", "builtin", false},
      {"https://example.com/shop/x",
       "",
       {"example.com/shop"},
       {},
       kLinkClick,
       "externalSystem",
       "external-rule:example.com/shop",
       false},
      {"https://example.com/shopping", "", {"example.com/shop"}, {}, kLinkClick, "builtIn", "builtin", false},
      {"http://example.com/p/q",
       "",
       {"https://example.com/p"},
       {},
       kLinkClick,
       "externalSystem",
       "external-rule:https://example.com/p",
       false},
      {"https://example.org/",
       "",
       {"*.example.org"},
       {},
       kLinkClick,
       "externalSystem",
       "external-rule:*.example.org",
       false},
      {"https://docs.rs/x", "", {}, {}, kLinkClick, "builtIn", "documentation", false},
      {"https://app.io/dashboard", "", {}, {}, kLinkClick, "builtIn", "dashboard", false},
  };
  for (const auto& c : cases) {
    auto d = RouteURLWithOptions(c.url, c.mode, c.rules, c.source, c.allow);
    EXPECT_EQ(d.Destination, c.dest) << c.url;
    EXPECT_EQ(d.Reason, c.reason) << c.url;
    // Streaming the URL into each expectation names the failing case, since the table has no
    // per-case label.
    EXPECT_EQ(d.ForcedBySecurityHost, c.forced) << c.url;
  }
}

// Blank text yields an empty string. Text with a space, or a bare word, becomes a search. A
// host-like prefix becomes a URL, with scheme and host lower-cased but the path left as typed. The
// oversized port case is expected as a search, with ':' percent-encoded.
TEST(Routing, TypedTextBecomesAURLOrASearch) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"   ", ""},
      {"hello world", "https://www.baidu.com/s?wd=hello+world"},
      {"word", "https://www.baidu.com/s?wd=word"},
      {"localhost:3000/app", "http://localhost:3000/app"},
      {"example.com/a", "https://example.com/a"},
      {"example.com:1234567", "https://www.baidu.com/s?wd=example.com%3A1234567"},
      {"HTTPS://Example.COM/X", "https://example.com/X"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(BuildSearchURLWithAllowlist(in, "", {}), want) << in;
  // An allowlisted plain address comes back as http rather than https.
  EXPECT_EQ(BuildSearchURLWithAllowlist("10.0.0.2/x", "", {"10.0.0.2"}), "http://10.0.0.2/x");
  // An engine is chosen by short name or letter case; "nope" shows an unknown name falls back to
  // the default engine.
  EXPECT_EQ(BuildSearchURLWithAllowlist("q", "ddg", {}), "https://duckduckgo.com/?q=q");
  EXPECT_EQ(BuildSearchURLWithAllowlist("q", "G", {}), "https://www.google.com/search?q=q");
  EXPECT_EQ(NormalizeEngine("nope"), "baidu");
}

// The handoff error's message holds the URL and the decision's reason in parentheses.
TEST(Routing, HandoffErrorsCarryTheirURL) {
  RouteDecision d{"externalSystem", "security-host:okta.com", true};
  Error e = HandoffError("https://x.okta.com/", d);
  EXPECT_EQ(e.Message(), "browser: open in system browser: https://x.okta.com/ (security-host:okta.com)");
  EXPECT_TRUE(IsHandoff(e));
  // Wrapping with further context still leaves the URL recoverable, and an ordinary error is not
  // taken for a handoff.
  EXPECT_EQ(HandoffURL(e.Wrap("agent")), "https://x.okta.com/");
  EXPECT_FALSE(IsHandoff(Error("browser: empty address")));
}

// A prefix or marker must end at a '/' boundary, and a host must equal the pattern or end in "."
// plus it; a trailing dot on the host is tolerated.
TEST(Routing, PathAndHostMatchingKeepSegments) {
  EXPECT_TRUE(PathHasSegmentPrefix("/login/next", "/login"));
  EXPECT_FALSE(PathHasSegmentPrefix("/loginnext", "/login"));
  EXPECT_TRUE(PathHasMarker("/api/oauth/callback", "/oauth"));
  EXPECT_FALSE(PathHasMarker("/oauthapp", "/oauth"));
  EXPECT_TRUE(HostMatch("a.b.example.com.", "example.com"));
  EXPECT_FALSE(HostMatch("badexample.com", "example.com"));
}

}  // namespace
}  // namespace kolu::browser
