#pragma once
// Tests of one wiring area start the whole program as the desktop does.

#include <memory>
#include <utility>

#include "app/app.h"

namespace kolu::app::testing {

inline Result<std::unique_ptr<App>> StartApp(Options options) { return App::New(std::move(options)); }

}  // namespace kolu::app::testing
