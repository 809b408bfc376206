// Writing to a pipe or socket whose reader may have gone.
#pragma once

#include <string_view>

#include "base/error.h"

namespace kolu::base {

// Writes all of buf to fd; a peer that went away gives an EPIPE error named by what, never a
// SIGPIPE that would end the program.
Status WriteAllNoSigpipe(int fd, std::string_view buf, std::string_view what);

}  // namespace kolu::base
