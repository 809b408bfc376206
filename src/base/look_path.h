// The search of this process's PATH for a program, as the programs we start are found.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kolu::base {

// The first executable regular file named `name` in the folders of $PATH; empty entries (the
// current folder) are not searched. A name with a "/" is taken as it is.
Result<std::string> LookPath(std::string_view name);

}  // namespace kolu::base
