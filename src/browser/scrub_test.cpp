/*
 * Table-driven checks of the three URL scrubbers, each output compared as an exact string. The
 * tables fix how query parameters are ordered, how repeated keys and fragments are treated, where
 * the user information in an authority ends, and which parameter names count as sensitive.
 */
#include "browser/scrub.h"

#include <gtest/gtest.h>

namespace kolu::browser {
namespace {

// Query parameters come out sorted byte-wise (so "Token" sorts before "a") and a repeated key
// collapses to one entry. Fragment parameters keep their written order. Names are matched whole,
// so "mykey" and "token_type" stay. A fragment after a relative URL's query is dropped, blank
// input gives "", and a bad escape like "%zz" passes through.
TEST(Scrub, CredentialsNeverLeaveInAURL) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  ", ""},
      {"http://user:pw@example.com/a", "http://[REDACTED]@example.com/a"},
      {"https://bob@example.com/", "https://[REDACTED]@example.com/"},
      {"https://h/p?b=2&Token=x&a=1", "https://h/p?Token=[REDACTED]&a=1&b=2"},
      {"https://h/p?q=a+b", "https://h/p?q=a+b"},
      {"https://h/p?key=1&key=2", "https://h/p?key=[REDACTED]"},
      {"https://h/p#access_token=abc&state=1", "https://h/p#access_token=[REDACTED]&state=1"},
      {"https://h/p#x=1&code=9", "https://h/p#x=1&code=[REDACTED]"},
      {"https://h/p?mykey=1&token_type=b", "https://h/p?mykey=1&token_type=b"},
      {"/api?token=abc", "/api?token=[REDACTED]"},
      {"/p?a=1&token=abc#top", "/p?a=1&token=[REDACTED]"},
      {"http://u:p@h/%zz", "http://[REDACTED]@h/%zz"},
  };
  // Streaming the input names the failing case in the test output.
  for (const auto& [in, want] : cases) EXPECT_EQ(ScrubBrowserURL(in), want) << in;
}

// The engine's own messages name the URL they failed on.
TEST(Scrub, URLsInsideMessagesAreScrubbedToo) {
  // Only the first URL carries secrets; the second and the words around both come back unchanged.
  EXPECT_EQ(ScrubURLsInText("fetch http://u:p@h/x?token=1 failed; see https://h/d"),
            "fetch http://[REDACTED]@h/x?token=[REDACTED] failed; see https://h/d");
  EXPECT_EQ(ScrubURLsInText("no urls here"), "no urls here");
}

// What the address bar shows: the user's own address, less the name and password.
TEST(Scrub, TheAddressBarDropsOnlyTheUserInformation) {
  // An '@' in the query or fragment is not user information. With "u:p@w@h" everything up to the
  // last '@' of the authority goes. Text without an authority is returned as written.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://user:pw@127.0.0.1:8080/a?token=1", "http://127.0.0.1:8080/a?token=1"},
      {"https://bob@h/", "https://h/"},
      {"https://h/p?mail=a@b", "https://h/p?mail=a@b"},
      {"https://h/p#a@b", "https://h/p#a@b"},
      {"https://u:p@w@h", "https://h"},
      {"about:blank", "about:blank"},
      {"plain words", "plain words"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(WithoutUserInfo(in), want) << in;
}

}  // namespace
}  // namespace kolu::browser
