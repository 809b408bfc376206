#pragma once
// Errors as values. An Error carries its full text (already prefixed by the
// component, e.g. "workspace: not found"), an optional machine code, the errno
// of a failed system call, and the error it wraps, so a code stays findable
// through any number of wrappings.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kolu::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::string_view code = {});

  // message + ": " + strerror(errnum); sys_errno() answers errnum.
  static Error Errno(std::string message, int errnum);

  // A new error whose text is context + ": " + this error's text, wrapping it.
  [[nodiscard]] Error Wrap(std::string_view context) const;
  // A new error with its own text (and code) that still wraps this one.
  [[nodiscard]] Error WrapAs(std::string message, std::string_view code = {}) const;

  const std::string& Message() const { return message_; }
  const std::string& Code() const { return code_; }
  const Error* Cause() const { return cause_.get(); }
  // The errno of the first error in the chain that has one, else 0.
  int SysErrno() const;
  // True when this error or any error it wraps carries the code.
  bool Is(std::string_view code) const;
  // The first error in the chain with the code, or nullptr.
  const Error* Find(std::string_view code) const;

 private:
  std::string message_;
  std::string code_;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, std::string_view code = {}) {
  return std::unexpected(Error(std::move(message), code));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }
inline std::unexpected<Error> FailErrno(std::string message, int errnum) {
  return std::unexpected(Error::Errno(std::move(message), errnum));
}

// Codes shared across packages; packages may define their own next to their API.
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kInvalidArgument = "invalid_argument";
inline constexpr std::string_view kAlreadyExists = "already_exists";
inline constexpr std::string_view kPermissionDenied = "permission_denied";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kCanceled = "canceled";
inline constexpr std::string_view kTooLarge = "too_large";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kCorrupt = "corrupt";
inline constexpr std::string_view kOutsideRoot = "outside_root";

}  // namespace kolu::base

namespace kolu {
using base::Error;
using base::Fail;
using base::FailErrno;
using base::Result;
using base::Status;
}  // namespace kolu
