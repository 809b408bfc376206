#pragma once
// Reads the X11 CLIPBOARD selection in any format its owner offers (SDL only reads text). The
// reader opens its own connection to the X server, so it never takes events from the window's
// connection, and waits for the owner with poll() on that connection under a deadline; INCR
// transfers are followed chunk by chunk and every transfer is capped. It blocks for up to its
// timeouts: call it off the UI thread. One thread per reader.
//
// Wayland: a session without an X server (no XWayland) has no clipboard here (kUnavailable);
// under XWayland the X clipboard is bridged by the compositor.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kolu::clipboard {

inline constexpr std::string_view kPNG = "image/png";

// Nobody holds the clipboard.
inline constexpr std::string_view kNoOwner = "no_owner";
// The owner does not offer the asked-for target, or refused to convert to it.
inline constexpr std::string_view kNotOffered = "not_offered";
// Other codes: base::kUnavailable (no X server), base::kTimeout, base::kTooLarge.

inline constexpr size_t kDefaultMaxBytes = 32u << 20;

struct ReaderOptions {
  std::string display;  // empty: $DISPLAY
  // How long the owner may take for each answer (the conversion, every INCR chunk).
  std::chrono::milliseconds reply_timeout{1000};
  // The whole of one read, so a trickling owner cannot hold the reader.
  std::chrono::milliseconds total_timeout{10000};
  size_t max_bytes = kDefaultMaxBytes;
};

class Reader {
 public:
  static Result<std::unique_ptr<Reader>> New(ReaderOptions options = {});
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The target names the owner offers ("TARGETS", "UTF8_STRING", "image/png", ...).
  Result<std::vector<std::string>> Targets();
  // The owner's bytes converted to the target.
  Result<std::string> Read(std::string_view target);

 private:
  struct Impl;
  explicit Reader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether a target list holds a text format, so a paste of it would insert text.
bool OffersText(const std::vector<std::string>& targets);

}  // namespace kolu::clipboard
