#pragma once
// Credentials out of URLs before page telemetry leaves the browser: user information and the
// values of sensitive query and fragment parameters become "[REDACTED]".

#include <string>
#include <string_view>

namespace kolu::browser {

std::string ScrubBrowserURL(std::string_view raw);
// Every http(s) URL inside free text (messages, stacks) scrubbed in place.
std::string ScrubURLsInText(std::string_view text);
// The pattern form, for text that is no absolute URL.
std::string ScrubURLFallback(std::string_view text);
// The URL as an address bar shows it: without the user information (name and password) of its
// authority, the rest as written.
std::string WithoutUserInfo(std::string_view url);

}  // namespace kolu::browser
