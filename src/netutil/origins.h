#pragma once
// The maker's official service origins, the memory of the one that last
// answered well, the expansion of a URL into the candidates to try, and the
// rule which transport failures justify trying the next candidate.

#include <chrono>
#include <functional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kolu::netutil {

// Main web origin, API origin, second web origin, in that order.
const std::vector<std::string>& OfficialOrigins();

bool IsDefaultOfficialOrigin(std::string_view url_or_origin);

// The healthy-origin memory. The process has one (below); tests make their own
// with a controlled clock.
class OriginMemory {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  explicit OriginMemory(Now now = {});

  void RecordHealthyOrigin(std::string_view url);
  std::vector<std::string> CandidateEndpoints(std::string_view url) const;

 private:
  std::chrono::steady_clock::time_point Clock() const;
  Now now_;
  mutable std::shared_mutex mu_;
  std::string healthy_;
  std::chrono::steady_clock::time_point valid_until_{};
};

OriginMemory& DefaultOriginMemory();
void RecordHealthyOrigin(std::string_view url);
std::vector<std::string> CandidateEndpoints(std::string_view url);

// Whether a failed request may be repeated elsewhere: never after a stop or a
// certificate failure; always for DNS, proxy, end-of-stream, network
// operation and time-out failures; else by the text of the error.
bool IsRetryableNetError(std::stop_token stop, const Error* err);
inline bool IsRetryableNetError(std::stop_token stop, const Error& err) { return IsRetryableNetError(stop, &err); }

}  // namespace kolu::netutil
