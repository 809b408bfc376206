/*
 * Errors form a chain: each wrapper holds a shared copy of the error it wraps and composes its
 * message once when wrapping, and SysErrno and Find walk from the outer error inward to the first
 * match.
 */
#include "base/error.h"

#include <cstring>

namespace kolu::base {

Error::Error(std::string message, std::string_view code) : message_(std::move(message)), code_(code) {}

Error Error::Errno(std::string message, int errnum) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // errno_ is set only on this error, so the wrappers made from it keep 0 and SysErrno reaches
  // down to it.
  Error err(std::move(message) + ": " + text);
  err.errno_ = errnum;
  return err;
}

Error Error::Wrap(std::string_view context) const {
  Error outer(std::string(context) + ": " + message_);
  outer.cause_ = std::make_shared<const Error>(*this);
  return outer;
}

Error Error::WrapAs(std::string message, std::string_view code) const {
  Error outer(std::move(message), code);
  outer.cause_ = std::make_shared<const Error>(*this);
  return outer;
}

int Error::SysErrno() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

const Error* Error::Find(std::string_view code) const {
  if (code.empty()) return nullptr;
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->code_ == code) return e;
  }
  return nullptr;
}

bool Error::Is(std::string_view code) const { return Find(code) != nullptr; }

}  // namespace kolu::base
